// User reports against the loopback stand-in of the report endpoint, the web-view runtime decision, the
// tools' first version lines, and the diagnostic archive checked with unzip and python3's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "config/config.h"
#include "test_support/collector.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/version.h"
#include "support/reports.h"
#include "support/telemetry.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"

namespace {
namespace fs = std::filesystem;
namespace sup = tarv::support;
using tarv::Json;
using tarv::testing::Collector;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

size_t pending_count(const fs::path& data) {
  size_t n = 0;
  if (fs::exists(data / "telemetry/pending"))
    for (const auto& e : fs::directory_iterator(data / "telemetry/pending")) n += e.path().extension() == ".json";
  return n;
}

class report : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::foundation::AppPaths p;
    p.documents_dir = dir.path();
    tarv::foundation::set_app_paths(p);
    tarv::tools::set_allow_loopback_http(true);
    ::setenv("TARV_ACCOUNT_URL", collector.url().c_str(), 1);
    sup::telemetry_reset_for_tests();
    Json history = Json::array();
    history.push_back(Json{{"title", "Newest clip"}, {"error", "HTTP 403"}, {"errorDetail", Json{{"code", "E403"}}}});
    history.push_back(Json{{"success", true}, {"title", "fine"}});
    history.push_back(
        Json{{"title", "Older clip"}, {"input", "/home/demo/in.mp4"}, {"errorDetail", Json{{"code", "E403"}}}});
    history.push_back(Json{{"title", "Other"}, {"errorDetail", Json{{"code", "E500"}}}});
    write_file(dir / "history.json", history.dump());
    write_file(dir / "app.log", "2026 INFO started\nCookie: planted-cookie\n");
  }
  void TearDown() override { ::unsetenv("TARV_ACCOUNT_URL"); }
  TempDir dir;
  Collector collector;
};

TEST_F(report, SendingFollowsTheServiceAnswer) {
  struct Case {
    int status;  // 0: a closed port
    const char* result;
    size_t queued;
  };
  const Case cases[] = {{200, R"({"ok":true})", 0},
                        {400, R"({"ok":false,"error":"Couldn't send the report. Try again."})", 0},
                        {503, R"({"ok":true,"queued":true})", 1},
                        {0, R"({"ok":true,"queued":true})", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status) collector.script({c.status});
    else ::setenv("TARV_ACCOUNT_URL", ("http://127.0.0.1:" + std::to_string(tarv::testing::closed_port())).c_str(), 1);
    Json r = sup::send_user_report(dir.path(), "/home/demo", "error", "it failed", true);
    EXPECT_EQ(r.dump(), c.result);
    EXPECT_EQ(pending_count(dir.path()), c.queued);
  }
  auto posted = collector.posted();
  ASSERT_EQ(posted.size(), 3u);
  const Json& body = posted[0].body;
  EXPECT_EQ(body["source"], "user");
  EXPECT_EQ(body["kind"], "error");
  EXPECT_EQ(body["message"], "it failed");
  EXPECT_FALSE(posted[0].has_authorization) << "signed out";
  std::string log = body["log"];
  EXPECT_EQ(log.rfind("Tarv " + tarv::foundation::app_version().value_or("?") + " - linux - ", 0), 0u) << log;
  EXPECT_NE(log.find("Cookie: ***"), std::string::npos);
  EXPECT_EQ(log.find("planted-cookie"), std::string::npos);
  EXPECT_NE(log.find("\n--- Failure ---\n{\n  \"origin\": \"app\",\n  \"title\": \"Newest clip\""), std::string::npos)
      << log;
}

TEST_F(report, FormRules) {
  EXPECT_EQ(sup::send_user_report(dir.path(), "", "error", "  ", false).dump(),
            R"({"ok":false,"error":"Tell us what happened."})");
  EXPECT_TRUE(collector.posted().empty());
  EXPECT_EQ(sup::send_user_report(dir.path(), "", "Bug", Json(5), true)["ok"], true);
  EXPECT_EQ(sup::send_user_report(dir.path(), "", "error", "no log", false, "E403")["ok"], true);
  EXPECT_EQ(sup::send_user_report(dir.path(), "", "general", "x", true, "E403")["ok"], true);
  EXPECT_EQ(sup::send_user_report(dir.path(), "", "error", "m", true, nullptr, std::string(400, 'c'))["ok"], true);
  auto p = collector.posted();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].body["kind"], "general");
  EXPECT_FALSE(p[0].body.contains("message")) << "an empty message is left out";
  EXPECT_TRUE(p[1].body["log"].is_null());
  EXPECT_EQ(p[1].body["error_code"], "E403");
  EXPECT_EQ(p[2].body["log"].get<std::string>().find("--- Failure ---"), std::string::npos) << "general: no failure";
  EXPECT_EQ(p[3].body["message"], "[" + std::string(300, 'c') + "]\nm");
}

