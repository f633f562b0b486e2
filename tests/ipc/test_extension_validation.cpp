// The extension's requests rebuilt or refused: a table of requests with the record or refusal each gives,
// the validators' edges, and every Unicode whitespace code point in the trim and the URL check.
#include <gtest/gtest.h>

#include <string>

#include "foundation/pyjson.h"
#include "foundation/utf8.h"
#include "ipc/extension_validation.h"

using tarv::Json;
using namespace tarv::ipc;

namespace {
// For texts known to be valid JSON only: the parse result is used without a check.
Json J(const std::string& text) { return *tarv::foundation::parse_json(text); }

// Joins code and message into one text, so that a single comparison covers both. A result without
// a refusal gives "", which makes it usable in failure messages too.
std::string refusal_of(const Checked& c) {
  if (!c.error) return "";
  return (*c.error)["code"].get<std::string>() + ": " + (*c.error)["message"].get<std::string>();
}

// Repeats a whole string and not a single char, which is needed for letters that take several
// bytes in UTF-8: 299 times "é" is 299 characters but 598 bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

// Each accepted request comes back as a new record that holds only the known fields, with defaults
// filled in. A ping sent with a url and a buildId, for instance, returns as a bare ping. Where a
// field is refused, the message names what was wrong, and no record is given.
TEST(ExtensionValidation, RequestTable) {
  struct Case {
    Json request;
    // A null pointer means that the request must be accepted without its record being compared,
    // which suits the long values at a limit.
    const char* want;  // the record's JSON, or "!CODE: message"
  };
  const std::string url2048 = "https://h/" + std::string(2048 - 10, 'a');
  // Values in messages are written as Python would print them: None, True, 'foo'. The Kelvin sign
  // U+212A becomes "k" in lower case, so that service is read as "tiktok". The preset names " A "
  // and "A" are the same after trimming, and the later settings win. In an enqueue title a run of
  // control characters turns into one space, double quotes into single ones and a backslash into a
  // slash. There a doubtful optional value such as batchIndex 0 or mediaKind "Video" becomes null,
  // whereas a wrong noStart or selection refuses the whole request.
  const Case cases[] = {
      {J("[]"), "!BAD_REQUEST: Expected a JSON object."},
      {J("\"ping\""), "!BAD_REQUEST: Expected a JSON object."},
      {J("7"), "!BAD_REQUEST: Expected a JSON object."},
      {J("{}"), "!BAD_REQUEST: Unknown message type: None"},
      {J(R"({"type": null})"), "!BAD_REQUEST: Unknown message type: None"},
      {J(R"({"type": "foo"})"), "!BAD_REQUEST: Unknown message type: 'foo'"},
      {J(R"({"type": "Ping"})"), "!BAD_REQUEST: Unknown message type: 'Ping'"},
      {J(R"({"type": true})"), "!BAD_REQUEST: Unknown message type: True"},
      {J(R"({"type": "ping", "url": "x", "buildId": "ab"})"), R"({"type": "ping"})"},
      {J(R"({"type": "accountSignOut", "x": 1})"), R"({"type": "accountSignOut"})"},
      // openHistoryFile
      {Json{{"type", "openHistoryFile"}, {"id", std::string(64, 'a')}}, nullptr},
      {Json{{"type", "openHistoryFile"}, {"id", std::string(65, 'a')}}, "!BAD_REQUEST: Malformed id."},
      {J(R"({"type": "openHistoryFile", "id": "  abc  "})"),
       R"({"type": "openHistoryFile", "id": "abc", "mode": "folder"})"},
      {J(R"({"type": "openHistoryFile", "id": "a\\b"})"), "!BAD_REQUEST: Malformed id."},
      {J(R"({"type": "openHistoryFile", "id": "a\"b"})"), "!BAD_REQUEST: Malformed id."},
      {J(R"({"type": "openHistoryFile", "id": "   "})"), "!BAD_REQUEST: Malformed id."},
      {J(R"({"type": "openHistoryFile", "id": "a", "mode": null})"), "!BAD_REQUEST: Malformed mode."},
      {J(R"({"type": "openHistoryFile", "id": "a", "mode": "file"})"),
       R"({"type": "openHistoryFile", "id": "a", "mode": "file"})"},
      // sessionSync
      {J(R"({"type": "sessionSync", "service": "YouTube", "cookies": "a\tb\r\n"})"),
       R"({"type": "sessionSync", "service": "youtube", "cookies": "a\tb\r\n", "browser": null})"},
      {J(R"({"type": "sessionSync", "service": "youtube", "cookies": "  \n "})"),
       "!BAD_REQUEST: Empty session payload."},
      {J(R"({"type": "sessionSync", "service": "youtube", "cookies": "a\u000bb"})"),
       "!BAD_REQUEST: Malformed cookies."},
      {J(R"({"type": "sessionSync", "service": "myspace", "cookies": "a"})"), "!BAD_REQUEST: Unknown session service."},
      {J(R"({"type": "sessionSync", "service": "TI\u212aTOK", "cookies": "a", "browser": "chrome"})"),
       R"({"type": "sessionSync", "service": "tiktok", "cookies": "a", "browser": "chrome"})"},
      {J(R"({"type": "sessionSync", "service": "vimeo", "cookies": "a", "browser": "a\"b"})"),
       "!BAD_REQUEST: Malformed browser."},
      // auth
      {J(R"({"type": "authConnect", "service": "YouTube"})"), "!BAD_REQUEST: Unknown service."},
      {J(R"({"type": "authVerify", "service": "reddit"})"), R"({"type": "authVerify", "service": "reddit"})"},
      // options
      {J(R"({"type": "codecOptions", "vCodec": null, "aCodec": "aac"})"),
       R"({"type": "codecOptions", "aCodec": "aac"})"},
      {Json{{"type", "codecOptions"}, {"container", std::string(33, 'm')}}, "!BAD_REQUEST: Malformed container."},
      {J(R"({"type": "codecOptions", "vCodec": 5})"), "!BAD_REQUEST: Malformed vCodec."},
      {J(R"({"type": "imageOptions", "container": "png", "vCodec": "x"})"),
       R"({"type": "imageOptions", "container": "png"})"},
      // modes, flags, tabs, queue
      {J(R"({"type": "getModeSnapshot", "mode": "gif"})"), "!BAD_REQUEST: Malformed mode."},
      {J(R"({"type": "saveModeSnapshot", "mode": "v", "settings": {"vCodec": "h264", "url": "x"}})"),
       R"({"type": "saveModeSnapshot", "mode": "v", "settings": {"vCodec": "h264"}})"},
      {J(R"({"type": "setAutoDetectMediaType", "value": 1})"), "!BAD_REQUEST: Malformed value."},
      {J(R"({"type": "showApp"})"), R"({"type": "showApp", "tab": null})"},
      {J(R"({"type": "showApp", "tab": "settings"})"), "!BAD_REQUEST: Malformed tab."},
      {J(R"({"type": "queueControl", "action": "stop"})"), "!BAD_REQUEST: Malformed queue action."},
      // presets
      {J(R"({"type": "customPresets", "kind": "gif"})"), "!BAD_REQUEST: Malformed kind."},
      {J(R"({"type": "saveCustomPresets", "kind": "va", "presets": {}})"),
       R"({"type": "saveCustomPresets", "kind": "va", "presets": {}})"},
      {J(R"({"type": "saveCustomPresets", "kind": "va", "presets": {" A ": {"vCodec": "x"}, "B\"": {}, "A": {"vCodec": "y"}}})"),
       R"({"type": "saveCustomPresets", "kind": "va", "presets": {"A": {"vCodec": "y"}, "B\"": {}}})"},
      {Json{{"type", "saveCustomPresets"},
            {"kind", "va"},
            {"presets", {{" " + std::string(64, 'n') + " ", Json::object()}}}},
       "!BAD_REQUEST: Malformed preset name."},
      {J(R"({"type": "saveCustomPreset", "kind": "image", "name": " P ", "keepExisting": 1})"),
       R"({"type": "saveCustomPreset", "kind": "image", "name": "P", "settings": {}, "keepExisting": false})"},
      {J(R"({"type": "saveCustomPreset", "kind": "image", "name": "P", "keepExisting": true})"),
       R"({"type": "saveCustomPreset", "kind": "image", "name": "P", "settings": {}, "keepExisting": true})"},
      {J(R"({"type": "saveCustomPreset", "kind": "va", "name": "a\tb"})"), "!BAD_REQUEST: Malformed preset name."},
      // setSettings
      {J(R"({"type": "setSettings", "patch": {}})"), "!BAD_REQUEST: Malformed patch."},
      {J(R"({"type": "setSettings", "patch": {"extPrefsAt": true}})"), "!BAD_REQUEST: Malformed value for extPrefsAt."},
      {J(R"({"type": "setSettings", "patch": {"minimizeToTray": 1}})"),
       "!BAD_REQUEST: Malformed value for minimizeToTray."},
      {J(R"({"type": "setSettings", "patch": {"theme": "dark"}})"), "!BAD_REQUEST: Unknown setting: theme"},
      {Json{{"type", "setSettings"}, {"patch", {{"defaultOutput", std::string(4097, 'o')}}}},
       "!BAD_REQUEST: Value too long for defaultOutput."},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": "Videos/out"}})"),
       "!BAD_REQUEST: defaultOutput must be an existing folder."},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": "/nonexistent-tarv-folder"}})"),
       "!BAD_REQUEST: defaultOutput must be an existing folder."},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": "/tmp\n"}})"),
       "!BAD_REQUEST: Malformed value for defaultOutput."},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": "/tmp/\"x"}})"),
       "!BAD_REQUEST: Malformed value for defaultOutput."},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": "/tmp"}})"),
       R"({"type": "setSettings", "patch": {"defaultOutput": "/tmp"}})"},
      {J(R"({"type": "setSettings", "patch": {"defaultOutput": ""}})"),
       R"({"type": "setSettings", "patch": {"defaultOutput": ""}})"},
      {J(R"({"type": "setSettings", "patch": {"defaultMode": "a\\b"}})"),
       "!BAD_REQUEST: Malformed value for defaultMode."},
      {J(R"({"type": "setSettings", "patch": {"defaultContainer": "mp4\""}})"),
       "!BAD_REQUEST: Malformed value for defaultContainer."},
      {J(R"({"type": "setSettings", "patch": {"extPrefsAt": 17, "minimizeToTray": false}})"),
       R"({"type": "setSettings", "patch": {"extPrefsAt": 17, "minimizeToTray": false}})"},
      // URLs
      {J(R"({"type": "probeGallery"})"), "!INVALID_URL: Missing url."},
      {J(R"({"type": "probePlaylist", "url": "  "})"), "!INVALID_URL: Missing url."},
      {Json{{"type", "probeGallery"}, {"url", url2048}}, nullptr},
      {Json{{"type", "probeGallery"}, {"url", url2048 + "a"}}, "!INVALID_URL: URL is too long."},
      {J(R"({"type": "probeGallery", "url": "https://a b"})"),
       "!INVALID_URL: URL contains a quote, whitespace or control character."},
      {J(R"({"type": "probeGallery", "url": "https://a\"b"})"),
       "!INVALID_URL: URL contains a quote, whitespace or control character."},
      {J(R"({"type": "probeGallery", "url": "ftp://a"})"),
       "!INVALID_URL: Only http:// and https:// URLs are accepted."},
      {J(R"({"type": "probeGallery", "url": "example.com"})"),
       "!INVALID_URL: Only http:// and https:// URLs are accepted."},
      {J(R"({"type": "probePlaylist", "url": " HTTPS://a/b\\c'd "})"),
       R"({"type": "probePlaylist", "url": "HTTPS://a/b\\c'd", "cookies": null})"},
      // enqueue
      {J(R"({"type": "enqueue", "url": "https://a", "presetId": ""})"), "!INVALID_PRESET: Malformed presetId."},
      {J(R"({"type": "enqueue", "url": "https://a", "noStart": null})"), "!BAD_REQUEST: Malformed noStart."},
      {J(R"({"type": "enqueue", "url": "https://a", "selection": "some"})"), "!BAD_REQUEST: Malformed selection."},
      {J(R"({"type": "enqueue", "url": "https://a", "settings": {"vCodec": "x", "vCrf": 64}})"),
       "!INVALID_SETTINGS: vCrf out of range."},
      {J(R"({"type": "enqueue", "url": "https://a", "settingsByMode": {"v": "x"}})"),
       "!INVALID_SETTINGS: settings must be an object."},
      {J(R"({"type": "enqueue", "url": "https://a", "presetId": " p1 ", "title": " A\u0001\u0002B \"q\" \\ ",
             "expandPlaylist": "yes", "batchIndex": 0, "batchTotal": 3, "mediaKind": "Video", "selection": "all",
             "noStart": true, "settingsByMode": {"gif": {}, "av": null}, "cookies": "c"})"),
       R"({"type": "enqueue", "url": "https://a", "presetId": "p1", "settings": {}, "settingsByMode": {"av": {}},
           "cookies": "c", "title": "A B 'q' /", "expandPlaylist": true, "expandGallery": false, "batchIndex": null,
           "batchTotal": 3, "mediaFallback": false, "mediaKind": null, "selection": "all", "noStart": true})"},
      {J(R"({"type": "enqueue", "url": "http://a", "expandPlaylist": "", "expandGallery": " ", "mediaFallback": 0.0})"),
       R"({"type": "enqueue", "url": "http://a", "presetId": null, "settings": {}, "settingsByMode": null,
           "cookies": null, "title": null, "expandPlaylist": false, "expandGallery": true, "batchIndex": null,
           "batchTotal": null, "mediaFallback": false, "mediaKind": null, "selection": null, "noStart": false})"},
      {J(R"({"type": "enqueue", "url": "http://a", "batchIndex": 2.0, "batchTotal": true, "mediaKind": "audio"})"),
       R"({"type": "enqueue", "url": "http://a", "presetId": null, "settings": {}, "settingsByMode": null,
           "cookies": null, "title": null, "expandPlaylist": false, "expandGallery": false, "batchIndex": null,
           "batchTotal": null, "mediaFallback": false, "mediaKind": "audio", "selection": null, "noStart": false})"},
  };
  for (const auto& c : cases) {
    // Adds the request to every failure below, since the cases have no names of their own.
    SCOPED_TRACE(c.request.dump());
    const Checked got = validate_extension_job(c.request);
    // Two booleans that differ mean that exactly one of them is set. The check stops the test,
    // because the branches below read one or the other.
    ASSERT_NE(got.value.has_value(), got.error.has_value()) << "exactly one of record and refusal";
    if (!c.want) {
      EXPECT_TRUE(got.value.has_value()) << refusal_of(got);
    } else if (c.want[0] == '!') {
      // The leading "!" only marks a refusal in the table and is skipped before comparing.
      EXPECT_EQ(refusal_of(got), c.want + 1);
      // The refusal is itself a reply with "ok" set to false, not just a code and a message.
      EXPECT_EQ((*got.error)["ok"], false);
    } else {
      // Has to stop the test here, as the next line reads the record.
      ASSERT_TRUE(got.value) << refusal_of(got);
      // The dumped texts are compared and not the JSON values, because an equality of values would
      // take 1 and 1.0 for the same number. The expected text is parsed and dumped as well, so its
      // spacing and line breaks do not matter.
      EXPECT_EQ(got.value->dump(), J(c.want).dump());
    }
  }
}

TEST(ExtensionValidation, TitleCut) {
  // Traced through: the two leading spaces go first, then the cut at 300 keeps 299 times "é" and
  // the space after it, and the second trim removes that space. Had the leading spaces counted,
  // only 298 letters would be left. Had bytes been counted, the cut would come after 150.
  const std::string title = "  " + repeat("é", 299) + " x" + repeat("y", 100);
  auto got = validate_extension_job(Json{{"type", "enqueue"}, {"url", "https://a"}, {"title", title}});
  ASSERT_TRUE(got.value);
  EXPECT_EQ((*got.value)["title"], repeat("é", 299)) << "cut at 300 characters, then trimmed";
}

// Null settings count as empty ones, but a null inside them is refused, while the codecOptions
// request drops a null vCodec. Text fields may have 32 characters, not bytes: 32 times "ü" passes
// with its 64 bytes. A double quote or a control character is refused, an apostrophe is not. vCrf
// runs from 0 to 63 with both ends included and may be a fraction, but true does not pass as a
// number. Unknown keys are dropped without a refusal.
TEST(ExtensionValidation, MediaSettingsValidator) {
  struct Case {
    Json settings;
    // Read as in the request table: null for accepted, "!" in front of a refusal, otherwise the
    // record. The last case has two faults and expects the one in vCodec, although vCrf stands
    // first in its text, so the order of the checks is fixed too.
    const char* want;
  } cases[] = {
      {Json(), "{}"},
      {J("{}"), "{}"},
      {J("[]"), "!INVALID_SETTINGS: settings must be an object."},
      {J(R"({"vCodec": null})"), "!INVALID_SETTINGS: vCodec must be a string."},
      {Json{{"vCodec", std::string(32, 'a')}}, nullptr},
      {Json{{"vCodec", std::string(33, 'a')}}, "!INVALID_SETTINGS: Malformed vCodec."},
      {Json{{"vCodec", repeat("ü", 32)}}, nullptr},
      {J(R"({"vCodec": ""})"), R"({"vCodec": ""})"},
      {J(R"({"vCodec": "it's"})"), R"({"vCodec": "it's"})"},
      {J(R"({"vCodec": "a\tb"})"), "!INVALID_SETTINGS: Malformed vCodec."},
      {J(R"({"vCodec": "a\u007fb"})"), "!INVALID_SETTINGS: Malformed vCodec."},
      {J(R"({"cookies": "x", "url": "y", "aCodec": "opus"})"), R"({"aCodec": "opus"})"},
      {J(R"({"vCrf": 0})"), R"({"vCrf": 0})"},
      {J(R"({"vCrf": 63})"), R"({"vCrf": 63})"},
      {J(R"({"vCrf": 23.5})"), R"({"vCrf": 23.5})"},
      {J(R"({"vCrf": -1})"), "!INVALID_SETTINGS: vCrf out of range."},
      {J(R"({"vCrf": true})"), "!INVALID_SETTINGS: vCrf must be a number."},
      {J(R"({"vCrf": "23"})"), "!INVALID_SETTINGS: vCrf must be a number."},
      {J(R"({"vCrf": 99, "vCodec": "a\"b"})"), "!INVALID_SETTINGS: Malformed vCodec."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto got = validate_extension_media_settings(c.settings);
    if (!c.want) EXPECT_TRUE(got.value);
    else if (c.want[0] == '!') EXPECT_EQ(refusal_of(got), c.want + 1);
    else EXPECT_EQ(got.value->dump(), J(c.want).dump());
  }
  auto absent = validate_extension_settings_by_mode(Json());
  // A missing value is a third outcome with neither record nor refusal. Callers have to test for
  // it before they read either one.
  EXPECT_FALSE(absent.value || absent.error);
  // An empty object is not the same as a missing one: it gives an empty record.
  EXPECT_EQ(validate_extension_settings_by_mode(J("{}")).value->dump(), "{}");
  EXPECT_EQ(refusal_of(validate_extension_settings_by_mode(J("[1]"))),
            "INVALID_SETTINGS: settingsByMode must be an object.");
}

TEST(ExtensionValidation, CookiesAndPresetNames) {
  // 524288 is 512 * 1024, the largest payload accepted. One more byte is refused.
  const std::string big(524288, 'c');
  EXPECT_TRUE(validate_extension_cookies(big).value);
  EXPECT_EQ(refusal_of(validate_extension_cookies(big + "c")), "BAD_REQUEST: Cookies payload too large.");
  // This payload is both too long and holds a forbidden NUL. The size is reported, so it is
  // checked before the characters.
  EXPECT_EQ(refusal_of(validate_extension_cookies(big + std::string(1, '\0'))),
            "BAD_REQUEST: Cookies payload too large.");
  // The length is given explicitly, because a string built from the plain literal would end at the
  // NUL and hold only "a".
  EXPECT_EQ(refusal_of(validate_extension_cookies(std::string("a\0b", 3))), "BAD_REQUEST: Malformed cookies.");
  // The literal is split after the escape, since the "b" that follows is a hex digit and would
  // otherwise be read as part of it.
  EXPECT_EQ(refusal_of(validate_extension_cookies("a\x1b"
                                                  "b")),
            "BAD_REQUEST: Malformed cookies.");
  EXPECT_EQ(refusal_of(validate_extension_cookies(5)), "BAD_REQUEST: Malformed cookies.");
  // Null, empty and blank cookies all mean "no cookies" and are no error at this level. The
  // sessionSync request, which is pointless without them, turns the same blank text into a
  // refusal.
  for (const Json& none : {Json(), Json(""), Json(" \r\n\t")}) {
    auto got = validate_extension_cookies(none);
    EXPECT_FALSE(got.value || got.error) << none.dump();
  }
  // Blank space is only used to decide whether there is any content. The accepted text itself is
  // passed on unchanged, with its line ends.
  EXPECT_EQ(*validate_extension_cookies(" a\r\n").value, " a\r\n") << "not trimmed";
  EXPECT_EQ(*validate_extension_cookies("h\u00e9").value, "h\u00e9");

  EXPECT_FALSE(valid_custom_preset_name(""));
  EXPECT_FALSE(valid_custom_preset_name("   "));
  EXPECT_TRUE(valid_custom_preset_name(std::string(64, 'n')));
  EXPECT_FALSE(valid_custom_preset_name(std::string(65, 'n')));
  // The length is measured before trimming: 63 letters and two spaces make 65 characters, one over
  // the limit of 64, although the trimmed name would fit.
  EXPECT_FALSE(valid_custom_preset_name(" " + std::string(63, 'n') + " "));
  EXPECT_FALSE(valid_custom_preset_name("a\tb"));
  // Quotes and backslashes are allowed in a preset name, unlike in an id or a URL, where a double
  // quote is refused.
  EXPECT_TRUE(valid_custom_preset_name("a\"b\\"));
  // A value that is not a string gives a plain false, so callers can pass in whatever the request
  // held.
  EXPECT_FALSE(valid_custom_preset_name(5));
}

TEST(ExtensionValidation, EveryWhitespaceCodePoint) {
  // The set is the one Python's str.strip() removes. It includes the four separators 0x1C to 0x1F,
  // which Unicode's own White_Space property leaves out.
  std::vector<char32_t> spaces;
  for (char32_t c = 0x09; c <= 0x0D; ++c) spaces.push_back(c);
  for (char32_t c = 0x1C; c <= 0x20; ++c) spaces.push_back(c);
  for (char32_t c : {0x85, 0xA0, 0x1680}) spaces.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) spaces.push_back(c);
  // Guards the list itself: 5 + 5 + 3 + 11 + 5 = 29. A wrong bound in one of the loops would
  // otherwise just test fewer characters unnoticed.
  ASSERT_EQ(spaces.size(), 29u);
  for (char32_t c : spaces) {
    std::string s;
    // Depending on the code point this gives one to three bytes, so a trim that looked at single
    // bytes would miss most of them.
    tarv::foundation::append_utf8(s, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    // Only the ends are trimmed. The character between "ab" and "c" has to stay.
    EXPECT_EQ(trim_unicode_space(s + "ab" + s + "c" + s), "ab" + s + "c");
    // The same character is harmless around a URL, where it is trimmed away before the checks, and
    // refused inside one.
    auto around = validate_extension_job(Json{{"type", "probeGallery"}, {"url", s + "https://a/b" + s}});
    ASSERT_TRUE(around.value) << refusal_of(around);
    EXPECT_EQ((*around.value)["url"], "https://a/b");
    EXPECT_EQ(refusal_of(validate_extension_job(Json{{"type", "probeGallery"}, {"url", "https://a" + s + "b"}})),
              "INVALID_URL: URL contains a quote, whitespace or control character.");
  }
  // Near misses stay inside a URL: zero-width space, BOM, U+180E.
  for (char32_t c : {0x200B, 0xFEFF, 0x180E}) {
    std::string s;
    tarv::foundation::append_utf8(s, c);
    // Each of these takes three bytes in UTF-8 and is neither whitespace nor an ASCII control
    // character, so the URL check has to let it through.
    EXPECT_TRUE(validate_extension_job(Json{{"type", "probeGallery"}, {"url", "https://a" + s + "b"}}).value);
  }
}
