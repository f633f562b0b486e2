// The entry's decision table in one process: every road of the command line and of the single instance,
// with the services recorded, and the exit code each road ends with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/entry.h"

namespace {

using tarv::Json;
using tarv::app::EntryInput;
using tarv::app::EntryServices;

// Records every service call as one text line; each field of the world is a knob of the scenario.
struct World {
  // Answer of the lock service. True makes this launch the single instance, so a scenario for the
  // application road needs no setup; false leads to the running-instance branches.
  bool first = true;
  // What is known of the instance holding the lock. With std::nullopt there is nothing to close,
  // and an uninstall is refused even after a yes.
  std::optional<Json> info = Json{{"pid", 42}, {"version", "1.2.3"}, {"appimage", ""}};
  std::vector<std::optional<std::string>> answers;  // console answers in order; none = input ended
  bool close_ok = true;
  // Handed back by the uninstall service. Tests set 5 or 9 so that the uninstaller's own code
  // can't be mistaken for the entry's 0, 1 or 2.
  int uninstall_code = 0;
  bool other_appimage = false;
  bool gui_agrees = false;
  // Command line that replace_old_appimage answers with. Left empty, it means nothing was replaced
  // and there is nothing to relaunch.
  std::optional<std::vector<std::string>> relance;
  bool window_found = true;
  int bins_required_calls_true = 0;  // bins_linux_requis answers true this many times
  std::vector<long> zombies;
  // Optional bodies run inside the main and popup services, after the call has been noted, so a
  // body that throws still leaves its record.
  std::function<void(bool)> main_body;
  std::function<void(const std::vector<std::string>&)> popup_body;
  // False leaves the matching std::function empty, which is how a scenario presents a mode that
  // was not built.
  bool popup_built = true, installer_built = true, uninstall_built = true;

  std::vector<std::string> calls;
  std::mutex m;
  // Atomic because the cleanup service sets it from a background thread while the test polls it.
  std::atomic<bool> cleanup_ran{false};

