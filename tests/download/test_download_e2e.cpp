// The whole application under Xvfb, driven through its page: a loopback link pasted into the link box is
// downloaded by the real yt-dlp into the output folder of the settings, the progress bar reaches 100 %, the
// file is opened and shown in its folder through the desktop opener, and the job goes into the history.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "support/loopback_media.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::Json;

namespace {

const char* HOOK_TOKEN = "e2e-download-token-0123456789abcdef";

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool poll_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

class App {
 public:
  App(const fs::path& data, const std::vector<std::string>& env) : data_(data) {
    hook_file_ = data / "hook.json";
    std::vector<std::string> vars = {"TARV_DATA_DIR=" + data.string(), std::string("TARV_TEST_HOOK_TOKEN=") + HOOK_TOKEN,
                                     "TARV_TEST_HOOK_FILE=" + hook_file_.string(), "QTWEBENGINE_DISABLE_SANDBOX=1",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox", "LIBGL_ALWAYS_SOFTWARE=1",
                                     "QT_QPA_PLATFORM=xcb", "TARV_PAGE_CONSOLE=1"};
    vars.insert(vars.end(), env.begin(), env.end());
    pid_ = spawn({TARV_SHELL_PATH}, vars, data / "stdout.txt");
  }
  ~App() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool connect() {
    return poll_until(
        [&] {
          if (!fs::exists(hook_file_)) return false;
          auto j = tarv::foundation::parse_json(tarv::testing::read_file(hook_file_));
          if (!j || !j->contains("port")) return false;
          port_ = (*j)["port"].get<int>();
          return true;
        },
        30000ms);
  }
  Json eval(const std::string& script) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    auto res = cli.Post("/__test/eval", {{"X-Tarv-Test-Token", HOOK_TOKEN}},
                        tarv::foundation::py_dumps(Json{{"script", script}}), "application/json");
    if (!res || res->status != 200) return Json();
    auto j = tarv::foundation::parse_json(res->body);
    return j && j->value("ok", false) ? (*j)["value"] : Json();
  }
  std::string output() const { return tarv::testing::read_file(data_ / "stdout.txt"); }

 private:
  fs::path data_, hook_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string js(const std::string& text) { return tarv::foundation::py_dumps(Json(text)); }

}  // namespace

