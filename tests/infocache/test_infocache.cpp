// The info JSON cache of link probes: cache keys, credential tags and expiry, the cache store and lookup
// under an injected clock, stale-entry errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cookies/jars.h"
#include "foundation/pyjson.h"
#include "infocache/infocache.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "tools/tools_support.h"

namespace tarv::infocache {
namespace {

namespace fs = std::filesystem;

// Reads from the source tree, not the working directory, so the test finds its data wherever it is
// started.
std::string fixture(const std::string& name) {
  return testing::read_file(fs::path(TARV_SOURCE_DIR) / "tests/download/fixtures/linkinfo" / name);
}

// ---- keys, tags, expiry ----

TEST(InfoJsonKeys, TableOfLinks) {
  // The expected key is `u-` and the first 24 hex digits of the SHA-256 of the address. The rows
  // with spaces around the address and with `#part` expect this same value, so both are dropped
  // before hashing.
  const std::string u_plain = "u-" + tools::sha256_hex("https://example.com/v/1").substr(0, 24);
  // `entry` is the position of one medium in a post: 3 and "3" both append `-e3`, while null, 0
  // and the empty string append nothing. `universal` is the result of url_info_json_key, nullopt
  // for a YouTube video, which is keyed by its own id instead. `any` is the result of
  // info_json_key_for_url.
  struct Case {
    std::string url;
    Json entry;
    std::optional<std::string> universal;
    std::optional<std::string> any;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr, std::nullopt, "dQw4w9WgXcQ"},
      {"https://x.com/someone/status/123456", nullptr, "x-123456", "x-123456"},
      {"https://twitter.com/someone/status/123456?s=20#frag", nullptr, "x-123456", "x-123456"},
      {"HTTPS://Mobile.Twitter.com/a/status/9/video/2", nullptr, "x-9-v2", "x-9-v2"},
      {"https://x.com/a/status/9/photo/1", nullptr,
       "u-" + tools::sha256_hex("https://x.com/a/status/9/photo/1").substr(0, 24), std::nullopt},
      {"  https://example.com/v/1  ", nullptr, u_plain, u_plain},
      {"https://example.com/v/1#part", nullptr, u_plain, u_plain},
      {"https://example.com/v/1", 3, u_plain + "-e3", std::nullopt},
      {"https://example.com/v/1", "3", u_plain + "-e3", std::nullopt},
      {"https://example.com/v/1", 0, u_plain, std::nullopt},
      {"https://example.com/v/1", "", u_plain, std::nullopt},
      {"", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infocache::url_info_json_key(c.url, c.entry), c.universal) << c.url;
    if (c.any || c.entry.is_null()) {
      // That function takes no entry, so the rows with an entry of 3 leave `any` unset. An unset
      // `any` is not compared and claims nothing about the result.
      if (c.any) EXPECT_EQ(infocache::info_json_key_for_url(c.url), c.any) << c.url;
    }
  }
  // The query is part of the key, unlike the fragment: two addresses differing only in `a=1` and
  // `a=2` are different pages.
  EXPECT_NE(infocache::url_info_json_key("https://example.com/v/1?a=1"),
            url_info_json_key("https://example.com/v/1?a=2"));
  // Letter case in the path counts too, since servers may tell `/V/1` from `/v/1`.
  EXPECT_NE(infocache::url_info_json_key("https://example.com/V/1"), url_info_json_key("https://example.com/v/1"));
  // A playlist on YouTube has no single video id, so it falls back to the hashed form, and both
  // key functions must agree on it.
  auto pl = infocache::url_info_json_key("https://www.youtube.com/playlist?list=PL123");
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->rfind("u-", 0), 0u);
  EXPECT_EQ(infocache::info_json_key_for_url("https://www.youtube.com/playlist?list=PL123"), pl);
  // Python's own digest of the same text.
  EXPECT_EQ(
      *infocache::url_info_json_key("https://example.com/é"),
      "u-" + testing::python(
                 "import hashlib;print(hashlib.sha256('https://example.com/é'.encode()).hexdigest()[:24],end='')"));
}

// A key becomes the stem of `<key>.info.json` in the cache folder. Separators and dots could lead
// out of the folder or change the suffix, so they are refused along with spaces, non-ASCII bytes
// and the empty key.
TEST(InfoJsonKeys, KeysNamingFilesAreChecked) {
  for (const char* ok : {"dQw4w9WgXcQ", "u-0123abcd", "x-1-v2-e3"})
    EXPECT_TRUE(infocache::is_safe_info_json_key(ok)) << ok;
  for (const char* bad : {"", "../x", "a/b", "a.b", "a b", "\xc3\xa9"})
    EXPECT_FALSE(infocache::is_safe_info_json_key(bad)) << bad;
}

