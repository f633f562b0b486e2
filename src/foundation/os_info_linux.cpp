// Linux half of the process and machine facts: POSIX calls.
#ifndef _WIN32
#include <locale.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wctype.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/os_files.h"
#include "foundation/os_info.h"

namespace tarv::foundation {

// Uses the reentrant call, which fills the caller's struct; plain localtime shares one static
// buffer between threads.
std::optional<std::tm> local_time(std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

std::optional<std::tm> utc_time(std::time_t t) {
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

long long process_id() { return static_cast<long long>(::getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // A null entry becomes an empty string, so that positions still match argv.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

// readlink adds no terminator, so the string is built from the returned length. An error or an
// empty result gives an empty path.
std::filesystem::path executable_file() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return foundation::path_from_utf8(std::string(buf.data(), static_cast<size_t>(n)));
}

namespace {
// Looks up the account of the real user ID and passes it to f; without an entry, or on an error, f
// is not called. The strings in the entry point into buf, which is gone on return, so f must copy
// what it keeps.
template <typename F>
void with_passwd(F&& f) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) f(*res);
}
}  // namespace

std::filesystem::path account_home() {
  std::filesystem::path out;
  with_passwd([&](const struct passwd& pw) {
    if (pw.pw_dir) out = pw.pw_dir;
  });
  return out;
}

std::string user_name() {
  std::string out;
  with_passwd([&](const struct passwd& pw) {
    if (pw.pw_name) out = pw.pw_name;
  });
  return out;
}

std::string machine_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last zero remains and the text is terminated
  // even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

SystemName system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.release, u.version, u.machine};
}

std::size_t page_size() {
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

char32_t unicode_lower(char32_t c) {
  // Created once, on first use, and kept for the life of the process; initialising a function's
  // static is thread-safe. If the system lacks this locale, characters come back unchanged.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)) : c;
}

double strtod_c(const char* text) {
  // A private locale object leaves the process locale untouched, so other threads do not notice.
  static const locale_t c_loc = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return c_loc ? ::strtod_l(text, nullptr, c_loc) : std::strtod(text, nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied at once, because a later set_env can invalidate the pointer getenv returned.
  return std::string(v);
}

bool set_env(const std::string& name, const std::optional<std::string>& value) {
  // The 1 lets setenv overwrite an existing value. An empty value sets the variable to empty text;
  // only none removes it.
  return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

}  // namespace tarv::foundation
#endif