  void note(const std::string& c) {
    std::lock_guard l(m);
    calls.push_back(c);
  }
  // Matches by prefix, so a short text covers a family: "main" finds "main tray=0" and "main
  // tray=1", and "telemetry" also finds "telemetry-end" and "telemetry-crash". A negative check on
  // a short prefix is therefore the stricter one. It tells presence, not order or number.
  bool called(const std::string& prefix) {
    std::lock_guard l(m);
    for (auto& c : calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Most of these lambdas keep a pointer to this World, so it must outlive the services and any
  // background work started through them.
  EntryServices services() {
    EntryServices s;
    s.gpu_linux_virtuel = [] { return false; };
    if (popup_built)
      s.auth_popup_main = [this](const std::vector<std::string>& a) {
        std::string j;
        // Brackets keep the argument boundaries visible: {"a", "b c"} becomes [a][b c], and an
        // empty list leaves nothing after the mode's name.
        for (auto& x : a) j += "[" + x + "]";
        note("popup " + j);
        if (popup_body) popup_body(a);
      };
    if (installer_built) s.lancer_installation_bin = [this] { note("installer"); };
    s.single_instance_is_first = [this] {
      note("lock");
      return first;
    };
    s.running_instance_info = [this] { return info; };
    s.close_running_tarv = [this](const Json&) {
      note("close");
      return close_ok;
    };
    if (uninstall_built)
      s.route_desinstallation = [this](const std::vector<std::string>& a) {
        std::string j;
        for (auto& x : a) j += "[" + x + "]";
        note("uninstall " + j);
        return uninstall_code;
      };
    s.is_other_appimage = [this](const std::optional<Json>&, const std::string&) { return other_appimage; };
    s.ask_close_tarv_gui = [this](const std::optional<std::string>& v) {
      note("ask-gui " + v.value_or("null"));
      return gui_agrees;
    };
    // The old path comes first in the note, so a test can match on it and stop before this
    // process's own path.
    s.replace_old_appimage = [this](const std::string& old, const std::string& mine,
                                    const std::optional<std::string>&) {
      note("replace " + old + " " + mine);
      return relance;
    };
    s.spawn_detached = [this](const std::vector<std::string>& a) { note("spawn " + a.at(0)); };
    s.wait_and_focus_existing_main_window = [this] {
      note("focus");
      return window_found;
    };
    s.send_file_to_running_instance = [this](const std::string& p) {
      note("send " + p);
      return true;
    };
    s.telemetry_start = [this] { note("telemetry"); };
    s.telemetry_end = [this] { note("telemetry-end"); };
    // The decrement happens on every call, after the comparison. Starting from 2, the answers are
    // true, true, then false; below zero it stays false.
    s.bins_linux_requis = [this] { return bins_required_calls_true-- > 0; };
    s.launch_argv = [] { return std::vector<std::string>{"/opt/tarv"}; };
    // at() throws when the command has no second element, so a child started without its mode
    // switch fails the test instead of passing unnoticed.
    s.run_child_and_wait = [this](const std::vector<std::string>& a) { note("child " + a.at(0) + " " + a.at(1)); };
    s.snapshot_webview_pids = [this] { return zombies; };
    s.cleanup_specific_pids = [this](std::vector<long>) { cleanup_ran = true; };
    s.startup_mark = [this](const std::string& l) { note("mark " + l); };
    s.main = [this](bool tray) {
      note(std::string("main tray=") + (tray ? "1" : "0"));
      if (main_body) main_body(tray);
    };
    s.log_main = [this](const std::string& msg) { note("log_main " + msg); };
    s.log_critical = [this](const std::string& msg) { note("critical " + msg); };
    s.write_crash_log = [this](const std::string&, const std::string& what) { note("crash " + what); };
    s.telemetry_crash_now = [this] { note("telemetry-crash"); };
    s.log_file_path = [] { return std::string("/data/app.log"); };
    // Each question uses up one answer. An exhausted list and a stored std::nullopt both read as
    // ended input, which differs from an empty string, the user pressing Enter alone.
    s.ask_line = [this](const std::string& prompt) -> std::optional<std::string> {
      note("ask " + prompt);
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    s.print_line = [this](const std::string& line) { note("print " + line); };
    return s;
  }
};

// Runs the entry once against the World. The file lists are passed beside the arguments because
// nothing here derives them from args: a test that names a file must give it in both places for
// the hand-off to see it.
int run(World& w, std::vector<std::string> args, std::optional<std::string> file = std::nullopt,
        std::vector<std::string> files = {}, std::vector<std::string> missing = {}) {
  EntryInput in;
  // The program's own path takes position 0, so the first element of args lands at position 1,
  // where the mode switches are recognised.
  in.argv = {"/opt/tarv/tarv"};
  in.argv.insert(in.argv.end(), args.begin(), args.end());
  in.startup_file = std::move(file);
  in.startup_files = std::move(files);
  in.missing_files = std::move(missing);
  in.version = "1.2.3";
  auto s = w.services();
  return tarv::app::program_entry(in, s);
}

TEST(EntryModes, SwitchesAtPositionOne) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* must_call;
    bool window;
  };
  // The window column also serves as the telemetry expectation. The popup's list starts with
  // tarv-auth, followed by what came after --auth, while the uninstaller receives just what
  // followed its switch. Unlike the mode switches, --tray counts after a file name too, and a bare
  // -- makes what follows it a plain argument.
  const Case cases[] = {
      {{}, 0, "main tray=0", true},
      {{"/media/a.mp4", "--tray"}, 0, "main tray=1", true},
      {{"--auth"}, 0, "popup [tarv-auth]", false},
      {{"--auth", "youtube", "https://x/login", "10", "20"},
       0,
       "popup [tarv-auth][youtube][https://x/login][10][20]",
       false},
      {{"--setup-bin"}, 0, "installer", false},
      {{"--uninstall", "--keep-data"}, 5, "uninstall [--keep-data]", false},
      {{"--uninstall"}, 5, "uninstall ", false},
      // A mode switch anywhere else is no mode switch.
      {{"x", "--auth"}, 0, "main tray=0", true},
      {{"x", "--setup-bin"}, 0, "main tray=0", true},
      {{"x", "--uninstall"}, 0, "main tray=0", true},
      // An option the program does not have is said, and nothing starts.
      {{"--AUTH"}, 2, "print Tarv: unknown option --AUTH (tarv --help lists the options)", false},
      {{"x", "--bogus", "--tray"}, 2, "print Tarv: unknown option --bogus", false},
      {{"x", "--", "--bogus"}, 0, "main tray=0", true},
  };
  for (const auto& c : cases) {
    World w;
    w.uninstall_code = 5;
    std::string label;
    for (auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(run(w, c.args), c.code);
    EXPECT_TRUE(w.called(c.must_call)) << c.must_call;
    EXPECT_EQ(w.called("main"), c.window);
    EXPECT_EQ(w.called("telemetry"), c.window) << "modes never start telemetry";
  }
}

// An exception thrown by the popup stops at the mode's own handler: it is logged and the code
// stays 0, without the wait for Enter that an error in the main window brings.
TEST(EntryModes, PopupFailureIsLoggedAndEndsWithZero) {
  World w;
  w.popup_body = [](const std::vector<std::string>&) { throw std::invalid_argument("x must be an integer"); };
  EXPECT_EQ(run(w, {"--auth", "svc", "url", "notint", "1"}), 0);
  EXPECT_TRUE(w.called("critical Auth popup process crashed: x must be an integer"));
}

TEST(EntryModes, UnbuiltModesEndWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--auth", "svc", "url"}, "print Tarv: The site sign-in window is not available"},
      {{"--setup-bin"}, "print Tarv: The tools installer is not available"},
      {{"--uninstall", "--purge"}, "print Tarv: Uninstalling is not available"},
  };
  for (const auto& c : cases) {
    World w;
    // Calling an empty std::function throws std::bad_function_call, so the entry has to test for
    // it first. The missing "crash" note below shows that no such exception reached the
    // fatal-error path.
    w.popup_built = w.installer_built = w.uninstall_built = false;
    EXPECT_EQ(run(w, c.args), tarv::app::EXIT_MODE_UNAVAILABLE) << c.message;
    EXPECT_TRUE(w.called(c.message)) << c.message;
    EXPECT_FALSE(w.called("crash")) << "not the fatal-error path";
  }
}

TEST(EntryUninstall, RunningInstanceQuestion) {
  struct Case {
    std::optional<std::string> answer;  // none: input ended
    std::vector<std::string> extra;
    bool info_known;
    bool close_ok;
    int code;
  };
  // Only n and no refuse, after trimming and ignoring case: " no " and "NO" both give 1, while
  // "maybe" goes on to the uninstaller's 9. Enter alone takes the default yes, but ended input
  // refuses. A yes still ends with 1 when the instance is unknown or will not close.
  const Case cases[] = {
      {"n", {}, true, true, 1},
      {"N", {}, true, true, 1},
      {" no ", {}, true, true, 1},
      {"NO", {}, true, true, 1},
      {std::nullopt, {}, true, true, 1},
      {"", {}, true, true, 9},
      {"y", {}, true, true, 9},
      {"yes", {}, true, true, 9},
      {"maybe", {}, true, true, 9},
      {"y", {}, false, true, 1},
      {"y", {}, true, false, 1},
      // Scripted: no question at all.
      {std::nullopt, {"--purge"}, true, true, 9},
      {std::nullopt, {"x", "--keep-data"}, true, true, 9},
  };
  for (const auto& c : cases) {
    World w;
    w.first = false;
    w.uninstall_code = 9;
    w.close_ok = c.close_ok;
    if (!c.info_known) w.info = std::nullopt;
    // The list holds one element even for ended input, a std::nullopt that ask_line passes on as
    // it is.
    w.answers = {c.answer};
    std::vector<std::string> args{"--uninstall"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.answer.value_or("<eof>") + (c.extra.empty() ? "" : " " + c.extra.back()));
    EXPECT_EQ(run(w, args), c.code);
    // Every row with extra arguments carries --purge or --keep-data, so an empty extra list is the
    // same as expecting the question.
    EXPECT_EQ(w.called("ask Tarv is open. Close it to continue? [Y/n] "), c.extra.empty());
    // The three ways to fail, a refusal, an unknown instance and one that will not close, share
    // this message and code 1.
    EXPECT_EQ(w.called("print Close Tarv first, then run the uninstall again."), c.code == 1);
    EXPECT_FALSE(w.called("main"));
  }
}

// Each block builds a fresh World, since the calls pile up and the knobs keep their values between
// runs.
TEST(EntrySingleInstance, HandOffAndFallbacks) {
  {  // A window shows: the file is handed over and this launch ends.
    World w;
    w.first = false;
    EXPECT_EQ(run(w, {"/m/a.mkv"}, "/m/a.mkv"), 0);
    EXPECT_TRUE(w.called("send /m/a.mkv"));
    EXPECT_FALSE(w.called("main"));
    EXPECT_FALSE(w.called("telemetry"));
  }
  {  // No file: only the focus.
    World w;
    w.first = false;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("focus"));
    EXPECT_FALSE(w.called("send"));
  }
  {  // The running instance has no usable window: a full start without the lock.
    World w;
    w.first = false;
    // The focus attempt fails, so the file is not sent to an instance that could not show it; this
    // process opens it itself.
    w.window_found = false;
    EXPECT_EQ(run(w, {"/m/a.mkv"}, "/m/a.mkv"), 0);
    EXPECT_FALSE(w.called("send"));
    EXPECT_TRUE(w.called("main tray=0"));
  }
  {  // Another AppImage, the user agrees, the old one is replaced: the relaunch starts, this one ends.
    World w;
    w.first = false;
    w.other_appimage = true;
    w.gui_agrees = true;
    w.info = Json{{"pid", 1}, {"version", "1.0.0"}, {"appimage", "/apps/Tarv.AppImage"}};
    w.relance = std::vector<std::string>{"/apps/Tarv.AppImage"};
    EXPECT_EQ(run(w, {}), 0);
    // The version in the question is the running instance's 1.0.0, not this program's 1.2.3.
    EXPECT_TRUE(w.called("ask-gui 1.0.0"));
    EXPECT_TRUE(w.called("replace /apps/Tarv.AppImage "));
    EXPECT_TRUE(w.called("spawn /apps/Tarv.AppImage"));
    EXPECT_FALSE(w.called("main"));
  }
  {  // Closed but not replaced: this process goes on as the first instance.
    // With relance left empty, the old instance closes but no relaunch command comes back. Handing
    // off would then reach nobody, so the window has to open here.
    World w;
    w.first = false;
    w.other_appimage = true;
    w.gui_agrees = true;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_FALSE(w.called("focus"));
    EXPECT_TRUE(w.called("main tray=0"));
  }
  {  // Declined: plain hand-off.
    World w;
    w.first = false;
    w.other_appimage = true;
    w.gui_agrees = false;
    EXPECT_EQ(run(w, {}), 0);
    // Saying no must leave the running instance untouched, so the close service may not be called
    // before the question is answered.
    EXPECT_FALSE(w.called("close"));
    EXPECT_TRUE(w.called("focus"));
  }
  {  // Agreed but the old instance would not close: hand-off.
    World w;
    w.first = false;
    w.other_appimage = true;
    w.gui_agrees = true;
    w.close_ok = false;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("focus"));
  }
}

