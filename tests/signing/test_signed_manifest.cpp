// Canonical JSON against python3, strict base64, and the signed-manifest reader.
#include <gtest/gtest.h>

#include "foundation/pyjson.h"
#include "test_support/ed25519_signer.h"
#include "test_support/test_support.h"
#include "signing/signed_manifest.h"

using namespace tarv::signing;
using tarv::Json;
using tarv::testing::Ed25519Key;
using tarv::testing::python;

namespace {
// Expected texts come from Python, so a new payload needs no second entry. 9007199254740993 is
// 2^53 + 1 and would change if read as a double. The key U+FFFF must sort before the emoji key, as
// code points do; UTF-16 order would reverse them.
const char* PAYLOADS[] = {
    R"({})",
    R"({"b": 1, "a": [3, 2, 1], "A": null, "_": true, "z": false})",
    R"({"notes": ["Caf\u00e9 \u2014 na\u00efve", "emoji \ud83d\ude00", "tab\tnew\nline\r\b\f", "ctl \u0001 del \u007f",
       "slash / back \\ quote \""]})",
    "{\"raw\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x89\"}",
    R"({"f": [1.0, 0.5, 0.0001, 1e-05, 1e16, 1e15, 2.5e-07, -0.0, 123.456, 1.7976931348623157e308, 5e-324]})",
    R"({"i": [0, -0, -1, 9007199254740993, 18446744073709551615, -9223372036854775808, 12345678901234567]})",
    R"({"\u00e9": 1, "e": 2, "\uffff": 3, "\ud83d\ude00": 4, "Z": 5, "": 6, "nested": {"y": {"b": [], "a": {}}}})",
    R"({"version": "1.2.3", "setup": {"url": "https://x/y.exe", "sha256": "ab", "size": 123}})",
};

// One python3 run for the whole table: one payload per input line, one canonical text per output line.
std::vector<std::string> python_canonical(const std::vector<std::string>& texts) {
  std::string input;
  // Each text is wrapped as a JSON string, which turns the raw newline inside the third payload
  // into an escape and keeps one payload on one line. The script therefore loads twice: line to
  // text, then text to value.
  for (const auto& t : texts) input += tarv::foundation::py_dumps(Json(t)) + "\n";
  std::string out = python(
      "import sys, json\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    sys.stdout.write(json.dumps(json.loads(json.loads(line)), sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=True) + '\\n')\n",
      input);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    // The script ends each text with a newline, and control characters inside it are escaped, so
    // each newline found here closes exactly one result.
    size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The signature covers the canonical text while the document carries the payload indented, so a
// reader must canonicalize again before verifying. extra is pasted in as raw text after the
// payload and has to begin with its own comma.
std::string signed_doc(const Ed25519Key& key, const Json& payload, const std::string& extra = "") {
  std::string sig = base64_encode(key.sign(canonical_json(payload)));
  return "{\"payload\": " + tarv::foundation::py_dumps(payload, {.indent = 2}) + extra + ", \"signature\": \"" + sig +
         "\"}";
}
}  // namespace

TEST(CanonicalJson, ByteIdenticalToPython) {
  std::vector<std::string> texts(std::begin(PAYLOADS), std::end(PAYLOADS));
  auto expected = python_canonical(texts);
  // A different count would pair texts with the wrong results or index past the end of expected.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto parsed = tarv::foundation::parse_json(texts[i]);
    ASSERT_TRUE(parsed) << texts[i];
    EXPECT_EQ(canonical_json(*parsed), expected[i]) << texts[i];
  }
}

