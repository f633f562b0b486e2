// The media report against the reference readers, on files made at test time by encoders other than ffmpeg
// where Debian has them (lame, flac, opusenc, oggenc, cwebp, cjpeg, heif-enc, avifenc, mkvmerge, exiftool,
// ImageMagick), by ffmpeg, and one HEIC turned by an "irot" property of our own writing. Each row of the table names a
// file, a field of the report and the reader whose answer it must equal; where that reader is wrong (MediaInfo's
// nominal Vorbis rate, its missing Opus rate) the row says so and the reference is the packets' own count. The table is
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "foundation/pyjson.h"
#include "mediainfo/iso_text_tracks.h"
#include "mediainfo/local_input.h"
#include "mediainfo/media_report.h"
#include "test_support/reference_corpus.h"
#include "test_support/test_support.h"

using namespace tarv::mediainfo;
using std::string;
using tarv::Json;
using tarv::testing::run_command;
namespace fs = std::filesystem;

namespace {

// The one temporary directory that every test here works in. It is a function-local static, so it
// is made at the first call, which comes from the suite's set-up, and every later call gets the
// same directory.
tarv::testing::TempDir& dir() {
  static tarv::testing::TempDir d;
  return d;
}
// Turns a bare corpus name into the full path that both the report and the command-line readers
// are given, so the two sides of a row look at the same file.
string at(const string& name) { return (dir() / name).string(); }

// Keeps each file's report after the first request, since many rows ask for the same file and an
// analysis is costly. The key is the bare name alone: a file rewritten after its first report
// would still give the old answer, so a test that makes its own file calls get_media_details
// directly.
Json report(const string& name) {
  static std::map<string, Json> seen;
  // The count comes first because seen[name] would itself insert an empty entry, after which the
  // file would look as if it had been analysed.
  if (!seen.count(name)) seen[name] = get_media_details(at(name));
  // Returned by value, so a row that indexes into its report cannot alter the kept one.
  return seen[name];
}
// Runs mediainfo anew on each call; nothing is kept as it is in report(). Output that does not
// parse gives an empty array, so mi() then finds no track and answers null, and the row fails by
// its value instead of by a crash.
Json tracks(const string& name) {
  auto r = run_command({"mediainfo", "--Output=JSON", at(name)});
  auto j = tarv::foundation::parse_json(r.output);
  return j ? (*j)["media"]["track"] : Json::array();
}
// MediaInfo's field of its n-th track of a type.
Json mi(const string& name, const string& type, const string& field, int n = 0) {
  // The order of the two conditions matters: n is counted down only on tracks whose type matches.
  // For type "Text" and n = 1, a video track leaves n alone, the first text track compares 1 with
  // 0 and lowers n to 0, and the second text track matches.
  for (const auto& t : tracks(name))
    if (t.value("@type", "") == type && n-- == 0) {
      // The track's own field wins over one of the same name under "extra".
      if (t.contains(field)) return t[field];
      if (t.contains("extra") && t["extra"].contains(field)) return t["extra"][field];  // fields of its own
      // The wanted track was found but lacks the field. Ending here keeps the answer from coming
      // from a later track.
      return nullptr;
    }
  return nullptr;
}
// Reads one tag as JSON. With -n exiftool gives raw values instead of words, which is why rows can
// compare Orientation with "6" or do arithmetic on Rotation. exiftool answers with an array
// holding one object per file, hence the [0]; a missing tag, an empty array or output that does
// not parse gives null.
Json exif(const string& name, const string& tag) {
  auto r = run_command({"exiftool", "-j", "-n", "-" + tag, at(name)});
  auto j = tarv::foundation::parse_json(r.output);
  return j && j->is_array() && !j->empty() && (*j)[0].contains(tag) ? (*j)[0][tag] : Json(nullptr);
}
// Gives the values alone, without section or key names (csv=p=0). Entries of one section share a
// line, joined by commas, so "stream=width,height" yields something like "640,480". The result is
// always a JSON string, even for a number, so callers convert it with std::stod after text().
Json ffprobe(const string& name, const string& entries) {
  auto r = run_command({"ffprobe", "-v", "error", "-of", "csv=p=0", "-show_entries", entries, at(name)});
  // Only the first line is kept: in a file of several streams that is the first stream that prints
  // one. Without a line break find() returns npos and the whole output is taken.
  string out = r.output.substr(0, r.output.find('\n'));
  return out;
}
// MediaInfo's own text of a field (`--Inform=Type;%Field%`), up to its first " (".
string mi_text(const string& name, const string& type, const string& field) {
  // Asks for a field in the words mediainfo shows to people. mi() reads the JSON output, where the
  // stream size, for one, is a plain byte count.
  auto r = run_command({"mediainfo", "--Inform=" + type + ";%" + field + "%", at(name)});
  string out = r.output.substr(0, r.output.find('\n'));
  // Cuts a remark in brackets: "1.20 MiB (45%)" becomes "1.20 MiB". A text without " (" stays
  // whole, since substr accepts npos as its length.
  return out.substr(0, out.find(" ("));
}
// A Matroska track's DURATION statistic (HH:MM:SS.fraction) in seconds.
double track_duration(const string& name, const string& stream) {
  // The stream argument is an ffprobe specifier such as "v:0" or "a:0", so that a file with
  // several tracks answers for one of them.
  auto r = run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream_tags=DURATION",
                        "-of", "csv=p=0", at(name)});
  const string t = r.output.substr(0, r.output.find('\n'));
  // Reads by fixed positions, so the hours must have two digits. "00:01:02.500000000" gives 0 *
  // 3600 + 1 * 60 + 2.5 = 62.5. An empty answer, from a track without the statistic, throws here
  // instead of passing as zero, which would be a divisor in the callers.
  return std::stod(t.substr(0, 2)) * 3600 + std::stod(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
}
// The bytes of one stream's packets, as ffmpeg counts them copying the file to nothing.
int64_t packet_bytes(const string& name, int index) {
  // Mapping every stream (-map 0) keeps the input's order, so the index is the stream's place in
  // the file. Copying means that the packets are counted as stored, with nothing encoded again,
  // and the verbose level is what makes ffmpeg log the byte counts that are parsed below.
  auto r = run_command({"ffmpeg", "-nostdin", "-hide_banner", "-v", "verbose", "-i", at(name), "-map", "0", "-c",
                        "copy", "-f", "null", "-"},
                       "", true);
  return parse_stream_byte_counts(r.output)[index];
}
// Finds a row of the report by its label; the first match wins. A missing row gives "", the same
// as a row with an empty value, and rows that expect nothing to be shown, such as the "Data
// streams" one, rest on that.
string row_of(const Json& rows, const string& label) {
  for (const auto& r : rows)
    if (r.value("label", "") == label) return r.value("value", "");
  return "";
}
// Brings both sides of a row to plain text. Strings lose the quotes that dump() would add, null
// becomes "", and numbers and booleans are written as JSON writes them. So a report's number 8
// equals mediainfo's string "8", and false becomes "false".
string text(const Json& v) {
  if (v.is_string()) return v.get<string>();
  if (v.is_null()) return "";
  return v.dump();
}
// MediaInfo's Duration of its n-th track of a type, as the report writes seconds ("3.50 s").
string mi_seconds(const string& name, const string& type, int n) {
  // MediaInfo's "3.5" becomes "3.50 s". If the track has no Duration, text() gives "" and
  // std::stod throws, so a missing reference cannot pass for a real one.
  char b[32];
  std::snprintf(b, sizeof b, "%.2f s", std::stod(text(mi(name, type, "Duration", n))));
  return b;
}
// MediaInfo's clockwise rotation in the report's words (the report counts counter-clockwise).
string words_of_clockwise(const Json& v) {
  // "(none)" is kept apart from the "" given below for an upright picture. row_of() returns ""
  // when the report shows no rotation, so "" matches such a report, while a reader that states no
  // rotation at all must make the row fail.
  if (!v.is_string() && !v.is_number()) return "(none)";
  double cw = v.is_string() ? std::stod(v.get<string>()) : v.get<double>();
  // Turns clockwise into counter-clockwise and brings the result into 0 to 359. The inner
  // remainder can be negative, hence the second + 360 and % 360: 90 gives 270, 0 gives 0, -90
  // gives 90, and 450 goes through -90 to 270.
  int ccw = ((360 - static_cast<int>(std::lround(cw))) % 360 + 360) % 360;
  // The bytes C2 B0 are the degree sign in UTF-8. Zero gives "", and so does an angle that is no
  // multiple of 90.
  return ccw == 90    ? "90\xC2\xB0 counter-clockwise"
         : ccw == 180 ? "180\xC2\xB0"
         : ccw == 270 ? "90\xC2\xB0 clockwise"
                      : "";
}
// A rate ("30000/1001", "29.970", 29.97) with three decimals.
string three(const Json& v) {
  // Strings and numbers are both accepted because the report holds a number, while the readers'
  // answers may be strings. Null or anything else ends as "(none)".
  const string t = v.is_string() ? v.get<string>() : v.is_number() ? v.dump() : "";
  if (t.empty()) return "(none)";
  const size_t slash = t.find('/');
  // A fraction is divided out: "30000/1001" gives 29.970, the same text as a plain 29.97. This
  // lets ffprobe's rational rates be compared with the report's decimals without regard to how
  // each is written.
  const double r =
      slash == string::npos ? std::stod(t) : std::stod(t.substr(0, slash)) / std::stod(t.substr(slash + 1));
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", r);
  return b;
}
// The result is a percentage with one decimal, not a size: 250 bytes of a file of 1000 give
// "25.0%". Both counts become double before the division, so no fraction is lost to integer
// arithmetic; the file's size must not be zero.
string kib(int64_t bytes, int64_t file) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f%%", 100.0 * static_cast<double>(bytes) / static_cast<double>(file));
  return b;
}

