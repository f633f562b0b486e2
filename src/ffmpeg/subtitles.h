#pragma once
// Subtitle maps and sidecar files of an ffmpeg run: per-language maps fall back to every subtitle track
// when the input has none of the languages, and a ".srt" sidecar block becomes one file per text track.
// The rewrites are pure; the probes block the calling thread up to SUBTITLE_PROBE_TIMEOUT_S each.

#include <string>
#include <vector>

#include "ffmpeg/tokenize.h"

namespace tarv::ffmpeg {

inline constexpr std::string_view SUBTITLE_LANGUAGE_MAP_PREFIX = "0:s:m:language:";
inline constexpr double SUBTITLE_PROBE_TIMEOUT_S = 20;

struct SubtitleStreamEntry {
  int index = 0;       // absolute stream index in the input ("0:<index>")
  std::string codec;   // lower case
  std::string langue;  // lower case; "" without a tag
  // What a stream this ffmpeg cannot read holds, from its codec header ("WebVTT"); "" when known or unknown.
  std::string unread_format;
  bool operator==(const SubtitleStreamEntry&) const = default;
};

bool is_sidecar_text_codec(const std::string& codec);
// A stream ffprobe names no codec for: this ffmpeg can neither copy nor convert it (Matroska's
// S_TEXT/WEBVTT in ffmpeg 5.1).
bool is_unreadable_subtitle_codec(const std::string& codec);

// ffprobe: language tags of the subtitle streams, as printed (streams without a tag left out).
std::vector<std::string> subtitle_stream_languages(const std::string& input_path);
// ffprobe: index, codec and language of every subtitle stream, in stream order; an unreadable stream's
// header read for what it holds (a second probe, only then).
std::vector<SubtitleStreamEntry> subtitle_streams(const std::string& input_path);
// What the codec header ffprobe prints (its hex dump) says an unreadable stream holds: "WebVTT" or "".
std::string unread_subtitle_format(const std::string& extradata_dump);

// Keeps only the requested languages the input has; none of them -> "-map" "0:s?".
ArgList resolve_subtitle_language_maps(const ArgList& args, const std::vector<std::string>& input_languages);
// One "-map 0:N -c:s srt NAME.srt" output per chosen text track, replacing the sidecar block.
ArgList expand_subtitle_sidecar(const ArgList& args, const std::vector<SubtitleStreamEntry>& streams);

// The job runner's step before an ffmpeg run: the sidecar step, then the language step, each only when
// the list calls for it (probes run only then). `program` is the tool path; other tools pass through.
ArgList apply_subtitle_rewrites(const std::string& program, const ArgList& args);

}  // namespace tarv::ffmpeg
