// The audio editor's spectrum, waveform and file facts, and their page methods.
#include "player/audio_analysis.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "config/backend_constants.h"
#include "ffmpeg/tool_env.h"
#include "foundation/folders.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/threads.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "jobs/temp_job_files.h"
#include "plateforme/child_process.h"
#include "player/open_path.h"
#include "player/player_rules.h"

namespace tarv::player {

namespace cb = config::backend;
namespace fs = std::filesystem;

namespace {

// Steady time, so that waits measured by difference are not upset when the system clock is
// changed.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One character per level from 0 to 35: level 9 is '9', level 10 is 'a' and level 35 is 'z'.
constexpr std::string_view DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view LEVEL_KEY = "lavfi.astats.Overall.RMS_level=";
constexpr int SPECTRUM_RATE = 44100;
constexpr double SPECTRUM_MAX_S = 300;
// Seconds allowed to the ffprobe run, and again to the cover extraction that may follow it.
constexpr double PROBE_MAX_S = 15;

// The link waveform's waits and its count of cache dumps: one set per process, since every engine's cache
// is dumped the same way; tests shorten the waits and read the count.
struct LinkWaveformSettings {
  std::atomic<double> cache_wait_s{static_cast<double>(cb::ONDE_URL_ATTENTE_S)};  // the engine's cache filling
  std::atomic<double> file_wait_s{15.0};                                          // the dumped file to stop growing
  std::atomic<int> dumps_sent{0};
};

// Built on first use; C++ makes that first construction safe between threads, and the atomic
// fields cover later access.
LinkWaveformSettings& link_waveform() {
  static LinkWaveformSettings s;
  return s;
}

// An existing regular file given as text, made absolute; none otherwise.
std::optional<fs::path> local_file(const std::string& chemin) {
  // A NUL byte would end the path early in system calls, which would then see another name than
  // the one checked here.
  if (chemin.empty() || chemin.find('\0') != std::string::npos) return std::nullopt;
  // Only the machine's own drives: a share's status alone would open a connection to the host it names.
  if (foundation::page_path_problem(chemin)) return std::nullopt;
  std::error_code ec;
  fs::path p(foundation::path_from_utf8(chemin));
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  // Made absolute because spectrum_analysis runs ffmpeg inside a temporary folder, where a
  // relative path would lead elsewhere.
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal();
}

// A local file as ffmpeg must read it: through the file protocol only, whatever its name looks like.
std::string file_input(const fs::path& abs) { return "file:" + foundation::path_to_utf8(abs); }

// Counts only the first byte of each character, so the cut never falls inside one: for "aé" and n
// = 1 it steps over the second byte of "é", counts the first and returns "é". Text shorter than n
// characters comes back whole.
std::string last_chars(const std::string& utf8, size_t n) {
  // Walk back over n code points (continuation bytes are 10xxxxxx).
  size_t i = utf8.size();
  size_t vus = 0;
  while (i > 0 && vus < n) {
    --i;
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++vus;
  }
  return utf8.substr(i);
}

// A folder removed with its contents when it goes out of scope.
struct ScopedTempDir {
  fs::path chemin;
  ~ScopedTempDir() {
    if (chemin.empty()) return;
    // The error_code form keeps the destructor from throwing when something in the folder cannot
    // be removed.
    std::error_code ec;
    fs::remove_all(chemin, ec);
  }
};

// Deletes one file at the end of its scope; a file that was never written is simply not there to
// remove, which is no error.
struct ScopedTempFile {
  fs::path chemin;
  ~ScopedTempFile() {
    if (chemin.empty()) return;
    std::error_code ec;
    fs::remove(chemin, ec);
  }
};

// An empty file gives an empty string; none means that the file could not be opened or read.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return s;
}

// The whole text must be one integer once trimmed: " 320000\n" gives 320000, while "12k", "N/A",
// blank text and a value beyond 64 bits give none.
std::optional<int64_t> decimal_int(std::string t) {
  auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// Takes a field written either as a string or as an integer, since ffprobe prints bit rates as
// strings but stream indexes as numbers. Anything else, a missing key included, gives an empty
// string.
std::string json_text(const Json& j, const char* cle) {
  if (!j.is_object()) return "";
  auto it = j.find(cle);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

}  // namespace

// ---- spectrum ----

int _niveau_spectre(std::string_view db) {
  // Trimmed by hand, because from_chars skips no leading space and the comparison with the end of
  // the text below refuses trailing characters.
  auto b = db.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return 0;
  db = db.substr(b, db.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (!db.empty() && db[0] == '+') {
    db.remove_prefix(1);
    if (!db.empty() && db[0] == '-') return 0;  // "+-5" is not a number
  }
  double v = 0;
  auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), v);
  if (p != db.data() + db.size() || db.empty()) return 0;
  // A number too large for a double still has a valid form, so its sign decides: "1e999" ends at
  // level 35 and "-1e999" at level 0.
  if (ec == std::errc::result_out_of_range) v = (!db.empty() && db[0] == '-') ? -HUGE_VAL : HUGE_VAL;
  else if (ec != std::errc()) return 0;
  // Digital silence is reported as "-inf" and belongs at the lowest level.
  if (std::isnan(v) || v == -HUGE_VAL) return 0;
  if (v == HUGE_VAL) return 35;  // only infinite samples give it; the loudest level, never an undefined cast
  // Maps -50 dB to 0 and -5 dB to 35, with clamping outside that range. For example -20 dB gives
  // 30 / 45 * 35 = 23.3, hence level 23.
  double x = (v + 50.0) / 45.0 * 35;
  x = std::nearbyint(x);
  if (x < 0) return 0;
  if (x > 35) return 35;
  return static_cast<int>(x);
}

std::vector<int> band_file_levels(std::string_view texte) {
  std::vector<int> out;
  size_t a = 0;
  // The position may equal the size after a final newline; that last empty line matches nothing
  // and the loop then ends.
  while (a <= texte.size()) {
    size_t e = texte.find('\n', a);
    std::string_view ligne = texte.substr(a, e == std::string_view::npos ? std::string_view::npos : e - a);
    if (!ligne.empty() && ligne.back() == '\r') ligne.remove_suffix(1);
    // Only lines with the level key count; the frame headers that ametadata prints between them
    // are passed over.
    if (ligne.substr(0, LEVEL_KEY.size()) == LEVEL_KEY) out.push_back(_niveau_spectre(ligne.substr(LEVEL_KEY.size())));
    if (e == std::string_view::npos) break;
    a = e + 1;
  }
  return out;
}

std::string levels_of_text(const std::vector<std::vector<int>>& columns) {
  // Without this exit frame_count would stay at SIZE_MAX and the loop below would practically
  // never end.
  if (columns.empty()) return "";
  size_t frame_count = SIZE_MAX;
  // Bands may differ in length, so the shortest one sets the number of frames and c[t] stays in
  // range for each column.
  for (auto& c : columns) frame_count = std::min(frame_count, c.size());
  std::string out;
  out.reserve(frame_count * columns.size());
  // Written frame by frame, with all bands of a frame side by side: columns {1, 2} and {10, 11}
  // give "1a2b". A reader needs the band count to cut the text again.
  for (size_t t = 0; t < frame_count; ++t)
    for (auto& c : columns) out.push_back(DIGITS[static_cast<size_t>(std::clamp(c[t], 0, 35))]);
  return out;
}

SpectrumAnswer spectrum_analysis(const SpectrumRequest& asked) {
  auto fichier = local_file(asked.path);
  if (!fichier) return std::string("File not found");
  const int n = static_cast<int>(cb::SPECTRE_BANDES.size());
  // Samples in one spectrum frame. The division is whole: 25 frames per second, for instance,
  // would give blocks of 1764 samples.
  const int frame_samples = SPECTRUM_RATE / cb::SPECTRE_FPS;

  // The sound is mixed to mono at one known rate, cut into blocks of one frame each, then split
  // into a copy per band. p=0 leaves a short last block as it is instead of padding it with
  // silence.
  std::string graph = fmt::format(
      "[0:a:0]aformat=sample_fmts=fltp:sample_rates={}:channel_layouts=mono,asetnsamples=n={}:p=0,asplit={}",
      SPECTRUM_RATE, frame_samples, n);
  for (int i = 0; i < n; ++i) graph += fmt::format("[a{}]", i);
  // Each copy keeps a band 1.2 octaves wide around its centre frequency. reset=1 restarts the
  // statistics at each block, so the level written to the band's file belongs to that frame alone
  // and not to the sound so far.
  for (int i = 0; i < n; ++i)
    graph += fmt::format(
        ";[a{0}]bandpass=f={1}:width_type=o:w=1.2,astats=metadata=1:reset=1,"
        "ametadata=print:key=lavfi.astats.Overall.RMS_level:file=b{0}.txt[o{0}]",
        i, cb::SPECTRE_BANDES[static_cast<size_t>(i)]);

  // Must live until the band files have been read at the end of the function; its destructor then
  // clears them on each way out.
  ScopedTempDir dossier;
  {
    std::error_code ec;
    fs::path pattern = fs::temp_directory_path(ec) / "tarv_spectre_XXXXXX";
    if (ec || !foundation::make_temp_folder(pattern)) return std::string("Could not create a temporary folder");
    // Set only once the folder exists, so a failed creation leaves the destructor nothing to
    // delete.
    dossier.chemin = pattern;
  }

  std::vector<std::string> argv = {ffmpeg::ffmpeg_path(), "-nostdin", "-v", "error",
                                   "-protocol_whitelist", "file",     "-i", file_input(*fichier),
                                   "-filter_complex",     graph};
  // Each filter output needs a consumer for the graph to run. The null format throws the sound
  // away, as the result lies in the band files.
  for (int i = 0; i < n; ++i) argv.insert(argv.end(), {"-map", fmt::format("[o{}]", i), "-f", "null", "-"});
  plateforme::SplitCaptureOptions opt;
  // The graph names its files without a folder (b0.txt, b1.txt ...), so ffmpeg has to run in the
  // temporary one; this also avoids escaping a full path inside the filter text.
  opt.working_dir = dossier.chemin;
  opt.max_bytes = 1 << 20;
  auto r = plateforme::run_capture_split(argv, SPECTRUM_MAX_S, opt);
  if (!r.started) return std::string(r.error.empty() ? "Could not start ffmpeg" : r.error);
  if (r.timed_out) return std::string(fmt::format("ffmpeg ran longer than {} s and was stopped", SPECTRUM_MAX_S));
  // ffmpeg usually gives the deciding message last, so the end of its error output is what the
  // caller gets.
  if (r.exit_code != 0) return std::string(last_chars(plateforme::utf8_with_replacement(r.err), 300));

  std::vector<std::vector<int>> columns;
  for (int i = 0; i < n; ++i) {
    auto texte = read_text(dossier.chemin / foundation::path_from_utf8(fmt::format("b{}.txt", i)));
    // An unreadable band file counts as a band without levels; as the shortest band sets the
    // length, the whole text is then empty.
    columns.push_back(band_file_levels(texte ? plateforme::utf8_with_replacement(*texte) : std::string()));
  }
  return Spectrum{cb::SPECTRE_FPS, n, levels_of_text(columns)};
}

// ---- waveform ----

WaveformReducer::WaveformReducer(size_t capacity) : capacity_(std::max<size_t>(2, capacity & ~size_t(1))) {
  // The capacity is made even and at least 2, so that blocks can be merged in pairs: 7 becomes 6
  // and 0 becomes 2. Larger capacities start with room for 65536 blocks and grow as sound arrives.
  blocs_.reserve(std::min<size_t>(capacity_, 1 << 16));
}

// Keeps the loudest value of each block, in bounded memory whatever the length of the sound. With
// a capacity of 4, the samples 1, 5, 2, 3 fill the list, which shrinks to 5, 3; from then on a
// block takes two samples.
void WaveformReducer::push(uint16_t v) {
  ++total_;
  courant_ = std::max(courant_, v);
  if (++dans_courant_ < taille_) return;
  blocs_.push_back(courant_);
  courant_ = 0;
  dans_courant_ = 0;
  if (blocs_.size() < capacity_) return;
  // Full: each pair of blocks becomes one block twice as long.
  for (size_t i = 0; i < blocs_.size() / 2; ++i) blocs_[i] = std::max(blocs_[2 * i], blocs_[2 * i + 1]);
  blocs_.resize(blocs_.size() / 2);
  taille_ *= 2;
}

// Takes raw 16-bit little-endian samples in pieces of any size. A piece may end in the middle of a
// sample, so the odd byte waits in remainder_ for the next call; a negative remainder_ means that
// none is waiting.
void WaveformReducer::ajouter(std::string_view o) {
  size_t i = 0;
  if (remainder_ >= 0 && !o.empty()) {
    // The kept byte is the low half: 0x34 kept, then 0x12 arriving, make 0x1234.
    int16_t s = static_cast<int16_t>(static_cast<uint16_t>(remainder_) |
                                     (static_cast<uint16_t>(static_cast<uint8_t>(o[0])) << 8));
    // Widened before the sign changes, because -32768 has no positive counterpart in 16 signed
    // bits; its size, 32768, does fit the unsigned type.
    push(static_cast<uint16_t>(s < 0 ? -static_cast<int32_t>(s) : s));
    remainder_ = -1;
    i = 1;
  }
  for (; i + 1 < o.size(); i += 2) {
    int16_t s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(o[i])) |
                                     (static_cast<uint16_t>(static_cast<uint8_t>(o[i + 1])) << 8));
    push(static_cast<uint16_t>(s < 0 ? -static_cast<int32_t>(s) : s));
  }
  if (i < o.size()) remainder_ = static_cast<uint8_t>(o[i]);
}

