/*
 * Reads dotted version texts, leniently into number tuples for comparison and strictly as a test
 * for exactly three numeric parts. app_version uses the strict test on the trimmed VERSION file,
 * so a missing, malformed or non-UTF-8 file gives none. Both parsers split at dots in the same way
 * and share the digit test.
 */
#include "foundation/version.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"

namespace tarv::foundation {
namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  // An empty part is not a number, so "1..2" gives {1} as a tuple and fails the strict test.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

VersionTuple version_tuple(std::string_view v) {
  std::string_view s = trim(v);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  VersionTuple out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part)) break;
    uint64_t value = 0;
    for (char c : part) {
      // Tests before multiplying: value * 10 + d fits in 64 bits exactly when value <= (max - d) /
      // 10. The parts already read are still returned.
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Beyond 64 bits the part is no version any caller meets: stop as for a non-number.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return out;
      value = value * 10 + d;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_app_version(std::string_view v) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::optional<std::string> app_version(const std::filesystem::path& base_dir) {
  std::filesystem::path dir = base_dir.empty() ? app_paths().base_dir : base_dir;
  std::ifstream f(dir / "VERSION", std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view t = trim(text);
  if (!is_app_version(t)) return std::nullopt;
  return std::string(t);
}

}  // namespace tarv::foundation