// The tag tells under which credentials a probe ran, so that a result is reused only for the same
// ones. `plain` is judged from the command alone; `full` also gets the text of the cookie jar. The
// jar counts only if the command passes `--cookies`: without the option the tag stays `anon` even
// when a jar is given. A jar without cookies, both cookie options together, or an option lacking
// its value give `other`.
TEST(InfoJsonTags, TableOfCommands) {
  const std::string jar = "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tsid\tabc\n";
  auto fp = cookies::_jar_account_fingerprint(jar);
  // The table below dereferences `fp`, so the test must stop here if the jar gives no fingerprint.
  ASSERT_TRUE(fp);
  // The whole browser argument is hashed, profile included, so `firefox` and `chrome:Profile 1`
  // get different tags. The rows holding a full command in one string expect the same tags, which
  // requires splitting it with its quotes respected.
  const std::string browser = "browser:" + tools::sha256_hex("firefox").substr(0, 16);
  const std::string spaced = "browser:" + tools::sha256_hex("chrome:Profile 1").substr(0, 16);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> jar;
    std::string plain, full;
  } cases[] = {
      {{"yt-dlp", "-j", "https://a/"}, std::nullopt, "anon", "anon"},
      {{"yt-dlp", "--cookies", "/tmp/j.txt", "https://a/"}, std::nullopt, "other", "other"},
      {{"yt-dlp", "--cookies", "/tmp/j.txt", "https://a/"}, jar, "other", "jar:" + *fp},
      {{"yt-dlp", "--cookies", "/tmp/j.txt", "https://a/"}, std::string("# nothing\n"), "other", "other"},
      {{"yt-dlp", "https://a/"}, jar, "anon", "anon"},
      {{"--cookies-from-browser", "firefox"}, std::nullopt, "other", browser},
      {{"yt-dlp --cookies-from-browser firefox https://a/"}, std::nullopt, "other", browser},
      {{"--cookies-from-browser", "chrome:Profile 1"}, std::nullopt, "other", spaced},
      {{"yt-dlp --cookies-from-browser \"chrome:Profile 1\" https://a/"}, std::nullopt, "other", spaced},
      {{"--cookies-from-browser", "edge:/data/AuthProfile/EBWebView"}, jar, "authprofile", "authprofile"},
      {{"--cookies", "/j", "--cookies-from-browser", "firefox"}, jar, "other", "other"},
      {{"--cookies-from-browser"}, std::nullopt, "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infocache::_info_json_auth_tag(c.args), c.plain) << c.args[0];
    EXPECT_EQ(infocache::info_json_auth_tag_for(c.args, c.jar), c.full) << c.args[0] << " " << c.args.size();
  }
}

TEST(InfoJsonExpiry, BothReaders) {
  // Builds a probe result with one format per address, the shape both readers walk.
  auto info = [](std::vector<std::string> urls) {
    Json f = Json::array();
    for (auto& u : urls) f.push_back(Json{{"url", u}});
    return Json{{"formats", f}};
  };
  // No formats, or addresses without an expiry, give nullopt rather than 0, which would read as
  // long expired.
  EXPECT_EQ(infocache::_info_json_min_expire(Json::object()), std::nullopt);
  EXPECT_EQ(infocache::_format_urls_min_expire(info({"https://a/v.mp4"})), std::nullopt);
  // The earliest expiry wins, and both spellings count: 1700000000 from the query and 1600000000
  // from the path give 1600000000.
  EXPECT_EQ(
      infocache::_info_json_min_expire(info({"https://a/v?expire=1700000000&x", "https://a/expire/1600000000/b"})),
      1600000000);
  // Twelve digits: the YouTube reader takes the first eleven, the other reader nothing.
  EXPECT_EQ(infocache::_info_json_min_expire(info({"https://a/v?expire=123456789012"})), 12345678901);
  EXPECT_EQ(infocache::_format_urls_min_expire(info({"https://a/v?expire=123456789012"})), std::nullopt);
  // The YouTube reader matches the parameter name in its exact case; the other one ignores case
  // and also knows `EXPIRES`.
  EXPECT_EQ(infocache::_info_json_min_expire(info({"https://a/v?EXPIRE=1700000000"})), std::nullopt);
  EXPECT_EQ(infocache::_format_urls_min_expire(info({"https://a/v?EXPIRES=1700000000"})), 1700000000);
  // `oe` is read as hexadecimal: 6553F100 is 1700000000, one second before the `x-expires` of the
  // other address, so it is the minimum.
  EXPECT_EQ(infocache::_format_urls_min_expire(info({"https://a/v?x-expires=1700000001", "https://b/?oe=6553F100"})),
            0x6553F100);
  // Nine hex digits are no valid `oe` value; the reader must not take the first eight of them.
  EXPECT_EQ(infocache::_format_urls_min_expire(info({"https://b/?oe=6553f1001"})), std::nullopt);
}