// Going through text gives the double nearest to a three-digit decimal: 2/3 becomes 0.667. The
// buffer is ample for the values from 0 to 1 that pics() passes.
double three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);  // correctly rounded from the exact binary value
  double out = 0;
  std::from_chars(buf, buf + std::strlen(buf), out);
  return out;
}

// Cuts the sound into up to n_max slices of nearly equal length, takes the loudest block of each
// and scales the result so that the highest peak is 1. It works on a copy of the blocks and leaves
// the reducer unchanged.
std::vector<double> WaveformReducer::pics(int n_max) const {
  // The blocks as they stand, the partial last one included.
  std::vector<uint16_t> b = blocs_;
  if (dans_courant_ > 0) b.push_back(courant_);
  if (total_ == 0 || n_max <= 0) return {};
  // Never more slices than samples, so that no slice is empty.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(n_max), total_);
  std::vector<uint32_t> pics(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    // Whole-number bounds leave neither gap nor overlap: 10 samples in 3 slices give [0, 3), [3,
    // 6) and [6, 10).
    uint64_t debut = (i * total_) / n, fin = ((i + 1) * total_) / n;  // samples [debut, fin)
    // Blocks that start inside the slice; exact when blocks are single samples.
    uint64_t a = (debut + taille_ - 1) / taille_, z = (fin + taille_ - 1) / taille_;
    // A slice shorter than a block may contain no block start; it then takes the block it lies in.
    // With blocks of 4 samples, slice [5, 7) gives a = z = 2 and falls back to block 1, which
    // holds samples 4 to 7.
    if (z <= a) {
      a = debut / taille_;
      z = a + 1;
    }
    uint32_t m = 0;
    for (uint64_t k = a; k < z && k < b.size(); ++k) m = std::max<uint32_t>(m, b[k]);
    pics[i] = m;
  }
  uint32_t top = *std::max_element(pics.begin(), pics.end());
  // Silence would divide zero by zero; with 1 as the divisor each peak is 0.
  if (top == 0) top = 1;
  std::vector<double> out;
  out.reserve(n);
  for (auto p : pics) out.push_back(three_decimals(static_cast<double>(p) / top));
  return out;
}

