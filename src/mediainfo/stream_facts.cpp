#include "mediainfo/stream_facts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "foundation/os_files.h"
#include "foundation/threads.h"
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
    // duration -> samples, the first and last samples left out: the last one's duration only says where the
    // track ends, and a phone's first frame often lasts until the recording settles (one long first frame makes
    // no variable rate, as MediaInfo reads it). The first one is kept where no other would be left.
    std::map<uint64_t, uint64_t> count_of;
    SampleTiming t;
    for (uint64_t r = 0; r < runs; ++r) t.samples += be_at(*stts, 8 + 8 * r, 4);
    // The samples counted: from `first` (the second where there are three or more) up to the last, left out.
    const uint64_t first = t.samples >= 3 ? 1 : 0, last = t.samples > 0 ? t.samples - 1 : 0;
    for (uint64_t r = 0, seen = 0; r < runs; ++r) {
      const uint64_t count = be_at(*stts, 8 + 8 * r, 4);
      const uint64_t delta = be_at(*stts, 12 + 8 * r, 4);
      const uint64_t from = std::max(seen, first), to = std::min(seen + count, last);
      if (to > from) count_of[delta] += to - from;
      seen += count;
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
  // Without a readable SPS the bitstream's own transfer is unknown; a stream that may code fields has its field
  // order in its pictures, which ffprobe reads.
  if (!from_sps || !from_sps->frames_only) return std::nullopt;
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

std::optional<SampleTiming> timing_from_timestamps(std::vector<int64_t> ts, int64_t tick_num, int64_t tick_den,
                                                   uint64_t missing) {
  if (ts.size() < 3 || tick_num <= 0 || tick_den <= 0) return std::nullopt;
  // Runs of timestamps: one below all of the last REORDER of its run (more than any B-frame reordering moves
  // a frame) starts the stream again, and no interval joins two runs.
  constexpr size_t REORDER = 16;
  std::vector<int64_t> intervals, run;
  uint64_t runs = 0;
  auto close = [&] {
    if (!std::is_sorted(run.begin(), run.end())) std::sort(run.begin(), run.end());
    for (size_t i = 1; i < run.size(); ++i) intervals.push_back(run[i] - run[i - 1]);
    run.clear();
    ++runs;
  };
  for (const int64_t t : ts) {
    if (!run.empty() &&
        t < *std::min_element(run.end() - static_cast<std::ptrdiff_t>(std::min(run.size(), REORDER)), run.end()))
      close();
    run.push_back(t);
  }
  close();
  if (intervals.size() < 2) return std::nullopt;
  std::map<int64_t, uint64_t> count_of;
  // Runs of one interval are the rule (a constant rate): the last one counted is counted again without a look-up.
  uint64_t* last = nullptr;
  int64_t last_d = 0;
  for (const int64_t d : intervals) {
    if (!last || d != last_d) last = &count_of[d], last_d = d;
    ++*last;
  }
  int64_t mode = 0;
  uint64_t most = 0;
  for (const auto& [d, n] : count_of)
    if (n > most) mode = d, most = n;
  // Where an interval is many ticks, a container that rounds to whole ticks (Matroska's milliseconds, ASF's)
  // makes neighbours one tick apart of the same interval.
  const bool rounded = mode >= 10;
  __int128 cluster_sum = 0, all_sum = 0;
  uint64_t cluster = 0;
  for (const int64_t d : intervals) {
    all_sum += d;
    if (mode > 0 && (rounded ? std::llabs(d - mode) <= 1 : d == mode)) cluster_sum += d, ++cluster;
  }
  // The other intervals: each spanning frames whose timestamps are missing (a whole number of the common
  // interval, as many frames as are missing at most) leaves the rate constant, and so do a few spanning
  // frames that were dropped (at most one interval in DROPPED_EVERY: an AVI's empty chunks); any other makes
  // it variable.
  constexpr uint64_t DROPPED_EVERY = 20;
  uint64_t irregular = 0, dropped = 0, unexplained = missing;
  const double mean = cluster ? static_cast<double>(cluster_sum) / static_cast<double>(cluster) : 0;
  for (const int64_t d : intervals) {
    if (mode > 0 && (rounded ? std::llabs(d - mode) <= 1 : d == mode)) continue;
    const int64_t k = mean > 0 ? std::llround(static_cast<double>(d) / mean) : 0;
    const bool whole =
        k >= 2 && (rounded ? std::fabs(static_cast<double>(d) - static_cast<double>(k) * mean) <= static_cast<double>(k)
                           : d == k * mode);
    if (whole && static_cast<uint64_t>(k - 1) <= unexplained) {
      unexplained -= static_cast<uint64_t>(k - 1);
      continue;
    }
    ++(whole ? dropped : irregular);
  }
  SampleTiming t;
  t.samples = ts.size() + missing;
  t.constant = mode > 0 && irregular == 0 && dropped * DROPPED_EVERY <= intervals.size();
  // Frames per second: intervals * tick_den over their ticks * tick_num (no overflow for any real stream).
  __int128 num = 0, den = 0;
  if (t.constant) {
    num = static_cast<__int128>(cluster) * tick_den;
    den = cluster_sum * tick_num;
    if (rounded) {
      // Each timestamp is rounded to its tick, so each unbroken chain of common intervals is known to a tick:
      // a constant rate is the whole or NTSC rate (n * 1000/1001) within that.
      const __int128 chains = static_cast<__int128>(runs + intervals.size() - cluster);
      auto within = [&](__int128 n, __int128 d) {                              // n/d frames per second
        const __int128 ticks = static_cast<__int128>(cluster) * tick_den * d;  // cluster_sum * tick_num * n, exactly
        return ticks >= (cluster_sum - chains) * tick_num * n && ticks <= (cluster_sum + chains) * tick_num * n;
      };
      const double fps = static_cast<double>(num) / static_cast<double>(den);
      const auto whole = static_cast<__int128>(std::llround(fps));
      const auto ntsc = static_cast<__int128>(std::llround(fps * 1.001));
      if (whole > 0 && within(whole, 1)) num = whole, den = 1;
      else if (ntsc > 0 && within(ntsc * 1000, 1001)) num = ntsc * 1000, den = 1001;
    }
  } else {
    if (all_sum <= 0) return std::nullopt;
    num = static_cast<__int128>(intervals.size()) * tick_den;
    den = all_sum * tick_num;
  }
  __int128 a = num, b = den;
  while (b != 0) a = std::exchange(b, a % b);
  t.rate = std::to_string(static_cast<long long>(num / a)) + "/" + std::to_string(static_cast<long long>(den / a));
  return t;
}

}  // namespace tarv::mediainfo