// A report's picture as "FORMAT WxH"; ImageMagick's largest picture of a file in the same form.
string picture_of(const Json& r) {
  // A failed report, or one without a picture, is returned whole as JSON. It cannot equal "FORMAT
  // WxH", so the row fails and the printed table shows the error itself.
  if (!r.value("ok", false) || !r["image"].is_object()) return r.dump();
  return text(r["image"]["format"]) + " " + text(r["image"]["width"]) + "x" + text(r["image"]["height"]);
}
string largest_by_identify(const string& name) {
  // The format string makes identify print one line per picture in the file, such as "ICO 16 16"
  // and then "ICO 48 48".
  std::istringstream lines(run_command({"identify", "-format", "%m %w %h\n", at(name)}).output);
  string best;
  // Starts below any real area, so that the first picture is always taken.
  long most = -1;
  // The loop reads three words a turn and ends when no further format name can be read, so empty
  // output gives "".
  for (string format; lines >> format;) {
    long w = 0, h = 0;
    lines >> w >> h;
    // Both assignments hang on the if through the comma operator. The comparison is strict, so the
    // first of two equally large pictures is kept. Sizes 16x16, 48x48 and 32x32 give areas 256,
    // 2304 and 1024, and the 48x48 one is returned.
    if (w * h > most) most = w * h, best = format + " " + std::to_string(w) + "x" + std::to_string(h);
  }
  return best;
}

// Makes the corpus once for the whole suite, since running all the encoders before each test would
// be slow. The tests share its files and so must not change them; a test that needs a damaged file
// writes a copy under a new name.
class ReferenceReaders : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the suite's first test. The path of ffprobe is set before
  // any report is asked for.
  static void SetUpTestSuite() {
    set_ffprobe_path("ffprobe");
    made_errors() = tarv::testing::make_reader_corpus(dir().path());
  }
  // Holds what went wrong while making the corpus, "" meaning nothing did. The set-up only stores
  // the text, and the table's test asserts on it, so that a missing encoder shows as that test's
  // failure with the message in it.
  static string& made_errors() {
    static string errors;
    return errors;
  }
};

// One line of the table. Both sides are functions, so building the table runs no program; the loop
// calls them when it reaches the row. The source is text for the reader of the output and takes no
// part in the comparison.
struct Row {
  string file, field;
  std::function<string()> ours, reference;
  string source;
};

}  // namespace

