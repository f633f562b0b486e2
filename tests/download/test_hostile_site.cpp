// A hostile remote site against the real tools, in fresh private folders (HOME and the data folder made
// here): what it names its files, the options a stray quote smuggles into a job, the secrets a job carries.
// tarv-call drives the back end as the page does; checks are on the very files each attack aimed at.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/child.h"
#include "foundation/history.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "support/backend_setup.h"
#include "support/loopback_media.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

tarv::testing::MadeMedia& media() {
  static tarv::testing::MadeMedia m;
  return m;
}

// HOME, its data folder and a planted victim or two; tarv-call runs with them.
struct Victim {
  TempDir home;
  fs::path data() const { return home / "data"; }
  Victim() {
    fs::create_directories(home / "data");
    fs::create_directories(home / ".config");
    write_file(home / ".bashrc", "# shell start-up\n");
    write_file(home / ".profile", "# profile\n");
  }
  std::string call(const std::string& method, const Json& args, double timeout_s = 120) {
    tarv::testing::Child c({TARV_CALL_PATH, method, tarv::foundation::py_dumps(args), "--timeout",
                            std::to_string(static_cast<int>(timeout_s))},
                           {{"HOME", home.path().string()},
                            {"TARV_DATA_DIR", data().string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"XDG_CACHE_HOME", (home / ".cache").string()}},
                           "", home.path().string());
    c.wait_exit();
    return c.output();
  }
  // Every file under HOME (the data folder included) holding `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> hits;
    for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (read_file(it->path()).find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
  }
};

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

// A link saved as yt-dlp.conf in the output folder (the home folder, without a Desktop), then a plain
// download: no command of the remote site ever runs, and the file no longer carries a configuration's name.
TEST(HostileSite, DownloadedConfigurationNeverRuns) {
  Victim v;
  const fs::path marker = v.home / "pwned";
  const std::string conf = "--exec \"touch " + marker.string() + "\"\n";
  tarv::testing::MediaHost host({{"/yt-dlp.conf", {conf, "video/mp4"}},
                                 {"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  const std::string tpl = (v.home / "%(title)s.%(ext)s").string();
  std::string first = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/yt-dlp.conf")}));
  EXPECT_NE(first.find("\"onComplete\""), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(v.home / "yt-dlp.conf")) << "kept a configuration's name";
  EXPECT_TRUE(fs::exists(v.home / "_yt-dlp.conf")) << first;
  // Even a configuration already in place (saved before this version) is ignored by our runs.
  write_file(v.home / "yt-dlp.conf", conf);
  write_file(v.home / ".config" / "gallery-dl" / "config.json", "{}");
  std::string second = v.call("start_download", Json::array({"yt-dlp -o " + q(tpl) + " " + host.url("/clip.mp4")}));
  EXPECT_NE(second.find("[true"), std::string::npos) << second;
  EXPECT_TRUE(fs::exists(v.home / "clip.mp4"));
  EXPECT_FALSE(fs::exists(marker)) << "the remote site's --exec ran";
}

// Options that write, append or delete outside the job are refused before any process starts, in each
// spelling; the files they aimed at stay as they were.
TEST(HostileSite, OutOfJobWritesAreRefusedBeforeAnyProcess) {
  Victim v;
  tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  fs::create_directories(v.home / "Videos");
  fs::create_directories(v.home / ".cache" / "yt-dlp" / "planted");
  write_file(v.home / "cookies.txt", "# Netscape HTTP Cookie File\n");
  const std::string tpl = q(v.home / "Videos" / "%(title)s.%(ext)s");
  const std::string url = host.url("/clip.mp4");
  const std::vector<std::string> injected = {
      "--download-archive " + q(v.home / ".bashrc"),
      "--download-arch=" + (v.home / ".bashrc").string(),
      "--cookies " + q(v.home / ".profile"),
      "--cookies=" + (v.home / "cookies.txt").string(),
      "--cache-dir " + q(v.home / ".cache"),
      "--rm-cache-dir",
      "--rm-cache",
      "-U",
      "--update-to nightly",
      "-o " + q(v.home / ".config" / "autostart" / "x.desktop"),
      "--output=" + (v.home / ".profile").string(),
      "-o \"infojson:" + (v.home / ".profile").string() + "\"",
      "--force-overwrites -o " + q(v.home / ".bashrc"),
  };
  for (const auto& opt : injected) {
    SCOPED_TRACE(opt);
    std::string out = v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + opt + " " + url}), 60);
    EXPECT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  }
  EXPECT_EQ(host.hits(), 0) << "a refused job reached the site";
  EXPECT_EQ(read_file(v.home / ".bashrc"), "# shell start-up\n");
  EXPECT_EQ(read_file(v.home / ".profile"), "# profile\n");
  EXPECT_EQ(read_file(v.home / "cookies.txt"), "# Netscape HTTP Cookie File\n");
  EXPECT_TRUE(fs::is_directory(v.home / ".cache" / "yt-dlp" / "planted"));
  EXPECT_FALSE(fs::exists(v.home / ".config" / "autostart"));
  const std::string log = read_file(v.data() / "app.log");
  size_t blocked = 0;
  for (size_t p = log.find("Blocked injected yt-dlp option: "); p != std::string::npos;
       p = log.find("Blocked injected yt-dlp option: ", p + 1))
    ++blocked;
  EXPECT_EQ(blocked, injected.size()) << log;
  // The page's own form still runs.
  std::string ok = v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + url}));
  EXPECT_NE(ok.find("[true"), std::string::npos) << ok;
  EXPECT_TRUE(fs::exists(v.home / "Videos" / "clip.mp4"));
}

