// The early crash guard's policy, the same on both systems: folders, version, blocks, fault-file collection,
// the report post, and the guard's life (install, the deferred install, the terminate hook, close). The
// system calls are tarv_boot_platform.h's. Nothing of the program is used here.
#include "boot/tarv_boot.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/service_defaults.h"
#include "boot/tarv_boot_platform.h"

namespace tarv::boot {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

std::string env(const char* name) { return platform::env(name); }
fs::path P(const std::string& utf8) { return platform::path_of(utf8); }

std::string read_text(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    *ok = false;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *ok = true;
  return ss.str();
}

// Bytes as valid UTF-8: each bad byte becomes U+FFFD.
std::string fix_utf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_blank_line(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The first "n" code points / the last ones of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  return s;
}
std::string last_chars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = s.size(); i > 0; --i)
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++count == n) return s.substr(i - 1);
  return s;
}

void append_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace

std::string data_dir(const std::string& home_in) {
  std::string d = env("TARV_DATA_DIR");
  if (!d.empty()) return d;
  std::string home = home_in.empty() ? platform::home_folder() : home_in;
#ifdef _WIN32
  return platform::text_of(P(home) / "Documents" / "Tarv");
#else
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) return platform::text_of(P(xdg) / "Tarv");
  return platform::text_of(P(home) / ".local" / "share" / "Tarv");
#endif
}

std::string version_text() {
  try {
    bool ok = false;
    std::string v = read_text(P(platform::base_dir()) / "VERSION", &ok);
    if (!ok) return "";
    size_t b = v.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    v = v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    if (std::count(v.begin(), v.end(), '.') != 2) return "";
    std::string digits;
    for (char c : v)
      if (c != '.') digits += c;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "";
    return v;
  } catch (...) {
    return "";
  }
}

std::string block(const std::string& where, const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string v = version_text();
  return "=== " + std::string(buf) + " [" + where + "] Tarv " + (v.empty() ? "?" : v) + "\n" + text;
}