TEST_F(ReferenceReaders, ReportFieldsAgreeWithMediainfoExiftoolAndFfprobe) {
  // An ASSERT, because without the files each row below would fail or throw for a reason that has
  // nothing to do with the report.
  ASSERT_EQ(made_errors(), "");
  // Rows that need the file's size capture this lambda by reference, so the table must not outlive
  // this function.
  auto fsize = [](const string& n) { return static_cast<int64_t>(fs::file_size(at(n))); };
  // MediaInfo's frame rate of the MP4 whose last sample is short, in the report's form ("30.0").
  static const auto mp4_rate = [] {
    // Rounds MediaInfo's "30.000" to 30 and appends ".0", which is how the report's number is
    // written once dumped. The lambda is static so that the rows' captureless lambdas can call it.
    return std::to_string(std::lround(std::stod(text(mi("shortlast.mp4", "Video", "FrameRate"))))) + ".0";
  };
  // To add a row, give both sides the same written form, because the loop compares strings
  // exactly. A value that is fixed by definition and not read by a program is written as a
  // constant, with the reason in the source column.
  const std::vector<Row> rows = {
      // HEIF stills, read with libheif (ffmpeg 5.1 reads no HEIC).
      {"still.heic", "image.width x height",
       [] {
         // Width and height are joined, so that one row checks both and a swap of the two shows as
         // a mismatch.
         return text(report("still.heic")["image"]["width"]) + "x" + text(report("still.heic")["image"]["height"]);
       },
       [] { return text(exif("still.heic", "ImageWidth")) + "x" + text(exif("still.heic", "ImageHeight")); },
       "exiftool"},
      {"still.heic", "image.bitDepth", [] { return text(report("still.heic")["image"]["bitDepth"]); },
       [] { return text(mi("still.heic", "Image", "BitDepth")); }, "mediainfo"},
      {"deep.heic", "image.bitDepth", [] { return text(report("deep.heic")["image"]["bitDepth"]); },
       [] { return text(mi("deep.heic", "Image", "BitDepth")); }, "mediainfo"},
      {"still.heic", "image.chroma", [] { return text(report("still.heic")["image"]["chroma"]); },
       [] { return text(mi("still.heic", "Image", "ChromaSubsampling")); }, "mediainfo"},
      {"camera.heic", "camera GPS location",
       [] { return row_of(report("camera.heic")["image"]["camera"], "GPS location"); },
       [] { return "48.858222\xC2\xB0 N, 2.294481\xC2\xB0 E"; },
       "exiftool -n GPSLatitude 48.858222, GPSLongitude 2.294481"},
      {"camera.heic", "camera Camera", [] { return row_of(report("camera.heic")["image"]["camera"], "Camera"); },
       [] { return text(exif("camera.heic", "Model")); }, "exiftool"},
      {"camera.heic", "camera Title", [] { return row_of(report("camera.heic")["image"]["camera"], "Title"); },
       [] { return text(exif("camera.heic", "Title")); }, "exiftool (XMP-dc)"},
      {"still.avif", "image.width x height",
       [] {
         return text(report("still.avif")["image"]["width"]) + "x" + text(report("still.avif")["image"]["height"]);
       },
       [] { return text(mi("still.avif", "Image", "Width")) + "x" + text(mi("still.avif", "Image", "Height")); },
       "mediainfo"},
      {"grid.avif", "image.width x height",
       [] { return text(report("grid.avif")["image"]["width"]) + "x" + text(report("grid.avif")["image"]["height"]); },
       [] { return text(exif("grid.avif", "ImageWidth")) + "x" + text(exif("grid.avif", "ImageHeight")); },
       "exiftool (ffprobe sees one tile)"},
      {"turned.avif", "image Orientation", [] { return row_of(report("turned.avif")["image"]["raw"], "Orientation"); },
       [] { return words_of_clockwise(mi("turned.avif", "Image", "Rotation")); }, "mediainfo (clockwise)"},
      {"turned.heic", "image Orientation", [] { return row_of(report("turned.heic")["image"]["raw"], "Orientation"); },
       [] {
         const Json ccw = exif("turned.heic", "Rotation");
         // The tag counts counter-clockwise while the helper expects clockwise, so the angle is
         // mirrored first: 90 becomes 270, which the helper turns back into "90°
         // counter-clockwise". A tag of 0 becomes 360 and ends as "", like a picture that is not
         // turned.
         return ccw.is_number() ? words_of_clockwise(Json(360 - ccw.get<int>())) : string("(none)");
       },
       "exiftool Rotation, the irot angle (counter-clockwise; mediainfo reads none in HEIC)"},
      {"sequence.avif", "image.frameCount", [] { return text(report("sequence.avif")["image"]["frameCount"]); },
       [] { return text(ffprobe("sequence.avif", "stream=nb_frames")); }, "ffprobe"},
      // Matroska statistics, packet counts.
      {"mkvmerge.mkv", "video Stream size proportion",
       [] { return row_of(report("mkvmerge.mkv")["video"][0]["raw"], "Stream size proportion"); },
       [&] { return kib(std::stoll(text(mi("mkvmerge.mkv", "Video", "StreamSize"))), fsize("mkvmerge.mkv")); },
       "mediainfo"},
      {"mkvmerge.mkv", "video Stream size",
       [] { return row_of(report("mkvmerge.mkv")["video"][0]["raw"], "Stream size"); },
       [] { return mi_text("mkvmerge.mkv", "Video", "StreamSize/String"); }, "mediainfo"},
      {"mkvmerge.mkv", "first subtitle Duration",
       [] { return row_of(report("mkvmerge.mkv")["subtitles"][0]["raw"], "Duration"); },
       [] { return mi_seconds("mkvmerge.mkv", "Text", 0); }, "mediainfo"},
      {"mkvmerge.mkv", "second subtitle Duration",
       [] { return row_of(report("mkvmerge.mkv")["subtitles"][1]["raw"], "Duration"); },
       [] { return mi_seconds("mkvmerge.mkv", "Text", 1); }, "mediainfo"},
      {"ffmpeg.mkv", "video bitrate", [] { return text(report("ffmpeg.mkv")["video"][0]["bitrate"]); },
       [] {
         // Bytes times eight over seconds, rounded to a whole number as the report has it: 100000
         // bytes in 4 s give 200000. The packet index and the stream specifier must name the same
         // stream, here index 0 and "v:0".
         return std::to_string(std::llround(packet_bytes("ffmpeg.mkv", 0) * 8 / track_duration("ffmpeg.mkv", "v:0")));
       },
       "packets over the track's DURATION (mediainfo gives none)"},
      {"ffmpeg.mkv", "audio bitrate", [] { return text(report("ffmpeg.mkv")["audio"][0]["bitrate"]); },
       [] {
         // As for the video, with the audio being stream 1 of the file and the first of its kind,
         // "a:0".
         return std::to_string(std::llround(packet_bytes("ffmpeg.mkv", 1) * 8 / track_duration("ffmpeg.mkv", "a:0")));
       },
       "packets over the track's DURATION (mediainfo gives none)"},
      {"cover.flac", "audio Stream size proportion",
       [] { return row_of(report("cover.flac")["audio"][0]["raw"], "Stream size proportion"); },
       [&] { return kib(std::stoll(text(mi("cover.flac", "Audio", "StreamSize"))), fsize("cover.flac")); },
       "mediainfo"},
      {"cover.flac", "audio bitrate", [] { return text(report("cover.flac")["audio"][0]["bitrate"]); },
       [] { return text(mi("cover.flac", "Audio", "BitRate")); }, "mediainfo"},
      {"vorbis.ogg", "audio bitrate", [] { return text(report("vorbis.ogg")["audio"][0]["bitrate"]); },
       [] {
         // The file holds its audio as stream 0, and the divisor is the container's duration.
         return std::to_string(std::llround(packet_bytes("vorbis.ogg", 0) * 8 /
                                            std::stod(text(ffprobe("vorbis.ogg", "format=duration")))));
       },
       "packets (mediainfo shows the nominal rate)"},
      {"opus.opus", "audio bitrate", [] { return text(report("opus.opus")["audio"][0]["bitrate"]); },
       [] {
         // The divisor here is the stream's own duration, not the container's as for Vorbis. An
         // entry that ffprobe cannot fill prints as "N/A", on which std::stod throws, so a change
         // of entry needs one that the container really has.
         return std::to_string(
             std::llround(packet_bytes("opus.opus", 0) * 8 / std::stod(text(ffprobe("opus.opus", "stream=duration")))));
       },
       "packets (mediainfo gives none for Opus)"},
      {"lame.mp3", "audio bitrate", [] { return text(report("lame.mp3")["audio"][0]["bitrate"]); },
       [] { return text(mi("lame.mp3", "Audio", "BitRate")); }, "mediainfo"},
      // Frame rate and its mode from the sample table.
      {"shortlast.mp4", "video frameRate", [] { return text(report("shortlast.mp4")["video"][0]["frameRate"]); },
       [] { return mp4_rate(); }, "mediainfo"},
      {"shortlast.mp4", "video frameRateMode",
       [] { return text(report("shortlast.mp4")["video"][0]["frameRateMode"]); },
       [] { return text(mi("shortlast.mp4", "Video", "FrameRate_Mode")); }, "mediainfo"},
      // One long first frame (a phone's) makes no variable rate; a long later one does.
      {"longfirst.mp4", "video frameRate", [] { return text(report("longfirst.mp4")["video"][0]["frameRate"]); },
       [] { return std::to_string(std::lround(std::stod(text(mi("longfirst.mp4", "Video", "FrameRate"))))) + ".0"; },
       "mediainfo"},
      {"longfirst.mp4", "video frameRateMode",
       [] { return text(report("longfirst.mp4")["video"][0]["frameRateMode"]); },
       [] { return text(mi("longfirst.mp4", "Video", "FrameRate_Mode")); }, "mediainfo"},
      {"longsecond.mp4", "video frameRateMode",
       [] { return text(report("longsecond.mp4")["video"][0]["frameRateMode"]); },
       [] { return text(mi("longsecond.mp4", "Video", "FrameRate_Mode")); }, "mediainfo"},
      // ... and from the timestamps where there is no sample table (Matroska).
      {"shortlast.mkv", "video frameRate", [] { return text(report("shortlast.mkv")["video"][0]["frameRate"]); },
       [] { return mp4_rate(); },
       "mediainfo of the same stream in MP4 (of the MKV it counts frames over the duration: 30.117)"},
      {"shortlast.mkv", "video frameRateMode",
       [] { return text(report("shortlast.mkv")["video"][0]["frameRateMode"]); },
       [] { return text(mi("shortlast.mkv", "Video", "FrameRate_Mode")); }, "mediainfo"},
      {"vfr.mkv", "video frameRateMode", [] { return text(report("vfr.mkv")["video"][0]["frameRateMode"]); },
       [] { return text(mi("vfr.mkv", "Video", "FrameRate_Mode")); }, "mediainfo"},
      {"vfr.mkv", "video frameRate", [] { return text(report("vfr.mkv")["video"][0]["frameRate"]); },
       [] { return text(mi("vfr.mkv", "Video", "FrameRate")); }, "mediainfo (frames over the duration)"},
      // ... in other containers, from the most common interval of the timestamps.
      {"restart.mkv", "video frameRate", [] { return three(report("restart.mkv")["video"][0]["frameRate"]); },
       [] { return three(ffprobe("restart.mkv", "stream=r_frame_rate")); },
       "ffprobe (mediainfo: 50.000 VFR, frames over the span of timestamps that start again)"},
      {"restart.mkv", "video frameRateMode", [] { return text(report("restart.mkv")["video"][0]["frameRateMode"]); },
       [] { return string("CFR"); }, "ffprobe (r_frame_rate = avg_frame_rate; mediainfo: VFR, as above)"},
      {"mplex.mpeg", "video frameRate", [] { return three(report("mplex.mpeg")["video"][0]["frameRate"]); },
       [] { return three(mi("mplex.mpeg", "Video", "FrameRate")); }, "mediainfo"},
      {"mplex.mpeg", "video frameRateMode", [] { return text(report("mplex.mpeg")["video"][0]["frameRateMode"]); },
       [] {
         // Both rates are compared as written fractions: "25/1" twice means constant. Equal values
         // written differently would count as variable, so this suits only files where ffprobe
         // prints the two alike.
         return ffprobe("mplex.mpeg", "stream=r_frame_rate") == ffprobe("mplex.mpeg", "stream=avg_frame_rate")
                    ? string("CFR")
                    : string("VFR");
       },
       "ffprobe (r_frame_rate = avg_frame_rate; mediainfo states no mode)"},
      {"mpeg4.avi", "video frameRate", [] { return three(report("mpeg4.avi")["video"][0]["frameRate"]); },
       [] { return three(mi("mpeg4.avi", "Video", "FrameRate")); }, "mediainfo"},
      {"mpeg4.avi", "video frameRateMode", [] { return text(report("mpeg4.avi")["video"][0]["frameRateMode"]); },
       [] { return string("CFR"); }, "mediainfo (24.000, no mode: an AVI's rate is its header's)"},
      {"x264.asf", "video frameRate", [] { return three(report("x264.asf")["video"][0]["frameRate"]); },
       [] { return three(mi("x264.asf", "Video", "FrameRate")); }, "mediainfo"},
      {"theora.ogv", "video frameRate", [] { return three(report("theora.ogv")["video"][0]["frameRate"]); },
       [] { return three(mi("theora.ogv", "Video", "FrameRate")); }, "mediainfo"},
      {"theora50.ogv", "video frameRate", [] { return three(report("theora50.ogv")["video"][0]["frameRate"]); },
       [] { return three(mi("theora50.ogv", "Video", "FrameRate")); }, "mediainfo"},
      // Laced blocks: a Matroska file without statistics, its Vorbis frames eight to a block.
      {"nostats.mkv", "audio bitrate", [] { return text(report("nostats.mkv")["audio"][0]["bitrate"]); },
       [] {
         // Stream 1 is the audio. The file's duration serves as divisor because a file without
         // statistics has no DURATION tag for track_duration() to read.
         return std::to_string(std::llround(packet_bytes("nostats.mkv", 1) * 8 /
                                            std::stod(text(ffprobe("nostats.mkv", "format=duration")))));
       },
       "packets over the file's duration (mediainfo gives the nominal rate)"},
      // A WebVTT track in Matroska, named by its codec ID.
      {"vtt.mkv", "subtitle Codec ID", [] { return row_of(report("vtt.mkv")["subtitles"][0]["raw"], "Codec ID"); },
       [] { return text(mi("vtt.mkv", "Text", "CodecID")); }, "mediainfo"},
      {"vtt.mkv", "subtitle format", [] { return text(report("vtt.mkv")["subtitles"][0]["format"]); },
       [] { return text(mi("vtt.mkv", "Text", "CodecID")) == "S_TEXT/WEBVTT" ? string("WebVTT") : string("?"); },
       "mediainfo's CodecID S_TEXT/WEBVTT (its Format repeats the ID; ffprobe: unknown)"},
      {"vtt.mkv", "list_subtitle_tracks codec, text, convertible",
       [] {
         // The entry is copied out, because the list returned by the call is gone at the end of
         // this statement.
         const Json t = list_subtitle_tracks(at("vtt.mkv"))["tracks"][0];
         return text(t["codec"]) + ", " + text(t["text"]) + ", " + text(t["convertible"]);
       },
       [] {
         // ffmpeg itself is the reference for what it can decode.
         auto r = run_command({"ffmpeg", "-v", "error", "-i", at("vtt.mkv"), "-map", "0:s:0", "-f", "srt", "-"});
         // Only the last word is measured: ffmpeg's exit code tells whether the track could be
         // turned into SRT. The codec name and the first "false" are fixed expectations.
         return string("webvtt, false, ") + (r.exit_code == 0 ? "true" : "false");
       },
       "mediainfo's CodecID S_TEXT/WEBVTT; ffmpeg cannot decode it"},
      // Colour stated only in the Matroska Colour element (the AV1 stream says nothing).
      {"colour_av1.mkv", "video Color primaries",
       [] {
         // The report's value is cut at " (" just as mi_text() cuts MediaInfo's, so that a value
         // like "BT.2020 (bt2020)" is compared as "BT.2020". The two rows that follow do the same.
         const string v = row_of(report("colour_av1.mkv")["video"][0]["raw"], "Color primaries");
         return v.substr(0, v.find(" ("));
       },
       [] { return mi_text("colour_av1.mkv", "Video", "colour_primaries"); },
       "mediainfo (the report adds ffmpeg's name)"},
      {"colour_av1.mkv", "video Transfer characteristics",
       [] {
         const string v = row_of(report("colour_av1.mkv")["video"][0]["raw"], "Transfer characteristics");
         return v.substr(0, v.find(" ("));
       },
       [] { return mi_text("colour_av1.mkv", "Video", "transfer_characteristics"); },
       "mediainfo (the report adds ffmpeg's name)"},
      {"colour_av1.mkv", "video Matrix coefficients",
       [] {
         const string v = row_of(report("colour_av1.mkv")["video"][0]["raw"], "Matrix coefficients");
         return v.substr(0, v.find(" ("));
       },
       [] { return mi_text("colour_av1.mkv", "Video", "matrix_coefficients"); },
       "mediainfo (the report adds ffmpeg's name)"},
      {"colour_av1.mkv", "video HDR format",
       [] { return row_of(report("colour_av1.mkv")["video"][0]["raw"], "HDR format"); },
       [] {
         // Translates MediaInfo's name for the metadata into the report's word. Any other answer
         // becomes "?", which makes the row fail where an empty answer might have matched a
         // missing row.
         return mi_text("colour_av1.mkv", "Video", "HDR_Format") == "SMPTE ST 2086" ? string("HDR10") : string("?");
       },
       "mediainfo's SMPTE ST 2086 (HDR10 compatible)"},
      // WebVTT in MP4 (ISO 14496-30 "wvtt"), which ffprobe calls a data stream.
      {"wvtt.mp4", "subtitle format", [] { return text(report("wvtt.mp4")["subtitles"][0]["format"]); },
       [] { return text(mi("wvtt.mp4", "Text", "Format")) == "wvtt" ? string("WebVTT") : string("?"); },
       "mediainfo's Format wvtt"},
      {"wvtt.mp4", "subtitle language", [] { return text(report("wvtt.mp4")["subtitles"][0]["language"]); },
       [] { return mi_text("wvtt.mp4", "Text", "Language/String"); }, "mediainfo"},
      {"wvtt.mp4", "subtitle Duration", [] { return row_of(report("wvtt.mp4")["subtitles"][0]["raw"], "Duration"); },
       [] {
         // The same form as in mi_seconds(): 5.5 becomes "5.50 s".
         char shown[32];
         std::snprintf(shown, sizeof shown, "%.2f s", std::stod(text(mi("wvtt.mp4", "Text", "Duration"))));
         return string(shown);
       },
       "mediainfo (ffprobe gives the file's 6 s)"},
      {"wvtt.mp4", "list_subtitle_tracks codec, text, convertible, label",
       [] {
         const Json r = list_subtitle_tracks(at("wvtt.mp4"));
         // With no track, or more than one, the whole answer is returned. The row then fails
         // showing what was listed, and the index below is used only when there is exactly one
         // entry.
         if (r["tracks"].size() != 1) return r.dump();
         const Json& t = r["tracks"][0];
         return text(t["codec"]) + ", " + text(t["text"]) + ", " + text(t["convertible"]) + ", " + text(t["label"]);
       },
       [] { return "webvtt, false, false, " + mi_text("wvtt.mp4", "Text", "Language/String"); },
       "mediainfo (ffmpeg reads it as a data stream it cannot decode)"},
      {"wvtt.mp4", "general Data streams", [] { return row_of(report("wvtt.mp4")["general"]["raw"], "Data streams"); },
       [] { return string(""); }, "(the WebVTT track is a subtitle track, no data stream)"},
      // Report details.
      {"cmyk.tif", "image.colorMode", [] { return text(report("cmyk.tif")["image"]["colorMode"]); },
       [] { return text(exif("cmyk.tif", "PhotometricInterpretation")) == "5" ? string("CMYK") : string("?"); },
       "exiftool PhotometricInterpretation 5 (the decoder gives rgb0)"},
      {"recorded.mkv", "general Recorded", [] { return row_of(report("recorded.mkv")["general"]["tags"], "Recorded"); },
       [] { return text(mi("recorded.mkv", "General", "Recorded_Date")); }, "mediainfo"},
      {"comment.jpg", "image User comment",
       [] { return row_of(report("comment.jpg")["image"]["raw"], "User comment"); },
       [] { return text(exif("comment.jpg", "UserComment")); }, "exiftool"},
      {"magick.png", "camera Camera", [] { return row_of(report("magick.png")["image"]["camera"], "Camera"); },
       [] { return text(exif("magick.png", "Model")); }, "exiftool (the eXIf chunk after the image data)"},
      {"magick.png", "rows from \"exif:\" text chunks",
       [] {
         int n = 0;
         for (const auto& r : report("magick.png")["image"]["raw"]) n += r.value("label", "").rfind("Exif:", 0) == 0;
         return std::to_string(n);
       },
       [] { return string("0"); }, "(ImageMagick's copies of the eXIf fields)"},
      {"exif.webp", "image Orientation", [] { return row_of(report("exif.webp")["image"]["raw"], "Orientation"); },
       [] { return text(exif("exif.webp", "Orientation")) == "6" ? "90\xC2\xB0 clockwise" : "?"; },
       "exiftool Orientation 6 (the converter turns it too)"},
      {"exif.webp", "image.width x height",
       [] { return text(report("exif.webp")["image"]["width"]) + "x" + text(report("exif.webp")["image"]["height"]); },
       [] { return text(exif("exif.webp", "ImageHeight")) + "x" + text(exif("exif.webp", "ImageWidth")); },
       "exiftool, turned a quarter"},
      {"pq.jxl", "image Transfer characteristics",
       [] { return row_of(report("pq.jxl")["image"]["raw"], "Transfer characteristics"); },
       [] { return "PQ (" + text(ffprobe("pq.jxl", "stream=color_transfer")) + ")"; },
       "ffprobe (mediainfo and exiftool read no colour of a JPEG XL)"},
      {"pq.jxl", "image HDR format", [] { return row_of(report("pq.jxl")["image"]["raw"], "HDR format"); },
       [] { return text(ffprobe("pq.jxl", "stream=color_transfer")) == "smpte2084" ? string("HDR10") : string("?"); },
       "ffprobe color_transfer smpte2084"},
      // One rotation, in words.
      {"rotated.mov", "video Rotation", [] { return row_of(report("rotated.mov")["video"][0]["raw"], "Rotation"); },
       [] { return words_of_clockwise(mi("rotated.mov", "Video", "Rotation")); }, "mediainfo (clockwise)"},
      {"camera.jpg", "image Orientation", [] { return row_of(report("camera.jpg")["image"]["raw"], "Orientation"); },
       [] { return text(exif("camera.jpg", "Orientation")) == "6" ? "90\xC2\xB0 clockwise" : "?"; },
       "exiftool Orientation 6"},
      // CMYK JPEG.
      {"cmyk.jpg", "image.hasAlpha", [] { return text(report("cmyk.jpg")["image"]["hasAlpha"]); },
       [] { return string("false"); }, "mediainfo (no alpha track, ColorSpace YUVK)"},
      {"cmyk.jpg", "image.chroma", [] { return text(report("cmyk.jpg")["image"]["chroma"]); },
       [] { return text(mi("cmyk.jpg", "Image", "ChromaSubsampling")).substr(0, 5); }, "mediainfo"},
      {"cjpeg.jpg", "image.chroma", [] { return text(report("cjpeg.jpg")["image"]["chroma"]); },
       [] { return text(mi("cjpeg.jpg", "Image", "ChromaSubsampling")); }, "mediainfo"},
      // SVG is a picture.
      {"pic.svg", "image.width x height",
       [] { return text(report("pic.svg")["image"]["width"]) + "x" + text(report("pic.svg")["image"]["height"]); },
       [] { return text(ffprobe("pic.svg", "stream=width,height")).replace(3, 1, "x"); }, "ffprobe"},
      {"pic.svg", "video sections", [] { return std::to_string(report("pic.svg")["video"].size()); },
       [] { return string("0"); }, "(a picture has none)"},
      // Icons and cursors are pictures, of their largest size: ImageMagick's ICO (smallest first) and a cursor of
      // the same pictures.
      {"icon.ico", "image format and size", [] { return picture_of(report("icon.ico")); },
       [] { return largest_by_identify("icon.ico"); }, "identify"},
      {"icon.ico", "video sections", [] { return std::to_string(report("icon.ico")["video"].size()); },
       [] { return string("0"); }, "(a picture has none)"},
      {"arrow.cur", "image format and size", [] { return picture_of(report("arrow.cur")); },
       [] { return largest_by_identify("arrow.cur"); }, "identify"},
      // Report details: the picture types of a FLAC's two pictures, a BWF's origination date and time, a
      // multi-page TIFF's pages.
      {"covers.flac", "pictures' types",
       [] {
         // A FLAC's embedded pictures stand in the report as video sections. They are joined in
         // file order, and the reference lists them in the order metaflac prints them, so a change
         // of order fails too.
         return row_of(report("covers.flac")["video"][0]["raw"], "Picture type") + ", " +
                row_of(report("covers.flac")["video"][1]["raw"], "Picture type");
       },
       [] {
         std::istringstream lines(
             run_command({"metaflac", "--list", "--block-type=PICTURE", at("covers.flac")}).output);
         string types;
         // Two kinds of line begin with "  type: ": the block's own, which names PICTURE, and the
         // picture's type; the first is skipped. The text is taken from the first "(" to the last
         // ")", so that inner brackets survive: "  type: 3 (Cover (front))" gives "Cover (front)".
         for (string l; std::getline(lines, l);)
           if (l.find("  type: ") == 0 && l.find("(PICTURE)") == string::npos)
             types += (types.empty() ? "" : ", ") + l.substr(l.find('(') + 1, l.rfind(')') - l.find('(') - 1);
         return types;
       },
       "metaflac --list"},
      {"bwf.wav", "Encoded date", [] { return row_of(report("bwf.wav")["general"]["raw"], "Encoded date"); },
       [] { return text(mi("bwf.wav", "General", "Encoded_Date")); }, "mediainfo"},
      {"pages.tif", "Page count", [] { return row_of(report("pages.tif")["image"]["raw"], "Page count"); },
       [] {
         // identify prints a line per page, so the line breaks are the page count.
         auto r = run_command({"identify", at("pages.tif")}).output;
         return std::to_string(std::count(r.begin(), r.end(), '\n'));
       },
       "identify"},
      // EXIF of a PNG's eXIf chunk, ASCII GPS, 6 decimals, XMP.
      {"exif.png", "camera GPS location", [] { return row_of(report("exif.png")["image"]["camera"], "GPS location"); },
       [] {
         char b[96];
         // Six decimals, as the report writes positions. The letters N and E are fixed, so the
         // corpus file must lie north and east, and get<double>() throws if exiftool finds no
         // position.
         std::snprintf(b, sizeof b, "%.6f\xC2\xB0 N, %.6f\xC2\xB0 E", exif("exif.png", "GPSLatitude").get<double>(),
                       exif("exif.png", "GPSLongitude").get<double>());
         return string(b);
       },
       "exiftool"},
      {"exif.png", "camera Date taken", [] { return row_of(report("exif.png")["image"]["camera"], "Date taken"); },
       [] {
         // EXIF writes a date as YYYY:MM:DD and the report uses dashes. Only the separators at
         // positions 4 and 7 change and the colons of the time stay; the tag must be present, as
         // the positions are written without a check.
         string t = text(exif("exif.png", "DateTimeOriginal"));
         t[4] = '-';
         t[7] = '-';
         return t;
       },
       "exiftool"},
      {"asciigps.jpg", "camera GPS location",
       [] { return row_of(report("asciigps.jpg")["image"]["camera"], "GPS location"); },
       [] {
         // Unlike the PNG's row this one does not round: exiftool's digits are used as printed, so
         // the file's position must have just the decimals that the report shows.
         return text(exif("asciigps.jpg", "GPSLatitude")) + "\xC2\xB0 N, " +
                text(exif("asciigps.jpg", "GPSLongitude")) + "\xC2\xB0 E";
       },
       "exiftool"},
      {"camera.jpg", "camera Title", [] { return row_of(report("camera.jpg")["image"]["camera"], "Title"); },
       [] { return text(exif("camera.jpg", "Title")); }, "exiftool (XMP-dc)"},
      {"camera.jpg", "camera Description",
       [] { return row_of(report("camera.jpg")["image"]["camera"], "Description"); },
       [] { return text(exif("camera.jpg", "Description")); }, "exiftool (XMP-dc)"},
      // Animations.
      {"anim.png", "image.frameCount", [] { return text(report("anim.png")["image"]["frameCount"]); },
       [] { return text(exif("anim.png", "AnimationFrames")); }, "exiftool"},
      {"cwebp.webp", "image.width x height",
       [] {
         return text(report("cwebp.webp")["image"]["width"]) + "x" + text(report("cwebp.webp")["image"]["height"]);
       },
       [] { return text(exif("cwebp.webp", "ImageWidth")) + "x" + text(exif("cwebp.webp", "ImageHeight")); },
       "exiftool"},
      // Tags and names.
      {"vorbis.ogg", "general Comment", [] { return row_of(report("vorbis.ogg")["general"]["tags"], "Comment"); },
       [] { return text(exif("vorbis.ogg", "Comments")); }, "exiftool"},
      {"bom.mp3", "general Comment", [] { return row_of(report("bom.mp3")["general"]["tags"], "Comment"); },
       [] { return text(exif("bom.mp3", "Comment")); }, "exiftool (ffprobe drops it: Incorrect BOM value)"},
      {"pcm.wav", "audio.codec", [] { return text(report("pcm.wav")["audio"][0]["codec"]); },
       [] { return text(mi("pcm.wav", "Audio", "Format")); }, "mediainfo"},
      {"flv1.flv", "video.codec", [] { return text(report("flv1.flv")["video"][0]["codec"]); },
       [] { return text(mi("flv1.flv", "Video", "Format")); }, "mediainfo"},
      {"h263.3gp", "video.codec", [] { return text(report("h263.3gp")["video"][0]["codec"]); },
       [] { return text(mi("h263.3gp", "Video", "Format")); }, "mediainfo"},
      {"h263.3gp", "audio.codec", [] { return text(report("h263.3gp")["audio"][0]["codec"]); },
       [] {
         // Builds the report's name out of two fields: "AMR" with the profile "Narrow band" gives
         // "AMR-NB". Any other profile, or none, gives "WB".
         return text(mi("h263.3gp", "Audio", "Format")) + "-" +
                (text(mi("h263.3gp", "Audio", "Format_Profile")) == "Narrow band" ? "NB" : "WB");
       },
       "mediainfo (AMR, Narrow band)"},
      {"rv10.rm", "video.codec", [] { return text(report("rv10.rm")["video"][0]["codec"]); },
       [] { return text(mi("rv10.rm", "Video", "Format")); }, "mediainfo"},
      {"src.png", "image.colorProfile", [] { return text(report("src.png")["image"]["colorProfile"]); },
       [] { return text(exif("src.png", "ProfileDescription")); }, "exiftool (no embedded profile)"},
  };
  // The column widths repeat those of the loop's format and have to be changed together. printf
  // pads by bytes, so a degree sign, two bytes long in UTF-8, moves the columns after it by one.
  std::printf("%-14s | %-28s | %-40s | %-40s | %s\n", "file", "field", "Tarv", "reference", "source");
  for (const auto& r : rows) {
    // Each side is called once and its text kept, so what is printed is exactly what is compared,
    // and no external program runs twice for a row.
    const string ours = r.ours(), ref = r.reference();
    // Printed before the check, so the table holds the failing rows as well.
    std::printf("%-14s | %-28s | %-40s | %-40s | %s\n", r.file.c_str(), r.field.c_str(), ours.c_str(), ref.c_str(),
                r.source.c_str());
    // An EXPECT, so that one mismatch does not hide the rows after it. An exception thrown by
    // either side does end the table at that row.
    EXPECT_EQ(ours, ref) << r.file << " " << r.field << " (" << r.source << ")";
  }
}

