// The WebVTT tracks of an MP4 or MOV file (ISO/IEC 14496-30 "wvtt" sample entries), which this ffmpeg reads
// as data streams it cannot decode: the report names them and the conversions say they are left out. Pure on
// bytes; the file form reads only the top-level box headers and the moov. Any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarv::mediainfo {

struct WvttTrack {
  unsigned track_id = 0;
  double duration_s = 0;  // the media header's duration; 0 when it states none
  std::string language;   // the media header's ISO 639-2/T code ("deu"); "" for "und" or none
};
// The tracks in the moov's order; none for a file that is not an ISO media file or holds no such track.
std::vector<WvttTrack> wvtt_tracks_of_moov(std::string_view moov_body);
std::vector<WvttTrack> wvtt_tracks(const std::string& path);

}  // namespace tarv::mediainfo
