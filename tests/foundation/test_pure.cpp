// Pure parts of the foundation: run-command records, version tuples, history ages, the start-up profile
// layout and the Linux graphics environment rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/history.h"
#include "foundation/linux_env.h"
#include "foundation/run_commands.h"
#include "foundation/startup_marks.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::Json;
using tarv::testing::python;
using tarv::testing::TempDir;
using tarv::testing::write_file;

// Cookie options disappear together with their value, whether it is the next argument or joined by
// "=", and a trailing --cookies with no value is also accepted. The values of -u and -p become
// ***, while a header keeps its name and loses only its content. Arguments that are empty or hold
// a space or a quote are wrapped in quotes, but inner quotes are not escaped, so the line is for
// reading and cannot be split back into the same argv.
TEST(RunCommands, FormatArgv) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/bin/yt-dlp", "--cookies", "/tmp/c.txt", "-f", "best", "URL"}, "/bin/yt-dlp -f best URL"},
      {{"/bin/yt-dlp", "--cookies-from-browser", "chrome", "URL"}, "/bin/yt-dlp URL"},
      {{"/bin/yt-dlp", "--cookies=/tmp/c.txt", "URL"}, "/bin/yt-dlp URL"},
      {{"/bin/yt-dlp", "URL", "--cookies"}, "/bin/yt-dlp URL"},
      {{"ffmpeg", "-i", "my file.mp4", "", "say \"hi\""}, "ffmpeg -i \"my file.mp4\" \"\" \"say \"hi\"\""},
      {{"gallery-dl", "-u", "alice", "-p", "pw", "--add-header", "Authorization: Bearer t", "URL"},
       "gallery-dl -u *** -p *** --add-header \"Authorization: ***\" URL"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_run_argv(c.argv), c.line);
  // One text: split at single spaces, each token scrubbed and quoted.
  EXPECT_EQ(format_run_argv(std::string_view("yt-dlp  --cookies c.txt a\"b URL")), "yt-dlp \"\" \"a\"b\" URL");
}

TEST(RunCommands, CollapseRetries) {
  using V = std::vector<std::string>;
  // Neighbouring commands of the same program count as retries, and only the last of them stays.
  EXPECT_EQ(collapse_retry_commands(V{"yt-dlp a1", "yt-dlp a2", "yt-dlp a3", "ffmpeg x"}),
            (V{"yt-dlp a3", "ffmpeg x"}));
  // The same program on both sides of another one is not a retry, so nothing is merged.
  EXPECT_EQ(collapse_retry_commands(V{"yt-dlp a", "ffmpeg b", "yt-dlp c"}), (V{"yt-dlp a", "ffmpeg b", "yt-dlp c"}));
  // A quoted program path has to be read up to its closing quote: cut at the first space, both
  // would start with "/opt/my and be merged into one.
  EXPECT_EQ(collapse_retry_commands(V{"\"/opt/my tools/yt-dlp\" a", "\"/opt/my tools/ffmpeg\" b"}),
            (V{"\"/opt/my tools/yt-dlp\" a", "\"/opt/my tools/ffmpeg\" b"}));
  // Empty commands are dropped and do not separate retries, so the two yt-dlp runs still collapse
  // into the last.
  EXPECT_EQ(collapse_retry_commands(V{"", "yt-dlp", "", "yt-dlp -x"}), (V{"yt-dlp -x"}));
  const V input{"a 1", "a 2"};
  (void)collapse_retry_commands(input);
  EXPECT_EQ(input, (V{"a 1", "a 2"}));
}

// Surrounding blanks and any number of leading lowercase v's are skipped, then components are
// taken up to the first that is not a plain number. "1.2.3-beta" gives {1, 2} because "3-beta" is
// refused whole, not cut to 3. A number too large to hold ends the parse in the same way instead
// of wrapping.
TEST(Versions, Tuples) {
  using T = VersionTuple;
  struct Case {
    const char* in;
    T out;
  } cases[] = {{"2026.08.19", {2026, 8, 19}},
               {"2026.08.19.123456", {2026, 8, 19, 123456}},
               {"v2026.08.19", {2026, 8, 19}},
               {"vv2026.08.19", {2026, 8, 19}},
               {" 2026.08.19\n", {2026, 8, 19}},
               {"V2026.08.19", {}},
               {"1.2.3-beta", {1, 2}},
               {"1.2-rc1.4", {1}},
               {"1..2", {1}},
               {"", {}},
               {"abc", {}},
               {"99999999999999999999999.1", {}}};
  for (const auto& c : cases) EXPECT_EQ(version_tuple(c.in), c.out) << c.in;
  // Tuples compare component by component as numbers: a prefix sorts before its longer form, and
  // 10 sorts after 9. Unreadable text gives an empty tuple, which sorts below even "0".
  EXPECT_LT(version_tuple("1.2"), version_tuple("1.2.0"));
  EXPECT_GT(version_tuple("1.10"), version_tuple("1.9"));
  EXPECT_LT(version_tuple(""), version_tuple("0"));
}

