/*
 * Answers requests about files on disk: the kind of each input, its subtitle tracks, the local
 * file card, a thumbnail, the specs of a finished output and the media files of a folder. Paths
 * are first made absolute, then ffprobe or ffmpeg is run through run_tool and its JSON is read
 * leniently. HEIF stills take a separate path, through libheif, ahead of those tools. The card is
 * built in steps: probe_card fills a CardProbe, card_thumbnail uses its duration, and card_of
 * assembles the reply. Failures come back as JSON with "ok" false, or as an empty list.
 */
#include "mediainfo/local_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ffmpeg/media_sniff.h"
#include "config/config.h"
#include "ffmpeg/retry.h"
#include "ffmpeg/tool_env.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "mediainfo/iso_text_tracks.h"
#include "mediainfo/json_util.h"
#include "mediainfo/heif_file.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/media_report.h"
#include "mediainfo/probe_runner.h"
#include "mediainfo/stream_facts.h"
#include "mediainfo/stream_labels.h"
#include "foundation/temp_files.h"
#include "mediainfo/text_util.h"
#include "plateforme/child_process.h"
#include "foundation/threads.h"

namespace tarv::mediainfo {

namespace fs = std::filesystem;
using foundation::format_f;
using foundation::format_g;
using foundation::read_all;
using foundation::TempFile;

namespace {

// Monotonic seconds: a single reading means nothing, but the difference of two is an elapsed time
// that a change of the system clock does not disturb.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The error_code overload keeps an unreadable folder from throwing; it gives "" like an unset one.
std::string base_dir() {
  std::error_code ec;
  const fs::path& b = foundation::app_paths().base_dir;
  if (!b.empty() && fs::is_directory(b, ec)) return foundation::path_to_utf8(b);
  return "";
}

// One absolute path, made once: the checks and the children (which run in the install folder) see the
// same file.
std::string absolute_text(const std::string& text) {
  // Empty stays empty, so that a missing path is not turned into the current folder and the
  // callers' empty checks still work.
  if (text.empty()) return text;
  std::error_code ec;
  fs::path p = fs::absolute(foundation::path_from_utf8(text), ec);
  if (ec) return text;
  // The normal form is worked out on the text alone: "a/../b" becomes "b" without looking at links
  // on the disk.
  return foundation::path_to_utf8(p.lexically_normal());
}

// The predicates below all rest on this one: an empty path and a path without a status both read
// as "not there".
std::optional<foundation::FileStatus> status_of(const std::string& p) {
  if (p.empty()) return std::nullopt;
  return foundation::file_status(foundation::path_from_utf8(p));
}
bool exists_any(const std::string& p) { return status_of(p).has_value(); }
bool is_regular(const std::string& p) {
  auto st = status_of(p);
  return st && st->regular();
}
bool is_dir(const std::string& p) {
  auto st = status_of(p);
  return st && st->directory();
}

std::optional<std::string> ffprobe_program() { return resolve_program(ffprobe_path()); }
std::optional<std::string> ffmpeg_program() { return resolve_program(ffmpeg::ffmpeg_path()); }

// A child run with both streams apart, decoded as UTF-8 with replacement.
struct Run {
  // Read in this order: `started`, then `timed_out`, then `code`. The exit code says something
  // about the file only when the first two are fine.
  bool started = false;
  bool timed_out = false;
  int code = -1;
  std::string out, err;
  std::string start_error;
};
// Runs the program to its end or to the timeout and hands back both streams. The replacement of
// bad bytes matters because parts of this text end up in logs, in error messages and in JSON.
Run run_tool(const std::vector<std::string>& argv, double timeout_s, bool in_base_dir = true) {
  plateforme::SplitCaptureOptions o;
  if (in_base_dir) o.working_dir = foundation::path_from_utf8(base_dir());
  auto c = plateforme::run_capture_split(argv, timeout_s, o);
  Run r;
  r.started = c.started;
  r.timed_out = c.timed_out;
  r.code = c.exit_code;
  r.start_error = c.error;
  r.out = utf8_replace(c.out);
  r.err = utf8_replace(c.err);
  return r;
}

// Keeps at most `n` bytes from the end. When the cut falls inside a UTF-8 character it moves
// forward, so with n = 300 and a cut on the second byte of a two-byte letter, 299 bytes remain.
std::string last_chars(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = s.size() - n;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;  // character boundary
  return s.substr(cut);
}

// A unique empty "<tmp>/tarv_thumb_XXXXXX.jpg", removed by the owner.
struct TempJpeg : TempFile {
  TempJpeg() : TempFile("tarv_thumb_", ".jpg") {}
};

// A HEIF still (which this ffmpeg cannot read) rendered by libheif into a temporary PNG that the thumbnail
// runs read instead; removed when the owner goes. `ok` is false when the picture could not be decoded.
struct HeifRender : TempFile {
  bool ok = false;
  // A failed decode leaves `ok` false and the temporary file without a picture, so `ok` has to be
  // tested before `path` is given to ffmpeg.
  explicit HeifRender(const std::string& src) : TempFile("tarv_heif_", ".png") {
    auto png = heif_png(src, false);
    if (!png) return;
    const int fd =
        foundation::open_file(foundation::path_from_utf8(path), foundation::OPEN_WRITE | foundation::OPEN_TRUNCATE);
    // True only after the whole PNG is written; a partial write counts as a failed render.
    ok = fd >= 0 && foundation::write_all(fd, *png);
    // Closed before the constructor ends, so ffmpeg later opens a file that this process no longer
    // holds for writing.
    if (fd >= 0) foundation::close_file(fd);
  }
};

// The value after "-vf" with the colour fix in front (the scale stays last).
void prepend_fix(std::vector<std::string>& cmd, const std::string& fix) {
  // Stops one short of the end because the filter is the argument after "-vf". With fix "F",
  // "scale=320:-1" becomes "F,scale=320:-1"; a command without "-vf" is left as it is.
  for (size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == "-vf") {
      cmd[i + 1] = fix + "," + cmd[i + 1];
      return;
    }
}

bool in_set(const auto& set, std::string_view v) { return std::find(set.begin(), set.end(), v) != set.end(); }

// Extension of a folder entry's name: from the last dot, with at least one non-dot character before it.
std::string listing_ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // A name whose only dots lead it has no extension: ".mp4" gives "", while "a.MP4" gives ".mp4".
  if (name.find_first_not_of('.') >= dot) return "";
  return ascii_lower(name.substr(dot));
}

// Drops the last extension only: "clip.tar.gz" gives "clip.tar". A name that starts with its only
// dot, such as ".hidden", is kept whole.
std::string stem_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A file without a status gets 0, which makes it the oldest in the newest-first choices below.
double mtime_of(const std::string& p) {
  auto st = status_of(p);
  return st ? st->mtime_s() : 0;
}

}  // namespace

std::string jpeg_data_uri(const std::string& bytes) {
  return "data:image/jpeg;base64," + foundation::base64_encode(bytes);
}

// ---------------------------------------------------------------------------------------------
// Input kinds.

std::string classify_probed_streams(const Json& streams) {
  // Decides from the first video stream that is not a cover picture; sound counts only when there
  // is no such stream. A codec outside the image set is "video" at once, and an image codec is
  // settled by its frame count.
  if (!streams.is_array()) return "unsupported";
  const Json* first_video = nullptr;
  bool audio = false;
  for (const Json& s : streams) {
    if (!s.is_object()) continue;
    std::string type = json_text(member(s, "codec_type")).value_or("");
    if (type == "video") {
      const Json& disp = object_or_empty(s, "disposition");
      // Cover art is stored as a video stream. Skipping it is what lets a song with a cover come
      // out as "audio".
      if (!json_empty(member(disp, "attached_pic"))) continue;
      if (!first_video) first_video = &s;
    } else if (type == "audio") {
      audio = true;
    }
  }
  if (first_video) {
    std::string codec = ascii_lower(json_text(member(*first_video, "codec_name")).value_or(""));
    if (!in_set(config::PROBE_IMAGE_CODECS, codec)) return "video";
    int64_t frames = 0;
    const Json* nb = member(*first_video, "nb_read_frames");
    // The count is accepted as text or as a number; text that is not a number counts as 0 frames.
    if (nb && nb->is_string()) frames = parse_int_text(nb->get<std::string>()).value_or(0);
    else if (nb && nb->is_number_integer()) frames = nb->get<int64_t>();
    // No frame could be read, so the file is not accepted on the strength of its codec name.
    if (frames <= 0) return "unsupported";
    // The probe stops after three packets, so the number is not the file's full count. It only
    // separates one frame from several: 1 gives "image", 2 or 3 gives "animation".
    return frames > 1 ? "animation" : "image";
  }
  return audio ? "audio" : "unsupported";
}