// Finds the audio bit rate and a small cover picture. ffprobe lists the streams first; the cover
// then comes from an embedded picture or, failing that, from an image in the same folder. Whatever
// cannot be found is left empty, and one missing part does not cost the other.
std::pair<std::optional<int64_t>, std::optional<std::string>> _infos_fichier_audio(const std::string& chemin) {
  std::optional<int64_t> bitrate;
  std::error_code ec;
  fs::path abs = fs::absolute(foundation::path_from_utf8(chemin), ec);
  if (ec || chemin.empty()) return {std::nullopt, std::nullopt};
  abs = abs.lexically_normal();

  Json doc = Json::object();
  {
    auto r = plateforme::run_capture_split(
        {ffmpeg::ffprobe_path(), "-v", "error", "-protocol_whitelist", "file", "-print_format", "json", "-show_entries",
         "format=bit_rate:stream=index,codec_type,bit_rate:stream_disposition=attached_pic", file_input(abs)},
        PROBE_MAX_S, {{}, {}, 16u << 20, nullptr});
    // The exit code is not looked at: output that parses as a JSON object is used, and otherwise
    // doc stays empty and the searches below find nothing.
    if (r.started && !r.timed_out) {
      if (r.out.find_first_not_of(" \t\r\n") == std::string::npos) {
        doc = Json::object();
      } else {
        Json j = Json::parse(r.out, nullptr, false);
        doc = (j.is_discarded() || !j.is_object()) ? Json::object() : j;
      }
    }
  }
  std::string bitrate_text;
  std::optional<int64_t> cover_index;
  if (auto it = doc.find("streams"); it != doc.end() && it->is_array()) {
    for (auto& s : *it) {
      if (!s.is_object()) continue;
      std::string type = json_text(s, "codec_type");
      // The first audio stream that states a rate wins; streams without one are passed over.
      if (type == "audio" && bitrate_text.empty()) bitrate_text = json_text(s, "bit_rate");
      if (type == "video" && !cover_index) {
        auto d = s.find("disposition");
        if (d != s.end() && d->is_object()) {
          auto a = d->find("attached_pic");
          // Only a video stream marked as an attached picture is a cover; an ordinary film track
          // must not be taken for one.
          bool is_cover =
              a != d->end() && ((a->is_number() && a->get<double>() != 0) || (a->is_boolean() && a->get<bool>()));
          if (is_cover) {
            auto idx = s.find("index");
            if (idx != s.end() && idx->is_number_integer()) cover_index = idx->get<int64_t>();
          }
        }
      }
    }
  }
  // Some containers state no rate per stream; the rate of the whole file then stands in.
  if (bitrate_text.empty())
    if (auto f = doc.find("format"); f != doc.end()) bitrate_text = json_text(*f, "bit_rate");
  bitrate = decimal_int(bitrate_text);

  std::string entree, selection;
  if (cover_index) {
    entree = file_input(abs);
    selection = fmt::format("0:{}", *cover_index);
  } else {
    fs::path dossier = abs.parent_path();
    std::map<std::string, fs::path> noms;
    if (fs::is_directory(dossier, ec)) {
      // Stepped by hand with an error code, because a range-based loop would throw on a folder
      // that fails midway; the names read so far are still used.
      for (fs::directory_iterator it(dossier, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string nom = foundation::path_to_utf8(it->path().filename());
        std::transform(nom.begin(), nom.end(), nom.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Keyed by lower-case name so that "Cover.JPG" is found as "cover.jpg"; of two names that
        // differ only in case, the first one listed stays.
        noms.emplace(nom, it->path());
      }
    }
    // The order of the base names comes first, then that of the extensions: any format of the
    // first name beats a jpg of the second.
    for (auto base : cb::POCHETTES_DOSSIER) {
      for (const char* ext : {"jpg", "jpeg", "png", "webp"}) {
        auto it = noms.find(std::string(base) + "." + ext);
        if (it != noms.end()) {
          entree = file_input(it->second);
          selection = "0:v:0";
          break;
        }
      }
      if (!entree.empty()) break;
    }
    if (entree.empty()) return {bitrate, std::nullopt};
  }
  // The picture is scaled until it covers 160x160, then cropped at its centre: 1000x500 becomes
  // 320x160, then 160x160. The JPEG comes back through the output pipe, so no file is written.
  auto r = plateforme::run_capture_split(
      {ffmpeg::ffmpeg_path(), "-v", "error", "-nostdin", "-protocol_whitelist", "file", "-i", entree, "-map", selection,
       "-frames:v", "1", "-vf", "scale=160:160:force_original_aspect_ratio=increase,crop=160:160", "-f", "image2pipe",
       "-c:v", "mjpeg", "-"},
      PROBE_MAX_S, {{}, {}, 8u << 20, nullptr});
  // A picture cut off by the output limit is refused like a failed run, while the bit rate is
  // still returned.
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out.empty() || r.out_truncated) return {bitrate, std::nullopt};
  return {bitrate, "data:image/jpeg;base64," + foundation::base64_encode(r.out)};
}

// Decodes the first audio track to mono 16-bit samples and feeds them to the reducer as they
// arrive, so the decoded sound is never held whole. A failure comes back as a text instead of a
// Waveform.
WaveformAnswer _onde_fichier(const std::string& chemin) {
  std::error_code ec;
  fs::path abs = fs::absolute(foundation::path_from_utf8(chemin), ec);
  if (ec) return std::string("File not found");
  abs = abs.lexically_normal();
  // The bitrate and cover probe reads the same file beside the decode, so the answer costs the decode's time
  // and not the sum; it is joined on every path before the file may go (a link's dump).
  std::pair<std::optional<int64_t>, std::optional<std::string>> infos;
  std::thread probe = foundation::start_thread(
      "onde infos", [&infos, f = foundation::path_to_utf8(abs)] { infos = _infos_fichier_audio(f); });
  // Declared after infos and the thread, so it is destroyed before them: the probe has ended
  // before infos goes away, and no early return destroys a running std::thread, which would end
  // the process.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{probe};
  WaveformReducer reducer;
  std::string erreurs;
  plateforme::ChildSpec spec;
  spec.argv = {ffmpeg::ffmpeg_path(),
               "-v",
               "error",
               "-nostdin",
               "-protocol_whitelist",
               "file",
               "-i",
               file_input(abs),
               "-map",
               "0:a:0",
               "-ac",
               "1",
               "-ar",
               std::to_string(cb::ONDE_FREQUENCE),
               "-f",
               "s16le",
               "-"};
  spec.timeout_s = cb::ONDE_MAX_S;
  // The reducer is captured by reference and must outlive the child, which is why it is declared
  // before it.
  spec.on_out_bytes = [&reducer](std::string_view b) { reducer.ajouter(b); };
  spec.on_err_bytes = [&erreurs](std::string_view b) {
    if (erreurs.size() < 64 * 1024) erreurs.append(b.substr(0, 64 * 1024 - erreurs.size()));
  };
  std::string raison;
  auto enfant = plateforme::ChildProcess::start(std::move(spec), &raison);
  if (!enfant) {
    foundation::log_warning("onde audio : " + (raison.empty() ? std::string("ffmpeg could not start") : raison));
    return std::string("Could not read the audio");
  }
  auto fin = enfant->wait();
  if (!fin || fin->timed_out) {
    foundation::log_warning(fmt::format("onde audio : ffmpeg ran longer than {} s and was stopped", cb::ONDE_MAX_S));
    return std::string("Could not read the audio");
  }
  // Mapping 0:a:0 makes ffmpeg fail when the file has no audio stream; a run that succeeds without
  // one sample gets the same answer.
  if (fin->exit_code != 0 || reducer.total() == 0) return std::string("No audio track");
  std::vector<double> pics = reducer.pics(cb::ONDE_PICS);
  // Joined before infos is read, since the probe thread writes it without a lock.
  probe.join();
  auto& [bitrate, cover] = infos;
  return Waveform{std::move(pics), bitrate, cover};
}

int waveform_dumps_sent() { return link_waveform().dumps_sent.load(); }

// Applies to the whole process. A cache wait already running sees the new limit at its next turn;
// a file wait under way keeps the deadline it started with.
void set_link_waveform_waits(double cache_wait, double file_wait) {
  link_waveform().cache_wait_s = cache_wait;
  link_waveform().file_wait_s = file_wait;
}

// Makes a link's waveform from the sound the engine has already cached, without opening the link
// again. It checks that the engine plays this very entry, waits for the cache to hold everything,
// has it dumped to a temporary file and analyses that as a local one. The answer is kept on the
// engine and serves later calls.
WaveformAnswer _onde_url(const std::string& source, int index) {
  auto& S = engine_state();
  // Holding the engine keeps the object valid; a close meanwhile only makes its reads answer nothing.
  Moteur moteur = S.moteur.get();
  // The source and the index must both match, or the waveform of another entry would be returned
  // under this name.
  if (!moteur || !moteur->ouvert() || S.moteur_source.get() != std::optional<std::string>(source) ||
      S.moteur_index.load() != index)
    return std::string("Player not open on this link");
  // A stored failure is returned just like a stored waveform, so an engine is not asked for a
  // second dump.
  if (auto stored = moteur->onde_url()) return *stored;
  if (moteur->onde_lancee.load()) return std::string("Busy");
  Json audio = _infos_audio_seul(*moteur);
  if (!audio.value("audioOnly", false)) return std::string("Not an audio stream");
  double duree = moteur->nombre("duration").value_or(0.0);
  // Written as a negation so that NaN is refused too; a stream of unknown length counts as 0 and
  // stops here.
  if (!(duree > 0) || duree > cb::ONDE_URL_MAX_S) return std::string("Too long for a waveform");

  // The whole sound must be in the cache: the demuxer at its end and the cached span covering the duration
  // (without Range support, or with the cache off, the end is reached with nothing kept).
  double debut = now_s();
  while (true) {
    std::string etat = moteur->texte("demuxer-cache-state").value_or("");
    // White space is removed so that the plain text search below matches however the engine spaces
    // its JSON.
    etat.erase(std::remove_if(etat.begin(), etat.end(), [](unsigned char c) { return std::isspace(c); }), etat.end());
    if (etat.find("\"eof\":true") != std::string::npos) {
      double covered = moteur->nombre("demuxer-cache-duration").value_or(0.0);
      // Half a second may be missing: a sound of 200 s needs at least 199.5 s in the cache.
      if (covered >= duree - 0.5) break;
      return std::string("Audio not fully loaded");
    }
    // The wait is given up when the engine closes, when another engine has taken its place or when
    // the time is over.
    if (!moteur->ouvert() || S.moteur.get() != moteur || now_s() - debut > link_waveform().cache_wait_s.load())
      return std::string("Audio not fully loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  fs::path cache = foundation::app_paths().documents_dir / "cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  // The result of the creation is not used; what counts is that the folder is there now.
  if (!fs::is_directory(cache, ec)) return std::string("Could not read the audio");
  // One dump per engine: a second dump-cache would block it, so the claim is taken exactly once.
  bool attendu = false;
  if (!moteur->onde_lancee.compare_exchange_strong(attendu, true)) {
    if (auto stored = moteur->onde_url()) return *stored;
    return std::string("Busy");
  }
  // The random name keeps dumps apart, and the file is deleted on each way out, after
  // _onde_fichier has finished reading it.
  ScopedTempFile dump{cache / foundation::path_from_utf8("onde_" + jobs::uuid4_hex() + ".mkv")};
  const WaveformAnswer echec = std::string("Could not read the audio");
  // The failure is stored before the dump starts, so the exits below need not store it; a call
  // arriving meanwhile gets this text until the real answer replaces it.
  moteur->set_onde_url(echec);
  ++link_waveform().dumps_sent;
  // One second beyond the duration is asked for, so that a slightly short duration does not cut
  // the end. A negative result means that the command was refused.
  if (moteur->commande({"dump-cache", "0", fmt::format("{:.3f}", duree + 1), foundation::path_to_utf8(dump.chemin)}) <
      0)
    return echec;

  int64_t previous = -1;
  int repetitions = 0;
  double limite = now_s() + link_waveform().file_wait_s.load();
  // The file counts as complete once its size has stayed the same, and above zero, for three
  // checks in a row: 100, 200, 200, 200, 200 ends at the fifth. A file not there yet reads as -1
  // and does not count.
  while (repetitions < 3 && now_s() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code e2;
    auto taille = fs::file_size(dump.chemin, e2);
    int64_t read_size = e2 ? -1 : static_cast<int64_t>(taille);
    if (read_size == previous && read_size > 0) ++repetitions;
    else repetitions = 0;
    previous = read_size;
  }
  // The deadline passed before the size settled; a half-written file would give a waveform that
  // stops early.
  if (repetitions < 3) return echec;
  WaveformAnswer res = _onde_fichier(foundation::path_to_utf8(dump.chemin));
  moteur->set_onde_url(res);
  return res;
}

// Finds the selection entry behind the request and chooses the route: links go through the
// engine's cache, other entries are read as local files. A source that is not in the selection is
// refused before any file is opened here.
WaveformAnswer waveform_analysis(const WaveformRequest& asked) {
  const std::string& source = asked.source;
  if (source.empty()) return std::string("No source");
  const int index = asked.video_index;
  auto fichier = _fichier_de_selection(source, index);
  if (!fichier) return std::string("Not in the selection");
  std::string bas = *fichier;
  std::transform(bas.begin(), bas.end(), bas.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* p : {"http://", "https://", "ytdl://"})
    if (bas.rfind(p, 0) == 0) return _onde_url(source, index);
  auto local = local_file(*fichier);
  if (!local) return std::string("File not found");
  return _onde_fichier(foundation::path_to_utf8(*local));
}

}  // namespace tarv::player

namespace tarv::player {

// Turns a standard exception into the text form of the answer, so the caller has one kind of
// failure to handle.
SpectrumAnswer audio_spectrum(const SpectrumRequest& asked) {
  try {
    return player::spectrum_analysis(asked);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

WaveformAnswer audio_waveform(const WaveformRequest& asked) {
  // Covers, for instance, a probe thread that could not be started, which _onde_fichier does not
  // catch itself.
  try {
    return player::waveform_analysis(asked);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace tarv::player
