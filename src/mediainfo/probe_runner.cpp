/*
 * Runs ffprobe once as a child process and repacks the capture as a ProbeRun, with the output left
 * as raw bytes and the error text rebuilt line by line.
 */
#include "foundation/os_files.h"
#include "mediainfo/probe_runner.h"

#include <filesystem>

#include "plateforme/child_process.h"

namespace tarv::mediainfo {

namespace fs = std::filesystem;

// A run that did not start or timed out returns with `out` and `err` empty and `capped` false,
// even if something was captured. A non-zero exit code is not judged here: both texts are still
// filled in, so the caller must check `exit_code`.
ProbeRun run_ffprobe_document(const std::string& program, const std::vector<std::string>& args, double timeout_s,
                              const std::string& cwd, size_t cap) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  plateforme::SplitCaptureOptions options;
  options.working_dir = cwd.empty() ? fs::path() : foundation::path_from_utf8(cwd);
  options.max_bytes = cap;
  auto c = plateforme::run_capture_split(argv, timeout_s, options);
  ProbeRun r;
  r.started = c.started;
  r.timed_out = c.timed_out;
  r.exit_code = c.exit_code;
  if (!r.started || r.timed_out) return r;
  r.out = std::move(c.out);
  r.capped = c.out_truncated;
  // The error text as the layer's line captures give it: each line decoded and followed by LF.
  plateforme::LineSplitter splitter;
  auto sink = [&](std::string&& line) {
    r.err += plateforme::decode_subprocess_line(line);
    r.err += '\n';
  };
  // `finish` must follow `feed`, to pass on a last line that has no line end.
  splitter.feed(c.err, sink);
  splitter.finish(sink);
  return r;
}

}  // namespace tarv::mediainfo
