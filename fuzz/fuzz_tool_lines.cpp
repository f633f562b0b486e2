// Fuzz target of the tool-line reader: a site's title, control characters and all, put where yt-dlp prints
// one (a playlist's announcement, a destination, a merge, a file found in place), cut into lines at every
// line end as the job reads them, and read by the yt-dlp and ffmpeg line rules. The reader must never take a
// file outside the job's folder, nor one of the files the folder held before the run, whatever the title.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/progress_rules.h"

namespace {

const std::string JOB = "/job/";

bool old_file(const std::string& path) {
  return path == JOB + "backup.bak" || path == JOB + "wedding.mp4" || path == JOB + "old.part";
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The lines the job reads from `text`: cut at every line end, trailing white space dropped, empty lines left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && (cur.back() == ' ' || cur.back() == '\t')) cur.pop_back();
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\r') flush();
    else cur += c;
  }
  flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string title(reinterpret_cast<const char*>(data), size);
  const std::string printed = "[download] Downloading playlist: " + title + "\n[generic] Playlist " + title +
                              ": Downloading 2 items of 2\n[download] Destination: " + JOB + title +
                              ".mp4\n[download]  50.0% of 1MiB at 1MiB/s ETA 00:01\n[Merger] Merging formats into \"" +
                              JOB + title + ".mkv\"\n[download] " + JOB + title +
                              ".mp4 has already been downloaded\n[download] Finished downloading playlist: " + title +
                              "\n";
  std::vector<std::string> outputs;
  tarv::jobs::ProgressSink sink;
  sink.progress = [](double pct, const std::string&, const std::string&) { check(pct == pct); };
  sink.output = [&](const std::string& p) { outputs.push_back(p); };
  sink.in_job = [](const std::string& p) { return p.rfind(JOB, 0) == 0 && p.find("/..") == std::string::npos; };
  sink.runs_own = [](const std::string& p) { return !old_file(p); };
  for (bool ytdlp : {true, false}) {
    tarv::jobs::OutputState st;
    tarv::jobs::ProgressRange range{10, 60};
    for (const auto& line : lines_of(printed)) tarv::jobs::apply_output_rules(ytdlp, line, st, range, sink);
    for (const auto& p : outputs) check(sink.in_job(p) && !old_file(p));
    if (st.ytdlp_last_download_dest)
      check(sink.in_job(*st.ytdlp_last_download_dest) && !old_file(*st.ytdlp_last_download_dest));
    if (st.ytdlp_first_media_dest) check(!old_file(*st.ytdlp_first_media_dest));
    for (const auto& k : st.ytdlp_kept) check(sink.in_job(k));
    outputs.clear();
  }
  return 0;
}
