// The Windows program's registry steps, run once its window has its web view (a start that fails writes
// nothing): the toast identity, in every build; then, in the packaged program, the former name's clean-up,
// the first run's context menu and the start-with-Windows alignment (desktop::windows_startup_steps), and the
// extension bridge's keys rewritten in case one was lost. Any thread (each step is atomic for its own keys);
// failures are logged and the next step runs. Windows only.
#pragma once
#ifdef _WIN32

namespace tarv::app::winshell {

void registry_steps_windows();

}  // namespace tarv::app::winshell
#endif