namespace tarv::mediainfo {

namespace {

// The bytes of a file, read by positioned reads into a window of the calling thread's own (any thread may call
// get). A read past where the file now ends (another program truncated it during the walk) gives fewer bytes
// or none, which the walk takes as the file's end or damage; a mapping would fault instead. `ahead` is how
// many bytes after `at` the caller will likely read next: a walk through a cluster reads forward in large
// windows, a hop from one cluster's header to the next reads a small one.
struct ThreadWindow {
  uint64_t serial = 0;  // the FileWindow it holds bytes of
  uint64_t start = 0;
  size_t got = 0;
  std::string buf;
};
thread_local ThreadWindow t_window;

class FileWindow {
 public:
  explicit FileWindow(const std::string& path)
      : fd_(foundation::open_regular_for_reading(foundation::path_from_utf8(path))), serial_(next_serial()) {
    if (fd_ < 0) return;
    if (auto st = foundation::file_status(fd_)) size_ = st->size;
  }
  ~FileWindow() {
    if (fd_ >= 0) foundation::close_file(fd_);
  }
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;
  uint64_t size() const { return size_; }
  bool shared() const { return true; }
  // Up to n bytes at `at`: fewer at the end of the file, none past it. The view holds until this thread's
  // next get.
  std::string_view get(uint64_t at, size_t n, size_t ahead = 0) const {
    if (at >= size_ || fd_ < 0) return {};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
    ThreadWindow& w = t_window;
    if (w.serial != serial_ || at < w.start || at + n > w.start + w.got) {
      // Reading on from near the window's end (frames of a few KiB) takes a large window; a jump over more
      // than SKIP of a frame's bytes a small one, as the next header is likely followed by another large
      // frame (a read costs as much as copying about SKIP bytes).
      const uint64_t end = w.start + w.got;
      const bool onward = w.serial == serial_ && at >= end && at - end < SKIP;
      const size_t want = std::min<size_t>(std::max({n, onward ? ahead : 0, SMALL}), LARGE);
      const size_t len = static_cast<size_t>(std::min<uint64_t>(std::max(n, want), size_ - at));
      if (w.buf.size() < len) w.buf.resize(std::max(len, w.buf.size()));
      w.serial = serial_;
      w.start = at;
      w.got = 0;
      while (w.got < len) {
        const long long r = foundation::read_at(fd_, w.buf.data() + w.got, len - w.got, at + w.got);
        if (r <= 0) break;
        w.got += static_cast<size_t>(r);
      }
      n = std::min(n, w.got);
    }
    return std::string_view(w.buf.data() + (at - w.start), n);
  }

