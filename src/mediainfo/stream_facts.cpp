#include "mediainfo/stream_facts.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>
#include <utility>

#include "foundation/os_files.h"
#include "mediainfo/avc_sps.h"
#include "mediainfo/iso_boxes.h"

namespace tarv::mediainfo {

namespace {

using Key = std::tuple<std::string, double, long long>;

std::mutex g_mutex;
std::map<Key, StreamFields> g_fields;

std::optional<Key> key_of(const std::string& path) {
  auto st = foundation::file_status(foundation::path_from_utf8(path));
  if (!st) return std::nullopt;
  return Key{path, st->mtime_s(), static_cast<long long>(st->size)};
}

}  // namespace

std::optional<StreamFields> remembered_stream_fields(const std::string& path) {
  auto key = key_of(path);
  if (!key) return std::nullopt;
  std::lock_guard lock(g_mutex);
  auto it = g_fields.find(*key);
  if (it == g_fields.end()) return std::nullopt;
  return it->second;
}

void remember_stream_fields(const std::string& path, const StreamFields& fields) {
  auto key = key_of(path);
  if (!key) return;
  std::lock_guard lock(g_mutex);
  if (g_fields.size() > 64) g_fields.clear();
  g_fields[*key] = fields;
}

std::optional<StreamFields> stream_fields_from_document(const Json& doc) {
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) return std::nullopt;
  for (const auto& st : doc["streams"]) {
    if (!st.is_object() || st.value("codec_type", Json("")) != Json("video")) continue;
    // ffprobe's order; a field its JSON leaves out (unknown) is printed by the plain form as "N/A" or
    // "unknown", which every reader of these fields takes as not known either.
    static const std::pair<const char*, const char*> NAMES[] = {
        {"sample_aspect_ratio", "N/A"}, {"pix_fmt", "unknown"},  {"color_transfer", "unknown"},
        {"color_primaries", "unknown"}, {"r_frame_rate", "0/0"}, {"avg_frame_rate", "0/0"}};
    StreamFields out;
    for (const auto& [name, absent] : NAMES) {
      auto it = st.find(name);
      if (it != st.end() && it->is_string()) out.emplace_back(name, it->get<std::string>());
      else if (it == st.end()) out.emplace_back(name, absent);
      else return std::nullopt;  // a form this reader does not know: let ffprobe be asked again
    }
    return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- ISO media boxes

namespace {

constexpr uint64_t MOOV_MAX_BYTES = 32ULL * 1024 * 1024;

using iso::be_at;
using iso::boxes_in;
using iso::child;

const char* transfer_name(uint64_t code) {
  switch (code) {
    case 1: return "bt709";
    case 16: return "smpte2084";
    case 18: return "arib-std-b67";
    default: return "unknown";
  }
}
const char* primaries_name(uint64_t code) {
  switch (code) {
    case 1: return "bt709";
    case 9: return "bt2020";
    default: return "unknown";
  }
}

// The first video track of a "moov" box: its timescale and its sample table; none when the first video
// track lacks either.
struct VideoTrack {
  uint64_t timescale = 0;
  std::string_view stbl;
};
// A "trak" box's "mdia" box when its handler is video.
std::optional<std::string_view> video_media(std::string_view trak) {
  auto mdia = child(trak, "mdia");
  auto hdlr = mdia ? child(*mdia, "hdlr") : std::nullopt;
  if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") return std::nullopt;
  return mdia;
}

// The first sample entry of an "stsd" box: its codec, and the boxes after the 78 bytes of a visual entry.
struct VisualEntry {
  std::string_view codec, boxes;
};
std::optional<VisualEntry> first_visual_entry(std::string_view stsd) {
  if (stsd.size() < 8 + 8 + 78) return std::nullopt;
  std::string_view entry = stsd.substr(8);
  const uint64_t entry_size = be_at(entry, 0, 4);
  if (entry_size < 8 + 78 || entry_size > entry.size()) return std::nullopt;
  return VisualEntry{entry.substr(4, 4), entry.substr(8 + 78, static_cast<size_t>(entry_size - 8 - 78))};
}

// The primaries and transfer codes of an "nclx"/"nclc" colour box's contents; none for another kind.
std::optional<std::pair<uint64_t, uint64_t>> colour_codes(std::string_view colr) {
  if (colr.size() < 10 || (colr.substr(0, 4) != "nclx" && colr.substr(0, 4) != "nclc")) return std::nullopt;
  return std::make_pair(be_at(colr, 4, 2), be_at(colr, 6, 2));
}

std::optional<VideoTrack> first_video_track(std::string_view moov) {
  for (const auto& [type, trak] : boxes_in(moov)) {
    if (type != "trak") continue;
    auto mdia = video_media(trak);
    if (!mdia) continue;
    auto mdhd = child(*mdia, "mdhd");
    if (!mdhd || mdhd->empty()) return std::nullopt;
    const size_t ts_at = (*mdhd)[0] == 1 ? 20 : 12;
    if (mdhd->size() < ts_at + 4) return std::nullopt;
    auto minf = child(*mdia, "minf");
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    if (!stbl) return std::nullopt;
    return VideoTrack{be_at(*mdhd, ts_at, 4), *stbl};
  }
  return std::nullopt;
}

// The first video track of a "moov" box.
std::optional<StreamFields> guess_from_moov(std::string_view moov) {
  if (auto track = first_video_track(moov)) {
    const uint64_t timescale = track->timescale;
    const std::optional<std::string_view> stbl = track->stbl;
    auto stsd = stbl ? child(*stbl, "stsd") : std::nullopt;
    auto stts = stbl ? child(*stbl, "stts") : std::nullopt;
    auto entry = stsd ? first_visual_entry(*stsd) : std::nullopt;
    if (!entry || !stts || stts->size() < 8) return std::nullopt;
    // One sample duration (a last sample of its own is allowed), as a rate of whole numbers.
    const uint64_t runs = be_at(*stts, 4, 4);
    if (runs < 1 || runs > 2 || stts->size() < 8 + 8 * runs) return std::nullopt;
    if (runs == 2 && be_at(*stts, 16, 4) != 1) return std::nullopt;
    const uint64_t delta = be_at(*stts, 12, 4);
    if (timescale == 0 || delta == 0) return std::nullopt;
    const uint64_t g = std::gcd(timescale, delta);
    bool known = false;
    for (const char* c : {"avc1", "avc3", "hvc1", "hev1", "av01", "vp09", "mp4v"})
      if (entry->codec == c) known = true;
    if (!known) return std::nullopt;
    std::string sar = "1:1", transfer = "unknown", primaries = "unknown";
    for (const auto& [t, b] : boxes_in(entry->boxes)) {
      if (t == "pasp" && b.size() >= 8) {
        const uint64_t h = be_at(b, 0, 4), v = be_at(b, 4, 4);
        if (h != 0 && v != 0) {
          const uint64_t d = std::gcd(h, v);
          sar = std::to_string(h / d) + ":" + std::to_string(v / d);
        }
      } else if (auto codes = t == "colr" ? colour_codes(b) : std::nullopt) {
        primaries = primaries_name(codes->first);
        transfer = transfer_name(codes->second);
      }
    }
    const std::string rate = std::to_string(timescale / g) + "/" + std::to_string(delta / g);
    return StreamFields{{"sample_aspect_ratio", sar},   {"pix_fmt", "yuv420p"}, {"color_transfer", transfer},
                        {"color_primaries", primaries}, {"r_frame_rate", rate}, {"avg_frame_rate", rate}};
  }
  return std::nullopt;
}

// Walks the top-level boxes through `read(offset, n)` to the "moov" box and hands it to `use`.
template <typename Result, typename Read, typename Use>
std::optional<Result> from_moov(uint64_t size, Read read, Use use) {
  uint64_t pos = 0;
  for (int n = 0; n < 10000 && pos + 8 <= size; ++n) {
    std::string head = read(pos, 16);
    if (head.size() < 8) return std::nullopt;
    uint64_t box = be_at(head, 0, 4);
    const std::string type = head.substr(4, 4);
    uint64_t header = 8;
    if (box == 1) {
      if (head.size() < 16) return std::nullopt;
      box = be_at(head, 8, 8);
      header = 16;
    } else if (box == 0) {
      box = size - pos;
    }
    if (n == 0 && type != "ftyp") return std::nullopt;
    if (box < header || box > size - pos) return std::nullopt;
    if (type == "moov") {
      if (box - header > MOOV_MAX_BYTES) return std::nullopt;
      std::string moov = read(pos + header, box - header);
      if (moov.size() != box - header) return std::nullopt;
      return use(moov);
    }
    pos += box;
  }
  return std::nullopt;
}

// The sample durations of the first video track of a "moov" box.
std::optional<SampleTiming> timing_from_moov(std::string_view moov) {
  if (auto track = first_video_track(moov)) {
    const uint64_t timescale = track->timescale;
    auto stts = child(track->stbl, "stts");
    if (!stts || stts->size() < 8 || timescale == 0) return std::nullopt;
    const uint64_t runs = be_at(*stts, 4, 4);
    if (runs == 0 || stts->size() < 8 + 8 * runs) return std::nullopt;
    std::map<uint64_t, uint64_t> count_of;  // duration -> samples, the last sample left out
    SampleTiming t;
    for (uint64_t r = 0; r < runs; ++r) {
      uint64_t count = be_at(*stts, 8 + 8 * r, 4);
      const uint64_t delta = be_at(*stts, 12 + 8 * r, 4);
      t.samples += count;
      if (r + 1 == runs && count > 0) --count;
      if (count > 0) count_of[delta] += count;
    }
    if (count_of.empty()) return std::nullopt;
    auto common = std::max_element(count_of.begin(), count_of.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    if (common->first == 0) return std::nullopt;
    t.constant = count_of.size() == 1;
    const uint64_t g = std::gcd(timescale, common->first);
    t.rate = std::to_string(timescale / g) + "/" + std::to_string(common->first / g);
    return t;
  }
  return std::nullopt;
}

// A "tkhd" or "mvhd" matrix as a turn of 0, 90, 180 or 270 degrees; none for any other matrix.
std::optional<int> turn_of_matrix(std::string_view m) {
  if (m.size() < 36) return std::nullopt;
  auto at = [&](size_t i) { return static_cast<int32_t>(static_cast<uint32_t>(be_at(m, i * 4, 4))); };
  const int32_t a = at(0), b = at(1), u = at(2), c = at(3), d = at(4), v = at(5), w = at(8);
  constexpr int32_t ONE = 0x10000;
  if (u != 0 || v != 0 || w != 0x40000000) return std::nullopt;
  if (a == ONE && b == 0 && c == 0 && d == ONE) return 0;
  if (a == 0 && b == ONE && c == -ONE && d == 0) return 90;
  if (a == -ONE && b == 0 && c == 0 && d == -ONE) return 180;
  if (a == 0 && b == -ONE && c == ONE && d == 0) return 270;
  return std::nullopt;
}

bool hdr_transfer(unsigned code) { return code == 16 || code == 18; }

std::optional<ffmpeg::SourceVideo> source_from_moov(std::string_view moov) {
  auto mvhd = child(moov, "mvhd");
  if (!mvhd || mvhd->empty()) return std::nullopt;
  const size_t movie_matrix = (*mvhd)[0] == 1 ? 48 : 36;
  if (mvhd->size() < movie_matrix + 36 || turn_of_matrix(mvhd->substr(movie_matrix, 36)) != 0) return std::nullopt;
  std::optional<std::string_view> video, mdia;
  for (const auto& [type, trak] : boxes_in(moov)) {
    auto media = type == "trak" ? video_media(trak) : std::nullopt;
    if (!media) continue;
    if (video) return std::nullopt;  // which one ffprobe takes for the video is its own rule
    video = trak;
    mdia = media;
  }
  if (!video) return std::nullopt;
  auto tkhd = child(*video, "tkhd");
  if (!tkhd || tkhd->empty()) return std::nullopt;
  const size_t track_matrix = (*tkhd)[0] == 1 ? 52 : 40;
  if (tkhd->size() < track_matrix + 36) return std::nullopt;
  const auto turn = turn_of_matrix(tkhd->substr(track_matrix, 36));
  if (!turn) return std::nullopt;
  auto minf = child(*mdia, "minf");
  auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
  auto stsd = stbl ? child(*stbl, "stsd") : std::nullopt;
  auto entry = stsd ? first_visual_entry(*stsd) : std::nullopt;  // which bounds the entry count's read too
  if (!entry || be_at(*stsd, 4, 4) != 1 || (entry->codec != "avc1" && entry->codec != "avc3")) return std::nullopt;
  std::optional<AvcColour> from_sps;
  std::optional<std::pair<uint64_t, uint64_t>> colr;
  for (const auto& [t, b] : boxes_in(entry->boxes)) {
    if (t == "avcC" && b.size() >= 8 && (be_at(b, 5, 1) & 0x1f) >= 1) {
      const uint64_t n = be_at(b, 6, 2);
      if (8 + n > b.size()) return std::nullopt;
      from_sps = avc_sps_colour(b.substr(8, static_cast<size_t>(n)));
    } else if (auto codes = t == "colr" ? colour_codes(b) : std::nullopt) {
      colr = codes;
    }
  }
  // Without a readable SPS the bitstream's own transfer is unknown.
  if (!from_sps) return std::nullopt;
  if (hdr_transfer(from_sps->transfer) || (colr && hdr_transfer(static_cast<unsigned>(colr->second))))
    return std::nullopt;
  auto known = [](const char* name) { return std::string_view(name) == "unknown" ? std::string() : std::string(name); };
  ffmpeg::SourceVideo v;
  v.rotated = *turn != 0;
  v.transfer = known(transfer_name(colr ? colr->second : from_sps->transfer));
  v.primaries = known(primaries_name(colr ? colr->first : from_sps->primaries));
  v.matrix = from_sps->matrix == 1 ? "bt709" : "";
  return v;
}

template <typename Result, typename Use>
std::optional<Result> from_moov_of_bytes(std::string_view file, Use use) {
  return from_moov<Result>(
      file.size(),
      [&](uint64_t at, uint64_t n) {
        if (at >= file.size()) return std::string();
        return std::string(
            file.substr(static_cast<size_t>(at), static_cast<size_t>(std::min<uint64_t>(n, file.size() - at))));
      },
      use);
}

template <typename Result, typename Use>
std::optional<Result> from_moov_of_file(const std::string& path, Use use) {
  std::ifstream in(foundation::path_from_utf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return std::nullopt;
  return from_moov<Result>(
      static_cast<uint64_t>(end),
      [&](uint64_t at, uint64_t n) {
        std::string out;
        if (at >= static_cast<uint64_t>(end)) return out;
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        if (!in) return out;
        out.resize(static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(end) - at)));
        in.read(out.data(), static_cast<std::streamsize>(out.size()));
        out.resize(static_cast<size_t>(in.gcount()));
        return out;
      },
      use);
}

}  // namespace

std::optional<StreamFields> iso_media_stream_guess_bytes(std::string_view file) {
  return from_moov_of_bytes<StreamFields>(file, guess_from_moov);
}

std::optional<StreamFields> iso_media_stream_guess(const std::string& path) {
  return from_moov_of_file<StreamFields>(path, guess_from_moov);
}

std::optional<SampleTiming> iso_video_timing_bytes(std::string_view file) {
  return from_moov_of_bytes<SampleTiming>(file, timing_from_moov);
}

std::optional<SampleTiming> iso_video_timing(const std::string& path) {
  return from_moov_of_file<SampleTiming>(path, timing_from_moov);
}

std::optional<ffmpeg::SourceVideo> iso_source_video_bytes(std::string_view file) {
  return from_moov_of_bytes<ffmpeg::SourceVideo>(file, source_from_moov);
}

std::optional<ffmpeg::SourceVideo> iso_source_video(const std::string& path) {
  return from_moov_of_file<ffmpeg::SourceVideo>(path, source_from_moov);
}

std::optional<SampleTiming> timing_from_timestamps(std::vector<int64_t> pts, int64_t tick_num, int64_t tick_den) {
  if (pts.size() < 3 || tick_num <= 0 || tick_den <= 0) return std::nullopt;
  std::sort(pts.begin(), pts.end());
  int64_t shortest = INT64_MAX, longest = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    const int64_t d = pts[i] - pts[i - 1];
    shortest = std::min(shortest, d);
    longest = std::max(longest, d);
  }
  const int64_t span = pts.back() - pts.front();
  if (span <= 0) return std::nullopt;
  const auto intervals = static_cast<int64_t>(pts.size() - 1);
  SampleTiming t;
  t.samples = pts.size();
  const bool rounded = shortest >= 10;
  t.constant = shortest > 0 && (longest == shortest || (rounded && longest - shortest <= 1));
  // Frames per second: intervals * tick_den over span * tick_num (no overflow for any real stream: a bounded
  // count of intervals, a span within the container's range). Each timestamp may be rounded to its tick, so
  // the span is known to a tick: a constant rate is the whole or NTSC rate (n * 1000/1001) within that.
  __int128 num = static_cast<__int128>(intervals) * tick_den, den = static_cast<__int128>(span) * tick_num;
  if (t.constant) {
    auto within = [&](__int128 n, __int128 d) {                                // n/d frames per second, span +- 1 tick
      const __int128 ticks = static_cast<__int128>(intervals) * tick_den * d;  // span * tick_num * n, exactly
      return ticks >= static_cast<__int128>(span - 1) * tick_num * n &&
             ticks <= static_cast<__int128>(span + 1) * tick_num * n;
    };
    const double mean = static_cast<double>(num) / static_cast<double>(den);
    const auto whole = static_cast<__int128>(std::llround(mean));
    const auto ntsc = static_cast<__int128>(std::llround(mean * 1.001));
    if (whole > 0 && within(whole, 1)) num = whole, den = 1;
    else if (ntsc > 0 && within(ntsc * 1000, 1001)) num = ntsc * 1000, den = 1001;
  }
  __int128 a = num, b = den;
  while (b != 0) a = std::exchange(b, a % b);
  t.rate = std::to_string(static_cast<long long>(num / a)) + "/" + std::to_string(static_cast<long long>(den / a));
  return t;
}

}  // namespace tarv::mediainfo