// A 403, a 404 or a missing fragment suggests that the stored media links no longer work, whatever
// prefix the line has. Rate limiting (429) and the sign-in demand are not signs of a stale entry,
// so they must not count as one.
TEST(InfoJsonErrors, StaleLines) {
  struct Case {
    const char* line;
    bool stale;
  } cases[] = {
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", true},
      {"ERROR: unable to download video data: HTTP Error 404: Not Found", true},
      {"ERROR: [youtube] x: HTTP Error 429: Too Many Requests", false},
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot", false},
      {"[download] Got HTTP Error 404 while fetching", true},
      {"WARNING: HTTP Error 403 for a fragment", true},
      {"ERROR: fragment 3 not found", true},
      {"WARNING: something else", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(infocache::is_stale_info_json_error(c.line), c.stale) << c.line;
}

// ---- the cache on disk ----

class InfoJsonCache : public ::testing::Test {
 protected:
  // Points the data folder at a temporary one before each test. GoogleTest makes a new fixture
  // object per test, so no test sees entries stored by another.
  void SetUp() override { testing::use_data_folder(data_.path()); }
  testing::TempDir data_;
  fs::path dir() const { return infocache::_info_json_dir(); }
  // One line of probe output as JSON. `extra` is pasted in raw after the formats, so it must start
  // with a comma. The link expires at 2000000000, far beyond the 1900000000 most tests use as now,
  // which leaves the age of the entry to decide.
  static std::string line(const std::string& extractor, const std::string& id, const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "extractor": ")" + extractor +
           R"(", "formats": [{"url": "https://cdn/v.mp4?expire=2000000000"}])" + extra + "}";
  }
};

