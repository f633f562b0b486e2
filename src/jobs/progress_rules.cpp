#include "jobs/progress_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "linkrules/output_rules.h"
#include "foundation/regex.h"

namespace tarv::jobs {

using foundation::Regex;

namespace {

// A number as Python's float() reads the captured run; a run such as "1.2.3" is an error for the line.
double to_real(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || !end || *end) throw std::invalid_argument("could not convert string to float: '" + s + "'");
  return v;
}

double hms(const foundation::RegexMatch& m) {
  return to_real(m.group(1)) * 3600 + to_real(m.group(2)) * 60 + to_real(m.group(3));
}

std::string speed_of(const std::string& text) {
  static const Regex re(R"(speed=([\d.]+)x)");
  if (auto m = re.search(text)) return m->group(1) + "x";
  return "";
}

bool contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

// A path as a tool line gives it: one pair of surrounding quotes dropped.
std::string path_text(const std::string& captured) {
  std::string p = linkrules::strip(captured);
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
  return p;
}

void ytdlp_rules(const std::string& text, OutputState& st, const ProgressRange& range, const ProgressSink& sink) {
  std::string lower = foundation::ascii_lower(text);
  // The tool's own lines, from their first character: a title that carries such a text is not one of them.
  static const Regex dest_re(R"(^\[download\] Destination: (.+)$)");
  static const Regex fmt_re(R"(\.f(\d+)\.(webm|mp4|m4a|opus))", Regex::IGNORECASE);
  static const Regex audio_re(R"([._-]audio[._-])", Regex::IGNORECASE);
  static const Regex merger_re(R"re(^\[Merger\] Merging formats into "(.+)"$)re");
  static const Regex conv_re(R"(^\[VideoConvertor\] Converting video from \S+ to \S+; Destination: (.+)$)");
  static const Regex extract_re(R"(^\[ExtractAudio\] Destination: (.+)$)");
  static const Regex remux_re(R"(^\[VideoRemuxer\] Remuxing video from \S+ to \S+; Destination: (.+)$)");
  static const Regex time_re(R"(time=(\d+):(\d+):([\d.]+))");
  auto in_job = [&](const std::string& path) { return !path.empty() && (!sink.in_job || sink.in_job(path)); };
  auto runs_own = [&](const std::string& path) { return !sink.runs_own || sink.runs_own(path); };
  auto produced = [&](const foundation::RegexMatch& m) {
    std::string path = path_text(m.group(1));
    if (!in_job(path) || !runs_own(path)) return;
    sink.output(path);
    st.ytdlp_output_detected = true;
  };

  // What the page was: the generic reader's id of it, each video a format is fetched for, a playlist.
  static const Regex page_re(R"(^\[generic\] (\S+): Extracting information$)");
  static const Regex video_re(R"(^\[info\] (\S+): Downloading \d+ format)");
  static const Regex playlist_re(R"(^\[download\] (?:Downloading playlist: |Downloading item \d+ of ))");
  if (auto m = page_re.search(text); m && !st.ytdlp_page_id) st.ytdlp_page_id = m->group(1);
  if (auto m = video_re.search(text)) {
    if (std::find(st.ytdlp_video_ids.begin(), st.ytdlp_video_ids.end(), m->group(1)) == st.ytdlp_video_ids.end())
      st.ytdlp_video_ids.push_back(m->group(1));
  }
  if (playlist_re.search(text)) st.ytdlp_playlist = true;

  if (contains(lower, "[download] destination:")) {  // Y1
    if (auto m = dest_re.search(text); m && in_job(path_text(m->group(1))) && runs_own(path_text(m->group(1)))) {
      std::string path = path_text(m->group(1));
      st.ytdlp_last_download_dest = path;
      bool media = linkrules::is_ytdlp_media_destination(path);
      st.ytdlp_in_side_file = !media;
      static const Regex piece_re(R"(\.f[0-9]+[a-z0-9-]*\.[A-Za-z0-9]+$)", Regex::IGNORECASE);
      if (media && !st.ytdlp_first_media_dest) st.ytdlp_single_file = !piece_re.search(path).has_value();
      if (media) {
        if (!st.ytdlp_first_media_dest) st.ytdlp_first_media_dest = path;
        else if (path != *st.ytdlp_first_media_dest) st.ytdlp_current_file = 1;
      }
    }
    if (auto f = fmt_re.search(text)) {
      static const int audio_ids[] = {139, 140, 249, 250, 251, 256, 258};
      int id = std::atoi(f->group(1).c_str());
      if (std::find(std::begin(audio_ids), std::end(audio_ids), id) != std::end(audio_ids)) st.ytdlp_current_file = 1;
    } else if (audio_re.search(text)) {
      st.ytdlp_current_file = 1;
    }
  }
  // A file found in place: the worker decides whether it is this job's (one it made on an earlier attempt, or
  // an entry of a list) or someone else's, which a new download never takes as its own. Only inside the job.
  static const Regex kept_re(R"(^\[download\]\s+(.+?) has already been downloaded)");
  if (contains(lower, "has already been downloaded")) {
    if (auto m = kept_re.search(text)) {
      std::string path = path_text(m->group(1));
      if (linkrules::is_ytdlp_media_destination(path) && in_job(path)) {
        // A file from before the run stays the user's: recorded as found, never taken for the download.
        if (runs_own(path)) st.ytdlp_last_download_dest = path;
        st.ytdlp_kept.push_back(path);
      }
    }
  }
  if (contains(lower, "[merger]") || contains(lower, "merging formats")) {  // Y2
    st.ytdlp_in_postprocess = true;
    sink.progress(range.scale(90), "", "");
    if (auto m = merger_re.search(text)) {
      // A page's one embedded video is named after the page once the run ends: the merged file is then
      // reported under that name, not under yt-dlp's numbered one.
      const std::string path = path_text(m->group(1));
      if (st.ytdlp_single_page_embed()) {
        if (in_job(path) && runs_own(path)) st.ytdlp_last_download_dest = path;
      } else {
        produced(*m);
      }
    }
  }
  if (contains(lower, "[videoconvertor]") || contains(lower, "converting video from")) {  // Y3
    st.ytdlp_in_postprocess = true;
    sink.progress(range.scale(92), "", "");
    if (auto m = conv_re.search(text)) produced(*m);
  }
  if (contains(lower, "[extractaudio]")) {  // Y4
    st.ytdlp_in_postprocess = true;
    sink.progress(range.scale(92), "", "");
    if (auto m = extract_re.search(text)) produced(*m);
  }
  if (contains(lower, "[videoremuxer]")) {  // Y5
    if (auto m = remux_re.search(text)) produced(*m);
  }
  if (auto p = linkrules::parse_ytdlp_progress(text)) {  // Y6
    if (!st.ytdlp_in_postprocess && !st.ytdlp_in_side_file) {
      // The first file takes the first half only when a second one (the audio of a merged format) follows:
      // format pieces are named "<stem>.f<id>.<ext>". A single file takes the bar up to the post-processing.
      double raw = st.ytdlp_current_file != 0 ? 45 + p->percent * 0.4
                   : st.ytdlp_single_file     ? p->percent * 0.9
                                              : p->percent * 0.45;
      sink.progress(range.scale(raw), p->speed, p->eta);
    }
  }
  if (contains(lower, "deleting original file")) sink.progress(range.scale(98), "", "");  // Y7
  if (contains(lower, "frame=") && contains(lower, "time=")) {                            // Y8
    try {
      if (auto m = time_re.search(text)) {
        double t = hms(*m);
        double raw = std::fmod(t, 60.0) / 60.0 * 100.0;
        sink.progress(range.scale(raw), speed_of(text), "Encoding...");
      }
    } catch (...) {
      // A progress line that cannot be read is skipped; progress resumes with the next one.
    }
  }
}

void ffmpeg_rules(const std::string& text, OutputState& st, const ProgressRange& range, const ProgressSink& sink) {
  static const Regex dur_re(R"(Duration:\s*(\d+):(\d+):([\d.]+))");
  static const Regex fps_re(R"(([\d.]+) fps)");
  static const Regex time_re(R"(time=(\d+):(\d+):([\d.]+))");
  static const Regex frame_re(R"(frame=\s*(\d+))");
  if (contains(text, "Duration:") && (!st.total_duration || *st.total_duration == 0)) {  // F1
    if (auto m = dur_re.search(text)) st.total_duration = hms(*m);
  }
  if (!st.source_fps && contains(text, "Stream #") && contains(text, "Video:")) {  // F2
    if (auto m = fps_re.search(text)) {
      double v = to_real(m->group(1));
      if (v > 0) st.source_fps = v;
    }
  }
  if (contains(text, "time=") && st.total_duration && *st.total_duration > 0) {  // F3
    std::optional<double> t;
    if (auto m = time_re.search(text)) {
      t = hms(*m);
    } else if (st.source_fps) {
      if (auto f = frame_re.search(text)) t = to_real(f->group(1)) / *st.source_fps;
    }
    if (t) {
      double raw = std::min(99.0, *t / *st.total_duration * 100.0);
      sink.progress(range.scale(raw), speed_of(text), "");
    }
  }
}

}  // namespace

void apply_output_rules(bool is_ytdlp, const std::string& text, OutputState& st, const ProgressRange& range,
                        const ProgressSink& sink) {
  try {
    if (is_ytdlp) ytdlp_rules(text, st, range, sink);
    else ffmpeg_rules(text, st, range, sink);
  } catch (...) {
    // One bad line never stops the reading: the rest of its rules are skipped.
  }
}

}  // namespace tarv::jobs
