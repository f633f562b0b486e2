#include "app/entry.h"
#include "config/config.h"
#include "foundation/threads.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>

namespace tarv::app {
namespace {

bool anywhere(const std::vector<std::string>& argv, const char* sw) {
  return std::find(argv.begin(), argv.end(), sw) != argv.end();
}

bool at_position_1(const std::vector<std::string>& argv, const char* sw) { return argv.size() > 1 && argv[1] == sw; }

std::vector<std::string> after_position_1(const std::vector<std::string>& argv) {
  if (argv.size() <= 2) return {};
  return {argv.begin() + 2, argv.end()};
}

std::string strip_lower(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  std::string out = s.substr(b, e - b + 1);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class F>
void call_if(const F& f) {
  if (f) f();
}

// The error's type as the crash block names it ("std::runtime_error", not the mangled form).
std::string type_name(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(t.name());
}

// A request to end the process with a code: passes through the fatal-error path untouched.
struct ExitRequest {
  int code;
};

[[noreturn]] void end_with(int code) { throw ExitRequest{code}; }

std::string optional_text(const Json& info, const char* key) {
  if (info.is_object() && info.contains(key) && info[key].is_string()) return info[key].get<std::string>();
  return "";
}

// Step 2: the site sign-in popup. Whatever happens in the popup, the process ends with 0.
[[noreturn]] void run_auth_popup(const std::vector<std::string>& argv, EntryServices& s) {
  try {
    if (!s.auth_popup_main) throw ModeUnavailable("The site sign-in window is not available in this build.");
    std::vector<std::string> popup_argv{"tarv-auth"};
    auto rest = after_position_1(argv);
    popup_argv.insert(popup_argv.end(), rest.begin(), rest.end());
    s.auth_popup_main(popup_argv);
  } catch (const ModeUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (s.log_critical) s.log_critical(std::string("Auth popup process crashed: ") + e.what());
  } catch (...) {
    if (s.log_critical) s.log_critical("Auth popup process crashed: ");
  }
  end_with(0);
}

// Step 4: uninstall, once a running Tarv has been closed (asked first unless the choice was scripted).
[[noreturn]] void run_uninstall(const std::vector<std::string>& argv, EntryServices& s) {
  bool first = s.single_instance_is_first ? s.single_instance_is_first() : true;
  if (!first) {
    std::optional<Json> info = s.running_instance_info ? s.running_instance_info() : std::nullopt;
    bool scripted = anywhere(argv, "--keep-data") || anywhere(argv, "--purge");
    bool ok = true;
    if (!scripted) {
      auto answer = s.ask_line ? s.ask_line("Tarv is open. Close it to continue? [Y/n] ") : std::nullopt;
      ok = answer ? uninstall_answer_is_yes(*answer) : false;
    }
    bool present = info && !info->is_null() && !info->empty();
    bool closed = false;
    if (ok && present) {
      if (!s.close_running_tarv) throw ModeUnavailable("Closing the running Tarv is not available in this build.");
      closed = s.close_running_tarv(*info);
    }
    if (!closed) {
      if (s.print_line) s.print_line("Close Tarv first, then run the uninstall again.");
      end_with(1);
    }
  }
  if (!s.route_desinstallation) throw ModeUnavailable("Uninstalling is not available in this build.");
  end_with(s.route_desinstallation(after_position_1(argv)));
}

// Step 5: a running Tarv of another AppImage is closed when the person agrees, and this one takes its place
// (relaunched from where the old one was, when it is replaced). True when this process is the first.
bool first_after_replacing(const EntryInput& in, EntryServices& s) {
  if (s.single_instance_is_first ? s.single_instance_is_first() : true) return true;
  std::optional<Json> info = s.running_instance_info ? s.running_instance_info() : std::nullopt;
  const std::string& mine = in.appimage;
  bool other = s.is_other_appimage && s.is_other_appimage(info, mine);
  if (!other || !info) return false;
  std::optional<std::string> version;
  if (auto v = optional_text(*info, "version"); !v.empty()) version = v;
  if (!(s.ask_close_tarv_gui && s.ask_close_tarv_gui(version) && s.close_running_tarv && s.close_running_tarv(*info)))
    return false;
  std::optional<std::vector<std::string>> relance;
  if (s.replace_old_appimage) relance = s.replace_old_appimage(optional_text(*info, "appimage"), mine, version);
  if (relance && !relance->empty()) {
    if (s.spawn_detached) s.spawn_detached(*relance);
    end_with(0);
  }
  return true;
}

// Step 6: hand-off to the running instance, whose window is brought forward; without a usable window this
// one starts normally, without the lock.
void hand_off(const EntryInput& in, EntryServices& s) {
  bool focused = s.wait_and_focus_existing_main_window && s.wait_and_focus_existing_main_window();
  if (!focused) return;
  // Every file named goes over, one per line: the running window opens them together and says which ones it
  // cannot open.
  std::string files;
  for (const auto& f : in.startup_files) files += (files.empty() ? "" : "\n") + f;
  if (files.empty() && in.startup_file) files = *in.startup_file;
  // `--history` alone: the running window shows its History tab.
  if (files.empty() && anywhere(in.argv, "--history")) files = std::string(config::HANDOFF_HISTORY_MARKER);
  if (!files.empty() && s.send_file_to_running_instance) s.send_file_to_running_instance(files);
  end_with(0);
}

// Step 8: the Linux tools, installed by a child run of the tools window when they are missing.
void ensure_linux_tools(EntryServices& s, const std::function<void(const std::string&)>& complain) {
  if (!(s.bins_linux_requis && s.bins_linux_requis())) return;
  std::vector<std::string> cmd = s.launch_argv ? s.launch_argv() : std::vector<std::string>{};
  cmd.push_back("--setup-bin");
  if (!s.run_child_and_wait) throw ModeUnavailable("The tools installer is not available in this build.");
  s.run_child_and_wait(cmd);
  if (s.bins_linux_requis()) {
    // The tools window was closed before the tools were there: an ordinary end, said, not a crash.
    if (s.log_main) s.log_main("The tools Tarv needs are not installed: the program ends.");
    if (complain) complain("Tarv: the tools it needs (ffmpeg, yt-dlp, gallery-dl) are not installed.");
    call_if(s.telemetry_end);
    end_with(0);
  }
}

// Step 9: web-view processes left by a dead earlier run, ended in the background.
void clean_leftover_webviews(EntryServices& s) {
  auto mark = [&](const char* label) {
    if (s.startup_mark) s.startup_mark(label);
  };
  mark("before_zombie_snapshot");
  std::vector<long> zombies = s.snapshot_webview_pids ? s.snapshot_webview_pids() : std::vector<long>{};
  mark("after_zombie_snapshot");
  if (!zombies.empty() && s.cleanup_specific_pids) {
    foundation::start_thread("webview-cleanup", [f = s.cleanup_specific_pids, z = std::move(zombies)]() mutable {
      try {
        f(std::move(z));
      } catch (...) {
        // Clean-up of leftover web-view processes is best effort; start-up does not wait for it.
      }
    }).detach();
    mark("zombie_cleanup_launched_background");
  }
}

int run_steps(const EntryInput& in, EntryServices& s) {
  const auto& argv = in.argv;
  auto say = [&](const std::string& line) {
    if (s.print_line) s.print_line(line);
  };

  // Help and version: printed, and nothing else starts (no window, no display needed).
  if (argv.size() > 1 && (argv[1] == "--help" || argv[1] == "-h")) {
    say(usage_text());
    end_with(0);
  }
  if (argv.size() > 1 && (argv[1] == "--version" || argv[1] == "-V")) {
    say("Tarv " + (in.version.empty() ? std::string("(unknown version)") : in.version));
    end_with(0);
  }
  auto& complain = s.print_error ? s.print_error : s.print_line;
  // An option the program does not have is said, with where the ones it has are listed; nothing starts.
  if (auto unknown = unknown_option(argv)) {
    if (complain) complain("Tarv: unknown option " + *unknown + " (tarv --help lists the options)");
    end_with(EXIT_USAGE);
  }
  // A file named on the command line that is not there is said at once, whichever instance opens the rest.
  for (const auto& missing : in.missing_files)
    if (complain) complain("Tarv: " + missing + ": no such file");

  if (at_position_1(argv, "--auth")) run_auth_popup(argv, s);

  // Step 3: Linux tools installer.
  if (at_position_1(argv, "--setup-bin")) {
    if (!s.lancer_installation_bin) throw ModeUnavailable("The tools installer is not available in this build.");
    s.lancer_installation_bin();
    end_with(0);
  }

  if (at_position_1(argv, "--uninstall")) run_uninstall(argv, s);
  if (!first_after_replacing(in, s)) hand_off(in, s);

  // No window can open here (no display): said and ended, not a crash (a running Tarv was handed the files).
  if (s.display_problem)
    if (auto problem = s.display_problem()) {
      if (complain) complain("Tarv: " + *problem);
      end_with(1);
    }

  // Step 7: telemetry.
  call_if(s.telemetry_start);
  ensure_linux_tools(s, complain);
  clean_leftover_webviews(s);

  // Step 10: the window.
  if (s.log_main) s.log_main("Starting main()...");
  try {
    if (!s.main) throw ModeUnavailable("The application window is not available in this build.");
    s.main(anywhere(argv, "--tray"));
  } catch (const ModeUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (s.log_main) s.log_main(std::string("CRITICAL ERROR IN MAIN: ") + e.what());
    throw;
  }
  return 0;
}

}  // namespace

std::string usage_text() {
  return "Usage: tarv [--tray] [--history] [FILE]...\n"
         "       tarv --uninstall [--keep-data | --purge]\n"
         "Download, convert, inspect and play video, audio and pictures.\n"
         "\n"
         "  FILE         open the media report of FILE; several files open in Convert\n"
         "               (pictures in Images). A running Tarv is handed them.\n"
         "  --tray       start hidden in the notification area\n"
         "  --history    open the download history\n"
         "  --uninstall  remove what Tarv wrote in your home folder (desktop entries, browser\n"
         "               bridge, autostart entry and, without --keep-data, its data folder)\n"
         "  --help       show this help and exit\n"
         "  --version    show the version and exit";
}

std::optional<std::string> unknown_option(const std::vector<std::string>& argv) {
  if (argv.size() > 1 && (argv[1] == "--auth" || argv[1] == "--setup-bin" || argv[1] == "--uninstall"))
    return std::nullopt;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    static const char* const known[] = {"--tray",  "--history", "--uninstall", "--keep-data",
                                        "--purge", "--auth",    "--setup-bin"};
    if (a.size() < 2 || a[0] != '-' || is_help_or_version(a)) continue;
    if (std::find(std::begin(known), std::end(known), a) == std::end(known)) return a;
  }
  return std::nullopt;
}

bool is_help_or_version(const std::string& arg) {
  return arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V";
}

bool uninstall_answer_is_yes(const std::string& answer) {
  std::string a = strip_lower(answer);
  return !(a == "n" || a == "no");
}

bool rendu_logiciel_si_gpu_virtuel(std::map<std::string, std::string>& env, const std::function<bool()>& gpu_virtuel) {
#ifdef _WIN32
  (void)env;
  (void)gpu_virtuel;
  return false;
#else
  // Present counts as set, even empty: the user's own value always wins.
  if (env.count("QTWEBENGINE_CHROMIUM_FLAGS")) return false;
  if (gpu_virtuel && gpu_virtuel()) {
    env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
    return true;
  }
  return false;
#endif
}

int program_entry(const EntryInput& in, EntryServices& s) {
  // Step 1, outside the fatal-error path's protection.
  if (in.env && rendu_logiciel_si_gpu_virtuel(*in.env, s.gpu_linux_virtuel) && s.set_env)
    s.set_env("QTWEBENGINE_CHROMIUM_FLAGS", (*in.env)["QTWEBENGINE_CHROMIUM_FLAGS"]);

  std::string error_text, error_type;
  try {
    return run_steps(in, s);
  } catch (const ExitRequest& r) {
    return r.code;
  } catch (const ModeUnavailable& e) {
    auto& say = s.print_error ? s.print_error : s.print_line;
    if (say) say(std::string("Tarv: ") + e.what());
    return EXIT_MODE_UNAVAILABLE;
  } catch (const std::exception& e) {
    error_text = e.what();
    error_type = type_name(typeid(e));
  } catch (...) {
    error_text = "unknown error";
    error_type = "unknown";
  }

  // Step 11: the fatal-error path. An error inside it leaves the entry (exit 1 through the crash hook).
  if (s.log_critical) s.log_critical("Fatal error, application exiting: " + error_text);
  if (s.write_crash_log) s.write_crash_log(error_type, error_text);
  call_if(s.telemetry_crash_now);
  if (s.print_line) {
    s.print_line("CRITICAL ERROR: " + error_text);
    s.print_line("Details logged to: " + (s.log_file_path ? s.log_file_path() : std::string()));
  }
  auto line = s.ask_line ? s.ask_line("Press Enter to exit...") : std::nullopt;
  if (!line) throw std::runtime_error("EOF when reading a line");
  return 0;
}

}  // namespace tarv::app
