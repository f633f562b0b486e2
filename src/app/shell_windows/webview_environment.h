// The Windows system web view's environment, opened the way a PC allows: through a loader library beside the
// program when there is one (it wins), else through the installed runtime's own entry library, found in the
// registry as the loader itself finds it (support/webview2.h). The setup program ships no loader, so on a
// user's PC the second road is the one taken. The main window and the site sign-in window both open their
// web view here; each names its own profile folder and browser arguments.
//
// UI thread only (a single-threaded apartment): the runtime answers later, on that thread's message loop.
// Windows only.
#pragma once
#ifdef _WIN32
#include <filesystem>
#include <string>

#include "app/shell_windows/webview2_com.h"

namespace tarv::app::winshell {

// The loader library a window takes when it sits beside the program (<install folder>\WebView2Loader.dll).
std::filesystem::path loader_beside_program();

struct EnvironmentRequest {
  std::filesystem::path loader;            // a loader library that wins when the file exists
  std::filesystem::path user_data_folder;  // the runtime's own files for this web view (made first)
  std::string browser_arguments;           // extra arguments of this environment's browser ("" for none)
};

struct EnvironmentStart {
  enum class Status { started, no_runtime, too_old, failed };
  Status status = Status::failed;
  std::string version;  // the installed runtime's version (started or too old through the registry), else ""
  std::string error;    // failed: the failing step and its code
  std::string source;   // the library that was called (for the log)
};

// Starts creating the environment; `done` (kept by the runtime) is called later with the environment or
// the failure's code. On anything but `started`, `done` is never called.
EnvironmentStart start_environment(const EnvironmentRequest& request,
                                   wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The options object handed to the runtime: it reads the browser arguments and the oldest runtime version
// the program accepts through its getters (strings it frees itself). Returned with one reference.
IUnknown* make_environment_options(const std::string& browser_arguments);

// The box a window shows when its web view cannot start, on `owner` (may be null). `offer_shown`: the
// missing-runtime offer was already made at start-up (not asked twice). Opens the download page when the
// person takes the offer. Returns the log line that says what happened.
std::string tell_environment_failure(std::intptr_t owner, const std::string& title, const EnvironmentStart& start,
                                     bool offer_shown);

}  // namespace tarv::app::winshell
#endif
