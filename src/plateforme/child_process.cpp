// System-neutral half of the child-process layer: UTF-8 checks, decoding fallback, line splitting,
// and the short-probe helpers built on ChildProcess.
#include "plateforme/child_process.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/text.h"
#include "plateforme/child_process_impl.h"

namespace tarv::plateforme {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one; `*bad_len` receives the
// length of the maximal invalid subpart to replace by one U+FFFD (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad_len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, bad;
  while (i < bytes.size()) {
    size_t n = utf8_sequence(bytes, i, &bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string decode_subprocess_line(std::string_view raw, const std::string& fallback) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string enc = fallback.empty() ? _ansi_codepage() : fallback;
  if (auto s = decode_strict_in(enc, raw)) return *s;
  return utf8_with_replacement(raw);
}

namespace detail {

void deliver_line(const ChildSpec& spec, std::string&& raw) {
  if (!spec.on_line) return;
  try {
    spec.on_line(decode_subprocess_line(raw));
  } catch (...) {
    // A line handler's failure must not stop the reader; later lines are still delivered.
  }
}

void deliver_bytes(const std::function<void(std::string_view)>& to, std::string_view bytes) {
  if (!to) return;
  try {
    to(bytes);
  } catch (...) {
    // A byte handler's failure must not stop the reader; later bytes are still delivered.
  }
}

}  // namespace detail

void LineSplitter::feed(std::string_view chunk, const Sink& sink) {
  buffer_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t i = buffer_.find_first_of("\r\n", start);
    if (i == std::string::npos) break;
    // A CR as the very last byte may be the first half of a CR LF pair: wait for the next read.
    if (buffer_[i] == '\r' && i + 1 == buffer_.size()) break;
    sink(buffer_.substr(start, i - start));
    start = i + ((buffer_[i] == '\r' && buffer_[i + 1] == '\n') ? 2 : 1);
  }
  buffer_.erase(0, start);
}

void LineSplitter::finish(const Sink& sink) {
  if (buffer_.empty()) return;
  size_t end = buffer_.size();
  while (end > 0 && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(0, end);
  buffer_.clear();
  sink(std::move(line));
}

namespace {

std::string program_name(const std::string& program) {
  const size_t sep = program.find_last_of("/\\");
  return foundation::ascii_lower(program.substr(sep == std::string::npos ? 0 : sep + 1));
}

ConfiguredTool tool_named(const std::string& name) {
  if (name.find("yt-dlp") != std::string::npos || name.find("yt_dlp") != std::string::npos)
    return ConfiguredTool::YtDlp;
  if (name.find("gallery-dl") != std::string::npos || name.find("gallery_dl") != std::string::npos)
    return ConfiguredTool::GalleryDl;
  return ConfiguredTool::None;
}

// The tool and the position of its first own argument (after "-m module" for a Python module).
std::pair<ConfiguredTool, size_t> tool_and_start(const std::vector<std::string>& argv) {
  if (argv.empty()) return {ConfiguredTool::None, 0};
  const std::string program = program_name(argv[0]);
  if (program.rfind("python", 0) == 0) {
    for (size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "-m") return {tool_named(program_name(argv[i + 1])), i + 2};
    return {ConfiguredTool::None, 0};
  }
  return {tool_named(program), 1};
}

}  // namespace

ConfiguredTool configured_tool_of(const std::vector<std::string>& argv) { return tool_and_start(argv).first; }

std::vector<std::string> without_tool_configuration(std::vector<std::string> argv) {
  const auto [tool, at] = tool_and_start(argv);
  if (tool == ConfiguredTool::None) return argv;
  const std::string flag = tool == ConfiguredTool::YtDlp ? "--ignore-config" : "--config-ignore";
  if (at < argv.size() && argv[at] == flag) return argv;
  argv.insert(argv.begin() + static_cast<long>(at), flag);
  return argv;
}

namespace {
std::mutex g_runtime_hook_mutex;
ToolRuntimeHook g_runtime_hook;
}  // namespace

void set_ytdlp_runtime_hook(ToolRuntimeHook hook) {
  std::lock_guard lock(g_runtime_hook_mutex);
  g_runtime_hook = std::move(hook);
}

std::vector<std::string> tool_command(std::vector<std::string> argv) {
  argv = without_tool_configuration(std::move(argv));
  const auto [tool, at] = tool_and_start(argv);
  if (tool != ConfiguredTool::YtDlp) return argv;
  ToolRuntimeHook hook;
  {
    std::lock_guard lock(g_runtime_hook_mutex);
    hook = g_runtime_hook;
  }
  if (!hook) return argv;
  // Past the configuration option, which stays first.
  const size_t own_from = std::min(at + 1, argv.size());
  return hook(std::move(argv), own_from);
}

CaptureResult run_capture(const std::vector<std::string>& argv, double timeout_s,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                          const std::filesystem::path& working_dir) {
  ChildSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.working_dir = working_dir;
  spec.timeout_s = timeout_s;
  return run_capture(std::move(spec));
}

CaptureResult run_capture(ChildSpec spec) {
  CaptureResult result;
  std::mutex mu;
  std::string raw;
  // Lines come back re-joined with LF so that callers parse one text; the decoding is per line.
  spec.on_line = [&](const std::string& line) {
    std::lock_guard lock(mu);
    raw += line;
    raw += '\n';
  };
  auto child = ChildProcess::start(std::move(spec), &result.error);
  if (!child) return result;
  result.started = true;
  ChildExit ex = *child->wait();
  std::lock_guard lock(mu);
  result.output = std::move(raw);
  result.exit_code = ex.exit_code;
  result.timed_out = ex.timed_out;
  return result;
}

SplitCaptureResult run_capture_split(const std::vector<std::string>& argv, double timeout_s,
                                     const SplitCaptureOptions& options) {
  SplitCaptureResult result;
  std::mutex mu;
  // Keeps at most `max_bytes` of one stream; the rest is read (so the child never blocks) and dropped.
  auto keep = [&](std::string& into, bool& truncated, std::string_view bytes) {
    std::lock_guard lock(mu);
    size_t room = into.size() < options.max_bytes ? options.max_bytes - into.size() : 0;
    if (bytes.size() > room) truncated = true;
    into.append(bytes.substr(0, std::min(room, bytes.size())));
  };
  ChildSpec spec;
  spec.argv = argv;
  spec.env = options.env;
  spec.working_dir = options.working_dir;
  spec.timeout_s = timeout_s;
  spec.stdin_stream = options.stdin_stream;
  spec.on_out_bytes = [&](std::string_view b) { keep(result.out, result.out_truncated, b); };
  spec.on_err_bytes = [&](std::string_view b) { keep(result.err, result.err_truncated, b); };
  auto child = ChildProcess::start(std::move(spec), &result.error, &result.error_code);
  if (!child) return result;
  result.started = true;
  ChildExit ex = *child->wait();
  std::lock_guard lock(mu);
  result.exit_code = ex.exit_code;
  result.signal = ex.signal;
  result.timed_out = ex.timed_out;
  return result;
}

}  // namespace tarv::plateforme
