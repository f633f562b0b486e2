// The system services of the early crash guard, one file per system (tarv_boot_linux.cpp,
// tarv_boot_windows.cpp); what the guard decides with them is tarv_boot.cpp's. Guard units only.
#pragma once
#include <filesystem>
#include <string>

namespace tarv::boot::platform {

// Exception code of dumps the Windows handler writes for exceptions the process raises and handles itself.
inline constexpr const char* CAUGHT_CODE = "0xe24c4a02";

std::string home_folder();
// Environment values and paths as UTF-8 text (Windows paths are UTF-16 underneath).
std::string env(const char* name);
std::filesystem::path path_of(const std::string& utf8);
std::string text_of(const std::filesystem::path& p);
std::string base_dir();
// Appends `text` to the file, created readable by the user alone where the system has such modes.
void append_log(const std::filesystem::path& p, const std::string& text);
long own_pid();
// One POST of a JSON text with the apikey header; 5 s per wait; answers the HTTP status, 0 without one.
// Plain http is refused except to a loopback host; TLS trusts `ca_file` alone when it loads.
long post_json(const std::string& url, const std::string& key, const std::string& body, const std::string& ca_file);

// This process's fault file: created (emptied) at `p` for writing, readable by the next start while held open
// and deletable by close_fault_file; false when it cannot be made. One at a time.
bool open_fault_file(const std::filesystem::path& p);
// The open fault file's path as UTF-8 text, "" when none is open.
std::string fault_path();
// Closes the open fault file and deletes it; nothing when none is open.
void close_fault_file();
// The native fault handler over the open fault file (signals on Linux, the unhandled-exception filter and the
// run time's abort signal on Windows), and the system's own handling given back.
void arm_fault_handler();
void disarm_fault_handler();
// The stack the terminate hook runs on, oldest frame first, one "  <frame>" line each; this function's own
// frame and its caller's (the hook's) are left out.
std::string terminate_stack();

}  // namespace tarv::boot::platform
