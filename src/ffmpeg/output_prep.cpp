// Output preparation and edit-safe encoding.
#include "ffmpeg/output_prep.h"

#include <cctype>
#include <filesystem>
#include <map>

#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"

namespace tarv::ffmpeg {

namespace fs = std::filesystem;

namespace {
// The command's last word without its quotes: the output ffmpeg writes, or none for an empty word or "-".
std::optional<std::string> last_word_path(const ArgList& cmd) {
  if (cmd.empty()) return std::nullopt;
  const std::string& word = cmd.back();
  size_t b = word.find_first_not_of('"');
  size_t e = word.find_last_not_of('"');
  std::string path = b == std::string::npos ? "" : word.substr(b, e - b + 1);
  if (path.empty() || path == "-") return std::nullopt;
  return path;
}
}  // namespace

std::optional<std::string> empty_ffmpeg_output(const ArgList& cmd) {
  auto path = last_word_path(cmd);
  if (!path) return std::nullopt;
  // lstat: a symbolic link is not the regular file it points to, and is never followed to a deletion.
  auto st = foundation::file_status(foundation::path_from_utf8(*path), false);
  if (!st || !st->regular() || st->size != 0) return std::nullopt;
  return path;
}

std::optional<std::string> ffmpeg_output_file(const ArgList& cmd) {
  auto path = last_word_path(cmd);
  if (!path) return std::nullopt;
  auto st = foundation::file_status(foundation::path_from_utf8(*path), false);
  if (!st || !st->regular()) return std::nullopt;
  return path;
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What ffmpeg writes beside its errors that is none: progress, the closing statistics and the lines that
// repeat or close a failure.
bool is_noise(std::string_view l) {
  if ((starts_with(l, "frame=") || starts_with(l, "size=")) && l.find("time=") != std::string_view::npos) return true;
  // "video:25kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown"
  if (starts_with(l, "video:") && l.find(" audio:") != std::string_view::npos &&
      l.find("muxing overhead") != std::string_view::npos)
    return true;
  if (starts_with(l, "Last message repeated ") || l == "Conversion failed!" || starts_with(l, "Exiting normally") ||
      starts_with(l, "Press [q] to stop"))
    return true;
  // An error whose reason is empty ("Error initializing output stream 0:2 -- ").
  return l.size() < 3 || l.compare(l.size() - 2, 2, "--") == 0;
}

// ffmpeg's own words for a failure, when its lines carry no level.
bool has_error_form(std::string_view l) {
  static const char* const forms[] = {"error",           "invalid",
                                      "not supported",   "unsupported",
                                      "could not",       "cannot",
                                      "can't",           "unable",
                                      "failed",          "no such file",
                                      "not found",       "unknown",
                                      "unrecognized",    "permission denied",
                                      "already exists",  "does not",
                                      "doesn't",         "not allowed",
                                      "no path between", "too many",
                                      "too large",       "incorrect",
                                      "mismatch",        "only possible",
                                      "not implemented", "out of memory",
                                      "no space left",   "must be",
                                      "impossible",      "not a valid",
                                      "missing"};
  const std::string low = lower(l);
  for (const char* f : forms)
    if (low.find(f) != std::string::npos) return true;
  return false;
}

// ffmpeg's follow-up lines, which only restate for its run the error told just above them.
bool restates(std::string_view l) {
  static const char* const follow_ups[] = {"Error while filtering:",
                                           "Error while decoding stream",
                                           "Failed to inject frame into filter network:",
                                           "Error while processing the decoded data for stream",
                                           "av_interleaved_write_frame():",
                                           "Error muxing a packet",
                                           "Error submitting a packet to the muxer",
                                           "Error marking filters as finished",
                                           "Error initializing output stream",
                                           "Task finished with error code",
                                           "Terminating thread with return code"};
  for (const char* f : follow_ups)
    if (starts_with(l, f)) return true;
  return false;
}

}  // namespace

std::optional<std::string> ffmpeg_error_line(const std::vector<std::string>& lines) {
  // With "-loglevel level+...", each line names its level ("[error] ", after any "[ctx @ 0x...] "): then the
  // level alone says which lines are errors.
  static const foundation::Regex level_tag(
      R"(^(\[[^\]]* @ 0x[0-9a-fA-F]+\] )?\[(trace|debug|verbose|info|warning|error|fatal|panic)\] )");
  bool levelled = false;
  for (const auto& l : lines)
    if (level_tag.search(l)) levelled = true;
  std::optional<std::string> follow_up, other;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string l = *it;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r' || l.back() == '\t')) l.pop_back();
    const bool indented = !l.empty() && (l[0] == ' ' || l[0] == '\t');
    size_t lead = l.find_first_not_of(" \t");
    if (lead == std::string::npos) continue;
    l.erase(0, lead);
    std::string level;
    if (auto m = level_tag.search(l)) {
      level = m->group(2);
      l.erase(m->group(1).size(), m->group(0).size() - m->group(1).size());
    }
    // "[matroska @ 0x5599b2c4f840] Subtitle codec 0 is not supported." -> "[matroska] Subtitle ..."
    std::string_view body = l;
    size_t at = l.find(" @ 0x");
    if (l[0] == '[' && at != std::string::npos && l.find(']') > at) {
      l.erase(at, l.find(']') - at);
      body = std::string_view(l).substr(std::min(l.size(), l.find(']') + 2));
    }
    if (is_noise(body)) continue;
    const bool error = levelled ? (level == "error" || level == "fatal" || level == "panic") : has_error_form(body);
    if (error && !restates(body)) return l;
    if (error && !follow_up) follow_up = l;
    // The stream listing ("Input #0", its indented lines) says nothing of a failure.
    if (!error && !other && !indented && level != "warning" && !starts_with(body, "Input #") &&
        !starts_with(body, "Output #") && !starts_with(body, "Stream mapping:"))
      other = l;
  }
  return follow_up ? follow_up : other;
}