TEST(EntryApplication, LinuxToolsAndWebViewCleanup) {
  {  // Installer closed before the tools were complete: no window, said, and the session ends (not a crash).
    World w;
    // The tools are checked before and after the installer. With 2, both checks say they are
    // missing and no window opens; with 1, as in the next block, the second check finds them
    // complete.
    w.bins_required_calls_true = 2;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("child /opt/tarv --setup-bin"));
    EXPECT_FALSE(w.called("main"));
    EXPECT_TRUE(w.called("print Tarv: the tools it needs"));
    EXPECT_TRUE(w.called("telemetry-end"));
  }
  {  // Installer completed: the application starts in the same process.
    World w;
    w.bins_required_calls_true = 1;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("main"));
  }
  {  // Left-over web-view processes are cleared on a background thread.
    World w;
    w.zombies = {101, 102};
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("mark zombie_cleanup_launched_background"));
    // run() can return before the background thread has done its work, so this waits up to 200
    // times 5 ms, about one second. It also keeps the World alive while the thread still uses it.
    for (int i = 0; i < 200 && !w.cleanup_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(w.cleanup_ran);
  }
  {  // None: no thread and no third mark.
    World w;
    EXPECT_EQ(run(w, {}), 0);
    EXPECT_TRUE(w.called("mark before_zombie_snapshot"));
    EXPECT_TRUE(w.called("mark after_zombie_snapshot"));
    EXPECT_FALSE(w.called("mark zombie_cleanup_launched_background"));
  }
}