// Classifies a list of paths into a map keyed by the text given. One unreadable file does not fail
// the call: it stays "unsupported" and the loop goes on.
Json probe_input_kinds(const Json& paths) {
  if (!paths.is_array()) return Json{{"ok", false}, {"error", "paths must be a list"}, {"kinds", Json::object()}};
  Json kinds = Json::object();
  auto prog = ffprobe_program();
  size_t count = 0;
  for (const Json& entry : paths) {
    // The limit counts entries, not results, so skipped ones (not text, or blank) use up part of
    // the 200.
    if (count++ >= 200) break;
    if (!entry.is_string()) continue;
    const std::string& given = entry.get_ref<const std::string&>();
    if (strip_unicode(given).empty()) continue;
    std::string kind = "unsupported";
    std::string path = absolute_text(given);
    // Tested before ffprobe, and also when ffprobe is absent, since libheif handles these files.
    if (is_regular(path) && is_heif_still(path)) {
      kind = "image";
    } else if (is_regular(path) && prog) {
      // "%+#3" limits reading to three packets, which keeps the frame count quick on long files.
      // "-pattern_type none" makes a "%03d" in a file name part of the name instead of an image
      // sequence.
      Run r = run_tool({*prog, "-v", "quiet", "-print_format", "json", "-count_frames", "-read_intervals", "%+#3",
                        "-show_entries", "stream=codec_type,codec_name,nb_read_frames:stream_disposition=attached_pic",
                        "-pattern_type", "none", path},
                       10.0);
      std::string failure;
      // These cases are logged. A non-zero exit or empty output is not: it is the ordinary answer
      // for a file that is no media, and the kind stays "unsupported".
      if (!r.started) failure = r.start_error.empty() ? "ffprobe could not be started" : r.start_error;
      else if (r.timed_out) failure = "ffprobe timed out after 10 s";
      else if (r.code == 0 && !strip_unicode(r.out).empty()) {
        auto doc = foundation::parse_json(r.out);
        if (!doc) failure = "ffprobe output is not JSON";
        else if (!doc->is_object()) failure = "ffprobe output is not an object";
        else kind = classify_probed_streams(doc->contains("streams") ? (*doc)["streams"] : Json());
      }
      if (!failure.empty()) {
        std::printf("[probe_input_kinds] %s: %s\n", given.c_str(), failure.c_str());
        std::fflush(stdout);
      }
    }
    // A HEIF-named file that is_heif_still did not accept can still be probed as video because of
    // its codec; its extension then decides for "image".
    if (kind == "video") {
      std::string low = ascii_lower(given);
      for (auto ext : config::HEIF_EXTS)
        if (ends_with(low, ext)) kind = "image";
    }
    // Keyed by the text as given, not the absolute path, so the caller can look up its own
    // entries. A path listed twice ends as one key.
    kinds[given] = kind;
  }
  return Json{{"ok", true}, {"kinds", kinds}};
}

// ---------------------------------------------------------------------------------------------
// Subtitle tracks.

namespace {
// The tracks of a list of subtitle streams as ffprobe describes them, numbered in their order; none when a
// stream is not an object.
std::optional<Json> subtitle_tracks_of(const Json& streams) {
  Json tracks = Json::array();
  int i = 0;
  for (const Json& s : streams) {
    // One bad entry refuses the whole list: skipping it would shift the positions of the tracks
    // after it.
    if (!s.is_object()) return std::nullopt;
    std::string codec = ascii_lower(json_text(member(s, "codec_name")).value_or(""));
    const Json& tags = object_or_empty(s, "tags");
    const Json& disp = object_or_empty(s, "disposition");
    auto lang_tag = _media_info_tag(&tags, "language");
    auto name = _media_info_language_name(lang_tag);
    auto title_tag = _media_info_tag(&tags, "title");
    auto title = title_tag ? _media_info_clean(Json(*title_tag)) : std::nullopt;
    // A disposition that is missing or not a number reads as 0, so the flag is off.
    bool forced = read_int(member(disp, "forced")).value_or(0) != 0;
    bool def = read_int(member(disp, "default")).value_or(0) != 0;
    std::vector<std::string> parts;
    if (name && !name->empty()) parts.push_back(*name);
    if (title && !title->empty()) parts.push_back(*title);
    if (forced) parts.push_back("Forced");
    // The parts that exist are joined by a middle dot, for example a language name, a title and
    // "Forced". With none of them the first track becomes "Track 1".
    std::string label;
    for (size_t k = 0; k < parts.size(); ++k) label += (k ? " \xC2\xB7 " : "") + parts[k];
    if (label.empty()) label = "Track " + std::to_string(i + 1);
    Json t = Json::object();
    // The position among the subtitle streams, from 0, and not ffprobe's index in the whole file:
    // the first subtitle after one video and one audio stream is 0.
    t["index"] = i;
    t["label"] = label;
    t["language"] = lang_tag.value_or("");
    t["codec"] = codec;
    // Text codecs are the ones later offered for selection; the other tracks are listed but not
    // offered.
    t["text"] = in_set(config::SUBTITLE_TEXT_CODECS, codec);
    // ffprobe names no codec for a stream this ffmpeg cannot decode: nothing can convert or copy it.
    t["convertible"] = !codec.empty() && codec != "unknown" && codec != "none";
    t["default"] = def;
    t["forced"] = forced;
    tracks.push_back(std::move(t));
    ++i;
  }
  return tracks;
}

// A Matroska subtitle track that this ffmpeg reads as "unknown" (mkvmerge's S_TEXT/WEBVTT) is named by its
// codec ID: ffprobe's subtitle streams are the file's subtitle tracks in order. It stays not convertible and
// is not offered as text: ffmpeg cannot decode it ("Decoder (codec none) not found").
void name_matroska_unknown_tracks(const std::string& path, Json& tracks) {
  // The file is opened again only when some track lacks a usable codec name, so ordinary files pay
  // nothing here.
  bool unknown = false;
  for (const auto& t : tracks) unknown = unknown || t.value("codec", "") == "unknown" || t.value("codec", "").empty();
  if (!unknown) return;
  auto head = read_file_head(path, 4);
  // Matroska and WebM files begin with these four EBML bytes. Checking them first spares other
  // formats the track parser.
  if (!head || head->size() != 4 || head->compare(0, 4, "\x1A\x45\xDF\xA3") != 0) return;
  auto mkv = matroska_tracks(path);
  if (!mkv) return;
  std::vector<const MatroskaTrack*> subtitles;
  for (const auto& t : mkv->tracks)
    if (t.type == 17) subtitles.push_back(&t);
  // The two lists are paired by position alone. With different lengths a name could land on the
  // wrong track, so nothing is changed.
  if (subtitles.size() != tracks.size()) return;
  for (size_t i = 0; i < subtitles.size(); ++i) {
    const std::string codec = tracks[i].value("codec", "");
    if (codec != "unknown" && !codec.empty()) continue;
    // Only "codec" is rewritten; "text" and "convertible" keep the values set from the unknown
    // codec.
    if (auto named = matroska_codec_unknown_to_ffmpeg(subtitles[i]->codec)) {
      tracks[i]["codec"] = named->first;
    }
  }
}

}  // namespace