// Blanks around the text are ignored, but what remains must be exactly three dotted numbers. This
// is stricter than version_tuple: a leading v, a fourth component or a stray byte gives no version
// at all, not a shortened one.
TEST(Versions, AppVersionFile) {
  struct Case {
    const char* content;
    std::optional<std::string> out;
  } cases[] = {{"1.4.2\n", "1.4.2"},     {"  1.4.2  ", "1.4.2"},      {"1.4", std::nullopt}, {"1.4.2.7", std::nullopt},
               {"v1.4.2", std::nullopt}, {"1.4.2\xff", std::nullopt}, {"1.4.2\n\n", "1.4.2"}};
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "VERSION", c.content);
    EXPECT_EQ(app_version(t.path()), c.out) << c.content;
  }
  // A folder without a VERSION file gives the same empty result as a malformed one.
  TempDir none;
  EXPECT_EQ(app_version(none.path()), std::nullopt);
}

TEST(HistoryAge, IsoFormsAgainstPython) {
  const char* forms[] = {
      "2026-01-02T03:04:05.678Z",    "2026-01-02T03:04:05Z",       "2026-01-02",       "2026-01-02T03:04:05+02:00",
      "2026-01-02 03:04:05.1-05:30", "2024-02-29T23:59:59.999999", "20260102T030405Z", "2026-01-02T03:04",
      "2026-01-02T03:04:05.678+0100"};
  std::string input, ours;
  for (const char* f : forms) {
    input += std::string(f) + "\n";
    auto v = parse_iso8601_utc_us(f);
    ours += (v ? std::to_string(*v) : std::string("none")) + "\n";
  }
  // Python works out the expected microseconds with whole numbers, so no floating-point rounding
  // can hide a difference. A form without a zone is taken as UTC on both sides. The [:-1] drops
  // the empty piece after the last newline of the input.
  std::string oracle = python(
      "import datetime,sys\n"
      "for s in sys.stdin.read().split('\\n')[:-1]:\n"
      "  d=datetime.datetime.fromisoformat(s.replace('Z','+00:00'))\n"
      "  d=d if d.tzinfo else d.replace(tzinfo=datetime.timezone.utc)\n"
      "  e=d-datetime.datetime(1970,1,1,tzinfo=datetime.timezone.utc)\n"
      "  print((e.days*86400+e.seconds)*1000000+e.microseconds)\n",
      input);
  EXPECT_EQ(ours, oracle);
  // Out-of-range fields, days the month does not have and trailing text refuse the whole string;
  // no partial time is returned.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30", "2026-01-02T25:00", "2026-01-02T03:04:05Zjunk"})
    EXPECT_FALSE(parse_iso8601_utc_us(bad).has_value()) << bad;
}

TEST(HistoryAge, SourcesAndBoundaries) {
  // A fixed present keeps the day boundaries below independent of the real clock.
  const int64_t now = *parse_iso8601_utc_us("2026-03-31T00:00:00Z");
  const int64_t day = 86400LL * 1000000;
  auto age = [&](const Json& e) { return history_entry_age_days(e, now); };
  EXPECT_DOUBLE_EQ(*age({{"date", "2026-03-01T00:00:00.000Z"}}), 30.0);
  EXPECT_DOUBLE_EQ(*age({{"date", "  2026-03-30T00:00:00Z \n"}}), 1.0);
  // An id starts with a time in milliseconds followed by "-" and a suffix, hence the division of
  // the microsecond value by 1000. It is used when the date cannot be read.
  const int64_t ms = (now - 2 * day) / 1000;
  EXPECT_DOUBLE_EQ(*age({{"date", "garbage"}, {"id", std::to_string(ms) + "-3"}}), 2.0);
  EXPECT_FALSE(age({{"id", "abc-1"}}).has_value());
  // This many milliseconds would be 10^20 microseconds, beyond what int64_t holds, so the entry
  // has no age.
  EXPECT_FALSE(age({{"id", "99999999999999999-1"}}).has_value());
  EXPECT_FALSE(age(Json("text")).has_value());
  // A date in the future gives a negative age; it is neither clamped to zero nor refused.
  EXPECT_LT(*age({{"date", "2026-04-01T00:00:00Z"}}), 0);

  // An entry exactly 30 days old stays and one 8.64 seconds older goes. Entries whose age cannot
  // be told, including one that is not an object, are kept, so unreadable data is never a reason
  // to delete.
  Json items = Json::array({{{"id", "exact"}, {"date", "2026-03-01T00:00:00Z"}},
                            {{"id", "older"}, {"date", "2026-02-28T23:59:51.36Z"}},  // 30.0001 days
                            {{"id", "no time"}, {"date", "2001-01-01T00:00:00Z garbage"}},
                            "not an object"});
  Json kept = prune_history_items(items, now);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["id"], "exact");
  EXPECT_EQ(kept[1]["id"], "no time");
  // The last argument caps how many entries remain, on top of the age limit.
  EXPECT_EQ(prune_history_items(items, now, 30, 1).size(), 1u);
  EXPECT_EQ(prune_history_items(Json::object(), now), Json::array());
  EXPECT_EQ(items.size(), 4u);  // the input is not changed
}