TEST_F(report, FailureMatching) {
  auto title = [](const std::optional<Json>& f) { return f ? (*f)["title"].get<std::string>() : std::string("-"); };
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", "E403", nullptr)), "Newest clip");
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", "E403", "while saving Older clip")), "Older clip");
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", "E999", nullptr)), "-");
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", nullptr, "nothing")), "Newest clip");
  // Inputs are compared scrubbed: the raw path does not match, the scrubbed one does.
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", "E403", "/home/demo/in.mp4")), "Newest clip");
  EXPECT_EQ(title(sup::report_failure(dir.path(), "/home/demo", "E403", "~/in.mp4")), "Older clip");
  write_file(dir / "history.json", "{broken");
  EXPECT_FALSE(sup::report_failure(dir.path(), "", nullptr, nullptr));
}

TEST(webview, RuntimeDecision) {
  using tarv::plateforme::RegRoot;
  std::vector<std::string> reads;
  auto reader = [&reads](std::map<std::string, std::string> values) {
    return
        [&reads, values](RegRoot root, const std::string& key, const std::string& name) -> std::optional<std::string> {
          std::string k = (root == RegRoot::LocalMachine ? "HKLM\\" : "HKCU\\") + key;
          reads.push_back(k);
          auto it = values.find(k);
          if (it == values.end()) return std::nullopt;
          return it->second;
        };
  };
  const std::string guid = "\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  EXPECT_EQ(sup::webview2_version_from(
                reader({{"HKLM\\SOFTWARE\\WOW6432Node" + guid, "0.0.0.0"}, {"HKCU\\Software" + guid, " 120.0.1 "}})),
            "120.0.1");
  EXPECT_EQ(reads.size(), 3u);
  reads.clear();
  EXPECT_EQ(sup::webview2_version_from(reader({{"HKLM\\SOFTWARE\\WOW6432Node" + guid, "1.2"}})), "1.2");
  EXPECT_EQ(reads.size(), 1u) << "the first place holds it";
  int shown = 0;
  std::vector<std::string> opened;
  auto box = [&shown](int answer) {
    return [&shown, answer](const std::string& text, const std::string& title, unsigned style) {
      ++shown;
      EXPECT_EQ(title, "Tarv");
      EXPECT_EQ(style, 0x34u);
      EXPECT_EQ(text,
                "Tarv needs Microsoft Edge WebView2 Runtime, which is not installed on this PC.\n\nOpen the "
                "Microsoft download page now?");
      return answer;
    };
  };
  auto opener = [&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // The gate before the window, on what the environment's lookup found: only a runtime registered in no
  // channel gets the box; a runtime found (of any channel) or too old (the window tells that one), or a loader
  // beside the program (it finds the runtime by its own rules), gets none.
  using Outcome = sup::WebView2Runtime::Outcome;
  auto runtime = [](Outcome o) {
    sup::WebView2Runtime r;
    r.outcome = o;
    return r;
  };
  auto gate = [](const sup::RuntimeGate& g) { return std::make_pair(g.stop, g.offered); };
  const sup::WebView2Runtime missing = runtime(Outcome::missing);
  EXPECT_EQ(gate(sup::webview2_gate_decision(missing, false, box(7), opener)), std::make_pair(false, true));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(gate(sup::webview2_gate_decision(missing, false, box(6), [](const std::string&) -> bool { throw 1; })),
            std::make_pair(true, true));
  EXPECT_EQ(gate(sup::webview2_gate_decision(missing, false, box(6), opener)), std::make_pair(true, true));
  EXPECT_EQ(opened, std::vector<std::string>{std::string(tarv::config::WEBVIEW2_DOWNLOAD_URL)});
  EXPECT_EQ(shown, 3);
  for (const auto& r : {runtime(Outcome::found), runtime(Outcome::too_old)})
    EXPECT_EQ(gate(sup::webview2_gate_decision(r, false, box(6), opener)), std::make_pair(false, false));
  EXPECT_EQ(gate(sup::webview2_gate_decision(missing, true, box(6), opener)), std::make_pair(false, false));
  EXPECT_EQ(shown, 3) << "no box for a runtime that is there, too old, or a loader's to find";
  // Here, on Linux: nothing is read.
  reads.clear();
  EXPECT_FALSE(sup::webview2_version(reader({{"HKCU\\Software" + guid, "2.0"}})));
  EXPECT_TRUE(reads.empty());
}