// History's line of a video file shows the file's bit rate, not its audio stream's.
TEST_F(ReferenceReaders, HistoryShowsTheFilesBitRate) {
  Json specs = get_output_specs(Json(at("src.mp4")), Json(nullptr));
  // The list is searched below, so a failed call stops the test here and shows its answer.
  ASSERT_EQ(specs["ok"], true) << specs.dump();
  const string overall = text(ffprobe("src.mp4", "format=bit_rate"));
  // Integer division cuts the rate down instead of rounding it: 1234567 bit/s becomes "1234kb/s".
  // The expected text must be made in the same way as the shown one, or the exact search misses
  // it.
  const string shown = std::to_string(std::stoll(overall) / 1000) + "kb/s";
  EXPECT_NE(std::find(specs["specs"].begin(), specs["specs"].end(), Json(shown)), specs["specs"].end()) << specs.dump();
  auto audio = run_command({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=bit_rate",
                            "-of", "csv=p=0", at("src.mp4")});
  // std::stoll stops at the first character that is no digit, so the line break at the end of
  // ffprobe's output does no harm.
  const string audio_shown = std::to_string(std::stoll(audio.output) / 1000) + "kb/s";
  // Guards the test itself: if both rates were written alike, the check below would contradict the
  // one above. A change to src.mp4 has to keep them apart.
  ASSERT_NE(audio_shown, shown);
  EXPECT_EQ(std::find(specs["specs"].begin(), specs["specs"].end(), Json(audio_shown)), specs["specs"].end())
      << "the audio stream's rate shown: " << specs.dump();
}