// Lists ffprobe's subtitle streams, names those Matroska tracks it calls unknown, then appends the
// WebVTT tracks that wvtt_tracks finds in an MP4. The order matters: the naming step compares
// track counts, so it has to run before anything is appended.
Json list_subtitle_tracks(const std::string& file_path) {
  auto fail = [](const char* e) { return Json{{"ok", false}, {"error", e}, {"tracks", Json::array()}}; };
  // What went wrong goes to the log; the page gets one sentence.
  auto unreadable = [&](const std::string& why) {
    foundation::log_warning("list_subtitle_tracks(" + file_path + "): " + why);
    return fail("Unable to read subtitle tracks");
  };
  std::string path = absolute_text(file_path);
  if (path.empty() || !exists_any(path)) return fail("File not found");
  auto prog = ffprobe_program();
  if (!prog) return fail("ffprobe not available");
  // "-select_streams s" leaves only subtitle streams in the document, so a stream's place in the
  // array is its subtitle index.
  Run r = run_tool({*prog, "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams", "s",
                    "-pattern_type", "none", path},
                   30.0, false);
  if (!r.started) return unreadable("ffprobe could not be started: " + r.start_error);
  if (r.timed_out) return unreadable("ffprobe timed out after 30 s");
  if (r.code != 0) return fail("Unable to read subtitle tracks");
  Json doc = Json::object();
  // Empty output with exit code 0 and a JSON null are both taken as a file without subtitle
  // streams, not as a failure.
  if (!strip_unicode(r.out).empty()) {
    auto parsed = foundation::parse_json(r.out);
    if (!parsed) return unreadable("ffprobe output is not JSON");
    if (!parsed->is_null()) doc = *parsed;
  }
  if (!doc.is_object()) return unreadable("ffprobe output is not an object");
  const Json* streams = member(doc, "streams");
  Json tracks = Json::array();
  // A missing or null "streams" also means no tracks. Another type is refused, because the result
  // could not be told from an empty list.
  if (streams && !streams->is_null()) {
    if (!streams->is_array()) return unreadable("streams is not a list");
    auto read = subtitle_tracks_of(*streams);
    if (!read) return unreadable("a stream is not an object");
    tracks = std::move(*read);
    name_matroska_unknown_tracks(path, tracks);
  }
  // MP4's WebVTT tracks, data streams to this ffmpeg: shown after the subtitle streams, never offered.
  for (const auto& w : wvtt_tracks(path)) {
    // An empty language is passed as none, so the track is labelled by its number instead.
    auto name = _media_info_language_name(w.language.empty() ? std::nullopt : std::optional<std::string>(w.language));
    // Numbering goes on from the streams already listed: after two of them the first WebVTT track
    // has index 2 and, without a language name, the label "Track 3".
    const int i = static_cast<int>(tracks.size());
    tracks.push_back(Json{{"index", i},
                          {"label", name && !name->empty() ? *name : "Track " + std::to_string(i + 1)},
                          {"language", w.language},
                          {"codec", "webvtt"},
                          {"text", false},
                          {"convertible", false},
                          {"default", false},
                          {"forced", false}});
  }
  return Json{{"ok", true}, {"tracks", tracks}};
}

// Gathers the distinct languages of the text tracks over a whole selection. Files are probed in
// parallel, and the replies are then read in selection order, so the result does not depend on
// which probe ends first.
Json list_selection_subtitle_languages(const Json& input_path) {
  try {
    std::string text = input_path.is_string() ? input_path.get<std::string>() : "";
    std::vector<std::string> pieces;
    const std::string sep = "|MULTI|";
    size_t start = 0;
    while (true) {
      size_t at = text.find(sep, start);
      // "a|MULTI||MULTI|b" gives the pieces "a", "" and "b"; the blank one is dropped below. Text
      // without the separator is a single piece.
      std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (!strip_unicode(piece).empty()) pieces.push_back(piece);
      if (at == std::string::npos) break;
      start = at + sep.size();
    }
    // A pool of 4: at most four ffprobe runs at once; replies kept in the order of the pieces.
    std::vector<Json> replies(pieces.size());
    // The shared counter hands out each index once, so no two workers write the same element.
    // `replies` already has its full size and does not move while they run.
    std::atomic<size_t> next{0};
    {
      // The threads join when this vector is destroyed at the end of the block. That has to stay
      // ahead of the loop over `replies`, which reads without a lock.
      std::vector<std::jthread> pool;
      size_t workers = std::min<size_t>(4, pieces.size());
      for (size_t w = 0; w < workers; ++w)
        pool.push_back(foundation::start_jthread("subtitle-probe", [&](std::stop_token) {
          for (size_t i = next++; i < pieces.size(); i = next++) {
            // An exception that leaves a thread function ends the process, so it is turned into an
            // empty reply. That reply has no "ok" and is skipped below.
            try {
              replies[i] = list_subtitle_tracks(pieces[i]);
            } catch (...) {
              replies[i] = Json::object();
            }
          }
        }));
    }
    Json langs = Json::array();
    std::vector<std::string> seen;
    for (const Json& reply : replies) {
      if (reply.value("ok", false) != true) continue;
      for (const Json& t : array_or_empty(reply, "tracks")) {
        if (t.value("text", false) != true) continue;
        // Trimmed and in lower case before comparing, so "FRE" and "fre " give one entry, placed
        // where it was first seen.
        std::string lang = ascii_lower(strip_unicode(json_text(member(t, "language")).value_or("")));
        if (lang.empty() || std::find(seen.begin(), seen.end(), lang) != seen.end()) continue;
        seen.push_back(lang);
        langs.push_back(lang);
      }
    }
    return langs;
  } catch (...) {
    return Json::array();
  }
}

namespace {
// The text tracks of a list_subtitle_tracks answer, as the card offers them.
Json offered_subtitles(const Json& reply) {
  // Filters a reply down to its text tracks. A failed reply, or one with a missing or mistyped
  // field, gives an empty list, so subtitles cannot make a card fail.
  try {
    if (reply.value("ok", false) != true) return Json::array();
    Json out = Json::array();
    for (const Json& t : array_or_empty(reply, "tracks")) {
      if (t.value("text", false) != true) continue;
      // The code is the track index as text, so track 2 has code "2" even when earlier tracks were
      // left out.
      out.push_back(Json{{"code", std::to_string(t.at("index").get<int64_t>())},
                         {"name", t.at("label").get<std::string>()},
                         {"language", json_text(member(t, "language")).value_or("")}});
    }
    return out;
  } catch (...) {
    return Json::array();
  }
}
// The same from subtitle streams already read, failing as list_subtitle_tracks fails: with no track.
Json offered_subtitles_of(const Json& streams) {
  auto tracks = subtitle_tracks_of(streams);
  if (!tracks) return Json::array();
  return offered_subtitles(Json{{"ok", true}, {"tracks", *tracks}});
}
}  // namespace

// Costs an ffprobe run of its own; the card calls it only when its own probe could not supply the
// subtitle streams.
Json _sous_titres_proposables(const std::string& file_path) {
  return offered_subtitles(list_subtitle_tracks(file_path));
}

// ---------------------------------------------------------------------------------------------
// The local file card.