TEST(DownloadE2E, PastedLinkDownloadsWithProgressOpensAndGoesToHistory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  tarv::testing::MadeMedia media;
  tarv::testing::MediaHost host({{"/clip.mp4", {tarv::testing::read_file(media.clip()), "video/mp4"}}}, 10);
  tarv::testing::TempDir data, out;
  // No desktop here: the opener records what it was asked to open; the file manager is not on the bus.
  fs::create_directories(data / "bin");
  tarv::testing::write_file(data / "bin/xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (data / "opened.txt").string() + "\"\n");
  tarv::testing::write_file(data / "bin/gdbus", "#!/bin/sh\nexit 1\n");
  fs::permissions(data / "bin/xdg-open", fs::perms::owner_all);
  fs::permissions(data / "bin/gdbus", fs::perms::owner_all);
  // The tool folder holds ffmpeg and ffprobe, so the start-up puts it first on PATH (before /usr/bin, where
  // the real opener lives): the recording opener beside them is the one found.
  for (const char* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(std::string("/usr/bin/") + tool, data / "bin" / tool);
  const char* path_env = std::getenv("PATH");
  App app(data.path(), {"PATH=" + (data / "bin").string() + ":" + (path_env ? path_env : "/usr/bin:/bin")});
  ASSERT_TRUE(app.connect()) << app.output();
  ASSERT_TRUE(poll_until([&] { return app.eval("!!(window.tarv && document.getElementById('link-form'))") == true; },
                         40000ms))
      << app.output();

  // The output folder goes through the settings form, as a person would set it.
  app.eval("(document.getElementById('set-defaultOutput').value = " + js(out.path().string()) +
           ", document.querySelector('#settings-form button[type=submit]').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return app.eval("document.getElementById('settings-status').textContent") == "Saved"; },
                         20000ms));

  // Something that is not a link never becomes a job.
  app.eval("(document.getElementById('link-input').value = '--exec touch /tmp/x', "
           "document.querySelector('#link-form button[type=submit]').click(), 1)");
  EXPECT_EQ(app.eval("document.getElementById('link-status').textContent"),
            "Paste a link that begins with http:// or https://");

  app.eval("(document.getElementById('link-input').value = " + js(host.url("/clip.mp4")) +
           ", document.querySelector('#link-form button[type=submit]').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return app.eval("document.getElementById('job-state').textContent") == "Done"; }, 120000ms))
      << app.eval("document.getElementById('log').textContent").dump() << app.output();
  EXPECT_EQ(app.eval("document.getElementById('progress-bar').style.width"), "100%");
  EXPECT_EQ(app.eval("document.getElementById('progress-text').textContent"), "100 %");
  ASSERT_TRUE(fs::exists(out / "clip.mp4"));
  EXPECT_EQ(fs::file_size(out / "clip.mp4"), fs::file_size(media.clip()));
  EXPECT_EQ(app.eval("document.getElementById('outputs').textContent"), (out / "clip.mp4").string());

  // Open the file, then show it in its folder (the file manager is absent: the folder is opened).
  ASSERT_EQ(app.eval("document.getElementById('job-open').disabled"), false);
  app.eval("(document.getElementById('job-open').click(), 1)");
  app.eval("(document.getElementById('job-reveal').click(), 1)");
  ASSERT_TRUE(poll_until(
      [&] {
        return fs::exists(data / "opened.txt") &&
               tarv::testing::read_file(data / "opened.txt") == (out / "clip.mp4").string() + "\n" + out.path().string() + "\n";
      },
      20000ms))
      << (fs::exists(data / "opened.txt") ? tarv::testing::read_file(data / "opened.txt") : "");

  // The job is in the history with its command line.
  Json history;
  ASSERT_TRUE(poll_until(
      [&] {
        app.eval("(window.tarv.api.get_history().then(function(r){ window.__h = r; }), 1)");
        history = app.eval("window.__h || null");
        return history.is_object() && history.contains("items") && !history["items"].empty();
      },
      20000ms));
  Json item = history["items"][0];
  EXPECT_EQ(item["url"], host.url("/clip.mp4"));
  EXPECT_EQ(item["status"], "success");
  EXPECT_EQ(item["title"], "clip.mp4");
  ASSERT_FALSE(item["commands"].empty());
  EXPECT_NE(item["commands"].back().get<std::string>().find("yt-dlp"), std::string::npos);

  // A slow download: pause and resume it from the page, then cancel it; it ends once, as cancelled.
  tarv::testing::MediaHost slow({{"/long.mp4", {tarv::testing::read_file(media.long_clip()), "video/mp4"}}}, 60);
  app.eval("(document.getElementById('link-input').value = " + js(slow.url("/long.mp4")) +
           ", document.querySelector('#link-form button[type=submit]').click(), 1)");
  auto state = [&] { return app.eval("document.getElementById('job-state').textContent"); };
  ASSERT_TRUE(poll_until([&] { return state() == "Running"; }, 60000ms)) << state();
  app.eval("(document.getElementById('job-pause').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Paused"; }, 20000ms)) << state();
  app.eval("(document.getElementById('job-resume').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Running"; }, 20000ms)) << state();
  app.eval("(document.getElementById('job-cancel').click(), 1)");
  ASSERT_TRUE(poll_until([&] { return state() == "Cancelled"; }, 30000ms)) << state();
  EXPECT_FALSE(fs::exists(out / "long.mp4"));
  ASSERT_TRUE(poll_until(
      [&] {
        app.eval("(window.tarv.api.get_history().then(function(r){ window.__h = r; }), 1)");
        history = app.eval("window.__h || null");
        return history.is_object() && history["items"].size() == 2;
      },
      20000ms));
  EXPECT_EQ(history["items"][0]["status"], "cancelled");
  EXPECT_EQ(history["items"][0]["url"], slow.url("/long.mp4"));
}
