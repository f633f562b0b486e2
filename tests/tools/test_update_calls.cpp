// Tool update page calls and the automatic loop with fake self-updating tools (shell scripts that print a
// version and rewrite themselves on -U), the state files, the busy rule and the combined check.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "test_support/log_capture.h"
#include "tools/auto_update.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "tools/update_calls.h"
#include "tools_fixtures.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;
using tarv::Json;

namespace {
// Tools folders with no overrides, PATH limited to the shell's folders, logs captured.
struct Fixture {
  AppFolders f;
  EnvGuard y{"TARV_YTDLP_BIN", std::nullopt};
  EnvGuard g{"TARV_GALLERY_DL_BIN", std::nullopt};
  EnvGuard d{"TARV_DATA_DIR", std::nullopt};
  // PATH without the system's yt-dlp and gallery-dl (their -U would try the network): only what the fakes use.
  EnvGuard p{"PATH", (f.root() / "sysbin").string()};
  LogCapture log;
  Fixture() {
    fs::create_directories(f.root() / "sysbin");
    for (const char* tool : {"sed", "sleep", "cat", "echo"})
      fs::create_symlink(fs::path("/usr/bin") / tool, f.root() / "sysbin" / tool);
  }
  ~Fixture() { set_job_running_hook({}); }
  // A self-updating fake: -U rewrites the file to print `next`.
  void ytdlp(const std::string& version, const std::string& next = "") {
    std::string upd = next.empty()
                          ? "echo 'yt-dlp is up to date'"
                          : "sed -i 's/" + version + "/" + next + "/' \"$0\"; echo 'Updated yt-dlp to " + next + "'";
    write_exec(f.persistent_bin() / "yt-dlp", fake_tool(version, upd));
  }
  void gallery_dl(const std::string& version, const std::string& next = "", int code = 0,
                  const std::string& text = "") {
    std::string upd = next.empty() ? "echo " + (text.empty() ? std::string("'up to date'") : "'" + text + "'")
                                   : "sed -i 's/" + version + "/" + next + "/' \"$0\"";
    write_exec(f.persistent_bin() / "gallery-dl", fake_tool(version, upd, code));
  }
  Json state(const std::string& file) { return tarv::foundation::parse_json(read_file(f.data() / file)).value(); }
};

void write_state(const fs::path& p, const std::string& last_check) {
  write_file(p, "{\"last_check\": \"" + last_check + "\", \"version\": \"1\"}");
}

std::string iso_at(std::chrono::system_clock::time_point t) { return tarv::foundation::iso_format(t); }
}  // namespace

TEST(UpdateCalls, VersionAndSingleUpdates) {
  Fixture x;
  EXPECT_EQ(get_ytdlp_version()["error"], "yt-dlp binary not found");
  EXPECT_EQ(update_binaries()["error"], "yt-dlp binary not found");
  EXPECT_EQ(update_gallery_dl()["error"], "gallery-dl binary not found");
  x.ytdlp("2024.01.01", "2024.02.02");
  auto v = get_ytdlp_version();
  EXPECT_EQ(v.dump(), R"({"ok":true,"version":"2024.01.01","last_check":null})");
  auto u = update_binaries();
  ASSERT_TRUE(u["ok"].get<bool>()) << u.dump();
  EXPECT_EQ(u["updated"], true);
  EXPECT_EQ(u["version"], "2024.02.02");
  EXPECT_EQ(u["stdout"], "Updated yt-dlp to 2024.02.02\n");
  auto st = x.state("ytdlp_update.json");
  EXPECT_EQ(st["version"], "2024.02.02");
  EXPECT_EQ(st["last_check"], u["last_check"]);
  EXPECT_TRUE(parse_local_iso(st["last_check"].get<std::string>()));
  EXPECT_EQ(get_ytdlp_version()["last_check"], u["last_check"]);

  // gallery-dl: updated only when both versions are known and differ; -U output never read.
  x.gallery_dl("1.25.3", "1.26.0");
  auto g = update_gallery_dl();
  EXPECT_EQ(g["updated"], true);
  EXPECT_EQ(g["version"], "1.26.0");
  x.gallery_dl("1.26.0");
  EXPECT_EQ(update_gallery_dl()["updated"], false);
  // A failing -U with an empty standard error carries the standard output; nothing written.
  fs::remove(x.f.data() / "gallerydl_update.json");
  x.gallery_dl("1.26.0", "", 1, "network down");
  EXPECT_EQ(update_gallery_dl()["error"], "Failed to update gallery-dl:\nnetwork down\n");
  EXPECT_FALSE(fs::exists(x.f.data() / "gallerydl_update.json"));

  // A state file that is not an object.
  write_file(x.f.data() / "ytdlp_update.json", "[1]");
  EXPECT_EQ(get_ytdlp_version()["ok"], false);
}