// The installed runtime's folder as the loader finds it: the channels in order, per machine before per user,
// the folder's last name as its version against the minimum, and an entry library that must exist.
TEST(webview, InstalledRuntimeLookup) {
  using tarv::plateforme::RegRoot;
  using Outcome = sup::WebView2Runtime::Outcome;
  const std::string stable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", beta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
  struct Case {
    const char* what;
    std::map<std::string, std::string> folders;  // "HKLM|guid" -> EBWebView value
    std::vector<std::string> libraries;          // entry libraries that exist
    Outcome outcome;
    std::string folder, version;
    bool per_user = false;
  };
  const std::string app = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
  const std::string user = "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\";
  const std::string lib = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  const Case cases[] = {
      {"nothing registered", {}, {}, Outcome::missing, "", ""},
      {"per machine",
       {{"HKLM|" + stable, app + "120.0.2210.91"}},
       {app + "120.0.2210.91" + lib},
       Outcome::found,
       app + "120.0.2210.91",
       "120.0.2210.91"},
      {"per user, a trailing separator and blanks",
       {{"HKCU|" + stable, " " + user + "121.0.2277.83\\ "}},
       {user + "121.0.2277.83" + lib},
       Outcome::found,
       user + "121.0.2277.83",
       "121.0.2277.83",
       true},
      {"per machine before per user",
       {{"HKLM|" + stable, app + "120.0.1.1"}, {"HKCU|" + stable, user + "130.0.1.1"}},
       {app + "120.0.1.1" + lib, user + "130.0.1.1" + lib},
       Outcome::found,
       app + "120.0.1.1",
       "120.0.1.1"},
      {"a folder without its library is passed over",
       {{"HKLM|" + stable, app + "120.0.1.1"}, {"HKCU|" + stable, user + "130.0.1.1"}},
       {user + "130.0.1.1" + lib},
       Outcome::found,
       user + "130.0.1.1",
       "130.0.1.1",
       true},
      {"stable before beta",
       {{"HKLM|" + beta, app + "125.0.1.1"}, {"HKCU|" + stable, user + "120.0.1.1"}},
       {app + "125.0.1.1" + lib, user + "120.0.1.1" + lib},
       Outcome::found,
       user + "120.0.1.1",
       "120.0.1.1",
       true},
      {"only too old ones: the newest is named",
       {{"HKLM|" + stable, app + "90.0.818.66"}, {"HKCU|" + beta, user + "100.0.1185.50"}},
       {app + "90.0.818.66" + lib, user + "100.0.1185.50" + lib},
       Outcome::too_old,
       "",
       "100.0.1185.50"},
      {"the minimum itself is enough",
       {{"HKLM|" + stable, app + "101.0.1210.39"}},
       {app + "101.0.1210.39" + lib},
       Outcome::found,
       app + "101.0.1210.39",
       "101.0.1210.39"},
      {"a too-old one and a usable one",
       {{"HKLM|" + stable, app + "99.0.1.1"}, {"HKCU|" + stable, user + "120.0.1.1"}},
       {app + "99.0.1.1" + lib, user + "120.0.1.1" + lib},
       Outcome::found,
       user + "120.0.1.1",
       "120.0.1.1",
       true},
      {"a last name that is no version",
       {{"HKLM|" + stable, app + "Application"}},
       {app + "Application" + lib},
       Outcome::missing,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = [&c](RegRoot root, std::string_view guid) -> std::optional<std::string> {
      auto it = c.folders.find((root == RegRoot::LocalMachine ? "HKLM|" : "HKCU|") + std::string(guid));
      if (it == c.folders.end()) return std::nullopt;
      return it->second;
    };
    auto exists = [&c](const std::string& p) {
      return std::find(c.libraries.begin(), c.libraries.end(), p) != c.libraries.end();
    };
    const auto r = sup::find_webview2_runtime(read, exists);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.folder, c.folder);
    EXPECT_EQ(r.version, c.version);
    if (c.outcome == Outcome::found) {
      EXPECT_EQ(r.client_library, c.folder + lib);
      EXPECT_EQ(r.per_user, c.per_user);
    }
  }
  EXPECT_EQ(sup::compare_runtime_versions("120.0.2210.91", "120.0.2210.100"), -1);
  EXPECT_EQ(sup::compare_runtime_versions("120.0", "120.0.0.0"), 0);
  EXPECT_EQ(sup::compare_runtime_versions("120.a", "1"), std::nullopt);
  EXPECT_NE(sup::webview2_too_old_text("90.0.818.66").find("this PC has version 90.0.818.66"), std::string::npos);
  const std::string failed = sup::webview2_failed_text("120.0.2210.91", "environment 0x80004005");
  EXPECT_NE(failed.find("WebView2 Runtime 120.0.2210.91 failed (environment 0x80004005)"), std::string::npos);
  EXPECT_EQ(failed.find("Reinstalling Tarv"), std::string::npos);
}