TEST_F(InfoJsonCache, YoutubeStoreAndLookupAges) {
  const double t0 = 1'900'000'000;
  // The surrounding blanks are trimmed before writing: the file must equal the bare line.
  auto p = infocache::store_info_json("  " + line("youtube", "dQw4w9WgXcQ") + "\n", "anon", t0);
  ASSERT_TRUE(p);
  EXPECT_EQ(testing::read_file(*p), line("youtube", "dQw4w9WgXcQ"));
  // The sidecar file holds what the lookup checks: tag, time of storing and earliest expiry. It is
  // compared byte for byte with Python's output, so `saved_at` must be written as a float,
  // `1900000000.0`, and `min_expire` as an integer.
  std::string meta = testing::read_file(dir() / "dQw4w9WgXcQ.meta.json");
  EXPECT_EQ(
      meta,
      testing::python(
          "import json;print(json.dumps({'auth':'anon','saved_at':1900000000.0,'min_expire':2000000000}),end='')"));
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // Folder and file are open to their owner only; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 601 s is already too old for a `u-` key, but YouTube entries last 7200 s, that second
  // included.
  EXPECT_TRUE(infocache::reusable_info_json("dQw4w9WgXcQ", "anon", t0 + 601));
  EXPECT_TRUE(infocache::reusable_info_json("dQw4w9WgXcQ", "anon", t0 + 7200));
  EXPECT_FALSE(infocache::reusable_info_json("dQw4w9WgXcQ", "anon", t0 + 7201));
  // A fresh entry is still refused when the caller's tag differs from the stored one.
  EXPECT_FALSE(infocache::reusable_info_json("dQw4w9WgXcQ", "jar:abc", t0 + 1));
  EXPECT_FALSE(infocache::reusable_info_json("dQw4w9WgXcQ", "other", t0 + 1));
  // Near the expiry of its media links (2000000000): 900 s margin.
  EXPECT_FALSE(infocache::reusable_info_json("dQw4w9WgXcQ", "anon", 2'000'000'000 - 800));
  infocache::forget_info_json("dQw4w9WgXcQ");
  EXPECT_FALSE(fs::exists(*p));
  infocache::forget_info_json("dQw4w9WgXcQ");  // nothing left: no failure
}

// Refused in turn: a playlist, another extractor, a missing id, empty formats, an id with a path,
// a short id, and text that is not JSON. `../../evil1` has eleven characters like a real video id,
// so a check of length alone would let it through.
TEST_F(InfoJsonCache, YoutubeStoreRefusals) {
  for (std::string bad :
       {std::string(R"({"_type": "playlist", "id": "dQw4w9WgXcQ", "extractor": "youtube", "formats": [1]})"),
        line("generic", "dQw4w9WgXcQ"), std::string(R"({"extractor": "youtube", "formats": [1]})"),
        std::string(R"({"id": "dQw4w9WgXcQ", "extractor": "youtube", "formats": []})"), line("youtube", "../../evil1"),
        line("youtube", "short"), std::string("not json")})
    EXPECT_FALSE(infocache::store_info_json(bad, "anon")) << bad;
  EXPECT_FALSE(fs::exists(dir() / "../../evil1.info.json"));
  // "other" is stored but never reused.
  ASSERT_TRUE(infocache::store_info_json(line("youtube", "abcdefghijk"), "other", 1e9));
  // Asked at the very second of storing, so age cannot be the reason for the refusal.
  EXPECT_FALSE(infocache::reusable_info_json("abcdefghijk", "other", 1e9));
  EXPECT_FALSE(infocache::reusable_info_json("abcdefghijk", "anon", 1e9));
}

TEST_F(InfoJsonCache, UniversalStoreLinesAndAges) {
  const std::string url = "http://127.0.0.1:9/page.html";
  const std::string base = *infocache::url_info_json_key(url);
  const double t0 = 1'900'000'000;
  // A YouTube video link has no universal key, so this store writes nothing and returns an empty
  // list.
  EXPECT_TRUE(infocache::store_url_info_json("https://youtu.be/dQw4w9WgXcQ", line("generic", "a"), "anon", t0).empty());
  // Unlike the YouTube store, this one does not even write an entry tagged `other`.
  EXPECT_TRUE(infocache::store_url_info_json(url, line("generic", "a"), "other", t0).empty());
  // Lines that are not JSON, such as warnings, are passed over. A single medium goes under the
  // bare key, without `-e1`.
  auto one = infocache::store_url_info_json(url, "WARNING: x\n" + line("generic", "a") + "\n", "anon", t0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], dir() / (base + ".info.json"));
  // Entries under universal keys age out after about ten minutes, much sooner than the two hours
  // of YouTube ones.
  EXPECT_TRUE(infocache::reusable_info_json(base, "anon", t0 + 599));
  EXPECT_FALSE(infocache::reusable_info_json(base, "anon", t0 + 601));
  // Three media of one page: one entry each under -e1..-e3; lines of YouTube and without formats passed over.
  std::string three = fixture("three.json");
  auto paths =
      infocache::store_url_info_json(url, three + line("youtube", "dQw4w9WgXcQ") + "\n{\"id\": \"x\"}\n", "anon", t0);
  ASSERT_EQ(paths.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(paths[i], dir() / (base + "-e" + std::to_string(i + 1) + ".info.json"));
  // A lone line of a post of several media goes under its position, or nowhere without one.
  auto lone =
      infocache::store_url_info_json(url, line("generic", "a", R"(, "n_entries": 4, "playlist_index": 2)"), "anon", t0);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0], dir() / (base + "-e2.info.json"));
  EXPECT_TRUE(infocache::store_url_info_json(url, line("generic", "a", R"(, "n_entries": 4)"), "anon", t0).empty());
  // One file named at the top, no "formats" (a page's JSON-LD file without an extension): yt-dlp's own format,
  // kept with the expiry of its address; listed but empty formats, or an address of another scheme, are not.
  infocache::forget_info_json(base);
  // The address expires at 1900000300, 300 s after `t0`. At `t0` + 100 there are 200 s left and
  // the entry is reused; at `t0` + 290 only 10 s are left and it is refused, though its age is
  // still within the limit.
  const std::string direct =
      R"({"id": "p", "extractor": "generic", "direct": true, "url": "http://127.0.0.1:9/clip?expire=1900000300"})";
  auto own = infocache::store_url_info_json(url, direct, "anon", t0);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(testing::read_file(own[0]), direct);
  EXPECT_TRUE(infocache::reusable_info_json(base, "anon", t0 + 100));
  EXPECT_FALSE(infocache::reusable_info_json(base, "anon", t0 + 290)) << "the address expires";
  for (const char* not_one : {R"({"id": "p", "extractor": "generic", "formats": [], "url": "http://127.0.0.1:9/c"})",
                              R"({"id": "p", "extractor": "generic", "url": "file:///etc/passwd"})"})
    EXPECT_TRUE(infocache::store_url_info_json(url, not_one, "anon", t0).empty()) << not_one;
}

TEST_F(InfoJsonCache, ExpiryMarginsAndBrokenMeta) {
  const std::string key = "u-0123456789abcdef01234567";
  fs::create_directories(dir());
  // Writes both files of an entry by hand, so each case controls the metadata exactly. The lookup
  // accepts `{}` as the info file, so the metadata decides.
  auto put = [&](const std::string& meta) {
    testing::write_file(dir() / (key + ".info.json"), "{}");
    testing::write_file(dir() / (key + ".meta.json"), meta);
  };
  // At 1100 the entry is 100 s old, well within its age limit, so only the expiry margin is
  // tested. It lies between 100 s and 130 s here, shorter than for YouTube entries.
  put(R"({"auth": "anon", "saved_at": 1000.0, "min_expire": 1200})");
  EXPECT_FALSE(infocache::reusable_info_json(key, "anon", 1100));  // 100 s ahead
  put(R"({"auth": "anon", "saved_at": 1000.0, "min_expire": 1230})");
  EXPECT_TRUE(infocache::reusable_info_json(key, "anon", 1100));  // 130 s ahead
  // A null expiry means none is known; the age limit alone then applies.
  put(R"({"auth": "anon", "saved_at": 1000.0, "min_expire": null})");
  EXPECT_TRUE(infocache::reusable_info_json(key, "anon", 1100));
  // Broken metadata counts as no entry and must not throw: cut-off JSON, an array instead of an
  // object, and text where a number belongs.
  for (std::string bad : {"{", "[]", R"({"auth": "anon", "saved_at": "x"})",
                          R"({"auth": "anon", "saved_at": 1000, "min_expire": "y"})"}) {
    put(bad);
    EXPECT_FALSE(infocache::reusable_info_json(key, "anon", 1100)) << bad;
  }
  // Both files are written anew before each removal, so the missing one is the only reason for the
  // refusal. An entry needs both.
  put(R"({"auth": "anon", "saved_at": 1000.0, "min_expire": null})");
  fs::remove(dir() / (key + ".info.json"));
  EXPECT_FALSE(infocache::reusable_info_json(key, "anon", 1100));
  put(R"({"auth": "anon", "saved_at": 1000.0, "min_expire": null})");
  fs::remove(dir() / (key + ".meta.json"));
  EXPECT_FALSE(infocache::reusable_info_json(key, "anon", 1100));
}

// Storing one key also sweeps out old files of other keys. The limit lies between 7000 s and 7201
// s, and `keep.txt` survives although it is the oldest, because its name is not that of a cache
// file.
TEST_F(InfoJsonCache, StorePrunesOldFilesOfEveryKey) {
  fs::create_directories(dir());
  testing::write_file(dir() / "old.meta.json", "{}");
  testing::write_file(dir() / "young.meta.json", "{}");
  testing::write_file(dir() / "keep.txt", "x");
  const double now = 1'900'000'000;
  // Sets access and modification time, cut to whole seconds. ASSERT_EQ returns from the function
  // it stands in, so a failure here leaves only the lambda and the test runs on.
  auto set_mtime = [](const fs::path& p, double t) {
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  set_mtime(dir() / "old.meta.json", now - 7201);
  set_mtime(dir() / "young.meta.json", now - 7000);
  set_mtime(dir() / "keep.txt", now - 9000);
  // The store gets the same `now` the file times were counted from; with the real clock their ages
  // would come out differently.
  ASSERT_TRUE(infocache::store_info_json(line("youtube", "dQw4w9WgXcQ"), "anon", now));
  EXPECT_FALSE(fs::exists(dir() / "old.meta.json"));
  EXPECT_TRUE(fs::exists(dir() / "young.meta.json"));
  EXPECT_TRUE(fs::exists(dir() / "keep.txt"));
}

}  // namespace
}  // namespace tarv::infocache