TEST(UpdateCalls, OverridesRefuseUpdatesButVersionStillReads) {
  Fixture x;
  fs::path fake = x.f.root() / "test-yt-dlp";
  write_exec(fake, fake_tool("9.9"));
  EnvGuard o("TARV_YTDLP_BIN", fake.string());
  EXPECT_EQ(update_binaries()["error"], "yt-dlp is a test binary (TARV_YTDLP_BIN): update refused");
  EXPECT_EQ(get_ytdlp_version()["version"], "9.9");
  EnvGuard o2("TARV_GALLERY_DL_BIN", fake.string());
  EXPECT_EQ(update_gallery_dl()["error"], "gallery-dl is a test binary (TARV_GALLERY_DL_BIN): update refused");
  EXPECT_EQ(auto_check_updates(), "disabled");
}

TEST(UpdateCalls, StatusIsTheOlderOfBothChecks) {
  Fixture x;
  EXPECT_EQ(get_update_status().dump(), R"({"ok":true,"last_check":null})");
  write_state(x.f.data() / "ytdlp_update.json", "2026-09-30T14:05:09.123456");
  EXPECT_EQ(get_update_status()["last_check"], nullptr);
  write_state(x.f.data() / "gallerydl_update.json", "2026-09-29T10:00:00");
  EXPECT_EQ(get_update_status()["last_check"], "2026-09-29T10:00:00");
  write_state(x.f.data() / "gallerydl_update.json", "yesterday");
  EXPECT_EQ(get_update_status()["last_check"], nullptr);
  write_state(x.f.data() / "gallerydl_update.json", "");
  EXPECT_EQ(get_update_status()["last_check"], nullptr);
}