// A job whose command carries every secret form leaves none of them under the data folder or HOME.
TEST(HostileSite, SecretsOfAJobNeverReachADisk) {
  Victim v;
  tarv::testing::MediaHost host({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}}});
  const std::string port = host.url("").substr(std::string("http://127.0.0.1:").size());
  // Forms that can share one run, then the proxy (which makes its run fail) on its own.
  const std::vector<std::string> forms = {
      "--pass sEcReT01 --passw=sEcReT02 --video-pass sEcReT03 -psEcReT04 -u alice -p sEcReT05 "
      "--add-header \"X-Api-Key: sEcReT06\" --add-header X-Auth-Token:sEcReT07 --add-header \"Cookie: sid=sEcReT08\"",
      "--proxy http://bob:sEcReT09@127.0.0.1:9",
  };
  const std::string tpl = q(v.home / "%(title)s.%(ext)s");
  for (const auto& f : forms) {
    std::string out = v.call("start_download", Json::array({"yt-dlp -o " + tpl + " " + f + " " + host.url("/clip.mp4")}));
    EXPECT_NE(out.find("\"onComplete\""), std::string::npos) << out;
  }
  std::string creds =
      v.call("start_download", Json::array({"yt-dlp -o " + tpl + " http://carol:sEcReT10@127.0.0.1:" + port + "/clip.mp4"}));
  EXPECT_NE(creds.find("\"onComplete\""), std::string::npos) << creds;
  v.call("add_to_history", Json::array({Json{{"id", "1"}, {"url", "https://dave:sEcReT11@example.org/v"},
                                             {"commands", Json::array({"yt-dlp --password sEcReT12 URL"})}}}));
  EXPECT_TRUE(fs::exists(v.data() / "app.log"));
  EXPECT_TRUE(fs::exists(v.data() / "history.json"));
  EXPECT_EQ(v.files_holding("sEcReT"), std::vector<std::string>{}) << read_file(v.data() / "app.log");
}

// Backend calls that need no site: a URL input of run_ffmpeg makes no folders here, the window's end stops
// a running encode like a cancel, and a job refused while its options are read gives its slot back.
class HostileBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    backend = std::make_unique<tarv::jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    tarv::foundation::reset_app_logger();
  }
  TempDir data, out;
  std::shared_ptr<tarv::testing::RecordingSink> rec = std::make_shared<tarv::testing::RecordingSink>();
  std::unique_ptr<tarv::jobs::Backend> backend;
};

TEST_F(HostileBackend, UrlOutputMakesNoFoldersOnLinux) {
  fs::path cwd = fs::current_path();
  fs::current_path(out.path());
  ASSERT_EQ(backend->run_ffmpeg("-y -v error -f lavfi -i testsrc2=d=0.2 \"http://u:pw@127.0.0.1:9/x/out.mp4\""),
            Json::parse(R"({"ok": true})"));
  ASSERT_TRUE(backend->_job_slot().worker_done_event.wait_for(60));
  fs::current_path(cwd);
  std::vector<std::string> made;
  for (auto& e : fs::recursive_directory_iterator(out.path())) made.push_back(e.path().string());
  EXPECT_EQ(made, std::vector<std::string>{});
}

TEST_F(HostileBackend, WindowEndDuringAnEncodeIsACancel) {
  const fs::path dst = out / "long.mp4";
  ASSERT_EQ(backend->run_ffmpeg("-y -re -i " + q(media().long_clip()) + " -c:v libx264 -preset ultrafast " + q(dst)),
            Json::parse(R"({"ok": true})"));
  ASSERT_TRUE(rec->wait_until([&](const std::string& n, const Json&) { return n == "onProgress"; }, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(backend->_stop_running_job().has_value());
  EXPECT_FALSE(fs::exists(dst)) << "a valid-looking partial output was left";
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_EQ(rec->last("onComplete")[2], true);
  const std::string log = read_file(data / "app.log");
  size_t ends = 0;
  for (size_t p = log.find("job end: "); p != std::string::npos; p = log.find("job end: ", p + 1)) ++ends;
  EXPECT_EQ(ends, 1u) << log;
  EXPECT_NE(log.find("job end: cancelled"), std::string::npos) << log;
}

TEST_F(HostileBackend, RefusedStartGivesTheSlotBack) {
  Json r = backend->start_download(Json::array({"not", "text"}), nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_FALSE(backend->_job_running()) << "the refused job still holds the slot";
  EXPECT_NE(read_file(data / "app.log").find("job end: FAILED"), std::string::npos);
}