// --help and --version answer and end first: no lock, no telemetry, no window (a terminal without a display).
TEST(EntryModes, HelpAndVersionPrintAndEnd) {
  for (const char* arg : {"--help", "-h"}) {
    World w;
    // The --tray after it shows that the help answer wins over an option that would otherwise open
    // a window.
    EXPECT_EQ(run(w, {arg, "--tray"}), 0);
    EXPECT_TRUE(w.called("print Usage: tarv [--tray] [--history] [FILE]..."));
    EXPECT_FALSE(w.called("lock"));
    EXPECT_FALSE(w.called("telemetry"));
    EXPECT_FALSE(w.called("main"));
  }
  for (const char* arg : {"--version", "-V"}) {
    World w;
    EXPECT_EQ(run(w, {arg}), 0);
    // Compares the whole record rather than a prefix, so any other noted call, such as the lock or
    // telemetry, fails the test.
    EXPECT_EQ(w.calls, std::vector<std::string>{"print Tarv 1.2.3"});
  }
}

// Every file named goes to the running instance in one hand-off; one that is not there is also said here.
TEST(EntrySingleInstance, EveryFileIsHandedOverAndAMissingOneIsSaid) {
  World w;
  w.first = false;
  EXPECT_EQ(run(w, {"/m/a.mkv", "/m/gone.mp4", "/m/b.mkv"}, "/m/a.mkv", {"/m/a.mkv", "/m/gone.mp4", "/m/b.mkv"},
                {"/m/gone.mp4"}),
            0);
  EXPECT_TRUE(w.called("print Tarv: /m/gone.mp4: no such file"));
  // The paths travel as one text separated by line feeds, in command-line order. The missing file
  // stays in it, so the running instance hears of it too.
  EXPECT_TRUE(w.called("send /m/a.mkv\n/m/gone.mp4\n/m/b.mkv"));
  EXPECT_FALSE(w.called("main"));
}