// The three lengths show the padding rule: three bytes need none, two need one sign and one needs
// two. The decoder's result can be empty-handed, so an empty input giving an empty string is a
// success and not a refusal.
TEST(Base64Strict, AcceptsOnlyCanonicalStandardForms) {
  EXPECT_EQ(base64_decode_strict("aGk="), "hi");
  EXPECT_EQ(base64_decode_strict("aGlh"), "hia");
  EXPECT_EQ(base64_decode_strict("aA=="), "h");
  EXPECT_EQ(base64_decode_strict(""), "");
  // In order: padding missing, padding before data, too much padding, a trailing newline, a
  // leading space, the URL-safe alphabet, data after padding, and a character outside the
  // alphabet.
  for (const char* bad : {"aGk", "aG=k", "a===", "aGk=\n", " aGk=", "aG-_", "aGk=aGk=", "aGk*"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  EXPECT_EQ(base64_encode("hia"), "aGlh");
  EXPECT_EQ(base64_encode("h"), "aA==");
}

TEST(SignedManifest, ReaderAcceptsRewrittenFormsAndRefusesChanges) {
  Ed25519Key key;
  const std::string pub = base64_encode(key.public_key());
  // The values are ones a careless round trip would alter: a float that equals an integer, an
  // integer beyond double precision and a non-ASCII letter.
  Json payload = tarv::foundation::parse_json(
                     R"({"version": "2.0.0", "size": 1.0, "big": 9007199254740993, "notes": ["caf\u00e9"]})")
                     .value();
  std::string good = signed_doc(key, payload);
  auto got = parse_signed_latest(good, pub);
  ASSERT_TRUE(got);
  // The reader hands back the payload alone, without the envelope around it.
  EXPECT_EQ(*got, payload);
  // Re-indented, keys reordered, non-ASCII written raw, an extra top-level key, a BOM: still valid.
  std::string sig = base64_encode(key.sign(canonical_json(payload)));
  // The signature is made from the payload only, so the extra key and the layout do not touch it.
  // Sorting the keys and escaping the raw letter give back the same canonical bytes.
  std::string rewritten = "\xEF\xBB\xBF{\"extra\": 1, \"signature\": \"" + sig +
                          "\", \"payload\": {\"notes\": [\"caf\xc3\xa9\"], \"big\": 9007199254740993, "
                          "\"size\": 1.0, \"version\": \"2.0.0\"}}";
  EXPECT_TRUE(parse_signed_latest(rewritten, pub));
  // 1.0 is not 1; a changed value fails; another key fails.
  std::string as_int = rewritten;
  // Base64 has no dot, so the first "1.0" found is the size and never part of the signature. The
  // canonical text keeps 1.0 and 1 apart, which changes the signed bytes.
  as_int.replace(as_int.find("1.0"), 3, "1");
  EXPECT_FALSE(parse_signed_latest(as_int, pub));
  std::string changed = rewritten;
  changed.replace(changed.find("2.0.0"), 5, "2.0.1");
  EXPECT_FALSE(parse_signed_latest(changed, pub));
  Ed25519Key other;
  // The document is the unchanged one accepted above, so only the key can cause this refusal.
  EXPECT_FALSE(parse_signed_latest(good, base64_encode(other.public_key())));
  // Duplicate payload members: the last wins, and that is what the signature must cover.
  std::string dup =
      "{\"payload\": {\"version\": \"9.9.9\", \"size\": 1.0, \"big\": 9007199254740993, \"notes\": "
      "[\"caf\\u00e9\"], \"version\": \"2.0.0\"}, \"signature\": \"" +
      sig + "\"}";
  // The signature was made over version 2.0.0, while the first member says 9.9.9. A reader that
  // kept the first member would fail to verify, and one that verified one value but returned the
  // other would fail the check on the version.
  auto d = parse_signed_latest(dup, pub);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["version"], "2.0.0");
}

TEST(SignedManifest, MalformedEnvelopesGiveNothing) {
  Ed25519Key key;
  const std::string pub = base64_encode(key.public_key());
  Json payload = {{"a", 1}};
  std::string sig_raw = key.sign(canonical_json(payload));
  std::string sig = base64_encode(sig_raw);
  // Both parts are pasted in as raw JSON, so a caller adds the quotes for a string and can also
  // pass a number or null.
  auto doc = [&](const std::string& payload_text, const std::string& sig_text) {
    return "{\"payload\": " + payload_text + ", \"signature\": " + sig_text + "}";
  };
  // Shows that the helper builds an acceptable document, so each refusal below comes from the one
  // thing changed.
  ASSERT_TRUE(parse_signed_latest(doc("{\"a\": 1}", "\"" + sig + "\""), pub));
  std::string urlsafe = sig;
  for (auto& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The envelopes go from unparsable text and missing members to bad signature text, wrong types
  // and wrong lengths. The "\\n" reaches the parser as a JSON escape, so that document is valid
  // JSON and fails only in base64 decoding. A 64-byte signature encodes to 88 characters ending in
  // "==", which is what cutting two characters removes.
  const std::string cases[] = {
      "not json",
      "[1, 2]",
      "{\"payload\": {\"a\": 1}}",
      "{\"signature\": \"" + sig + "\"}",
      doc("{\"a\": 1}", "\"" + sig.substr(0, 40) + "\\n" + sig.substr(40) + "\""),
      doc("{\"a\": 1}", "\" " + sig + "\""),
      doc("{\"a\": 1}", "\"" + sig.substr(0, sig.size() - 2) + "\""),
      doc("{\"a\": 1}", "64"),
      doc("[1]", "\"" + sig + "\""),
      doc("\"a\"", "\"" + sig + "\""),
      doc("null", "\"" + sig + "\""),
      doc("{\"a\": 1}", "\"" + base64_encode(sig_raw.substr(0, 63)) + "\""),
      doc("{\"a\": 1}", "\"" + base64_encode(sig_raw + "x") + "\""),
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_signed_latest(c, pub)) << c;
  // A signature without + or / is the same in both alphabets and would rightly be accepted, so the
  // check runs only when the texts differ.
  if (urlsafe != sig) {
    EXPECT_FALSE(parse_signed_latest(doc("{\"a\": 1}", "\"" + urlsafe + "\""), pub));
  }
  // A key that does not decode.
  EXPECT_FALSE(parse_signed_latest(doc("{\"a\": 1}", "\"" + sig + "\""), "not base64!"));
}

TEST(SignedManifest, EmptyKeyFallsBackToTheSettingAndChannelSelection) {
  Ed25519Key key;
  Json payload = {{"v", "1"}};
  std::string good = signed_doc(key, payload);
  EXPECT_FALSE(parse_signed_latest(good));  // the built-in key did not sign it
  // The setting outlives this call, so the default is put back after the check; otherwise later
  // tests in the same process would verify with this key.
  set_update_public_key(base64_encode(key.public_key()));
  EXPECT_TRUE(parse_signed_latest(good, ""));
  set_update_public_key(DEFAULT_UPDATE_PUBLIC_KEY);

  set_app_update_origin("https://example.invalid/dl");
  ::setenv("TARV_UPDATE_CHANNEL", "test", 1);
  // The channel name becomes a folder between the origin and latest.json.
  EXPECT_EQ(app_update_url(), "https://example.invalid/dl/test/latest.json");
  // The match is exact: another case, a leading space or an empty value all give the ordinary
  // address.
  for (const char* v : {"Test", " test", ""}) {
    ::setenv("TARV_UPDATE_CHANNEL", v, 1);
    EXPECT_EQ(app_update_url(), "https://example.invalid/dl/latest.json") << v;
  }
  ::unsetenv("TARV_UPDATE_CHANNEL");
  // The origin is also kept between calls and is restored for the tests that follow.
  set_app_update_origin(DEFAULT_APP_UPDATE_ORIGIN);
}
