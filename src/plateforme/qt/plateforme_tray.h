// Linux notification-area icon (QSystemTrayIcon) living in the Qt GUI thread's event loop, with a menu rebuilt
// from the caller's lines each time it opens. Callable from any thread; the callbacks always run on the GUI
// thread and must never wait for it (hand page work to another thread).
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarv::plateforme::tray {

using MenuLines = std::vector<std::pair<int, std::string>>;

// True when a QApplication exists and the desktop has a notification area.
bool available();
// Queues fn on the GUI thread (never runs it inside the call); false without a QApplication.
bool run_in_gui(std::function<void()> fn);
// Creates the icon once: true when it exists already or its creation is queued; false without a QApplication.
// A missing icon file gives a drawn stand-in icon.
bool start(const std::string& icon_path, const std::string& tooltip, std::function<MenuLines()> menu_items,
           std::function<void(int)> on_item, std::function<void()> on_open);
// Removes the icon from the notification area (shutdown); GUI thread only.
void remove_in_gui();
// Test support: refills the menu as an opening does, then triggers the line with `id` on the GUI thread,
// exactly as a click would. False when there is no icon or no such line.
bool trigger_line_for_test(int id);

}  // namespace tarv::plateforme::tray