TEST(StartupProfile, LayoutMatchesPythonFormatting) {
  // The 60-character label is longer than the 50-column dotted field and must come out whole, not
  // cut.
  std::vector<std::pair<std::string, double>> marks = {
      {"process_start", 12.34}, {"dirs_created", 40.0}, {std::string(60, 'L'), 1234.56}};
  auto when = std::chrono::system_clock::from_time_t(1767355445) + std::chrono::microseconds(120000);
  std::string ours = format_startup_profile(marks, when, nullptr);
  std::string oracle = python(
      "import datetime\n"
      "marks=[('process_start',12.34),('dirs_created',40.0),('L'*60,1234.56)]\n"
      "d=datetime.datetime.fromtimestamp(1767355445.12)\n"
      "out=['=== Tarv Startup Profile ===','Date: '+str(d),'GPU Flags: N/A','']\n"
      "prev=0\n"
      "for l,e in marks:\n"
      "  out.append(f'  {l:.<50} +{e-prev:10.1f} ms  (total: {e:10.1f} ms)'); prev=e\n"
      "out+=['',f'  {\"TOTAL\":.<50} {marks[-1][1]:10.1f} ms']\n"
      "print('\\n'.join(out))\n");
  EXPECT_EQ(ours, oracle);
  // With no marks the text ends after the flags and a blank line: there is no TOTAL row, since
  // there is no last mark to take it from.
  std::string empty = format_startup_profile({}, std::chrono::system_clock::from_time_t(1767355445), "--disable-gpu");
  EXPECT_EQ(empty.substr(empty.find("GPU")), "GPU Flags: --disable-gpu\n\n");
}

TEST(StartupProfile, MarksInOrderAndWrittenSilently) {
  startup_mark("first");
  startup_mark("second");
  // Marks belong to the whole process and others may have been recorded earlier, so only the last
  // two are looked at. Their times may be equal if the clock did not advance between them.
  auto m = startup_marks();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2].first, "first");
  EXPECT_LE(m[m.size() - 2].second, m.back().second);
  TempDir t;
  write_startup_profile(t.path());
  EXPECT_NE(tarv::testing::read_file(t / "startup_profile.txt").find("  second"), std::string::npos);
  write_startup_profile(t / "missing");  // no file, no error
  EXPECT_FALSE(fs::exists(t / "missing"));
}

