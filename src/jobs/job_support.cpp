#include "jobs/job_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "download/rules/output_rules.h"
#include "foundation/paths.h"
#include "foundation/regex.h"
#include "jobs/job_process.h"

namespace tarv::jobs {

using foundation::Regex;

void Event::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
void Event::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}
bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}
bool Event::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
}
void Event::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

std::string tool_path(std::string_view name) {
  const char* var = name == "yt-dlp" ? "TARV_YTDLP_BIN" : name == "gallery-dl" ? "TARV_GALLERY_DL_BIN" : nullptr;
  if (var) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return std::string(name);
}

std::optional<std::vector<std::string>> split_command_args(std::string_view text, std::string* error) {
  // POSIX shell words: blanks separate, single quotes keep everything, double quotes keep all but \" \\ \$ \`,
  // a backslash outside quotes escapes the next character.
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        out.push_back(cur);
        cur.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\'') {
      in_word = true;
      auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        if (error) *error = "No closing quotation";
        return std::nullopt;
      }
      cur.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
          cur.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        cur.push_back(d);
        ++i;
      }
      if (!closed) {
        if (error) *error = "No closing quotation";
        return std::nullopt;
      }
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 >= text.size()) {
        if (error) *error = "No escaped character";
        return std::nullopt;
      }
      cur.push_back(text[i + 1]);
      i += 2;
    } else {
      in_word = true;
      cur.push_back(c);
      ++i;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

std::string command_for_log(std::string_view command, size_t max_len) {
  // Secret options in long and short forms, with a blank or "=" before the value, the value bare or in
  // single or double quotes; Cookie and Authorization header values up to the next quote.
  static const Regex opt(
      R"((--password|--username|--video-password|--ap-password|--ap-username|--twofactor|)"
      R"(--client-certificate-password|--cookies-from-browser|--cookies|(?<![\w-])-[pu2])(\s+|=))"
      R"(("[^"]*"|'[^']*'|\S+))");
  static const Regex header(R"((\b(?:cookie|authorization)\s*:\s*)[^"']*)", Regex::IGNORECASE);
  std::string s = opt.sub(command, [](const foundation::RegexMatch& m) { return m.group(1) + m.group(2) + "***"; });
  s = header.sub(s, [](const foundation::RegexMatch& m) { return m.group(1) + "***"; });
  // Cut on characters, not bytes.
  size_t count = 0, i = 0;
  while (i < s.size() && count < max_len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  if (i < s.size()) return s.substr(0, i) + "...";
  return s;
}

std::string format_run_argv(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--cookies" || argv[i] == "--cookies-from-browser") {
      ++i;
      continue;
    }
    std::string t = argv[i];
    if (t.empty() || t.find(' ') != std::string::npos || t.find('"') != std::string::npos) t = "\"" + t + "\"";
    if (!line.empty()) line += ' ';
    line += t;
  }
  // The history keeps this line: secrets never go there in clear.
  return command_for_log(line, static_cast<size_t>(-1));
}

std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& lines) {
  auto program = [](const std::string& l) {
    std::string p = l.substr(0, l.find(' '));
    size_t b = 0, e = p.size();
    while (b < e && p[b] == '"') ++b;
    while (e > b && p[e - 1] == '"') --e;
    return p.substr(b, e - b);
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && program(lines[i]) == program(lines[i + 1])) continue;
    out.push_back(lines[i]);
  }
  return out;
}

void app_log(LogLevel level, std::string_view message) {
  static std::mutex mu;
  try {
    auto dir = foundation::app_paths().documents_dir;
    if (dir.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const char* name = level == LogLevel::INFO ? "INFO" : level == LogLevel::WARNING ? "WARNING" : "ERROR";
    std::lock_guard lock(mu);
    std::ofstream f(dir / "app.log", std::ios::app | std::ios::binary);
    f << stamp << " [" << name << "] " << message << "\n";
  } catch (...) {
    // The log never fails for its caller.
  }
}

std::optional<download::YtdlpOptionTable> ytdlp_options(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::optional<download::YtdlpOptionTable>> cache;
  // One probe per program file and version: the key holds the file's size and modification time.
  std::string key = path;
  struct stat st{};
  std::string resolved = path;
  if (path.find('/') == std::string::npos) {
    const char* p = std::getenv("PATH");
    std::string paths = p ? p : "";
    size_t start = 0;
    while (start <= paths.size()) {
      size_t end = paths.find(':', start);
      std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string cand = (dir.empty() ? "." : dir) + "/" + path;
      if (access(cand.c_str(), X_OK) == 0) {
        resolved = cand;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (stat(resolved.c_str(), &st) == 0)
    key += "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::optional<download::YtdlpOptionTable> result;
  std::string err;
  if (auto p = JobProcess::start({path, "--help"}, &err)) {
    std::string text;
    std::thread reader([&] { text = p->read_all(); });
    if (!p->wait_for(20)) {
      p->kill();
      p->wait();
    }
    reader.join();
    if (p->exit_code() == 0 && text.find("--") != std::string::npos) result = download::parse_ytdlp_help_options(text);
  }
  cache[key] = result;
  return result;
}

}  // namespace tarv::jobs
