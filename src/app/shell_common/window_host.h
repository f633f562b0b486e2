// The window seen from the back end without Qt or Win32, on both systems: the page's window commands,
// dialogs and the shell's process-wide state go through one WindowHost that the window shell (Qt on Linux,
// Win32 on Windows) installs when it creates its window.
// Tests and tarv-call run without a host: the commands then answer "Window not found" / null.
// Thread-safe: the holder may be read from any bridge thread while the shell sets it once.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::app {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Queues a window action ("minimize", "toggle_maximize", "close", "move", "resize" with an edge) to the GUI
  // thread and answers at once: {"ok": true}, {"ok": false, "error": "Window not found"}.
  virtual Json window_action(const std::string& action, const std::string& edge) = 0;
  // {"ok": true, "maximized", "frameless", "drag": "api", "edges": "..."} or {"ok": false, "error"}.
  virtual Json window_state() = 0;

  enum class DialogKind { open, save, folder };
  // Shows a native dialog on the GUI thread; the calling (bridge) thread waits for the user. Empty when
  // cancelled or when there is no window. Never call it on the GUI thread.
  virtual std::vector<std::string> file_dialog(DialogKind kind, bool multiple, const std::string& directory,
                                               const std::string& filename,
                                               const std::vector<std::string>& filters = {}) = 0;
};

void set_window_host(std::shared_ptr<WindowHost> host);
std::shared_ptr<WindowHost> window_host();

// The file given on the command line (the start-up value of config/runtime.h), taken once by get_startup_file.
void set_startup_file(std::optional<std::string> path);
std::optional<std::string> take_startup_file();

}  // namespace tarv::app