TEST(webview, TheRuntimesOwnOverrides) {
  using tarv::plateforme::RegRoot;
  using Outcome = sup::WebView2Runtime::Outcome;
  const std::string policy = "Software\\Policies\\Microsoft\\Edge\\WebView2\\";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> reg;  // "HKLM|<setting>|<value name>" -> data
    sup::WebView2Overrides want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}},
      {"the environment",
       {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\Fixed\\120.0.1.1"},
        {"WEBVIEW2_USER_DATA_FOLDER", "D:\\Profiles"},
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--lang=fr"},
        {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}},
       {},
       {"D:\\Fixed\\120.0.1.1", "D:\\Profiles", "--lang=fr", true}},
      {"the environment wins over a policy; an empty variable counts as unset",
       {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\Env"}, {"WEBVIEW2_USER_DATA_FOLDER", "  "}},
       {{"HKLM|BrowserExecutableFolder|*", "D:\\Policy"}, {"HKCU|UserDataFolder|tarv.exe", "D:\\UserPolicy"}},
       {"D:\\Env", "D:\\UserPolicy", "", false}},
      {"per machine before per user; the program's identity, then its file name, then *",
       {},
       {{"HKCU|BrowserExecutableFolder|Tarv.Tarv", "D:\\User"},
        {"HKLM|BrowserExecutableFolder|*", "D:\\Machine"},
        {"HKLM|UserDataFolder|*", "D:\\Any"},
        {"HKLM|UserDataFolder|tarv.exe", "D:\\ByName"},
        {"HKLM|AdditionalBrowserArguments|Tarv.Tarv", "--a"},
        {"HKLM|AdditionalBrowserArguments|tarv.exe", "--b"},
        {"HKCU|ReleaseChannelPreference|*", "1"}},
       {"D:\\Machine", "D:\\ByName", "--a", true}},
      {"another program's value is not ours; a preference other than 1 keeps the usual order",
       {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "0"}},
       {{"HKLM|BrowserExecutableFolder|other.exe", "D:\\Other"}, {"HKLM|ReleaseChannelPreference|*", "1"}},
       {"", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto reg = [&](RegRoot root, const std::string& key, const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(key.rfind(policy, 0), 0u) << key;
      auto it = c.reg.find(std::string(root == RegRoot::LocalMachine ? "HKLM|" : "HKCU|") + key.substr(policy.size()) +
                           "|" + name);
      if (it == c.reg.end()) return std::nullopt;
      return it->second;
    };
    const auto o = sup::webview2_overrides_from(env, reg, "tarv.exe", "Tarv.Tarv");
    EXPECT_EQ(o.browser_folder, c.want.browser_folder);
    EXPECT_EQ(o.user_data_folder, c.want.user_data_folder);
    EXPECT_EQ(o.additional_arguments, c.want.additional_arguments);
    EXPECT_EQ(o.channels_reversed, c.want.channels_reversed);
  }

  // A fixed-version folder: taken when its entry library is there, never too old a one.
  const std::string lib = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  auto only = [](std::string p) { return [p](const std::string& q) { return q == p; }; };
  auto fixed = sup::fixed_webview2_runtime("D:\\Fixed\\120.0.1.1\\", only("D:\\Fixed\\120.0.1.1" + lib));
  EXPECT_EQ(fixed.outcome, Outcome::found);
  EXPECT_TRUE(fixed.fixed);
  EXPECT_EQ(fixed.client_library, "D:\\Fixed\\120.0.1.1" + lib);
  EXPECT_EQ(fixed.version, "120.0.1.1");
  auto unnamed = sup::fixed_webview2_runtime("D:\\Runtime", only("D:\\Runtime" + lib));
  EXPECT_EQ(unnamed.outcome, Outcome::found);
  EXPECT_EQ(unnamed.version, "");
  EXPECT_EQ(sup::fixed_webview2_runtime("D:\\Empty", only("elsewhere")).outcome, Outcome::missing);
  EXPECT_EQ(sup::fixed_webview2_runtime("D:\\90.0.818.66", only("D:\\90.0.818.66" + lib)).outcome, Outcome::too_old);

  // The release channel preference 1: canary first, stable last.
  const std::string stable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                    canary = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
  auto read = [&](RegRoot root, std::string_view guid) -> std::optional<std::string> {
    if (root != RegRoot::CurrentUser) return std::nullopt;
    if (guid == stable) return std::string("C:\\S\\120.0.1.1");
    if (guid == canary) return std::string("C:\\C\\130.0.1.1");
    return std::nullopt;
  };
  auto any = [](const std::string&) { return true; };
  EXPECT_EQ(sup::find_webview2_runtime(read, any).channel, "stable");
  EXPECT_EQ(sup::find_webview2_runtime(read, any, sup::WEBVIEW2_MIN_VERSION, true).channel, "canary");
}