TEST(UpdateCalls, CombinedCheckErrorsBusyRuleAndFlag) {
  Fixture x;
  x.gallery_dl("1.0", "1.1");
  fs::path fake = x.f.root() / "test-yt-dlp";
  write_exec(fake, fake_tool("9.9"));
  {
    // yt-dlp overridden: gallery-dl still updates; the answer carries the yt-dlp refusal.
    EnvGuard o("TARV_YTDLP_BIN", fake.string());
    auto r = check_for_updates();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["updated"], true);
    EXPECT_EQ(r["error"], "yt-dlp: yt-dlp is a test binary (TARV_YTDLP_BIN): update refused");
  }
  // Both steps fail: two lines, and the log joins them with " | ".
  x.log.clear();
  x.gallery_dl("1.1", "", 2, "");
  auto both = check_for_updates(Json::array({"yt-dlp", "gallery-dl"}));
  EXPECT_EQ(both["error"], "yt-dlp: yt-dlp binary not found\ngallery-dl: Failed to update gallery-dl:\nup to date\n");
  ASSERT_FALSE(x.log.messages().empty());
  EXPECT_EQ(x.log.messages().back(),
            "updates: check failed: yt-dlp: yt-dlp binary not found | gallery-dl: Failed to update gallery-dl:\nup to "
            "date\n");
  // Only the named component runs; an unknown one fails alone.
  x.gallery_dl("1.1", "1.2");
  auto only = check_for_updates(Json::array({"gallery-dl"}));
  EXPECT_EQ(only["ok"], true);
  EXPECT_EQ(only["last_check"], nullptr);  // yt-dlp never checked
  EXPECT_EQ(check_for_updates(Json::array({"nope"}))["error"], "nope: Unknown component: nope");

  // A job running (hook) or a tool-named child process: busy, nothing run, flag released.
  set_job_running_hook([] { return true; });
  EXPECT_EQ(check_for_updates().dump(), R"({"ok":false,"busy":true,"error":"A job is running"})");
  set_job_running_hook({});
  fs::path sleeper = x.f.root() / "FFmpeg-probe";
  // The shell keeps the script's name while its sleep runs; the group is killed at the end.
  write_exec(sleeper, "#!/bin/sh\nsleep 30\n");
  pid_t pid;
  std::string s = sleeper.string();
  char* argv[] = {s.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(posix_spawn(&pid, s.c_str(), nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  // The child's name appears once exec has happened.
  for (int i = 0; i < 200 && !update_job_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(update_job_running());
  EXPECT_EQ(check_for_updates()["busy"], true);
  EXPECT_EQ(auto_check_updates(), "busy");
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(update_job_running());
  EXPECT_EQ(check_for_updates(Json::array({"gallery-dl"}))["ok"], true);
}

TEST(UpdateCalls, AToolOfTheSystemIsLeftToItsInstaller) {
  // yt-dlp from the system's packages (on PATH, outside the tool folders): never asked to update itself (a
  // packaged yt-dlp's -U only fails); gallery-dl in the per-user folder is checked as before.
  Fixture x;
  x.gallery_dl("1.0", "1.1");
  const fs::path ran = x.f.root() / "ran-update";
  write_exec(x.f.root() / "sysbin" / "yt-dlp", fake_tool("2023.03.04", "echo x > '" + ran.string() + "'"));
  auto r = check_for_updates();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["updated"], true);
  EXPECT_EQ(r["system"], Json::array({"yt-dlp"}));
  EXPECT_FALSE(fs::exists(ran)) << "the system's yt-dlp was asked to update itself";
  // Its version still reads; the last check and the daily pass count gallery-dl alone.
  EXPECT_EQ(get_ytdlp_version()["version"], "2023.03.04");
  auto checks = update_last_checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, "gallery-dl");
  EXPECT_EQ(get_update_status()["last_check"], checks[0].second.text);
  EXPECT_EQ(auto_check_updates(), "recent");
  EXPECT_FALSE(fs::exists(ran));
}

TEST(UpdateCalls, AutomaticPassDueRulesAndLoop) {
  Fixture x;
  x.ytdlp("2024.01.01");
  x.gallery_dl("1.0");
  auto now = std::chrono::system_clock::now();
  auto day = std::chrono::seconds(UPDATE_CHECK_INTERVAL_S);
  write_state(x.f.data() / "ytdlp_update.json", iso_at(now - day + std::chrono::seconds(1)));
  write_state(x.f.data() / "gallerydl_update.json", iso_at(now - day + std::chrono::seconds(1)));
  EXPECT_EQ(auto_check_updates(now), "recent");
  // Exactly a day: due (only gallery-dl here); a check in the future: due too.
  write_state(x.f.data() / "gallerydl_update.json", iso_at(now - day));
  std::string before_y = read_file(x.f.data() / "ytdlp_update.json");
  EXPECT_EQ(auto_check_updates(now), "checked");
  EXPECT_EQ(read_file(x.f.data() / "ytdlp_update.json"), before_y);  // yt-dlp not run
  write_state(x.f.data() / "ytdlp_update.json", iso_at(now + std::chrono::seconds(1)));
  x.ytdlp("2024.01.01", "2024.03.03");
  EXPECT_EQ(auto_check_updates(now), "updated");
  {
    EnvGuard dd("TARV_DATA_DIR", x.f.data().string());
    EXPECT_EQ(auto_check_updates(now), "disabled");
  }
  // Off line (the tool's own -U fails): "failed".
  fs::remove(x.f.data() / "gallerydl_update.json");
  x.gallery_dl("1.0", "", 1, "offline");
  EXPECT_EQ(auto_check_updates(now), "failed");

  // The loop: app check at once, first delay, passes with period / busy retry, ends on "disabled".
  std::vector<std::string> events;
  int passes = 0;
  set_app_update_check_hook([&] {
    events.push_back("app");
    if (events.size() == 1) throw std::runtime_error("boom");
  });
  set_job_running_hook([&] { return passes == 1; });
  fs::path fake = x.f.root() / "test-yt-dlp";
  write_exec(fake, fake_tool("9.9"));
  std::optional<EnvGuard> disable;
  LoopClock clock;
  clock.now = [&] { return now; };
  clock.sleep = [&](double s) {
    events.push_back("sleep " + tarv::foundation::format_g(s));
    if (events.size() > 2) ++passes;
    if (passes == 3) disable.emplace("TARV_GALLERY_DL_BIN", fake.string());
  };
  x.log.clear();
  auto_update_loop(20, 3600, 60, clock);
  set_app_update_check_hook({});
  std::vector<std::string> expected = {"app",      "sleep 20", "app",        "sleep 3600", "app",
                                       "sleep 60", "app",      "sleep 3600", "app"};
  EXPECT_EQ(events, expected);
  ASSERT_FALSE(x.log.messages().empty());
  EXPECT_EQ(x.log.messages().front(), "app update: auto check error: boom");
}