namespace {

std::string video_codec_label(const std::string& codec_name) {
  std::string up = upper_ascii(codec_name);
  if (up == "H264" || up == "AVC") return "H.264";
  if (up == "H265" || up == "HEVC") return "H.265";
  if (up == "VP9" || up == "AV1") return up;
  // An unlisted codec shows the first eight characters of its name: "mpeg2video" gives "MPEG2VID".
  return up.substr(0, 8);
}

std::string audio_codec_label(const std::string& codec_name) {
  std::string up = upper_ascii(codec_name);
  if (up.empty()) return "";
  // Matched by substring, so variants share one label: "mp3float" gives "MP3". Other names are cut
  // to six characters, "pcm_s16le" to "PCM_S1".
  if (contains(up, "AAC")) return "AAC";
  if (contains(up, "OPUS")) return "Opus";
  if (contains(up, "MP3")) return "MP3";
  if (contains(up, "FLAC")) return "FLAC";
  if (contains(up, "VORBIS")) return "Vorbis";
  return up.substr(0, 6);
}

// A stream field that must be text when present ("" when absent); none when it is something else.
std::optional<std::string> text_or_empty(const Json& s, const char* k) {
  // Absent and wrongly typed are kept apart: the first is normal and gives "", the second makes
  // the stream readers stop.
  const Json* v = member(s, k);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> digits_only(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  // Eighteen digits always fit in 64 bits, so stoll below cannot overflow and throw. Signs, spaces
  // and "N/A" are refused as well.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// Carries empty values for the main card fields, so a reader of the card finds them after a
// failure too. "timeout" is present only when it is true.
Json card_failure(const std::string& error, bool timeout = false) {
  Json j = Json::object();
  j["ok"] = false;
  if (timeout) j["timeout"] = true;
  j["error"] = error;
  j["title"] = "";
  j["thumbnail"] = "";
  j["duration"] = 0.0;
  j["specs"] = Json::array();
  return j;
}

}  // namespace

namespace {
// The stream facts of a card.
struct CardStreams {
  // Zero and empty text mean "not read". heif_card fills this struct by position, so a new or
  // moved field changes what its values mean.
  int64_t width = 0, height = 0;
  double fps = 0;
  std::string vcodec, acodec;
  int64_t sample_rate = 0;
  std::string pix_fmt;
  bool alpha = false;
  int64_t channels = 0;
};
// Both kinds of card are assembled here, which keeps the keys the same for a HEIF still and a
// probed file.
Json card_of(const std::string& title, const std::string& thumbnail, double duration, const Json& specs,
             const Json& subtitles, const CardStreams& s) {
  Json card = Json::object();
  card["ok"] = true;
  card["title"] = title;
  card["thumbnail"] = thumbnail;
  card["thumbnails"] = thumbnail.empty() ? Json::array() : Json::array({thumbnail});
  card["is_playlist"] = false;
  card["platform"] = "file";
  card["count"] = 0;
  card["duration"] = duration;
  card["specs"] = specs;
  card["subtitles"] = subtitles;
  card["width"] = s.width;
  card["height"] = s.height;
  // An unknown rate is written as the integer 0 and not as the real 0.0.
  card["fps"] = s.fps != 0 ? Json(s.fps) : Json(0);
  card["vcodec"] = s.vcodec;
  card["acodec"] = s.acodec;
  card["sample_rate"] = s.sample_rate;
  card["pix_fmt"] = s.pix_fmt;
  card["alpha"] = s.alpha;
  card["channels"] = s.channels;
  return card;
}

// The card of a HEIF still, from its report (read with libheif) and a thumbnail of its render.
Json heif_card(const std::string& path, const std::string& title) {
  // The full report supplies size, format and pixel format here, since ffprobe cannot read the
  // file. Without a report there is no card.
  Json md = get_media_details(path);
  if (md.value("ok", false) != true) return card_failure(md.value("error", std::string("Unable to read this file")));
  // The two branches make this a temporary copy whose life the reference extends, so the pointers
  // that member() returns below stay valid to the end.
  const Json& img = md["image"].is_object() ? md["image"] : Json::object();
  const int64_t width = read_int(member(img, "width")).value_or(0),
                height = read_int(member(img, "height")).value_or(0);
  // The thumbnail is optional: without ffmpeg, or when the render or the run fails, it stays empty
  // and the card is still "ok".
  std::string thumbnail;
  if (auto ffmpeg_prog = ffmpeg_program()) {
    // Both temporary files have to live until the thumbnail's bytes are read back; they are
    // removed when this block ends.
    HeifRender render(path);
    TempJpeg tmp;
    if (render.ok) {
      Run r = run_tool({*ffmpeg_prog, "-i", render.path, "-vframes", "1", "-vf", "scale=320:-1:flags=lanczos", "-q:v",
                        "2", tmp.path, "-y"},
                       10.0);
      if (r.started && !r.timed_out && ffmpeg::_thumb_written(r.code, tmp.path))
        thumbnail = jpeg_data_uri(read_all(tmp.path));
    }
  }
  Json specs = Json::array();
  if (auto f = json_text(member(img, "format"))) specs.push_back(*f);
  // Shown only when both sides are known, for example "4032×3024".
  if (width && height) specs.push_back(std::to_string(width) + "\xC3\x97" + std::to_string(height));
  std::string pix_fmt;
  if (const Json* raw = member(img, "raw"))
    for (const auto& r : *raw)
      if (r.value("label", "") == "Pixel format") pix_fmt = r.value("value", "");
  // The report's format stands in for a probed codec name: AVIF holds AV1, and the other stills
  // are given as HEVC.
  const std::string codec = img.value("format", "") == "AVIF" ? "av1" : "hevc";
  return card_of(title, thumbnail, 0.0, specs, Json::array(),
                 {width, height, 0, codec, "", 0, pix_fmt, img.value("hasAlpha", false), 0});
}
}  // namespace

namespace {

// What the card's own ffprobe run read of the file. A document that stops making sense part-way keeps what
// was read before (the card shows it), and no subtitle streams.
struct CardProbe {
  // Filled bit by bit by the stream readers. An unset `subtitle_streams` means "not read", while
  // an empty array means "read, and there are none"; only the first leads to a second probe.
  double duration = 0.0;
  Json specs = Json::array();
  CardStreams streams;
  // The subtitle streams: the card's tracks come from them instead of a second ffprobe of the same file
  // (that one still runs when this probe did not read the streams).
  std::optional<Json> subtitle_streams;
};

// One video stream: the first that is not a cover picture gives the card's codec, pixel format and alpha;
// each adds its codec, resolution and rate badges.
std::optional<std::string> read_video_stream(const Json& s, CardProbe& p) {
  // Returns a reason only for a field of the wrong type. What was stored before that point stays
  // in `p`.
  auto codec = text_or_empty(s, "codec_name");
  if (!codec) return "unexpected value for codec_name";
  auto& st = p.streams;
  // An empty vcodec marks that no main stream has been taken yet. A cover picture does not pass,
  // so a real video stream after it can still fill these fields.
  if (st.vcodec.empty() && json_empty(member(object_or_empty(s, "disposition"), "attached_pic"))) {
    st.vcodec = ascii_lower(*codec);
    auto pix_fmt = text_or_empty(s, "pix_fmt");
    if (!pix_fmt) return "unexpected value for pix_fmt";
    st.pix_fmt = ascii_lower(*pix_fmt);
    st.alpha = _media_info_pix_fmt_has_alpha(st.pix_fmt);
    if (!st.alpha) {
      // VP8 and VP9 in WebM keep transparency beside a plain pixel format such as yuv420p; the
      // "alpha_mode" tag with value "1" is the sign of it.
      auto mode = _media_info_tag(&object_or_empty(s, "tags"), "alpha_mode");
      st.alpha = mode && *mode == "1";
    }
  }
  std::string label = video_codec_label(*codec);
  if (!label.empty()) p.specs.push_back(label);
  Geometry g = _media_info_geometry(s);
  st.width = g.width.value_or(0);
  st.height = g.height.value_or(0);
  // A side that could not be read is passed as null, and the badge is left out when
  // _resolution_badge gives none.
  if (auto badge = _resolution_badge(g.width ? Json(*g.width) : Json(), g.height ? Json(*g.height) : Json()))
    p.specs.push_back(*badge);
  auto fr = _media_info_frame_rate(s).fps;
  // Two decimals are kept, so 30000/1001 becomes 29.97 and the badge "29.97fps". An unknown rate
  // is 0 and adds no badge.
  st.fps = (fr && *fr != 0) ? foundation::py_round(*fr, 2) : 0;
  if (st.fps > 0) p.specs.push_back(format_g(st.fps) + "fps");
  return std::nullopt;
}

// One audio stream: the first gives the card's codec, rate and channels; each adds its codec, bit rate and
// sampling badges.
std::optional<std::string> read_audio_stream(const Json& s, CardProbe& p) {
  auto codec = text_or_empty(s, "codec_name");
  if (!codec) return "unexpected value for codec_name";
  const Json* sr = member(s, "sample_rate");
  std::optional<int64_t> sr_int;
  // Null and empty text count as no sample rate; text that is not a number ends the same way
  // through parse_int_text.
  if (sr && !sr->is_null() && !(sr->is_string() && sr->get<std::string>().empty())) {
    if (sr->is_number_integer()) sr_int = sr->get<int64_t>();
    else if (sr->is_string()) sr_int = parse_int_text(sr->get<std::string>());
  }
  auto& st = p.streams;
  // The first audio stream with a codec name fills the card's fields; later streams only add
  // badges.
  if (st.acodec.empty()) {
    st.acodec = ascii_lower(*codec);
    st.sample_rate = sr_int.value_or(0);
    st.channels = read_int(member(s, "channels")).value_or(0);
  }
  std::string label = audio_codec_label(*codec);
  if (!label.empty()) p.specs.push_back(label);
  // Whole kilobits, cut and not rounded: 127999 gives "127kb/s". A missing or non-numeric bit rate
  // adds no badge.
  if (auto br = digits_only(member(s, "bit_rate"))) p.specs.push_back(std::to_string(*br / 1000) + "kb/s");
  if (sr_int) {
    // Whole kilohertz: 44100 gives "44kHz". Below 1000 the division would show 0, so plain hertz
    // are used.
    if (*sr_int >= 1000) p.specs.push_back(std::to_string(*sr_int / 1000) + "kHz");
    else p.specs.push_back(std::to_string(*sr_int) + "Hz");
  }
  return std::nullopt;
}

// ffprobe's document of the file into `p`; why it stopped making sense, or none.
std::optional<std::string> read_card_document(const std::string& text, CardProbe& p) {
  auto doc = foundation::parse_json(text);
  if (!doc || !doc->is_object()) return "ffprobe output is not a JSON object";
  const Json& format = object_or_empty(*doc, "format");
  if (const Json* d = member(format, "duration")) {
    auto v = read_real(d);
    // Returning here leaves the streams unread and `subtitle_streams` unset, so the card shows no
    // codec and asks for the subtitles separately.
    if (!v) return "duration is not a number";
    p.duration = *v;
  }
  const Json* streams = member(*doc, "streams");
  Json subtitles_seen = Json::array();
  if (streams && streams->is_array()) {
    for (const Json& s : *streams) {
      if (!s.is_object()) return "a stream is not an object";
      std::string type = json_text(member(s, "codec_type")).value_or("");
      std::optional<std::string> bad;
      if (type == "video") bad = read_video_stream(s, p);
      else if (type == "subtitle") subtitles_seen.push_back(s);
      else if (type == "audio") bad = read_audio_stream(s, p);
      // Streams read before the bad one keep their facts and badges. The subtitle list is not
      // handed over, because it may be incomplete.
      if (bad) return bad;
    }
  }
  // Reached only when no stream was refused. A missing or null list counts as read and empty; a
  // value of another type leaves the field unset.
  if (!streams || streams->is_null() || streams->is_array()) p.subtitle_streams = std::move(subtitles_seen);
  return std::nullopt;
}

// The card's probe of the file; the card answered at once when ffprobe timed out or refused the file.
std::optional<Json> probe_card(const std::string& path, double started, CardProbe& p) {
  auto probe = ffprobe_program();
  if (!probe) return std::nullopt;
  Run r = run_tool(
      {*probe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-pattern_type", "none", path},
      LOCAL_INFO_PROBE_TIMEOUT_S);
  // Tested before `started` and the exit code, and answered with the "timeout" mark, so no
  // thumbnail run follows on a file that already used up its time.
  if (r.timed_out) {
    foundation::log_warning(
        fmt::format("local info: ffprobe timed out ({}s) for {}", format_f(now_s() - started, 1), path));
    return card_failure(
        "Reading this file took more than " + std::to_string(static_cast<int>(LOCAL_INFO_PROBE_TIMEOUT_S)) + " s",
        true);
  }
  if (!r.started) {
    foundation::log_warning(fmt::format("local info: ffprobe failed ({}s) for {}: {}", format_f(now_s() - started, 1),
                                        path, r.start_error));
  } else if (r.code != 0 || strip_unicode(r.out).empty()) {
    std::string err = strip_unicode(r.err);
    foundation::log_warning(fmt::format("local info: ffprobe code={} ({}s) for {}: {}", r.code,
                                        format_f(now_s() - started, 1), path, last_chars(err, 300)));
    // Only a non-zero exit refuses the file. Exit code 0 with empty output is logged, and the card
    // goes on without facts.
    if (r.code != 0) {
      std::string last;
      // The last line that is not blank becomes the message. getline leaves the "\r" of Windows
      // line ends, so a line with nothing else counts as blank.
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "\r") last = line;
      if (!last.empty() && last.back() == '\r') last.pop_back();
      // Said as Media info says it, not as ffmpeg's line ("Invalid data found when processing input").
      if (config::media_info_kind_of(path) != "subtitle" && starts_as_no_media(path))
        return card_failure(NOT_MEDIA_FILE);
      return card_failure(last.empty() ? "Unreadable media file" : last);
    }
  } else {
    std::optional<std::string> bad;
    // Caught here and not further out, so that an exception still leaves a card with the facts
    // gathered so far.
    try {
      bad = read_card_document(r.out, p);
    } catch (const std::exception& e) {  // the JSON library's own refusals
      bad = e.what();
    }
    if (bad)
      foundation::log_warning(
          fmt::format("local info: ffprobe failed ({}s) for {}: {}", format_f(now_s() - started, 1), path, *bad));
  }
  return std::nullopt;
}

// The card's thumbnail: the frame at half the duration (3 s when unknown, then the first frame), again
// without the source's broken colour tags when a picture's frame could not be made; empty when none.
std::string card_thumbnail(const std::string& path, double duration, bool has_picture, double started) {
  // Makes up to three runs of one command, changing it in place between them. A run that could not
  // start or timed out stops the sequence, so a stuck file does not cost the timeout again.
  auto ffmpeg_prog = ffmpeg_program();
  if (!ffmpeg_prog) return "";
  auto failed = [&](const std::string& why) {
    foundation::log_warning(
        fmt::format("local info: thumbnail failed ({}s) for {}: {}", format_f(now_s() - started, 1), path, why));
    return std::string();
  };
  try {  // the temporary file helpers throw when the file cannot be made or read back
    TempJpeg tmp;
    // A 120 s film is taken at 60 s, which avoids the black or title frames common at the start.
    double seek = duration > 0 ? duration * 0.5 : 3.0;
    // "-ss" stands before "-i" so that ffmpeg seeks in the input instead of decoding up to the
    // frame. The seek value has to stay at index 2, where the retry below replaces it.
    std::vector<std::string> cmd = {*ffmpeg_prog, "-ss", foundation::float_repr(seek), "-i",   path, "-vframes",
                                    "1",          "-vf", "scale=320:-1:flags=lanczos", "-q:v", "2",  tmp.path,
                                    "-y"};
    // A run that did not end by itself ends the thumbnail.
    std::optional<std::string> stopped;
    // Reads `cmd` by reference, so each call runs the command as last edited, and it records in
    // `stopped` why a run did not end.
    auto run_thumb = [&] {
      Run r = run_tool(cmd, LOCAL_INFO_PROBE_TIMEOUT_S);
      if (!r.started) stopped = "ffmpeg could not be started: " + r.start_error;
      else if (r.timed_out) stopped = "ffmpeg timed out";
      return r;
    };
    Run r = run_thumb();
    // With an unknown length, 3 s may lie past the end of a short clip or a still. ffmpeg then
    // writes no picture, and the start of the file is tried.
    if (!stopped && duration <= 0 && !ffmpeg::_thumb_written(r.code, tmp.path)) {
      cmd[2] = "0";
      r = run_thumb();
    }
    // The seek chosen above is kept for this run. An empty fix means there is nothing to correct,
    // so the same command is not repeated.
    if (!stopped && r.code != 0 && has_picture) {
      std::string fix = ffmpeg::source_color_tags_fix(path, LOCAL_INFO_PROBE_TIMEOUT_S);
      if (!fix.empty()) {
        prepend_fix(cmd, fix);
        r = run_thumb();
      }
    }
    if (stopped) return failed(*stopped);
    // The bytes are read while `tmp` still exists; the file goes away when this function returns.
    if (ffmpeg::_thumb_written(r.code, tmp.path)) return jpeg_data_uri(read_all(tmp.path));
    // A sound file without a cover has no frame to give, so the missing thumbnail is logged only
    // when a picture was expected.
    if (has_picture)
      foundation::log_warning(
          fmt::format("local info: thumbnail code={} for {}: {}", r.code, path, last_chars(strip_unicode(r.err), 300)));
    return "";
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace

// Builds the card in order: existence, HEIF stills, probe, thumbnail, subtitles. Only the first
// three can refuse the file outright; later gaps leave empty fields. Exceptions are logged and
// become a failed card, so none reaches the caller.
Json get_local_file_info(const std::string& file_path) {
  const double started = now_s();
  const std::string path = absolute_text(file_path);
  try {
    if (path.empty() || !exists_any(path)) {
      foundation::log_warning(fmt::format("local info: file not found: {}", file_path));
      return card_failure("File not found");
    }
    std::string title = stem_of(foundation::path_to_utf8(foundation::path_from_utf8(path).filename()));
    // Has to come before the probe, since ffprobe cannot read these files and would refuse them.
    if (is_regular(path) && is_heif_still(path)) return heif_card(path, title);
    CardProbe p;
    if (auto answered = probe_card(path, started, p)) return *answered;
    // A width other than 0 stands for "has a picture", which allows the colour fix and the log
    // line about a missing frame.
    const std::string thumbnail = card_thumbnail(path, p.duration, p.streams.width != 0, started);

    double elapsed = now_s() - started;
    // The time covers the probe and the thumbnail but not the subtitle fallback below.
    if (elapsed > 5) foundation::log_info(fmt::format("local info: slow probe {}s for {}", format_f(elapsed, 1), path));

    // Subtitle streams seen by the probe are reused. Otherwise the file is probed again, which
    // also looks for WebVTT tracks in an MP4.
    return card_of(title, thumbnail, p.duration, p.specs,
                   p.subtitle_streams ? offered_subtitles_of(*p.subtitle_streams) : _sous_titres_proposables(path),
                   p.streams);
  } catch (const std::exception& e) {
    foundation::log_record(foundation::LogLevel::ERROR, "local info: failed for " + path, e.what());
    return card_failure(e.what());
  } catch (...) {
    foundation::log_record(foundation::LogLevel::ERROR, "local info: failed for " + path);
    return card_failure("Unable to read this file");
  }
}

// ---------------------------------------------------------------------------------------------
// Thumbnails on request.

Json generate_thumbnail(const std::string& file_path) {
  // Takes a file, or a folder whose newest media file is used. Unlike the card, it reports a
  // missing picture as a failure.
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}}; };
  try {
    std::string path = absolute_text(file_path);
    if (is_dir(path)) {
      std::vector<std::string> exts = {".mp4", ".mkv", ".webm", ".mov", ".avi", ".gif"};
      for (auto e : config::MEDIA_INFO_IMAGE_EXTS)
        if (e != ".gif") exts.emplace_back(e);
      // The 6 is the number of extensions written out above. Only the image extensions after them
      // are sorted, so a change to that list has to change this number too.
      std::sort(exts.begin() + 6, exts.end());
      std::vector<std::string> names;
      std::error_code ec;
      // With the error_code overload a folder that cannot be opened lists nothing and ends in the
      // "No video file" reply.
      for (const auto& de : fs::directory_iterator(foundation::path_from_utf8(path), ec))
        names.push_back(foundation::path_to_utf8(de.path().filename()));
      struct Cand {
        std::string path;
        double mtime;
      };
      std::vector<Cand> cands;
      // Extensions form the outer loop, so candidates are grouped in list order. The stable sort
      // below keeps that order for equal times: an .mp4 comes before an .mkv of the same moment.
      for (const auto& ext : exts)
        for (const auto& n : names)
          if (n.size() >= ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0) {
            std::string p = foundation::path_to_utf8(foundation::path_from_utf8(path) / foundation::path_from_utf8(n));
            cands.push_back({p, mtime_of(p)});
          }
      if (cands.empty()) return fail("No video file found in directory");
      std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.mtime > b.mtime; });
      path = cands.front().path;
      // The file chosen in a folder the page named is held to the page's input rule like a file it names.
      if (auto bad = ffmpeg::page_input_problem(path)) return fail(ffmpeg::page_input_refusal(*bad));
    }
    if (!is_regular(path)) return fail("File not found");
    auto ffmpeg_prog = ffmpeg_program();
    if (!ffmpeg_prog) return fail("ffmpeg not found");
    // Declared out here and not inside the test, because the rendered PNG has to exist until the
    // last ffmpeg run is over.
    std::optional<HeifRender> heif;
    if (is_heif_still(path)) {
      heif.emplace(path);
      if (!heif->ok) return fail("Failed to generate thumbnail");
      // From here on the PNG is the input, for the duration probe and the extension test as well.
      path = heif->path;
    }
    // The duration only chooses the frame. Any failure of this probe leaves 0, and the first frame
    // is taken.
    double duration = 0.0;
    if (auto probe = ffprobe_program()) {
      Run r = run_tool({*probe, "-v", "quiet", "-print_format", "json", "-show_format", "-pattern_type", "none", path},
                       5.0);
      if (r.started && !r.timed_out && r.code == 0 && !strip_unicode(r.out).empty()) {
        auto doc = foundation::parse_json(r.out);
        if (doc && doc->is_object())
          if (const Json* d = member(object_or_empty(*doc, "format"), "duration"))
            duration = read_real(d).value_or(0.0);
      }
    }
    std::string ext =
        ascii_lower(media_info_extension(foundation::path_to_utf8(foundation::path_from_utf8(path).filename())));
    // ffprobe can report a short duration for a still, and seeking into it could pass its only
    // frame. A GIF may be animated, so it is treated as a video.
    bool still = ext != ".gif" && in_set(config::MEDIA_INFO_IMAGE_EXTS, ext);
    TempJpeg tmp;
    std::vector<std::string> cmd = {*ffmpeg_prog};
    // A 10 s clip gets "-ss 5.0" ahead of "-i"; without a duration the option is left out
    // altogether.
    if (duration > 0 && !still) cmd.insert(cmd.end(), {"-ss", foundation::float_repr(duration * 0.5)});
    cmd.insert(cmd.end(),
               {"-i", path, "-vframes", "1", "-vf", "scale=320:-1:flags=lanczos", "-q:v", "2", tmp.path, "-y"});
    // A run that did not end by itself is the answer.
    std::optional<std::string> stopped;
    auto run_thumb = [&]() {
      Run r = run_tool(cmd, 10.0);
      if (!r.started) stopped = "ffmpeg could not be started";
      else if (r.timed_out) stopped = "Thumbnail generation timed out";
      return r;
    };
    Run r = run_thumb();
    // A second run is made only when the source's colour tags need a fix; otherwise it would fail
    // in the same way.
    if (!stopped && r.code != 0) {
      std::string fix = ffmpeg::source_color_tags_fix(path);
      if (!fix.empty()) {
        prepend_fix(cmd, fix);
        r = run_thumb();
      }
    }
    // Checked before the output file, so a run that was cut short is reported as such even if it
    // left some bytes behind.
    if (stopped) return fail(*stopped);
    if (!ffmpeg::_thumb_written(r.code, tmp.path)) return fail("Failed to generate thumbnail");
    return Json{{"ok", true}, {"thumbnail", jpeg_data_uri(read_all(tmp.path))}};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Output specs.

namespace {

// Lower case, guillemets, quotes and backticks removed, then anything but a-z, 0-9 and white space.
std::string simple_text(const std::string& text) {
  // Static, so the patterns are compiled once and then shared by the many calls made for each
  // folder entry.
  static const foundation::Regex quotes("[\xC2\xAB\xC2\xBB\"'`]");
  static const foundation::Regex others(R"([^a-z0-9\s])");
  std::string low = ascii_lower(text);
  // "My_Clip-01!" becomes "myclip01", which lets names compare equal when only their punctuation
  // differs.
  return strip_unicode(others.sub(quotes.sub(low, ""), ""));
}

// Steps of 1024 with short unit names: 1023 gives "1023B", 1536 gives "1.5KB" and 5368709120 gives
// "5.00GB".
std::string fmt_size(int64_t n) {
  double v = static_cast<double>(n);
  if (n < 1024) return std::to_string(n) + "B";
  if (n < 1048576) return format_f(v / 1024, 1) + "KB";
  if (n < 1073741824) return format_f(v / 1048576, 1) + "MB";
  return format_f(v / 1073741824, 2) + "GB";
}

}  // namespace

namespace {

// The output a job wrote into `folder`: the newest media file whose name matches the input's (as typed, or
// reduced to letters and digits), else the newest one written in the last 30 s; none when neither is there.
std::optional<std::string> output_in_folder(const std::string& folder, const std::string& input_name) {
  std::vector<std::string> search = {".mp4", ".mkv", ".webm", ".mov", ".avi", ".mp3", ".m4a", ".wav", ".gif"};
  // Remembers where the fixed extensions end, so that only the image extensions added after them
  // are sorted.
  size_t fixed = search.size();
  for (auto e : config::MEDIA_INFO_IMAGE_EXTS)
    if (e != ".gif") search.emplace_back(e);
  std::sort(search.begin() + fixed, search.end());
  struct Entry {
    std::string name;
    double mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // Each modification time is read once, so both searches below compare the same values. An
  // unreadable folder gives no entries and therefore no result.
  for (const auto& de : fs::directory_iterator(foundation::path_from_utf8(folder), ec)) {
    std::string p = foundation::path_to_utf8(de.path());
    entries.push_back({foundation::path_to_utf8(de.path().filename()), mtime_of(p)});
  }
  // Visits entries by extension in list order. Both searches replace their choice only on a
  // strictly newer time, so on a tie the earlier extension wins.
  auto walk = [&](const std::function<void(const Entry&)>& f) {
    for (const auto& ext : search)
      for (const auto& e : entries)
        if (e.name.size() >= ext.size() && e.name.compare(e.name.size() - ext.size(), ext.size(), ext) == 0) f(e);
  };
  std::optional<Entry> found;
  if (!input_name.empty()) {
    std::string clean = input_name;
    size_t dot = clean.rfind('.');
    // "clip.mov" becomes "clip". A name that ends in its only dot is kept whole, as nothing
    // follows the dot.
    if (dot != std::string::npos && dot + 1 < clean.size()) clean = clean.substr(0, dot);
    clean = strip_unicode(clean);
    std::string simple = simple_text(clean);
    std::string clean_low = ascii_lower(clean);
    std::printf("[get_output_specs] Looking for file matching: '%s' or '%s'\n", clean.c_str(), simple.c_str());
    std::fflush(stdout);
    size_t ncand = 0;
    walk([&](const Entry& e) {
      // Names match when either contains the other: "my clip" is found in "my clip_small". The
      // reduced forms also pair "Bob's clip" with "Bobs clip", and they are skipped when empty
      // because empty text is contained in everything.
      std::string stem = ascii_lower(stem_of(e.name));
      std::string simple_stem = simple_text(stem);
      bool match = contains(stem, clean_low) ||
                   (!simple.empty() && !simple_stem.empty() &&
                    (contains(simple_stem, simple) || contains(simple, simple_stem))) ||
                   contains(clean_low, stem);
      if (!match) return;
      ++ncand;
      if (!found || e.mtime > found->mtime) found = e;
    });
    if (found) {
      std::printf(
          "[get_output_specs] Found matching file: %s (%zu candidat(s), plus r\xC3\xA9"
          "cent retenu)\n",
          found->name.c_str(), ncand);
      std::fflush(stdout);
    }
  }
  if (!found) {
    // File times are wall clock times, so the system clock is used here and not the monotonic
    // now_s.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double best = 0;
    walk([&](const Entry& e) {
      // An entry without a status has time 0 and cannot be chosen, as `best` starts at 0 and has
      // to be exceeded.
      if (now - e.mtime < 30 && e.mtime > best) {
        best = e.mtime;
        found = e;
      }
    });
  }
  if (!found) return std::nullopt;
  return foundation::path_to_utf8(foundation::path_from_utf8(folder) / foundation::path_from_utf8(found->name));
}

// The container shown: the file's own extension when it is a known media one, else read from ffprobe's
// format name.
std::string output_container(const std::string& real_ext, bool still, const std::string& format_name) {
  static const std::vector<std::string> known = {"mp4", "mov", "m4a", "webm", "mkv", "gif", "mp3", "wav", "flac"};
  auto kind = real_ext.empty() ? std::nullopt : _media_info_classify_ext("." + real_ext);
  // The file's own extension is preferred because ffprobe names a whole family: an .m4a is
  // reported as "mov,mp4,m4a,3gp,3g2,mj2".
  if (!real_ext.empty() &&
      (std::find(known.begin(), known.end(), real_ext) != known.end() || still || kind == "video" || kind == "audio"))
    return real_ext;
  if (contains(format_name, "gif")) return "gif";
  // The order decides for names that list several formats: the MP4 and MOV family contains both
  // words and comes out as "mp4", while "matroska,webm" comes out as "webm".
  if (contains(format_name, "mp4")) return "mp4";
  if (contains(format_name, "webm") || contains(format_name, "matroska")) return "webm";
  if (contains(format_name, "mov")) return "mov";
  // Keeps the part before the first comma, or the whole name when there is none.
  return format_name.substr(0, format_name.find(','));
}

// The badges of the output's history detail: codec, size (a picture's in pixels), rate, the audio's bit
// rate or label, then the file size.
Json output_badges(const Json& detail, const Json& overall_bitrate, int64_t file_size) {
  Json specs = Json::array();
  const Json* video = member(detail, "video");
  // An empty or missing video section means a sound file, which changes both the badges here and
  // the source of the bit rate below.
  if (video && video->is_object() && !video->empty()) {
    std::string codec = json_text(member(*video, "codec")).value_or("");
    if (!codec.empty()) specs.push_back(codec);
    bool pic = member(*video, "isImage") && (*video)["isImage"] == Json(true);
    bool anim = member(*video, "isAnimation") && (*video)["isAnimation"] == Json(true);
    // Pictures and animations show exact pixels, others a resolution badge. Both flags have to be
    // a JSON true; a text or a number does not count.
    if (pic || anim) {
      int64_t w = read_int(member(*video, "width")).value_or(0), h = read_int(member(*video, "height")).value_or(0);
      if (w != 0 && h != 0) specs.push_back(std::to_string(w) + "\xC3\x97" + std::to_string(h));
    } else if (auto badge = json_text(member(*video, "resolutionBadge")); badge && !badge->empty()) {
      specs.push_back(*badge);
    }
    double fps = read_real(member(*video, "fps")).value_or(0);
    if (fps != 0) specs.push_back(format_g(fps) + "fps");
  }
  const Json* audio = member(detail, "audio");
  const bool has_video = video && video->is_object() && !video->empty();
  if (has_video && audio && audio->is_object() && !audio->empty()) {
    // Beside a picture, the rate shown is the file's: the audio stream's alone would read as the file's.
    const int64_t br = overall_bitrate.is_number_integer() ? overall_bitrate.get<int64_t>() : 0;
    // 2500000 gives "2500kb/s". When the overall rate is unknown, the audio label takes its place.
    if (br != 0) specs.push_back(std::to_string(br / 1000) + "kb/s");
    else if (auto l = json_text(member(*audio, "label")); l && !l->empty()) specs.push_back(*l);
  } else if (audio && audio->is_object() && !audio->empty()) {
    // For sound alone, the stream's own rate comes first, then its label, then its codec; the
    // first one present is used.
    int64_t br = read_int(member(*audio, "bitrate")).value_or(0);
    if (br != 0) specs.push_back(std::to_string(br / 1000) + "kb/s");
    else if (auto l = json_text(member(*audio, "label")); l && !l->empty()) specs.push_back(*l);
    else if (auto c = json_text(member(*audio, "codec")); c && !c->empty()) specs.push_back(*c);
  }
  // Added in each case, so the list has at least one badge.
  specs.push_back(fmt_size(file_size));
  return specs;
}

}  // namespace

// Describes a finished output. A folder is first resolved to one file; ffprobe then gives duration
// and rate, and the media report gives the detail from which the badges are made. A probe that
// fails refuses the request, whereas a failed report only leaves the detail poorer.
Json get_output_specs(const Json& file_path_in, const Json& input_name_in) {
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"specs", Json::array()}, {"error", e}}; };
  try {
    if (!file_path_in.is_string()) return fail("file_path is not a text");
    std::string path = absolute_text(file_path_in.get<std::string>());
    if (is_dir(path)) {
      // An input name that is not text is treated as empty, which leaves only the search for a
      // file written in the last 30 s.
      auto found = output_in_folder(path, input_name_in.is_string() ? input_name_in.get<std::string>() : "");
      if (!found) return fail("No matching file found in directory");
      path = *found;
    }
    auto st = status_of(path);
    if (!st || !st->regular()) return fail("File not found");
    auto probe = ffprobe_program();
    if (!probe) return fail("ffprobe not found");
    int64_t file_size = static_cast<int64_t>(st->size);
    Run r = run_tool({*probe, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", "-pattern_type",
                      "none", path},
                     10.0);
    if (!r.started) return fail("ffprobe could not be started: " + r.start_error);
    if (r.timed_out) return fail("ffprobe timed out after 10 s");
    if (r.code != 0) return fail("ffprobe failed");
    auto doc = foundation::parse_json(r.out);
    if (!doc || !doc->is_object()) return fail("ffprobe output is not JSON");
    const Json& format = object_or_empty(*doc, "format");
    std::string format_name = json_text(member(format, "format_name")).value_or("");
    double duration = 0;
    if (const Json* d = member(format, "duration")) {
      // A missing or null duration stays 0; a value that is present but not a number refuses the
      // file.
      if (!d->is_null()) {
        auto v = read_real(d);
        if (!v) return fail("duration is not a number");
        duration = *v;
      }
    }
    std::string name = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
    std::string real_ext;
    {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos) {
        // The dot is removed here because the container is shown without it; it is put back for
        // the set lookups.
        real_ext = name.substr(dot);
        while (!real_ext.empty() && real_ext[0] == '.') real_ext.erase(0, 1);
        real_ext = ascii_lower(real_ext);
      }
    }
    bool still = real_ext != "gif" && in_set(config::MEDIA_INFO_IMAGE_EXTS, "." + real_ext);
    // A still has no playing time, so any duration ffprobe gives is dropped. The overall bit rate
    // is skipped for the same reason and stays null.
    if (still) duration = 0.0;
    const std::string container = output_container(real_ext, still, format_name);
    Json overall_bitrate = nullptr;
    if (!still)
      if (const Json* br = member(format, "bit_rate"))
        if (br->is_string() && !br->get<std::string>().empty())
          if (auto v = parse_int_text(br->get<std::string>())) overall_bitrate = *v;
    Json fmt_tags = Json::object();
    // Container tag names vary in case, so they are lowered before use. If two names differ only
    // in case, the later one wins.
    for (auto& [k, v] : object_or_empty(format, "tags").items()) fmt_tags[ascii_lower(k)] = v;
    Json last_modified = nullptr;
    if (auto t = foundation::strftime_local_english(st->mtime_s(), "%d %b %Y, %H:%M")) last_modified = *t;
    Json md = get_media_details(path);
    // A failed report is replaced by empty sections, so the history detail can still be built from
    // the container, size and duration.
    if (md.value("ok", false) != true)
      md = Json{{"general", {{"raw", Json::array()}}},
                {"video", Json::array()},
                {"audio", Json::array()},
                {"subtitles", Json::array()},
                {"image", nullptr}};
    Json detail = _history_detail_from_media(md, container, file_size, Json(duration), overall_bitrate, path, fmt_tags,
                                             last_modified);
    Json out = Json::object();
    out["ok"] = true;
    out["specs"] = output_badges(detail, overall_bitrate, file_size);
    out["container"] = container;
    out["duration"] = duration;
    out["size"] = file_size;
    // The name is given without its extension, as the container is a field of its own.
    out["filename"] = stem_of(name);
    // For a folder request this tells the caller which file was chosen.
    out["resolvedPath"] = path;
    out["detail"] = detail;
    return out;
  } catch (const std::exception& e) {  // the file system and JSON libraries' own refusals
    return fail(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Folder listing.

Json list_media_files(const Json& folder_path) {
  // Lists the regular files with a media extension directly in the folder, sorted by name without
  // regard to ASCII case.
  auto fail = [](const std::string& e) { return Json{{"ok", false}, {"error", e}, {"files", Json::array()}}; };
  try {
    if (!folder_path.is_string()) return fail("The folder path is not a text");
    std::string folder = absolute_text(folder_path.get<std::string>());
    if (!is_dir(folder)) return fail("Folder not found");
    // One status read per entry of a media kind, relative to the open folder (none at all on Windows, where
    // the folder's own listing holds them).
    const fs::path dir = foundation::path_from_utf8(folder);
    // The filter sees the name alone, so entries of other kinds are dropped before any status is
    // read for them.
    auto listed = foundation::list_folder(dir, [](std::string_view name) {
      const std::string ext = listing_ext(std::string(name));
      return !ext.empty() && _media_info_classify_ext(ext).has_value();
    });
    // errno belongs to the last call that failed, so no other call may be placed between the
    // listing and this line.
    if (!listed) return fail(std::error_code(errno, std::generic_category()).message());
    struct Row {
      std::string low;
      Json entry;
    };
    std::vector<Row> rows;
    rows.reserve(listed->size());
    for (auto& de : *listed) {
      // The filter went by name, so a folder called "x.mp4" gets this far and is dropped here,
      // like an entry without a status.
      if (!de.status || !de.status->regular()) continue;
      std::string ext = listing_ext(de.name);
      auto kind = _media_info_classify_ext(ext);
      if (!kind) continue;
      // The entry's members placed in order into room made for them (no search for each key).
      Json e = Json::object();
      // Appending directly skips the library's check for an existing key, so the names below have
      // to differ. The room reserved matches the six members.
      auto& members = e.get_ref<Json::object_t&>();
      members.reserve(6);
      members.emplace_back("name", de.name);
      members.emplace_back("path", foundation::path_to_utf8(dir / foundation::path_from_utf8(de.name)));
      members.emplace_back("ext", std::move(ext));
      members.emplace_back("type", std::move(*kind));
      members.emplace_back("size", static_cast<int64_t>(de.status->size));
      members.emplace_back("mtime", de.status->mtime_s());
      // The lower-case name is stored beside the entry, so the sort does not work it out again at
      // each comparison.
      rows.push_back({ascii_lower(de.name), std::move(e)});
    }
    // Stable, so names equal apart from case, such as "A.mp4" and "a.mp4", stay in the order of
    // the listing.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.low < b.low; });
    Json out = Json::object();
    out["ok"] = true;
    // `files` refers to a member inside `out`, whose members sit in a growing array. Adding
    // another key to `out` while it is in use could leave the reference dangling.
    Json& files = out["files"] = Json::array();
    files.get_ref<Json::array_t&>().reserve(rows.size());
    for (auto& r : rows) files.push_back(std::move(r.entry));
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tarv::mediainfo
