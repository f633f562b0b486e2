// What the window shell gives self-update: the real quit that follows an install request (0.8 s later).
// Set once at start-up; any thread.
#pragma once
#include <functional>

namespace tarv::update {

void set_app_quit_hook(std::function<void()> quit);
std::function<void()> app_quit_hook();
// Runs just before an install starts the new version (the shell ends its telemetry session there).
void set_before_install_hook(std::function<void()> hook);
std::function<void()> before_install_hook();
// The packaged build: on Linux, running as the AppImage named by APPIMAGE.
bool packaged_build();

}  // namespace tarv::update