// A HEIC whose decoder is not in the build is said to be unsupported, never corrupt; a damaged one is corrupt.
TEST_F(ReferenceReaders, DamagedHeicIsCorrupt) {
  // The first 300 bytes keep the start of the file, where an ISO media file names its brand, and
  // drop the rest. The copy has its own name, because other rows read still.heic.
  tarv::testing::write_file(dir() / "broken.heic", tarv::testing::read_file(dir() / "still.heic").substr(0, 300));
  Json md = get_media_details(at("broken.heic"));
  EXPECT_EQ(md["ok"], false);
  // The message is compared whole, so a new wording in the report has to be repeated here.
  EXPECT_EQ(md["error"], "File is corrupt or incomplete");
}

// The WebVTT track's reader on the file, and on every cut of its moov (a damaged file gives fewer tracks,
// never a read past the end); a file that is no ISO media file has none.
TEST_F(ReferenceReaders, WvttTracksReadWithinBounds) {
  auto tracks = wvtt_tracks(at("wvtt.mp4"));
  // An ASSERT, because the lines below read the first track. Its number, length and language are
  // those the corpus gave the file, and they must change together with it.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].track_id, 9u);
  EXPECT_DOUBLE_EQ(tracks[0].duration_s, 5.5);
  EXPECT_EQ(tracks[0].language, "deu");
  // Two ways to have no such track: a file that is not ISO media although it does hold WebVTT, and
  // an MP4 without a WebVTT track.
  EXPECT_TRUE(wvtt_tracks(at("vtt.mkv")).empty());
  EXPECT_TRUE(wvtt_tracks(at("src.mp4")).empty());
  const std::string file = tarv::testing::read_file(dir() / "wvtt.mp4");
  // Finds the box by the last occurrence of its name. The size field lies before the name, so
  // stepping over the four letters leaves the box's content, followed by whatever else the file
  // holds after it.
  const size_t moov = file.rfind("moov");
  ASSERT_NE(moov, std::string::npos);
  const std::string body = file.substr(moov + 4);
  // The bound is inclusive, so both the empty cut and the whole body are tried: a body of 1000
  // bytes gives 1001 runs.
  for (size_t n = 0; n <= body.size(); ++n) {
    // A copy of exactly n bytes, so that a read past it is caught by the sanitizers.
    const std::unique_ptr<char[]> cut(new char[n ? n : 1]);
    // For n = 0 nothing is copied, but the buffer still has one byte, so the view made below has a
    // valid pointer and a length of zero.
    std::copy(body.begin(), body.begin() + static_cast<long>(n), cut.get());
    // Only an upper bound can be asked for: a short cut may have lost the track, a long one may
    // still hold it, and a file with one WebVTT track must never yield two.
    EXPECT_LE(wvtt_tracks_of_moov(std::string_view(cut.get(), n)).size(), 1u);
  }
}