// The answer is virtual only if no render node has a driver other than the virtual ones. A card0
// entry is not a render node, so it does not count even with a hardware driver, and a node whose
// driver is unknown is treated as hardware.
TEST(LinuxGraphics, RenderNodeDrivers) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> nodes;  // node -> driver ("" = no driver link)
    bool virtual_gpu;
  } cases[] = {
      {"no render node", {{"card0", "i915"}}, true},
      {"virtio", {{"renderD128", "virtio_gpu"}}, true},
      {"virtio and qxl", {{"renderD128", "virtio_gpu"}, {"renderD129", "qxl"}}, true},
      {"hardware", {{"renderD128", "amdgpu"}}, false},
      {"mixed", {{"renderD128", "virtio_gpu"}, {"renderD129", "i915"}}, false},
      {"missing driver link", {{"renderD128", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path drm = t / "class/drm";
    fs::create_directories(drm);
    for (auto [node, driver] : c.nodes) {
      fs::path dev = t / "devices" / node;
      fs::create_directories(dev);
      // Imitates the sysfs layout: the entry under class/drm links to a device folder, whose
      // "driver" link ends in the driver's name. The "device" link points back to the same folder,
      // so drm/node/device/driver resolves as well.
      fs::create_directory_symlink(dev, drm / node);
      if (*driver) {
        fs::create_directories(t / "bus/drivers" / driver);
        fs::create_directory_symlink(t / "bus/drivers" / driver, dev / "driver");
      }
      fs::create_directory_symlink(dev, dev / "device");
    }
    EXPECT_EQ(gpu_linux_virtuel(drm), c.virtual_gpu);
  }
  TempDir t;
  // A missing drm folder reads the same as one without render nodes.
  EXPECT_TRUE(gpu_linux_virtuel(t / "nothing"));
}

TEST(LinuxGraphics, EnvironmentRules) {
  const std::string dflt = openssl_default_cert_file();
  // Stands in for the file-exists check, so the result does not depend on the certificates of the
  // test machine. The list is captured by value because the returned lambda outlives the
  // parameter.
  auto only = [](std::vector<std::string> present) {
    return [present](const std::string& p) { return std::find(present.begin(), present.end(), p) != present.end(); };
  };
  int gpu_calls = 0;
  auto gpu = [&](bool v) {
    return [&gpu_calls, v] {
      ++gpu_calls;
      return v;
    };
  };
  {
    EnvMap env{{"WAYLAND_DISPLAY", "wayland-0"}};
    env_linux_avant_qt(env, only({"/etc/ssl/cert.pem"}), gpu(true));
    EXPECT_EQ(env["QT_QUICK_BACKEND"], "software");
    EXPECT_EQ(env["SSL_CERT_FILE"], "/etc/ssl/cert.pem");
  }
  // A variable that is present but empty counts as the user's choice and is left alone, just like
  // one with a value.
  for (const char* preset : {"opengl", ""}) {
    EnvMap env{{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QUICK_BACKEND", preset}, {"SSL_CERT_FILE", ""}};
    env_linux_avant_qt(env, only({"/etc/ssl/cert.pem"}), gpu(true));
    EXPECT_EQ(env["QT_QUICK_BACKEND"], preset);
    EXPECT_EQ(env["SSL_CERT_FILE"], "");
  }
  // Without a Wayland display, or with an empty one, the GPU probe must not run at all; the
  // counter stays at 0 over both environments.
  gpu_calls = 0;
  for (EnvMap env : {EnvMap{}, EnvMap{{"WAYLAND_DISPLAY", ""}}}) {
    env_linux_avant_qt(env, only({}), gpu(true));
    EXPECT_FALSE(env.count("QT_QUICK_BACKEND"));
    EXPECT_FALSE(env.count("SSL_CERT_FILE"));
  }
  EXPECT_EQ(gpu_calls, 0);
  {
    // When OpenSSL's own default file exists, nothing needs to be set, even though another known
    // bundle is there too.
    EnvMap env;
    env_linux_avant_qt(env, only({dflt, "/etc/ssl/cert.pem"}), gpu(false));
    EXPECT_FALSE(env.count("SSL_CERT_FILE"));
  }
  {
    EnvMap env;
    // With the default absent, the order of the function's own candidates decides, not the order
    // of this list: the pki bundle wins over cert.pem.
    env_linux_avant_qt(env, only({"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"}), gpu(false));
    EXPECT_EQ(env["SSL_CERT_FILE"], "/etc/pki/tls/certs/ca-bundle.crt");
  }
}

// The shared ASCII helpers: only A-Z change case, whatever the locale; trimming to nothing and with a
// caller's own blank set.
TEST(TextHelpers, AsciiLowerAndTrim) {
  // The UTF-8 bytes of an accented capital stay as they are, and so does a lone 0xC9 that is not
  // valid UTF-8.
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89t\xC3\xA9 \xC9"), "content-type \xC3\x89t\xC3\xA9 \xC9");
  struct Case {
    std::string in;
    std::string blanks;
    std::string out;
  };
  // Trimming stops at the first character outside the given set: with only space and tab as
  // blanks, the outer CR and LF protect the spaces inside them.
  const Case cases[] = {
      {"  a b \t\r\n\f\v", std::string(ASCII_BLANKS), "a b"},
      {" \t\n", std::string(ASCII_BLANKS), ""},
      {"", std::string(ASCII_BLANKS), ""},
      {"\r\n 12 \r\n", " \t", "\r\n 12 \r\n"},
      {"\t 12 \t", " \t", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.out) << c.in;
  EXPECT_TRUE(starts_with("--cookies", "--"));
  EXPECT_FALSE(starts_with("-", "--"));
  EXPECT_TRUE(ends_with("clip.part", ".part"));
  // A text shorter than the suffix must give false without reading before its start.
  EXPECT_FALSE(ends_with("t", ".part"));
}