std::string summary_line(const std::string& text) {
  std::string s = rstrip(text);
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string scrub(const std::string& text) {
  std::string home = platform::home_folder();
  if (home.size() <= 3) return text;
  const std::string mark = home[0] == '/' ? "~" : "%USERPROFILE%";
  std::string out;
  size_t i = 0;
  while (true) {
    size_t f = text.find(home, i);
    if (f == std::string::npos) break;
    out.append(text, i, f - i);
    out += mark;
    i = f + home.size();
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::optional<std::string> fault_block_text(const std::string& raw) {
  std::string text = rstrip(fix_utf8(raw));
  std::vector<std::string> lines;
  if (!text.empty()) {
    std::istringstream ss(text);
    for (std::string l; std::getline(ss, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  if (lines.empty()) return std::nullopt;
  // Dumps: each head ("fatal" in any case, not led by a blank) runs to the next head.
  std::vector<std::vector<std::string>> dumps;
  for (const auto& l : lines) {
    bool head = !l.empty() && l[0] != ' ' && lower(l).find("fatal") != std::string::npos;
    if (head) dumps.push_back({l});
    else if (!dumps.empty()) dumps.back().push_back(l);
  }
  const bool had_heads = !dumps.empty();
  dumps.erase(std::remove_if(dumps.begin(), dumps.end(),
                             [](const std::vector<std::string>& d) {
                               return lower(d[0]).find(platform::CAUGHT_CODE) != std::string::npos;
                             }),
              dumps.end());
  std::vector<std::string> chosen;
  if (!had_heads) chosen = lines;
  else if (!dumps.empty()) chosen = dumps.back();
  if (chosen.empty()) return std::nullopt;
  // The stack's non-blank lines, then the head: the head becomes the block's summary line.
  std::string out;
  for (size_t i = 1; i < chosen.size(); ++i)
    if (!is_blank_line(chosen[i])) out += chosen[i] + "\n";
  out += chosen[0] + "\n";
  return out;
}

int collect_faults(const std::string& dir) {
  int added = 0;
  const fs::path t = P(dir) / "telemetry";
  std::error_code ec;
  const bool abnormal = fs::exists(t / "session.json", ec);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::text_of(it->path().filename());
    if (name.size() > 10 && name.rfind("fault-", 0) == 0 && name.compare(name.size() - 4, 4, ".txt") == 0)
      files.push_back(it->path());
  }
  for (const auto& f : files) {
    std::string stem = platform::text_of(f.stem());
    std::string num = stem.substr(stem.find('-') + 1);
    if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    long pid = 0;
    try {
      pid = std::stol(num);
    } catch (...) {
      continue;
    }
    if (pid == platform::own_pid() || pid_alive(pid)) continue;
    try {
      bool ok = false;
      std::string text = read_text(f, &ok);
      if (!ok) continue;
      if (abnormal) {
        if (auto out = fault_block_text(text)) {
          append_file(P(dir) / "crash_log.txt", block("native", *out));
          ++added;
        }
      }
      fs::remove(f);
    } catch (...) {
      // A leftover that cannot be read or removed is looked at again on the next start.
    }
  }
  return added;
}

namespace {
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(name);
}
}  // namespace

void report_uncaught(const std::string& dir, const std::string& stack) {
  std::string type = "unknown", message;
  if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
    // Not a std::exception: the report keeps an empty message.
  }
  std::string text;
  if (!stack.empty()) text += "Stack (most recent call last):\n" + stack;
  text += type + ": " + message + "\n";
  std::string blk = block("boot", text);
  fs::path log = P(dir) / "crash_log.txt";
  std::error_code ec;
  auto before = fs::exists(log, ec) ? static_cast<long long>(fs::file_size(log, ec)) : 0LL;
  platform::append_log(log, blk);
  send(dir, blk, summary_line(text), before);
}

bool send(const std::string& dir, const std::string& blk, const std::string& message, long long reported_before) {
  try {
    const fs::path t = P(dir) / "telemetry";
    OJson state = OJson::object();
    {
      bool ok = false;
      std::string text = read_text(t / "state.json", &ok);
      if (ok) {
        auto v = OJson::parse(text, nullptr, false);
        if (v.is_object()) state = v;
      }
    }
    OJson machine = OJson::object();
    if (state.contains("install_id") && state["install_id"].is_string() &&
        !state["install_id"].get<std::string>().empty())
      machine["install_id"] = state["install_id"];
    std::string v = version_text();
    OJson body = OJson::object();
    body["source"] = "auto";
    body["kind"] = "crash";
    body["app_version"] = v.empty() ? "0.0.0" : v;
    body["os"] = std::string(config::service::TELEMETRY_OS_TAG);
    body["machine"] = machine;
    body["message"] = first_chars(fix_utf8(scrub(message)), 4000);
    body["log"] = last_chars(fix_utf8(scrub(blk)), 200000);
    std::string url = env("TARV_ACCOUNT_URL");
    if (url.empty()) url = std::string(config::service::SUPABASE_URL);
    std::string key = env("TARV_ACCOUNT_KEY");
    if (key.empty()) key = std::string(config::service::SUPABASE_KEY);
    long status = platform::post_json(url + "/functions/v1/report", key, body.dump(-1, ' ', true),
                                      platform::text_of(P(platform::base_dir()) / "assets" / "cacert.pem"));
    if (status < 200 || status > 299) return false;
    try {
      // Blocks written before this one count as reported only when they already were.
      long long done = -1;
      if (state.contains("crash_log_size") && state["crash_log_size"].is_number_integer())
        done = state["crash_log_size"].get<long long>();
      if (reported_before == 0 && (!state.contains("crash_log_size") || state["crash_log_size"].is_null())) done = 0;
      if (done == reported_before) {
        std::error_code ec;
        auto size = fs::file_size(P(dir) / "crash_log.txt", ec);
        if (!ec) {
          state["crash_log_size"] = static_cast<long long>(size);
          fs::create_directories(t, ec);
          fs::path tmp = t / ("state.json." + std::to_string(platform::own_pid()) + ".tmp");
          {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << state.dump(-1, ' ', true);
          }
          fs::rename(tmp, t / "state.json", ec);
          if (ec) fs::remove(tmp, ec);
        }
      }
    } catch (...) {
      // The report went out; failing to record its size only means the blocks may be sent again.
    }
    return true;
  } catch (...) {
    return false;
  }
}

// ---- the guard's life

namespace {

// The guard's state: the data folder, whether the install waits for it, the terminate slot's former holder.
std::string* g_dir = nullptr;
bool g_deferred = false;
std::terminate_handler g_default_terminate = nullptr;

void boot_hook() {
  try {
    if (g_dir && !g_dir->empty()) report_uncaught(*g_dir, platform::terminate_stack());
  } catch (...) {
    // The terminate handler must not throw; the default handling still follows.
  }
  // The platform's default handling, never a handler that was there before the guard.
  if (g_default_terminate) g_default_terminate();
  std::abort();
}

// Steps that need the data folder to exist: collect earlier dumps, open and arm this process's fault file.
void finish_install(const std::string& d) {
  fs::path t = P(d) / "telemetry";
  std::error_code ec;
  fs::create_directories(t, ec);
  if (ec) return;
  collect_faults(d);
  if (!platform::open_fault_file(t / ("fault-" + std::to_string(platform::own_pid()) + ".txt"))) return;
  platform::arm_fault_handler();
}

}  // namespace

std::string fault_file() { return platform::fault_path(); }

void install(const std::string& home) {
  try {
    if (!g_dir) g_dir = new std::string;
    std::string d = data_dir(home);
    *g_dir = d;
    if (!g_default_terminate && std::get_terminate() != boot_hook) g_default_terminate = std::get_terminate();
    std::set_terminate(boot_hook);
    std::error_code ec;
    if (!fs::is_directory(P(d), ec)) {
      // The entry settles a new data folder (and may move a former one aside): wait for it.
      g_deferred = true;
      return;
    }
    finish_install(d);
  } catch (...) {
    // The guard stays off for this run; the program starts without it.
  }
}

void uninstall() {
  try {
    if (std::get_terminate() == boot_hook) std::set_terminate(g_default_terminate);
    if (g_deferred && g_dir) {
      g_deferred = false;
      std::error_code ec;
      if (fs::is_directory(P(*g_dir), ec)) finish_install(*g_dir);
    }
  } catch (...) {
    // The guard stays off for this run; the program goes on without it.
  }
}

void close() {
  if (platform::fault_path().empty()) return;
  platform::disarm_fault_handler();
  platform::close_fault_file();
}

}  // namespace tarv::boot
