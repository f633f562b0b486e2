// The Linux (Qt) window's test door: the page server's /__test/<action> route through which the end-to-end tests drive
// the window (evaluate in the page, read or bound the callback queue, send a callback, drop files or links,
// close, read the window's and the tray's state, hand a path over, call a page method). Only programs built
// with the tests compile test_door.cpp and call install_test_door(); the door then opens only when
// TARV_TEST_HOOK_TOKEN (16 characters or more) is set, and every request must carry that token. A program
// built without the tests has no such route at all.
// install_test_door: main thread, before run_main_window. The door itself: the page server's threads.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_common/page_channel.h"
#include "foundation/json.h"
#include "jobs/fwd.h"

class QWidget;

namespace tarv::app {

namespace shell {
class PageServer;
}

// What the window lends its test door while it runs.
struct WindowTestAccess {
  std::function<EvalResult(const std::string& script)> evaluate;
  std::shared_ptr<PageChannel> channel;  // none when the road into the page failed
  std::shared_ptr<jobs::Backend> backend;
  // Runs `fn` on the GUI thread with the page's view and the window (null once they are gone).
  std::function<void(std::function<void(QWidget* view, QWidget* window)> fn)> on_gui;
  std::function<Json()> state;  // {"visible", "maximized"}
  int port = 0;
  std::string page_path;  // "/<token>/"
};

using TestDoor = std::function<void(shell::PageServer& server, const WindowTestAccess& access)>;

// The door the window opens on its page server before it starts serving (main_window.cpp keeps it).
void set_test_door(TestDoor door);
// Sets the door of test_door.cpp.
void install_test_door();

}  // namespace tarv::app
