// The one way the back end calls into the page: the Qt window in the app, a recorder in tests and tarv-call.
// Implementations must accept calls from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace tarv::jobs {

class PageSink {
 public:
  virtual ~PageSink() = default;
  // `name` is the callback or page function ("onLog", "tarvAppendLog"), `args` its positional arguments
  // (a JSON array) and `script` the JavaScript that performs it in the page.
  virtual void deliver(std::string_view name, const Json& args, const std::string& script) = 0;
  // A page callback, window.reactCallbacks[name](args...). By default delivered as the script
  // react_callback_script writes; a sink that can pass the arguments as data overrides it.
  virtual void deliver_callback(std::string_view name, const Json& args);
  // Evaluates `script` in the page and waits until it has run: none on success, else why it failed (the
  // script threw, the window is closed or not loaded). Never from the UI thread. Without a page: "No window".
  virtual std::optional<std::string> evaluer(const std::string& script) {
    (void)script;
    return std::string("No window");
  }
};

// The script for window.reactCallbacks?.onX(args...) with ASCII-escaped JSON arguments.
std::string react_callback_script(std::string_view name, const Json& args);
// The script for window.<name>(args...) guarded so a missing function is not an error.
std::string page_function_script(std::string_view name, const Json& args);

}  // namespace tarv::jobs
