// What the browser extension's channel and its settings view need from the system: the program a process
// runs (the pipe's peer check), a program file's own icon as pixels (the browser list), and starting a
// program without a console window (the file manager). Stateless; any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "plateforme/plateforme_process.h"

namespace tarv::plateforme {

// The full path of the program that process `pid` runs (Linux: the /proc/PID/exe link; Windows:
// QueryFullProcessImageNameW with limited query rights). None when the process is gone or cannot be opened.
std::optional<std::string> process_image_path(Pid pid);

// The first icon of the program file `exe`, drawn at size x size: rows top-down, each pixel as B, G, R, A
// with the colours premultiplied by the alpha (size * size * 4 bytes). None when the file has no icon, is
// not a program, or drawing fails. Always none on Linux (the theme's icons are used there).
std::optional<std::string> exe_icon_bgra(const std::string& exe, int size = 48);

// Starts `argv` without waiting and without a console window. Windows: CreateProcessW with CREATE_NO_WINDOW
// and the command line only, so a bare name ("explorer") is found by the system's own search. Linux:
// spawn_detached.
OsResult start_without_window(const std::vector<std::string>& argv);

}  // namespace tarv::plateforme