std::string _last_arg(const std::optional<std::string>& ffmpeg_cmd) {
  if (!ffmpeg_cmd || ffmpeg_cmd->empty()) return "";
  ArgList args = parse_args_windows(*ffmpeg_cmd);
  return args.empty() ? "" : args.back();
}

namespace {

// Final component of a path under the platform's rule (Windows also splits at backslashes).
std::string file_name_of(const std::string& path) {
#ifdef _WIN32
  size_t cut = path.find_last_of("/\\");
#else
  size_t cut = path.rfind('/');
#endif
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Stem and last extension of a file name: a dot that starts or ends the name gives no extension.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string clean_title(const std::string& title) {
  std::string s;
  for (char c : title) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      s.push_back('_');
    } else {
      s.push_back(c);
    }
  }
  // Runs of Unicode white space become one space (decode code points; malformed bytes are kept).
  std::string collapsed;
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (foundation::is_python_space(cp)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      collapsed.append(s, i, len);
      in_space = false;
    }
    i += len;
  }
  std::string trimmed = strip_unicode_space(collapsed);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  // Nor a leading dot: the output would be hidden.
  size_t lead = trimmed.find_first_not_of(". ");
  return lead == std::string::npos ? std::string() : trimmed.substr(lead);
}

}  // namespace

bool is_fallback_output(const std::optional<std::string>& ffmpeg_cmd) {
  std::string last = _last_arg(ffmpeg_cmd);
  if (last.empty()) return false;
  return split_ext(file_name_of(last)).first == "video";
}

std::string retitle_fallback_output(const std::string& ffmpeg_cmd, const std::optional<std::string>& title) {
  if (!is_fallback_output(ffmpeg_cmd)) return ffmpeg_cmd;
  const std::string last = _last_arg(ffmpeg_cmd);
  const std::string name = file_name_of(last);
  const std::string folder = last.substr(0, last.size() - name.size());  // with its trailing separator
  const std::string ext = split_ext(name).second;
  std::string stem = clean_title(title.value_or(""));
  if (stem.empty()) stem = "video";
  // The first free "name (n)", as every other output of a job takes it (within the name limit).
  const std::string candidate =
      foundation::path_to_utf8(foundation::free_output_path(foundation::path_from_utf8(folder + stem + ext)));
  size_t at = ffmpeg_cmd.rfind(last);
  if (at == std::string::npos) return ffmpeg_cmd;
  std::string out = ffmpeg_cmd;
  out.replace(at, last.size(), candidate);
  return out;
}

namespace {
const std::map<std::string, std::string>& gpu_args() {
  static const std::map<std::string, std::string> t = {
      {"h264_nvenc", "-c:v h264_nvenc -preset p3 -rc vbr -cq 25 -b:v 0 -pix_fmt yuv420p"},
      {"h264_amf", "-c:v h264_amf -quality quality -rc cqp -qp_i 18 -qp_p 18 -pix_fmt yuv420p"},
      {"h264_qsv", "-c:v h264_qsv -global_quality 20 -pix_fmt nv12"}};
  return t;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string lower_trim(const std::optional<std::string>& v) {
  std::string s = strip_unicode_space(v.value_or(""));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

EditSafeSplit split_edit_safe_marker(const std::string& ffmpeg_cmd) {
  size_t at = ffmpeg_cmd.rfind(EDIT_SAFE_MARKER);
  if (at == std::string::npos) return {ffmpeg_cmd, false, std::nullopt};
  std::string name = strip_unicode_space(std::string_view(ffmpeg_cmd).substr(at + EDIT_SAFE_MARKER.size()));
  if (!name.empty() && !gpu_args().count(name)) return {ffmpeg_cmd, false, std::nullopt};
  EditSafeSplit r;
  r.command = strip_unicode_space(std::string_view(ffmpeg_cmd).substr(0, at));
  r.edit_safe = true;
  if (!name.empty()) r.gpu_encoder = name;
  return r;
}

std::string edit_safe_ffmpeg_args(const std::string& ffmpeg_args, const std::optional<std::string>& vcodec,
                                  const std::optional<std::string>& acodec,
                                  const std::optional<std::string>& gpu_encoder) {
  static const std::vector<std::string> kVideo = {"h264", "hevc", "prores", "dnxhd", "mpeg2video"};
  static const std::vector<std::string> kAudio = {"aac", "mp3", "pcm", "alac", "ac3"};
  std::string v = lower_trim(vcodec);
  std::string a = lower_trim(acodec);
  if (a.rfind("pcm_", 0) == 0) a = "pcm";
  std::string out = ffmpeg_args;
  if (!v.empty() && std::find(kVideo.begin(), kVideo.end(), v) == kVideo.end()) {
    std::string repl(EDIT_SAFE_CPU_ARGS);
    if (gpu_encoder) {
      auto it = gpu_args().find(*gpu_encoder);
      if (it != gpu_args().end()) repl = it->second;
    }
    out = replace_all(out, "-c:v copy", repl);
  }
  if (!a.empty() && std::find(kAudio.begin(), kAudio.end(), a) == kAudio.end()) {
    out = replace_all(out, "-c:a copy", "-c:a aac -b:a 320k");
  }
  return out;
}

}  // namespace tarv::ffmpeg