 private:
  static constexpr size_t SMALL = 4096, SKIP = 16 * 1024, LARGE = 128 * 1024;
  static uint64_t next_serial() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  int fd_ = -1;
  uint64_t serial_ = 0;
  uint64_t size_ = 0;
};

class BytesWindow {
 public:
  explicit BytesWindow(std::string_view file) : file_(file) {}
  uint64_t size() const { return file_.size(); }
  bool shared() const { return true; }
  std::string_view get(uint64_t at, size_t n, size_t = 0) const {
    return at >= file_.size() ? std::string_view() : file_.substr(static_cast<size_t>(at), n);
  }

 private:
  std::string_view file_;
};

constexpr uint64_t UNKNOWN_SIZE = ~0ULL;
constexpr uint64_t EBML_ID = 0x1A45DFA3, SEGMENT_ID = 0x18538067, INFO_ID = 0x1549A966, TRACKS_ID = 0x1654AE6B,
                   CLUSTER_ID = 0x1F43B675, TIMESTAMP_SCALE_ID = 0x2AD7B1, TRACK_ENTRY_ID = 0xAE,
                   TRACK_NUMBER_ID = 0xD7, TRACK_TYPE_ID = 0x83, CODEC_ID_ID = 0x86, CLUSTER_TIMESTAMP_ID = 0xE7,
                   SIMPLE_BLOCK_ID = 0xA3, BLOCK_GROUP_ID = 0xA0, BLOCK_ID = 0xA1, CODEC_PRIVATE_ID = 0x63A2,
                   TRACK_UID_ID = 0x73C5, TAGS_ID = 0x1254C367;
constexpr uint64_t CODEC_PRIVATE_MAX = 64 * 1024;

// The elements that end a cluster of unknown size: the segment's own children.
bool segment_child(uint64_t id) {
  return id == CLUSTER_ID || id == INFO_ID || id == TRACKS_ID || id == 0x1C53BB6B || id == 0x1254C367 ||
         id == 0x1043A770 || id == 0x1941A469 || id == 0x114D9B74;
}

// A variable-length integer of 1 to 8 bytes: its length and value, the length marker removed.
std::optional<std::pair<int, uint64_t>> vint(std::string_view b) {
  if (b.empty() || b[0] == 0) return std::nullopt;
  const auto first = static_cast<unsigned char>(b[0]);
  int len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  if (static_cast<size_t>(len) > b.size()) return std::nullopt;
  uint64_t v = first & (0xFF >> len);
  for (int i = 1; i < len; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return std::make_pair(len, v);
}

struct Element {
  uint64_t id = 0;
  uint64_t data = 0;  // offset of its data
  uint64_t size = 0;  // UNKNOWN_SIZE when the writer left it open
};

template <class W>
std::optional<Element> element_at(W& w, uint64_t at, size_t ahead = 0) {
  const std::string_view h = w.get(at, 12, ahead);
  if (h.empty() || h[0] == 0) return std::nullopt;
  const auto first = static_cast<unsigned char>(h[0]);
  int id_len = 1;
  while (id_len <= 4 && !(first & (0x80 >> (id_len - 1)))) ++id_len;
  if (id_len > 4 || static_cast<size_t>(id_len) >= h.size()) return std::nullopt;
  Element e;
  for (int i = 0; i < id_len; ++i) e.id = e.id << 8 | static_cast<unsigned char>(h[i]);
  auto size = vint(h.substr(static_cast<size_t>(id_len)));
  if (!size) return std::nullopt;
  const auto [len, v] = *size;
  e.size = v == (1ULL << (7 * len)) - 1 ? UNKNOWN_SIZE : v;
  e.data = at + static_cast<uint64_t>(id_len + len);
  return e;
}

template <class W>
std::optional<uint64_t> unsigned_of(W& w, const Element& e) {
  if (e.size == 0 || e.size > 8) return std::nullopt;
  const std::string_view b = w.get(e.data, static_cast<size_t>(e.size));
  if (b.size() != e.size) return std::nullopt;
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// What the blocks of some clusters add to each track (in the order of the Tracks element).
struct TrackTally {
  uint64_t bytes = 0, frames = 0, untimed = 0;
  std::vector<int64_t> timestamps;
};
struct Tally {
  std::vector<TrackTally> tracks;
  // How a cluster's walk ended: every element read, the file ends inside it (nothing after it counts),
  // damaged, or stopped before its end (out of time, or enough timestamps).
  enum class End { whole, file_ends, damaged, stopped } end = End::whole;
};

// Clusters of at least this many bytes in all are walked by several threads.
constexpr uint64_t SHARED_WALK_BYTES = 1ULL << 20;
// Up to this many threads, one core left to the ffprobe run the walk goes beside.
constexpr unsigned WALK_THREADS_MAX = 8;

template <class W>
class MatroskaWalk {
 public:
  MatroskaWalk(W& w, std::chrono::steady_clock::time_point deadline, bool tracks_only = false,
               const std::atomic<bool>* timing_only = nullptr)
      : w_(w), deadline_(deadline), tracks_only_(tracks_only), timing_only_(timing_only) {}

  std::optional<MatroskaBlocks> run() {
    auto ebml = element_at(w_, 0);
    if (!ebml || ebml->id != EBML_ID || ebml->size == UNKNOWN_SIZE) return std::nullopt;
    auto seg = element_at(w_, ebml->data + ebml->size);
    if (!seg || seg->id != SEGMENT_ID) return std::nullopt;
    const uint64_t eof = w_.size();
    const uint64_t end =
        seg->size == UNKNOWN_SIZE || seg->size > eof - std::min(eof, seg->data) ? eof : seg->data + seg->size;
    bool tracks = false;
    // Clusters of a stated size are only listed on the way (a hop from one header to the next) and walked
    // together, in the file's order, before anything that depends on what came before them.
    std::vector<Element> listed;
    for (uint64_t pos = seg->data; pos < end;) {
      auto e = element_at(w_, pos);
      if (!e) return std::nullopt;
      if (e->id == CLUSTER_ID && tracks_only_) break;  // tracks written after the clusters are not looked for
      if (e->id == CLUSTER_ID) {
        if (e->size != UNKNOWN_SIZE && e->size <= end - std::min(end, e->data)) {
          listed.push_back(*e);
          pos = e->data + e->size;
          continue;
        }
        if (!walk(listed, end)) return std::nullopt;
        if (ended_) break;
        // Open or cut off: read to where it ends.
        Tally t = empty_tally();
        auto next = cluster(*e, end, t);
        if (!add(t)) return std::nullopt;
        if (ended_ || !next || *next == UNKNOWN_SIZE) break;
        pos = *next;
        continue;
      }
      if (e->size == UNKNOWN_SIZE) return std::nullopt;
      if (e->size > end - std::min(end, e->data)) break;  // cut off
      if (e->id == INFO_ID) info(*e);
      if (e->id == TAGS_ID) statistics(*e);
      if (e->id == TRACKS_ID) {
        if (!walk(listed, end)) return std::nullopt;
        if (ended_) break;
        tracks = track_entries(*e);
      }
      pos = e->data + e->size;
    }
    if (!ended_ && !walk(listed, end)) return std::nullopt;
    if (!tracks) return std::nullopt;
    return std::move(out_);
  }

 private:
  template <class Each>
  bool children(const Element& parent, Each each) {
    const uint64_t end = parent.data + parent.size;
    for (uint64_t pos = parent.data; pos < end;) {
      auto e = element_at(w_, pos);
      if (!e || e->size == UNKNOWN_SIZE || e->size > end - std::min(end, e->data)) return false;
      each(*e);
      pos = e->data + e->size;
    }
    return true;
  }

  void info(const Element& e) {
    children(e, [&](const Element& c) {
      if (c.id == TIMESTAMP_SCALE_ID)
        if (auto v = unsigned_of(w_, c); v && *v > 0) out_.timestamp_scale = *v;
    });
  }

  bool track_entries(const Element& e) {
    return children(e, [&](const Element& entry) {
      if (entry.id != TRACK_ENTRY_ID) return;
      MatroskaTrack t;
      children(entry, [&](const Element& c) {
        if (c.id == TRACK_NUMBER_ID) t.number = unsigned_of(w_, c).value_or(0);
        if (c.id == TRACK_UID_ID) t.uid = unsigned_of(w_, c).value_or(0);
        if (c.id == TRACK_TYPE_ID) t.type = unsigned_of(w_, c).value_or(0);
        if (c.id == CODEC_ID_ID && c.size <= 64) t.codec = std::string(w_.get(c.data, static_cast<size_t>(c.size)));
        if (c.id == CODEC_PRIVATE_ID && c.size <= CODEC_PRIVATE_MAX)
          t.codec_private = std::string(w_.get(c.data, static_cast<size_t>(c.size)));
        if (c.id == 0xE0)  // Video: its Colour (transfer, primaries, matrix) and Projection
          children(c, [&](const Element& v) {
            if (v.id == 0x7670) t.projection = true;
            if (v.id == 0x55B0)
              children(v, [&](const Element& tc) {
                if (tc.id == 0x55BA) t.transfer = unsigned_of(w_, tc).value_or(0);
                if (tc.id == 0x55BB) t.primaries = unsigned_of(w_, tc).value_or(2);
                if (tc.id == 0x55B1) t.matrix = unsigned_of(w_, tc).value_or(2);
              });
          });
      });
      index_[t.number] = out_.tracks.size();
      if (t.number < SMALL_NUMBERS) small_index_[static_cast<size_t>(t.number)] = out_.tracks.size();
      if (t.type == 1 && video_ == SIZE_MAX) video_ = out_.tracks.size();
      out_.tracks.push_back(std::move(t));
    });
  }

  // The statistics tags of the tracks (a Tag whose Targets name track UIDs, its SimpleTags NUMBER_OF_BYTES
  // and NUMBER_OF_FRAMES); with them for every video and audio track, only the first timestamps are walked.
  void statistics(const Element& e) {
    auto number = [](std::string_view text) -> std::optional<uint64_t> {
      if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      uint64_t v = 0;
      for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
      return v;
    };
    children(e, [&](const Element& tag) {
      if (tag.id != 0x7373) return;
      std::vector<uint64_t> uids;
      std::optional<uint64_t> bytes, frames;
      children(tag, [&](const Element& c) {
        if (c.id == 0x63C0)  // Targets
          children(c, [&](const Element& t) {
            if (t.id == 0x63C5)
              if (auto uid = unsigned_of(w_, t)) uids.push_back(*uid);
          });
        if (c.id == 0x67C8) {      // SimpleTag: its name and text
          std::string name, text;  // copies: a window's view holds only until its next read
          children(c, [&](const Element& f) {
            if (f.id == 0x45A3 && f.size <= 64) name = w_.get(f.data, static_cast<size_t>(f.size));
            if (f.id == 0x4487 && f.size <= 64) text = w_.get(f.data, static_cast<size_t>(f.size));
          });
          if (name == "NUMBER_OF_BYTES") bytes = number(text);
          if (name == "NUMBER_OF_FRAMES") frames = number(text);
        }
      });
      for (auto& t : out_.tracks)
        if (std::find(uids.begin(), uids.end(), t.uid) != uids.end()) {
          if (bytes) t.stated_bytes = bytes;
          if (frames) t.stated_frames = frames;
        }
    });
    bool all = false;
    for (const auto& t : out_.tracks) {
      if (t.type != 1 && t.type != 2) continue;
      if (!t.stated_bytes) return;
      all = true;
    }
    stated_ = all;
  }

  bool only_timing() const { return stated_ || (timing_only_ && timing_only_->load(std::memory_order_relaxed)); }

  Tally empty_tally() const {
    Tally t;
    t.tracks.resize(out_.tracks.size());
    return t;
  }

  // Adds a walked cluster's tally to the answer; false when the cluster was damaged. A cluster stopped
  // early or inside which the file ends is the last one added (`ended_`).
  bool add(Tally& t) {
    if (t.end == Tally::End::damaged) return false;
    for (size_t i = 0; i < t.tracks.size(); ++i) {
      MatroskaTrack& to = out_.tracks[i];
      TrackTally& from = t.tracks[i];
      to.bytes += from.bytes;
      to.frames += from.frames;
      to.untimed += from.untimed;
      to.timestamps.insert(to.timestamps.end(), from.timestamps.begin(), from.timestamps.end());
    }
    if (video_ < out_.tracks.size()) video_timestamps_.store(out_.tracks[video_].timestamps.size());
    if (t.end == Tally::End::stopped) out_.complete = false;
    if (t.end != Tally::End::whole) ended_ = true;
    return true;
  }

  // The listed clusters, in order, by several threads where the window allows and they are large: each
  // takes the next cluster not yet taken; tallies are added in the file's order as each run of them from
  // the first is done, so that the timestamps counted toward `timing_only` are those of the file's start.
  bool walk(std::vector<Element>& listed, uint64_t segment_end) {
    if (listed.empty() || ended_) return true;
    const size_t n = listed.size();
    uint64_t bytes = 0;
    for (const auto& c : listed) bytes += c.size;
    unsigned threads = 1;
    if (w_.shared() && n > 1 && bytes >= SHARED_WALK_BYTES)
      threads = static_cast<unsigned>(
          std::min<size_t>({n, WALK_THREADS_MAX, std::max(2u, std::thread::hardware_concurrency()) - 1}));
    std::vector<Tally> tallies(n);
    std::vector<char> done(n, 0);
    std::mutex m;
    std::condition_variable moved;
    size_t next = 0, added = 0;
    bool failed = false;
    // Where only the first timestamps are wanted, no cluster is taken further than this beyond the last one
    // added: a thread held up (a page read from the disk, another program's turn) must not let the others
    // walk the whole file.
    const size_t ahead = 4 * static_cast<size_t>(threads);
    auto work = [&] {
      std::unique_lock lock(m);
      for (;;) {
        moved.wait(lock, [&] { return stop_.load() || next >= n || next < added + ahead || !only_timing(); });
        if (stop_.load() || next >= n) return;
        if (std::chrono::steady_clock::now() > deadline_) {
          stop_.store(true);
          moved.notify_all();
          return;
        }
        const size_t i = next++;
        lock.unlock();
        Tally t = empty_tally();
        (void)cluster(listed[i], segment_end, t);
        lock.lock();
        tallies[i] = std::move(t);
        done[i] = 1;
        while (added < n && done[added] && !failed && !ended_) {
          if (!add(tallies[added])) failed = true;
          tallies[added] = Tally();
          ++added;
        }
        if (failed || ended_ || enough_timestamps()) stop_.store(true);
        moved.notify_all();
      }
    };
    std::vector<std::thread> helpers;
    try {
      for (unsigned k = 1; k < threads; ++k) helpers.push_back(foundation::start_thread("matroska-walk", work));
    } catch (const std::system_error&) {
      // No thread to be had: the ones started and this one walk them all.
    }
    work();
    for (auto& h : helpers) h.join();
    listed.clear();
    if (failed) return false;
    // Clusters left untaken: stopped before them.
    if (!ended_ && added < n) {
      out_.complete = false;
      ended_ = true;
    }
    return true;
  }

  // Whether the caller needs no more than the first video track's first timestamps and has them (or the
  // file has no video track to time).
  bool enough_timestamps() const {
    if (!only_timing()) return false;
    return video_ == SIZE_MAX || video_timestamps_.load() >= MATROSKA_TIMING_BLOCKS;
  }

  // Walks one cluster into `into`: the offset after it; UNKNOWN_SIZE when the file ends inside it; none when
  // it is damaged. Any thread (it reads the window and the track index only).
  std::optional<uint64_t> cluster(const Element& c, uint64_t segment_end, Tally& into) {
    const bool open = c.size == UNKNOWN_SIZE;
    const uint64_t end = open || c.size > segment_end - std::min(segment_end, c.data) ? segment_end : c.data + c.size;
    const bool cut = !open && end != c.data + c.size;
    int64_t base = 0;
    uint64_t blocks = 0;
    auto damaged = [&]() -> std::optional<uint64_t> {
      into.end = Tally::End::damaged;
      return std::nullopt;
    };
    for (uint64_t pos = c.data; pos < end;) {
      auto e = element_at(w_, pos, static_cast<size_t>(std::min<uint64_t>(end - pos, SIZE_MAX)));
      if (!e) return damaged();
      if (open && segment_child(e->id)) return pos;
      if (e->size == UNKNOWN_SIZE) return damaged();
      if (e->size > end - std::min(end, e->data)) {
        into.end = Tally::End::file_ends;
        return UNKNOWN_SIZE;
      }
      if (e->id == CLUSTER_TIMESTAMP_ID) base = static_cast<int64_t>(unsigned_of(w_, *e).value_or(0));
      if (e->id == SIMPLE_BLOCK_ID && !block(*e, base, into)) return damaged();
      if (e->id == BLOCK_GROUP_ID) {
        bool ok = true;
        if (!children(*e, [&](const Element& b) { ok = ok && (b.id != BLOCK_ID || block(b, base, into)); }) || !ok)
          return damaged();
      }
      pos = e->data + e->size;
      if (++blocks % 64 == 0 && should_stop(blocks, into)) {
        into.end = Tally::End::stopped;
        return UNKNOWN_SIZE;
      }
    }
    if (cut) into.end = Tally::End::file_ends;
    return cut ? UNKNOWN_SIZE : end;
  }

  // A block's header: its track, time and lacing; the frames themselves are not read.
  bool block(const Element& e, int64_t base, Tally& into) {
    const std::string_view h = w_.get(e.data, static_cast<size_t>(std::min<uint64_t>(e.size, 16)));
    auto track = vint(h);
    if (!track || h.size() < static_cast<size_t>(track->first) + 3) return false;
    uint64_t header = static_cast<uint64_t>(track->first);
    const auto rel = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(h[header]) << 8 | static_cast<unsigned char>(h[header + 1])));
    const int lacing = (static_cast<unsigned char>(h[header + 2]) >> 1) & 3;
    header += 3;
    uint64_t frames = 1;
    if (lacing != 0) {
      if (h.size() <= header) return false;
      frames = static_cast<unsigned char>(h[header]) + 1ULL;
      ++header;
      for (uint64_t i = 0; i + 1 < frames && lacing != 2; ++i) {
        if (lacing == 1) {  // Xiph: runs of 255 and the byte that ends them
          for (;;) {
            const std::string_view b = header < e.size ? w_.get(e.data + header, 1) : std::string_view();
            if (b.empty()) return false;
            ++header;
            if (static_cast<unsigned char>(b[0]) != 255) break;
          }
        } else {  // EBML: a size, then differences
          auto n = header < e.size ? vint(w_.get(e.data + header, 8)) : std::nullopt;
          if (!n) return false;
          header += static_cast<uint64_t>(n->first);
        }
      }
    }
    if (header > e.size) return false;
    // The track of the block: by a table for the usual small numbers (one look per block), else the map.
    size_t at = SIZE_MAX;
    if (track->second < SMALL_NUMBERS) {
      at = small_index_[static_cast<size_t>(track->second)];
    } else if (auto found = index_.find(track->second); found != index_.end()) {
      at = found->second;
    }
    if (at == SIZE_MAX) return true;
    TrackTally& t = into.tracks[at];
    t.bytes += e.size - header;
    t.frames += frames;
    if (out_.tracks[at].type == 1) {
      t.timestamps.push_back(base + rel);
      t.untimed += frames - 1;
    }
    return true;
  }

  // Out of time, or the caller needs no more than the first video track's first timestamps and those added
  // so far with this cluster's hold them (the clusters before this one add at least as many: a cluster
  // stopped here still ends a run of timestamps from the file's start).
  bool should_stop(uint64_t blocks, const Tally& into) {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (only_timing()) {
      if (video_ == SIZE_MAX) return true;  // no video track to time
      if (video_timestamps_.load(std::memory_order_relaxed) + into.tracks[video_].timestamps.size() >=
          MATROSKA_TIMING_BLOCKS)
        return true;
    }
    return blocks % 4096 == 0 && std::chrono::steady_clock::now() > deadline_;
  }

  W& w_;
  std::chrono::steady_clock::time_point deadline_;
  MatroskaBlocks out_;
  std::map<uint64_t, size_t> index_;
  static constexpr uint64_t SMALL_NUMBERS = 64;
  std::array<size_t, SMALL_NUMBERS> small_index_ = filled_index();
  static constexpr std::array<size_t, SMALL_NUMBERS> filled_index() {
    std::array<size_t, SMALL_NUMBERS> a{};
    a.fill(SIZE_MAX);
    return a;
  }
  bool tracks_only_ = false;
  const std::atomic<bool>* timing_only_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ended_ = false;
  bool stated_ = false;                      // every video and audio track's bytes are stated by its statistics tags
  size_t video_ = SIZE_MAX;                  // the first video track
  std::atomic<size_t> video_timestamps_{0};  // its timestamps added so far
};

}  // namespace

std::optional<MatroskaBlocks> matroska_blocks_bytes(std::string_view file) {
  BytesWindow w(file);
  return MatroskaWalk<BytesWindow>(w, std::chrono::steady_clock::time_point::max()).run();
}

std::optional<MatroskaBlocks> matroska_tracks(const std::string& path) {
  FileWindow w(path);
  if (w.size() == 0) return std::nullopt;
  return MatroskaWalk<FileWindow>(w, std::chrono::steady_clock::time_point::max(), true).run();
}

std::optional<ffmpeg::SourceVideo> matroska_source_video_of(const MatroskaBlocks& head) {
  const MatroskaTrack* video = nullptr;
  for (const auto& t : head.tracks) {
    if (t.type != 1) continue;
    if (video) return std::nullopt;  // which one ffprobe takes for the video is its own rule
    video = &t;
  }
  if (!video || video->codec != "V_MPEG4/ISO/AVC" || video->projection) return std::nullopt;
  // avcC: version, profile, compatibility, level, length size, then the SPS count and the first SPS.
  const std::string_view avcc = video->codec_private;
  if (avcc.size() < 8 || (static_cast<unsigned char>(avcc[5]) & 0x1f) < 1) return std::nullopt;
  const size_t n = static_cast<size_t>(static_cast<unsigned char>(avcc[6]) << 8 | static_cast<unsigned char>(avcc[7]));
  if (8 + n > avcc.size()) return std::nullopt;
  const auto sps = avc_sps_colour(avcc.substr(8, n));
  // A stream that may code fields has its field order in its pictures, which ffprobe reads (an encode
  // deinterlaces by it).
  if (!sps || !sps->frames_only) return std::nullopt;
  // The track's own Colour codes where it states them (2 is "unspecified"), else the SPS's.
  auto stated = [](uint64_t code, unsigned fallback) { return code != 0 && code != 2 ? code : fallback; };
  const uint64_t transfer = stated(video->transfer, sps->transfer);
  if (hdr_transfer(sps->transfer) || hdr_transfer(static_cast<unsigned>(transfer))) return std::nullopt;
  auto known = [](const char* name) { return std::string_view(name) == "unknown" ? std::string() : std::string(name); };
  ffmpeg::SourceVideo v;
  v.rotated = false;
  v.transfer = known(transfer_name(transfer));
  v.primaries = known(primaries_name(stated(video->primaries, sps->primaries)));
  v.matrix = stated(video->matrix, sps->matrix) == 1 ? "bt709" : "";
  v.container = "matroska,webm";
  return v;
}

std::optional<ffmpeg::SourceVideo> matroska_source_video(const std::string& path) {
  auto head = matroska_tracks(path);
  if (!head) return std::nullopt;
  return matroska_source_video_of(*head);
}

std::optional<std::pair<std::string, std::string>> matroska_codec_unknown_to_ffmpeg(const std::string& codec_id) {
  if (codec_id == "S_TEXT/WEBVTT") return std::make_pair(std::string("webvtt"), std::string("WebVTT subtitle"));
  return std::nullopt;
}

std::optional<MatroskaBlocks> matroska_blocks(const std::string& path, double max_seconds,
                                              const std::atomic<bool>* timing_only) {
  FileWindow w(path);
  if (w.size() == 0) return std::nullopt;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(max_seconds * 1e6));
  return MatroskaWalk<FileWindow>(w, deadline, false, timing_only).run();
}

}  // namespace tarv::mediainfo
