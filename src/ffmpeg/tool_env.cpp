/*
 * Keeps the ffmpeg and ffprobe program paths for the process and prepares text and paths for probe
 * runs. Each getter returns the stored path, or searches PATH on first use and remembers the
 * result. A setter replaces that value whether or not a search has already run. One mutex guards
 * both strings, and getters hand out copies, so no caller holds a reference into shared state.
 */
#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarv::ffmpeg {
namespace {

std::mutex g_mutex;
std::string g_ffmpeg;
std::string g_ffprobe;

// A name looked up in PATH the way a shell would, so the fingerprint can read the file's size.
std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    // An empty PATH entry means the current folder to a shell; here it is skipped.
    if (!dir.empty()) {
      std::filesystem::path candidate = foundation::path_from_utf8(dir) / foundation::path_from_utf8(name);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return foundation::path_to_utf8(candidate);
    }
    start = end + 1;
  }
  // The bare name leaves the search to whoever starts the program. Being non-empty, it is also
  // remembered, so PATH is not searched again.
  return name;
}

}  // namespace

std::string ffmpeg_path() {
  std::lock_guard lock(g_mutex);
  if (g_ffmpeg.empty()) g_ffmpeg = find_in_path("ffmpeg");
  return g_ffmpeg;
}

std::string ffprobe_path() {
  std::lock_guard lock(g_mutex);
  if (g_ffprobe.empty()) g_ffprobe = find_in_path("ffprobe");
  return g_ffprobe;
}

// An empty path clears the stored value, and the next ffmpeg_path() call searches PATH again.
void set_ffmpeg_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_ffmpeg = std::move(path);
}

void set_ffprobe_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_ffprobe = std::move(path);
}

std::string utf8_replace_invalid(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // Narrower limits for the second byte refuse overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) ok = false;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so valid text right after a broken sequence survives: E2 82
      // followed by "a" gives two U+FFFD and then "a".
      ++i;
    }
  }
  return out;
}

std::string absolute_input(const std::string& path) {
  if (path.empty() || !foundation::path_from_utf8(path).is_relative()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(foundation::path_from_utf8(path), ec);
  return ec ? path : foundation::path_to_utf8(abs);
}

}  // namespace tarv::ffmpeg