TEST(diagnostic, FirstLinesAreTheToolsOwn) {
  struct Tool {
    const char* exe;
    const char* flag;
  };
  for (const Tool t : {Tool{"yt-dlp", "--version"}, Tool{"gallery-dl", "--version"}, Tool{"ffmpeg", "-version"},
                       Tool{"ffprobe", "-version"}, Tool{"gifsicle", "--version"}}) {
    SCOPED_TRACE(t.exe);
    auto shell = run_command({"sh", "-c", std::string(t.exe) + " " + t.flag + " 2>/dev/null | head -n1"});
    std::string expected = shell.output.substr(0, shell.output.find('\n'));
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    auto path = run_command({"sh", "-c", std::string("command -v ") + t.exe});
    auto got = sup::diag_first_line(path.output.substr(0, path.output.find('\n')), t.flag);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
  }
  TempDir dir;
  write_file(dir / "stub", "#!/bin/sh\necho '   '\necho 'v9 on stderr' >&2\n");
  write_file(dir / "stub2", "#!/bin/sh\necho '' \necho '  first line  '\necho second\n");
  write_file(dir / "stub3", "#!/bin/sh\necho 'only stderr' >&2\n");
  for (const char* s : {"stub", "stub2", "stub3"}) ::chmod((dir / s).c_str(), 0755);
  EXPECT_FALSE(sup::diag_first_line((dir / "stub").string())) << "blank stdout: stderr not consulted";
  EXPECT_EQ(sup::diag_first_line((dir / "stub2").string()), "first line");
  EXPECT_EQ(sup::diag_first_line((dir / "stub3").string()), "only stderr");
  EXPECT_FALSE(sup::diag_first_line((dir / "missing").string()));
}

