// The system services of the early crash guard, one file per system. Guard units only.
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

}  // namespace tarv::boot::platform
