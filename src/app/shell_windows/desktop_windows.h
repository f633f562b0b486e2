// The Windows program's registry steps at start over the system registry: the toast identity first, in every
// build; then, in the packaged program, the former name's clean-up, the first run's context menu and the
// start-with-Windows alignment (desktop::windows_startup_steps). The extension bridge's repair runs with the
// extension channel (program_services). Main thread, before the window's loop. Windows only.
#pragma once
#ifdef _WIN32

namespace tarv::app::winshell {

// The toast identity (the notification's name and icon), at the beginning of the window's start.
void register_toast_identity_windows();
// The packaged program's steps, after the servers and the tray.
void desktop_startup_windows();

}  // namespace tarv::app::winshell
#endif