TEST(EntryFatal, ErrorInMainWaitsForTheUser) {
  World w;
  w.main_body = [](bool) { throw std::runtime_error("web view died"); };
  // An empty string is the user pressing Enter, which lets the fatal path finish normally with
  // code 0.
  w.answers = {std::string("")};
  EXPECT_EQ(run(w, {}), 0);
  // Checks that each step of the fatal path took place, whatever their order.
  for (const char* c :
       {"log_main CRITICAL ERROR IN MAIN: web view died", "critical Fatal error, application exiting: web view died",
        "crash web view died", "telemetry-crash", "print CRITICAL ERROR: web view died",
        "print Details logged to: /data/app.log", "ask Press Enter to exit..."})
    EXPECT_TRUE(w.called(c)) << c;

  // A fresh World has no answers, so the Enter prompt gets ended input and the exception leaves
  // program_entry instead of becoming an exit code.
  World eof;
  eof.main_body = w.main_body;  // input ended: the fatal path itself fails, the crash hook ends with 1
  EXPECT_THROW(run(eof, {}), std::runtime_error);
}

TEST(EntryRendering, SoftwareRuleOnlyWhenTheUserSetNothing) {
  struct Case {
    std::optional<std::string> preset;
    bool virtual_gpu;
    std::optional<std::string> after;
    bool changed;
  };
  // A variable that is set but empty counts as the user's choice: the last row keeps "" even on a
  // virtual GPU.
  const Case cases[] = {
      {std::nullopt, true, "--disable-gpu", true},
      {std::nullopt, false, std::nullopt, false},
      {"--enable-logging", true, "--enable-logging", false},
      {"", true, "", false},
  };
  for (const auto& c : cases) {
    // The rule works on a map handed to it, so the test never touches the real environment of the
    // process.
    std::map<std::string, std::string> env;
    if (c.preset) env["QTWEBENGINE_CHROMIUM_FLAGS"] = *c.preset;
    bool v = c.virtual_gpu;
    EXPECT_EQ(tarv::app::rendu_logiciel_si_gpu_virtuel(env, [v] { return v; }), c.changed);
    auto it = env.find("QTWEBENGINE_CHROMIUM_FLAGS");
    // Tells an absent variable from an empty one, which a plain string comparison would confuse.
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), c.after);
  }
}

}  // namespace
