// Facts about the process and the machine in place of POSIX calls: calendar time in the local zone and in
// UTC, the process ID, the program's own path, the user's home and names, the system's name and release,
// and the environment as UTF-8. Linux half over POSIX (os_info_linux.cpp), Windows half over Win32
// (os_info_windows.cpp). Any thread, except set_env (start-up, before other threads read the environment).
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarv::foundation {

// The broken-down time of `t` in the local zone / in UTC; none when the system cannot represent it.
std::optional<std::tm> local_time(std::time_t t);
std::optional<std::tm> utc_time(std::time_t t);

long long process_id();

// The program's command-line arguments as UTF-8 (Windows: from the wide command line, since main's
// `argv` holds them in the ANSI code page, which loses any other character); Linux: argv as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The running program's own file (/proc/self/exe; GetModuleFileNameW); empty when it cannot be read.
std::filesystem::path executable_file();

// The user's home folder from the account database (Linux passwd entry; Windows profile folder); empty
// when none.
std::filesystem::path account_home();

// The login name of this process's user and the machine's network name; empty when unknown.
std::string user_name();
std::string machine_name();

// The system as uname(2) describes it: "Linux" / "Windows", its release, its version and the machine
// architecture ("x86_64", "AMD64", "aarch64"...).
struct SystemName {
  std::string system;
  std::string release;
  std::string version;
  std::string machine;
};
SystemName system_name();

// The size of a memory page in bytes.
std::size_t page_size();

// The simple lower case of one character outside ASCII, from the system's Unicode table (Linux: the C.UTF-8
// locale, never the process's; Windows: the invariant locale); the character itself when it has none.
char32_t unicode_lower(char32_t c);

// strtod in the C locale whatever the process locale is (the decimal point is always "."), with strtod's
// overflow and underflow results.
double strtod_c(const char* text);

// An environment variable as UTF-8 (Windows reads the wide environment); none when unset.
std::optional<std::string> get_env(const std::string& name);
// Sets (or, with none, removes) an environment variable for this process and its future children.
bool set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace tarv::foundation