TEST(diagnostic, AHangingToolIsCutAtFifteenSeconds) {
  TempDir dir;
  write_file(dir / "hang", "#!/bin/sh\nexec sleep 60\n");
  ::chmod((dir / "hang").c_str(), 0755);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sup::diag_first_line((dir / "hang").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
}

// A data folder with secrets planted everywhere a report reads.
struct PlantedData {
  TempDir root;
  fs::path data() const { return root / "data"; }
  std::string home() const { return (root / "home" / "planteduser").string(); }
  std::vector<std::string> secrets;
  PlantedData() {
    fs::create_directories(data() / "cache");
    fs::create_directories(root / "home" / "planteduser" / "Desktop");
    secrets = {"hunter2long",
               "shortpw9",
               "tfa123456",
               "cookieval77",
               "authval88",
               "bearertok99",
               "qtoken55",
               "sessval66",
               "planteduser",
               "cookval44",
               "jarval33",
               "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqd3R2YWwifQ.c2lnanVzdA",
               "Gh1tokenval0123456789abcdefGHIJKLMN",
               "11AAAAAAA0finegrained_tokenvalue0123456789"};
    std::string lines =
        "yt-dlp --password hunter2long -p shortpw9 -2 tfa123456 URL\nCookie: cookieval77; x=y\nordinary line\n"
        "Authorization: Basic authval88\nanother ordinary line\nheader Bearer bearertok99\n"
        "GET https://h/x?token=qtoken55&a=1\nsessionid=sessval66\n"
        ".example.com\tTRUE\t/\tFALSE\t1799999999\tSID\tjarval33\n"
        "sent eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqd3R2YWwifQ.c2lnanVzdA to the site\n"
        "GITHUB ghp_Gh1tokenval0123456789abcdefGHIJKLMN github_pat_11AAAAAAA0finegrained_tokenvalue0123456789\nfile " +
        home() + "/Videos/clip.mp4\n";
    std::string big;
    while (big.size() < 6u * 1024 * 1024) big += "filler line of the big log " + std::to_string(big.size()) + "\n";
    write_file(data() / "app.log", big + lines);
    write_file(data() / "app.log.1", lines);
    write_file(data() / "app.log.2", lines);
    write_file(data() / "startup_debug.txt", lines);
    write_file(data() / "crash_log.txt", "=== 2026-01-01T00:00:00 [main] Tarv ?\n" + lines);
    Json history = Json::array({Json{{"title", "clip"},
                                     {"command", "yt-dlp -u planteduser -p shortpw9 URL"},
                                     {"input", home() + "/in.mp4"},
                                     {"error", "Cookie: cookieval77"}},
                                Json{{"title", "post"}, {"error", "ERROR: the site rejected cookie cookval44"}}});
    write_file(data() / "history.json", history.dump());
    write_file(data() / "app_settings.json", Json{{"theme", "dark"},
                                                  {"apiKey", "hunter2long"},
                                                  {"nested", Json{{"sessionToken", "sessval66"}}},
                                                  {"defaultOutput", home() + "/Videos"}}
                                                 .dump());
    write_file(data() / "cache/gpu_encoders.json", R"({"h264_nvenc": "ok"})");
  }
};

TEST(diagnostic, ArchiveHoldsScrubbedEntriesInOrder) {
  PlantedData d;
  Json info =
      Json{{"app", Json{{"version", nullptr}}}, {"gpu", Json{{"adapters", Json::array()}, {"probed_this_session", 1}}}};
  std::time_t when = 1792670587;
  fs::path out = d.root / "home/planteduser/Desktop";
  fs::path a = sup::build_diagnostic_report(out, d.data(), d.home(), info, when);
  fs::path b = sup::build_diagnostic_report(out, d.data(), d.home(), info, when);
  fs::path c = sup::build_diagnostic_report(out, d.data(), d.home(), info, when);
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex(R"(Tarv diagnostic \d{4}-\d\d-\d\d \d{6}\.zip)")));
  EXPECT_EQ(b.filename().string(), a.stem().string() + " (2).zip");
  EXPECT_EQ(c.filename().string(), a.stem().string() + " (3).zip");
  auto t = run_command({"unzip", "-t", a.string()}, "", true);
  EXPECT_EQ(t.exit_code, 0) << t.output;
  // Every entry a plain file of mode 0644, as zipinfo reads the archive (unzip restores that mode).
  auto listed = run_command({"zipinfo", "-s", a.string()}, "", true);
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  size_t entries = 0;
  for (size_t at = 0; (at = listed.output.find('\n', at)) != std::string::npos; ++at) {
    const std::string line = listed.output.substr(at + 1, listed.output.find('\n', at + 1) - at - 1);
    if (line.size() < 10 || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    ++entries;
    EXPECT_EQ(line.substr(0, 10), "-rw-r--r--") << line;
  }
  EXPECT_EQ(entries, 10u) << listed.output;
  std::string report = tarv::testing::python(R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.read().strip())
names = z.namelist()
out = {"names": names, "methods": sorted({i.compress_type for i in z.infolist()}),
       "dirs": [n for n in names if n.endswith("/")]}
for n in ["recent_failures.json", "settings.json", "system.json", "gpu.json"]:
    json.loads(z.read(n).decode("utf-8"))
out["readme"] = z.read("README.txt").decode("utf-8")
out["big_len"] = len(z.read("logs/app.log"))
out["text"] = "".join(z.read(n).decode("utf-8", "replace") for n in names)
out["system"] = json.loads(z.read("system.json"))
print(json.dumps(out))
)PY",
                                             a.string());
  Json r = Json::parse(report);
  EXPECT_EQ(r["names"], Json::array({"logs/app.log", "logs/app.log.1", "logs/app.log.2", "logs/startup_debug.txt",
                                     "logs/crash_log.txt", "recent_failures.json", "settings.json", "system.json",
                                     "gpu.json", "README.txt"}));
  EXPECT_EQ(r["methods"], Json::array({8})) << "Deflate everywhere";
  EXPECT_TRUE(r["dirs"].empty());
  std::string readme = r["readme"];
  EXPECT_EQ(readme.rfind("Tarv - diagnostic report\nCreated 2026-10-22 ", 0), 0u);
  EXPECT_NE(readme.find("\n\nNothing was sent. To get help, post this file on Discord:\nhttps://"), std::string::npos);
  // A Linux home is shown as ~, as the scrubber writes it.
  EXPECT_NE(readme.find("Your user folder is shown as ~."), std::string::npos) << readme;
  EXPECT_GE(r["big_len"].get<int64_t>(), 5242880 - 400) << "the big log's tail (scrubbing shortens it a little)";
  EXPECT_FALSE(r["system"]["gpu"].contains("probed_this_session"));
  std::string text = r["text"];
  for (const auto& s : d.secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_NE(text.find("~/Videos/clip.mp4"), std::string::npos);
  EXPECT_NE(text.find("ordinary line"), std::string::npos);
  // No part file is left behind.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().extension(), ".zip") << e.path();
}

// The system facts of a Linux program: how it was installed (a build tree here), the system's name; nothing of
// Windows (no "windows" block, no web-view runtime).
TEST(diagnostic, SystemFactsOfALinuxProgram) {
  Json info = sup::collect_diagnostic_system_info();
  EXPECT_EQ(info["app"]["build"], "source") << info.dump();
  EXPECT_FALSE(info.contains("windows")) << info.dump();
  EXPECT_FALSE(info.contains("webview2")) << info.dump();
  ASSERT_TRUE(info.contains("system")) << info.dump();
  EXPECT_EQ(info["system"].value("platform", std::string()).rfind("Linux-", 0), 0u) << info.dump();
}

}  // namespace
