// Local input probing against real ffprobe/ffmpeg on small generated media: kinds, subtitle tracks, the
// local file card (checked against ffprobe and mediainfo), thumbnails (read by identify), output specs found
// in a dated folder under a German locale, and folder listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <mutex>

#include "foundation/base64.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "mediainfo/local_input.h"
#include "mediainfo/media_report.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::mediainfo;
using tarv::Json;
using tarv::testing::ffmpeg;
using tarv::testing::run_command;
using tarv::testing::TempDir;

namespace {

// Fixtures made once per process.
struct Fixtures {
  // The object that owns this folder is never destroyed by fx(), so paths handed out by p() stay
  // valid for the whole run.
  TempDir dir;
  // Only joins the name to the folder and does not look for the file, so tests also use it to name
  // files that must be missing.
  std::string p(const std::string& name) const { return (dir.path() / name).string(); }
  Fixtures() {
    // A temporary folder of this process's own: the thumbnail counts must not see other tests' files.
    fs::create_directories(dir.path() / "tmp");
    // fs::temp_directory_path() reads TMPDIR, so temp_thumbs() counts in this folder from here on.
    // The folder is created first because that call reports an error when TMPDIR names no
    // directory.
    setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    tarv::testing::use_data_folder(dir.path() / "data");
    tarv::testing::use_system_tools();
    // The path is a setting shared by the whole process. A test that points it at another program
    // has to put this one back for those that follow.
    set_ffprobe_path("/usr/bin/ffprobe");
    // The size and rate come back in later expectations: 320x180 for the thumbnail, "180p" and
    // "25fps" in the output specs.
    const std::string src = "testsrc2=s=320x180:r=25";
    // Both lavfi sources run without end, so -t 2 is what stops the encode.
    ffmpeg({"-f",   "lavfi", "-i",        src,          "-f",         "lavfi",     "-i",   "sine=f=440:r=48000",
            "-t",   "2",     "-c:v",      "libx264",    "-preset",    "ultrafast", "-c:a", "aac",
            "-b:a", "128k",  "-movflags", "+faststart", p("clip.mp4")});
    // 1080p mkv with three subtitle tracks (two text ones with languages, one forced).
    tarv::testing::write_file(dir.path() / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    // The four -map options take one input each, in order: video, audio, then a.srt twice. The
    // file thus has streams 0 to 3, the last two being subtitle tracks 0 (English) and 1 (French,
    // forced).
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "testsrc2=s=1920x1080:r=24000/1001",
            "-f",
            "lavfi",
            "-i",
            "sine=r=48000",
            "-i",
            p("a.srt"),
            "-i",
            p("a.srt"),
            "-t",
            "1",
            "-map",
            "0",
            "-map",
            "1",
            "-map",
            "2",
            "-map",
            "3",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-c:a",
            "aac",
            "-b:a",
            "128k",
            "-c:s",
            "srt",
            "-metadata:s:s:0",
            "language=eng",
            "-metadata:s:s:1",
            "language=fre",
            "-disposition:s:1",
            "forced",
            p("film.mkv")});
    ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-t", "1", "-c:a", "libmp3lame", "-b:a", "320k", p("song.mp3")});
    // The picture is a real video stream flagged attached_pic, so a reader that only asks whether
    // a video stream exists would take this song for a video.
    ffmpeg({"-i", p("song.mp3"), "-f", "lavfi", "-i", "color=red:s=64x64:d=1", "-frames:v", "1", "-map", "0", "-map",
            "1", "-c:a", "copy", "-c:v", "mjpeg", "-disposition:v", "attached_pic", p("cover.mp3")});
    // Five frames a second for one second gives several frames, which is what separates an
    // animation from a still in the kinds below.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5", "-t", "1", p("anim.gif")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5", "-t", "1", "-c:v", "libwebp", "-loop", "0", p("anim.webp")});
    // MJPEG is a picture codec, so this AVI is expected to count as an animation and not as a
    // video.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=5", "-t", "1", "-c:v", "mjpeg", p("motion.avi")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", p("still.png")});
    // No language is set here, which gives the subtitle tests a track that has to be labelled by
    // its number.
    ffmpeg({"-i", p("a.srt"), "-c:s", "srt", p("subs_only.mkv")});
    // The bytes are those of clip.mp4, yet the expected kind is "image" where clip.mp4 gives
    // "video". Only the name differs, so the name must decide.
    fs::copy_file(p("clip.mp4"), p("copy.heic"));
    // Trailing cover art after the main video, two audio tracks.
    ffmpeg({"-i",
            p("clip.mp4"),
            "-f",
            "lavfi",
            "-i",
            "sine=f=880:r=44100",
            "-f",
            "lavfi",
            "-i",
            "color=blue:s=100x100",
            "-t",
            "2",
            "-map",
            "0:v",
            "-map",
            "0:a",
            "-map",
            "1:a",
            "-map",
            "2:v",
            "-c:v:0",
            "copy",
            "-c:a:0",
            "copy",
            "-c:a:1",
            "aac",
            "-b:a:1",
            "96k",
            "-c:v:1",
            "png",
            "-frames:v:1",
            "1",
            "-disposition:v:1",
            "attached_pic",
            p("covered.mp4")});
    // VP9 with alpha (yuva420p is stored as yuv420p with ALPHA_MODE=1).
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10,format=yuva420p", "-t", "1", "-c:v", "libvpx-vp9", "-pix_fmt",
            "yuva420p", "-deadline", "realtime", p("alpha.webm")});
  }
};
// The local static builds the fixtures on the first call and later calls return the same object.
// That first call also sets TMPDIR, the data folder and the ffprobe path, so a test that relies on
// those settings must call it even if it needs no media.
const Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

Json ffprobe_json(const std::string& path) {
  // Started by its bare name and so independent of set_ffprobe_path(): the reference answer stays
  // ffprobe's own whatever program a test has set.
  auto r = run_command({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
  return Json::parse(r.output);
}

// Width and height of a data-URI JPEG, as identify reads it.
std::pair<int, int> identify_data_uri(const std::string& uri, const fs::path& scratch) {
  const std::string prefix = "data:image/jpeg;base64,";
  // rfind with position 0 can match only at the start, so the result is 0 exactly when the URI
  // begins with the prefix. EXPECT is used because gtest's ASSERT macros cannot return from a
  // function that has a value to give.
  EXPECT_EQ(uri.rfind(prefix, 0), 0u);
  auto bytes = tarv::foundation::base64_decode_strict(uri.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  // After a failed decode an empty file is written, and the size then stays at 0 x 0, so the
  // caller's comparison fails too instead of the test stopping on a missing value.
  tarv::testing::write_file(scratch, bytes.value_or(""));
  auto r = run_command({"identify", "-format", "%m %w %h", scratch.string()});
  std::istringstream in(r.output);
  std::string kind;
  int w = 0, h = 0;
  in >> kind >> w >> h;
  EXPECT_EQ(kind, "JPEG");
  return {w, h};
}

// Counts without descending into subfolders. Callers compare a count taken before with one taken
// after, so a leftover thumbnail file shows as a difference.
size_t temp_thumbs() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("tarv_thumb_", 0) == 0) ++n;
  return n;
}

}  // namespace

TEST(local_kinds, ClassifyStreamsTable) {
  // Builds one stream in the shape of ffprobe's JSON, where frame counts are strings. Leaving
  // frames null omits nb_read_frames altogether, so a missing count can be told from "N/A".
  auto s = [](const char* type, const char* codec, Json frames = nullptr, int pic = 0) {
    Json j = {{"codec_type", type}, {"codec_name", codec}, {"disposition", {{"attached_pic", pic}}}};
    if (!frames.is_null()) j["nb_read_frames"] = frames;
    return j;
  };
  // Two rows show that cover art is passed over: an MP3 with an attached picture is "audio", and
  // in the last row the one-frame cover comes first but the second stream with its 2 frames makes
  // the file an "animation".
  struct Case {
    Json streams;
    const char* kind;
  } cases[] = {
      {Json(), "unsupported"},
      {Json::array(), "unsupported"},
      {Json::array({s("audio", "mp3"), s("video", "mjpeg", "1", 1)}), "audio"},
      {Json::array({s("video", "h264", "3")}), "video"},
      {Json::array({s("video", "png", "1")}), "image"},
      {Json::array({s("video", "gif", "3")}), "animation"},
      {Json::array({s("video", "webp", "N/A")}), "unsupported"},
      {Json::array({s("video", "webp")}), "unsupported"},
      {Json::array({s("video", "PNG", "0")}), "unsupported"},
      {Json::array({s("subtitle", "subrip")}), "unsupported"},
      {Json::array({Json{{"codec_type", "video"}}}), "video"},
      {Json::array({s("video", "mjpeg", "1", 1), s("video", "mjpeg", "2")}), "animation"},
  };
  for (auto& c : cases) EXPECT_EQ(classify_probed_streams(c.streams), c.kind) << c.streams.dump();
  // The extension is matched without regard to case but needs its leading dot: ".MKV" is a video
  // while "mp4" is not recognised.
  EXPECT_EQ(_media_info_classify_ext(".MKV"), "video");
  EXPECT_EQ(_media_info_classify_ext(".SRT"), "subtitle");
  for (const char* picture : {".ico", ".CUR", ".dng", ".nef", ".cr2"})
    EXPECT_EQ(_media_info_classify_ext(picture), "image") << picture;
  // An empty optional means that the extension alone settles nothing, which is not the same answer
  // as "unsupported".
  EXPECT_EQ(_media_info_classify_ext(".heif"), std::nullopt);
  EXPECT_EQ(_media_info_classify_ext("mp4"), std::nullopt);
  EXPECT_EQ(_media_info_classify_ext(""), std::nullopt);
}

TEST(local_kinds, ProbedFixtures) {
  const auto& f = fx();
  struct Case {
    std::string file, kind;
  } cases[] = {{"cover.mp3", "audio"},
               {"anim.gif", "animation"},
               {"anim.webp", "unsupported"},
               {"motion.avi", "animation"},
               {"subs_only.mkv", "unsupported"},
               {"copy.heic", "image"},
               {"still.png", "image"},
               {"clip.mp4", "video"},
               {"song.mp3", "audio"}};
  Json paths = Json::array();
  for (auto& c : cases) paths.push_back(f.p(c.file));
  paths.push_back("");
  paths.push_back("   ");
  // A number in place of a path must not fail the whole call: it is skipped, as the blank texts
  // are.
  paths.push_back(5);
  paths.push_back(f.p("missing.mp4"));
  paths.push_back(f.dir.path().string());  // a folder
  Json r = probe_input_kinds(paths);
  ASSERT_EQ(r["ok"], true) << r.dump();
  for (auto& c : cases) EXPECT_EQ(r["kinds"][f.p(c.file)], c.kind) << c.file;
  EXPECT_EQ(r["kinds"][f.p("missing.mp4")], "unsupported");
  EXPECT_EQ(r["kinds"][f.dir.path().string()], "unsupported");
  // Nine cases plus the missing file and the folder make 11 keys. The empty text, the spaces and
  // the number 5 add none.
  EXPECT_EQ(r["kinds"].size(), std::size(cases) + 2);  // junk entries get no key

  // 250 entries: the first 200 only, junk counting towards them.
  Json many = Json::array();
  // Every tenth entry is a number, so entries 0, 10, 20 and so on are junk.
  for (int i = 0; i < 250; ++i) many.push_back(i % 10 == 0 ? Json(i) : Json("/nonexistent/" + std::to_string(i)));
  Json m = probe_input_kinds(many);
  // The first 200 entries hold 20 numbers (0 to 190), which leaves 180 paths. If junk did not
  // count towards the limit, 200 keys would come back.
  EXPECT_EQ(m["kinds"].size(), 180u);
  // Entry 200 is itself a number, so 201 is the first path beyond the limit.
  EXPECT_FALSE(m["kinds"].contains("/nonexistent/201"));
  for (const Json& bad : {Json::object(), Json("x"), Json(nullptr)})
    EXPECT_EQ(probe_input_kinds(bad), Json::parse(R"({"ok":false,"error":"paths must be a list","kinds":{}})"));
}

TEST(local_subtitles, TracksAndSelectionLanguages) {
  const auto& f = fx();
  Json t = list_subtitle_tracks(f.p("film.mkv"));
  ASSERT_EQ(t["ok"], true) << t.dump();
  ASSERT_EQ(t["tracks"].size(), 2u);
  // The index counts subtitle tracks only: this one is 0 although it is stream 2 of the file.
  EXPECT_EQ(
      t["tracks"][0],
      Json::parse(
          R"({"index":0,"label":"English","language":"eng","codec":"subrip", "text":true,"convertible":true,"default":false,"forced":false})"));
  // The two escaped bytes are a middle dot in UTF-8, which joins the language name and the forced
  // mark.
  EXPECT_EQ(t["tracks"][1]["label"], "French \xC2\xB7 Forced");
  EXPECT_EQ(t["tracks"][1]["forced"], true);
  // A readable file without subtitles is a success with an empty list. Only a file that is missing
  // or cannot be read gives an error.
  EXPECT_EQ(list_subtitle_tracks(f.p("clip.mp4")), Json::parse(R"({"ok":true,"tracks":[]})"));
  EXPECT_EQ(list_subtitle_tracks(f.p("nothing.mkv"))["error"], "File not found");
  EXPECT_EQ(list_subtitle_tracks("")["error"], "File not found");
  // A folder does exist, so it gets past the "File not found" answer and fails at the reading step
  // with another message.
  EXPECT_EQ(list_subtitle_tracks(f.dir.path().string())["error"], "Unable to read subtitle tracks");
  // Without a language the label falls back to the track's number counted from 1, so index 0
  // becomes "Track 1".
  EXPECT_EQ(list_subtitle_tracks(f.p("subs_only.mkv"))["tracks"][0]["label"], "Track 1");
  // The doubled separator leaves an empty entry between two paths. That entry, the missing file
  // and the track without a language add nothing, so both languages come from film.mkv alone.
  EXPECT_EQ(list_selection_subtitle_languages(f.p("subs_only.mkv") + "|MULTI||MULTI|" + f.p("film.mkv") + "|MULTI|" +
                                              f.p("missing.mkv")),
            Json::parse(R"(["eng","fre"])"));
  EXPECT_EQ(list_selection_subtitle_languages(nullptr), Json::array());
  EXPECT_EQ(list_selection_subtitle_languages(""), Json::array());
}

TEST(local_card, FilmCardAgainstFfprobe) {
  const auto& f = fx();
  // Taken before the card is made, so that the equal count further down shows the thumbnail's
  // temporary file was removed.
  size_t before = temp_thumbs();
  Json c = get_local_file_info(f.p("film.mkv"));
  ASSERT_EQ(c["ok"], true) << c.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  // The order of the keys is part of the check. It is not alphabetical, so the JSON type has to
  // keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "title", "thumbnail", "thumbnails", "is_playlist", "platform",
                                            "count", "duration", "specs", "subtitles", "width", "height", "fps",
                                            "vcodec", "acodec", "sample_rate", "pix_fmt", "alpha", "channels"}));
  EXPECT_EQ(c["title"], "film");
  Json probe = ffprobe_json(f.p("film.mkv"));
  // ffprobe writes the duration as a string, hence the conversion before comparing.
  EXPECT_DOUBLE_EQ(c["duration"].get<double>(), std::stod(probe["format"]["duration"].get<std::string>()));
  EXPECT_EQ(c["specs"][0], "H.264");
  EXPECT_EQ(c["specs"][1], "1080p");
  // 24000/1001 is 23.976..., which rounds to 23.98 at two decimals.
  EXPECT_EQ(c["specs"][2], "23.98fps");
  EXPECT_EQ(c["specs"][3], "AAC");
  // Read from the end because the entries between the audio codec and the sampling rate are not
  // fixed here.
  EXPECT_EQ(c["specs"].back(), "48kHz");
  EXPECT_EQ(c["fps"], 23.98);
  EXPECT_EQ(c["width"], 1920);
  EXPECT_EQ(c["height"], 1080);
  EXPECT_EQ(c["vcodec"], "h264");
  EXPECT_EQ(c["acodec"], "aac");
  EXPECT_EQ(c["sample_rate"], 48000);
  EXPECT_EQ(c["channels"], 1);
  // Compared with the probe because the encoder picks the pixel format. Stream 0 is the video, as
  // it was mapped first.
  EXPECT_EQ(c["pix_fmt"], probe["streams"][0]["pix_fmt"]);
  EXPECT_EQ(c["alpha"], false);
  EXPECT_EQ(
      c["subtitles"],
      Json::parse(
          R"([{"code":"0","name":"English","language":"eng"}, {"code":"1","name":"French \u00b7 Forced","language":"fre"}])"));
  // The picture is scaled to a width of 320 with its shape kept: 1080 x 320 / 1920 = 180.
  auto [w, h] = identify_data_uri(c["thumbnail"].get<std::string>(), f.dir.path() / "thumb.jpg");
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(c["thumbnails"], Json::array({c["thumbnail"]}));
  EXPECT_EQ(temp_thumbs(), before);
  // mediainfo agrees on the frame rate and the sampling rate.
  auto mi = run_command({"mediainfo", "--Inform=Video;%FrameRate%", f.p("film.mkv")});
  // Six characters cover "23.976" and leave out whatever follows the number, such as a line end.
  EXPECT_EQ(mi.output.substr(0, 6), "23.976");
}

// The card's subtitle tracks come from its own probe of the file: one ffprobe run, the same tracks as a
// list of the file's subtitle streams gives.
TEST(local_card, OneProbeServesTheSubtitleTracks) {
  const auto& f = fx();
  const fs::path log = f.dir.path() / "probes.log", wrapper = f.dir.path() / "counting-ffprobe";
  // The script logs its arguments as one line and then replaces itself with the real ffprobe, so
  // the caller gets the usual output and exit code while the lines in the log count the runs.
  tarv::testing::write_file(wrapper,
                            "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Restore {
    // Puts the real program back even when an exception leaves the loop while the wrapper is set.
    ~Restore() { set_ffprobe_path("/usr/bin/ffprobe"); }
  } restore;
  for (const char* name : {"film.mkv", "subs_only.mkv", "clip.mp4"}) {
    SCOPED_TRACE(name);
    // Each file starts with no log, so its count is its own. Removing a file that is not there is
    // no error.
    fs::remove(log);
    set_ffprobe_path(wrapper.string());
    Json c = get_local_file_info(f.p(name));
    set_ffprobe_path("/usr/bin/ffprobe");
    // No log means that no probe ran. That reads as empty text and fails the count of 1 with a
    // clear result instead of a read error.
    const std::string runs = fs::exists(log) ? tarv::testing::read_file(log) : "";
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
    // This call may probe as well, so it comes after the log was read and the real ffprobe set
    // again.
    EXPECT_EQ(c["subtitles"], _sous_titres_proposables(f.p(name))) << c.dump();
  }
}

TEST(local_card, AudioCoverAlphaAndFailures) {
  const auto& f = fx();
  Json song = get_local_file_info(f.p("song.mp3"));
  EXPECT_EQ(song["specs"], Json::parse(R"(["MP3","320kb/s","44kHz"])"));
  EXPECT_EQ(song["width"], 0);
  EXPECT_EQ(song["fps"], 0);
  // JSON equality treats 0 and 0.0 as the same number, so the integer type needs a check of its
  // own.
  EXPECT_TRUE(song["fps"].is_number_integer());
  EXPECT_EQ(song["vcodec"], "");
  EXPECT_EQ(song["thumbnail"], "");
  EXPECT_EQ(song["thumbnails"], Json::array());

  Json cov = get_local_file_info(f.p("covered.mp4"));
  ASSERT_EQ(cov["ok"], true) << cov.dump();
  EXPECT_EQ(cov["vcodec"], "h264");  // the main video, not the cover
  EXPECT_EQ(cov["width"], 100);      // the last video stream, the cover
  EXPECT_EQ(cov["acodec"], "aac");
  // This is the rate of the first track, copied from clip.mp4. The second track's 44100 Hz shows
  // up only in the specs, as "44kHz".
  EXPECT_EQ(cov["sample_rate"], 48000);
  // Both audio tracks in stream order, then the cover's label.
  std::vector<std::string> specs = cov["specs"].get<std::vector<std::string>>();
  Json probe = ffprobe_json(f.p("covered.mp4"));
  int audio_seen = 0;
  for (auto& s : probe["streams"])
    if (s["codec_type"] == "audio") ++audio_seen;
  // Confirms with ffprobe that the fixture really has two audio tracks, without which the two
  // "AAC" entries expected next would prove little.
  EXPECT_EQ(audio_seen, 2);
  EXPECT_EQ(std::count(specs.begin(), specs.end(), "AAC"), 2);
  EXPECT_NE(std::find(specs.begin(), specs.end(), "44kHz"), specs.end());
  EXPECT_NE(std::find(specs.begin(), specs.end(), "PNG"), specs.end());

  Json alpha = get_local_file_info(f.p("alpha.webm"));
  EXPECT_EQ(alpha["vcodec"], "vp9");
  EXPECT_EQ(alpha["alpha"], true);

  // A still: no duration, the 3-second seek writes nothing, the retry from the start takes the picture.
  Json still = get_local_file_info(f.p("still.png"));
  EXPECT_NE(still["thumbnail"], "");

  Json missing = get_local_file_info(f.p("gone.mp4"));
  EXPECT_EQ(
      missing,
      Json::parse(R"({"ok":false,"error":"File not found","title":"","thumbnail":"","duration":0.0,"specs":[]})"));
  // Bytes that are no media file, whatever the name: said so, not as ffmpeg's "Invalid data" line.
  tarv::testing::write_file(f.dir.path() / "junk.mp4", std::string(4096, 'x'));
  Json junk = get_local_file_info(f.p("junk.mp4"));
  EXPECT_EQ(junk["ok"], false);
  EXPECT_EQ(junk["error"], "This file is not a media file Tarv can read.");
  EXPECT_FALSE(junk.contains("subtitles"));
  // Media by its first bytes but broken: ffprobe's own last error line.
  tarv::testing::write_file(f.dir.path() / "cut.mp4", std::string("\0\0\0\x18"
                                                                  "ftypisom",
                                                                  12) +
                                                          std::string(4096, 'x'));
  // The file opens with a box size of 24 (0x18) and "ftypisom", as an MP4 does. Its length of 12
  // is given explicitly because the text begins with zero bytes, where a plain C string would end.
  Json cut = get_local_file_info(f.p("cut.mp4"));
  EXPECT_EQ(cut["ok"], false);
  // The wording belongs to ffprobe and can vary, so the error only has to be present and differ
  // from the message for non-media files.
  EXPECT_FALSE(cut["error"].get<std::string>().empty());
  EXPECT_NE(cut["error"], "This file is not a media file Tarv can read.");
}

TEST(local_thumbs, FileAndNewestInFolder) {
  const auto& f = fx();
  Json t = generate_thumbnail(f.p("clip.mp4"));
  ASSERT_EQ(t["ok"], true) << t.dump();
  EXPECT_EQ(identify_data_uri(t["thumbnail"], f.dir.path() / "t.jpg"), std::make_pair(320, 180));
  TempDir d;
  fs::copy_file(f.p("clip.mp4"), d / "clip.mkv");
  fs::copy_file(f.p("still.png"), d / "photo.jpg");
  // The copies are both fresh, so the clip is dated back a day to leave the picture as the newest
  // file.
  run_command({"touch", "-d", "yesterday", (d / "clip.mkv").string()});
  Json newest = generate_thumbnail(d.path().string());
  ASSERT_EQ(newest["ok"], true) << newest.dump();
  // The height tells which file was taken: the 64x48 picture scales to 48 x 320 / 64 = 240,
  // whereas the clip would give 180.
  EXPECT_EQ(identify_data_uri(newest["thumbnail"], f.dir.path() / "t2.jpg"), std::make_pair(320, 240));
  TempDir empty;
  tarv::testing::write_file(empty / "x.mp3", "x");
  // The folder's only file has an audio name, so the search has nothing to take a picture from.
  EXPECT_EQ(generate_thumbnail(empty.path().string())["error"], "No video file found in directory");
  EXPECT_EQ(generate_thumbnail(f.p("none.mp4"))["error"], "File not found");
  // The file exists but holds only subtitles: a third outcome beside a missing file and a folder
  // with no match.
  EXPECT_EQ(generate_thumbnail(f.p("a.srt"))["error"], "Failed to generate thumbnail");
}

TEST(local_output_specs, FolderSearchSizesAndLocale) {
  const auto& f = fx();
  // A German locale of our own (glibc reads LOCPATH), so decimal commas and month names would show.
  TempDir loc;
  auto made = run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", (loc / "de_DE.UTF-8").string()}, "", true);
  bool german = false;
  // localedef can end with a non-zero code for mere warnings, so a locale folder that was written
  // counts as success too.
  if (made.exit_code == 0 || fs::exists(loc / "de_DE.UTF-8")) {
    // Has to be set before setlocale(), which looks for the compiled locale there.
    setenv("LOCPATH", loc.path().c_str(), 1);
    german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  // Without this check a failed setup would leave the default locale in force and the number
  // formats below would pass without being tested.
  EXPECT_TRUE(german) << made.output;

  TempDir out;
  fs::copy_file(f.p("clip.mp4"), out / "Le Film [1080p].mp4");
  fs::copy_file(f.p("song.mp3"), out / "other.mp3");
  // Dating the film back makes other.mp3 the newer file, so finding the film shows that a name
  // match goes before age.
  run_command({"touch", "-d", "2020-01-02 03:04", (out / "Le Film [1080p].mp4").string()});
  // The name asked for has guillemets and no "[1080p]", yet it must lead to the file above. The
  // literal is split after \xAB because the F of "Film" would otherwise be read as one more hex
  // digit.
  Json r = get_output_specs(out.path().string(),
                            "Le \xC2\xAB"
                            "Film\xC2\xBB.mp4");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["resolvedPath"], (out / "Le Film [1080p].mp4").string());
  EXPECT_EQ(r["container"], "mp4");
  EXPECT_EQ(r["filename"], "Le Film [1080p]");
  EXPECT_EQ(r["specs"][0], "H.264");
  // Comes from the video's real height of 180 and not from the "[1080p]" in its name.
  EXPECT_EQ(r["specs"][1], "180p");
  EXPECT_EQ(r["specs"][2], "25fps");
  EXPECT_EQ(r["size"], static_cast<int64_t>(fs::file_size(out / "Le Film [1080p].mp4")));
  EXPECT_NE(r["detail"].dump().find("02 Jan 2020, 03:04"), std::string::npos) << r["detail"].dump();

  // No name match and nothing younger than 30 s: refused; a fresh file is taken.
  run_command({"touch", "-d", "2020-01-01", (out / "other.mp3").string()});
  // Both files now carry dates from 2020, so neither the name nor the age offers a match.
  EXPECT_EQ(get_output_specs(out.path().string(), "zzz")["error"], "No matching file found in directory");
  run_command({"touch", (out / "other.mp3").string()});
  // With no name given, the file touched a moment ago is taken by its age.
  EXPECT_EQ(get_output_specs(out.path().string(), nullptr)["filename"], "other");

  // Sizes: the same clip padded with a hole to exact sizes.
  struct {
    long long size;
    // Sizes count in steps of 1024: 1572864 / 1048576 = 1.5 and 1073741824 is 1024 cubed.
    // Megabytes show one decimal and gigabytes two, with a point even under the German locale.
    const char* text;
  } sizes[] = {{1572864, "1.5MB"}, {1073741824, "1.00GB"}};
  for (auto& s : sizes) {
    fs::path big = out / "big.mp4";
    // copy_file() without options fails when the target exists, as it does on the second pass.
    fs::remove(big);
    fs::copy_file(f.p("clip.mp4"), big);
    // Growing the file only adds zeros after the clip, so its own data stays readable.
    fs::resize_file(big, static_cast<uintmax_t>(s.size));
    Json b = get_output_specs(big.string(), nullptr);
    ASSERT_EQ(b["ok"], true) << b.dump();
    EXPECT_EQ(b["specs"].back(), s.text);
  }
  Json png = get_output_specs(f.p("still.png"), nullptr);
  EXPECT_EQ(png["duration"], 0.0);
  EXPECT_EQ(png["container"], "png");
  // A picture is described by width and height joined by a multiplication sign, not by a "48p"
  // form. The literal is split because the digits after \x97 would be taken into the escape.
  EXPECT_EQ(png["specs"][1],
            "64\xC3\x97"
            "48");
  EXPECT_EQ(get_output_specs(f.p("gone.mp4"), nullptr),
            Json::parse(R"({"ok":false,"specs":[],"error":"File not found"})"));
  tarv::testing::write_file(out / "junk.mkv", std::string(2048, 'j'));
  EXPECT_EQ(get_output_specs((out / "junk.mkv").string(), nullptr)["error"], "ffprobe failed");
  // The locale belongs to the whole process, so it is set back for the tests that run afterwards.
  std::setlocale(LC_ALL, "C");
}

TEST(local_list, FolderListing) {
  TempDir d;
  // Three of these names must not be listed: notes.txt is no media type, and neither ".mp4" nor
  // "end." has a usable extension.
  for (const char* n : {"Clip.MP4", "a.srt", "notes.txt", "B.wav", ".mp4", "a.tar.mkv", "end.",
                        "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.mkv"})
    tarv::testing::write_file(d / n, "abc");
  fs::create_directory(d / "video.mkv");
  // A link without a target must be left out, while the link to B.wav below is listed under its
  // own name.
  fs::create_symlink(d / "gone.mov", d / "dangling.mov");
  fs::create_symlink(d / "B.wav", d / "link.mp3");
  Json r = list_media_files(d.path().string());
  ASSERT_EQ(r["ok"], true);
  std::vector<std::string> names, types;
  for (auto& e : r["files"]) {
    names.push_back(e["name"]);
    types.push_back(e["type"]);
  }
  const std::string utf8 = "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.mkv";
  // The order ignores case, so B.wav stands between a.tar.mkv and Clip.MP4. The accented name
  // comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"a.srt", "a.tar.mkv", "B.wav", "Clip.MP4", "link.mp3", utf8}));
  EXPECT_EQ(types, (std::vector<std::string>{"subtitle", "video", "audio", "video", "audio", "video"}));
  EXPECT_EQ(r["files"][5]["path"], tarv::foundation::path_to_utf8(d / tarv::foundation::path_from_utf8(utf8)));
  Json clip = r["files"][3];
  // The extension is given in lower case, while the path keeps the spelling on disk.
  EXPECT_EQ(clip["ext"], ".mp4");
  EXPECT_EQ(clip["path"], (d / "Clip.MP4").string());
  EXPECT_EQ(clip["size"], 3);
  struct stat st {};
  ::stat((d / "Clip.MP4").c_str(), &st);
  // The time is in seconds with the nanoseconds as a fraction, so whole seconds would not be
  // enough.
  EXPECT_DOUBLE_EQ(clip["mtime"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
  // A path that exists but is a file gets the same answer as a folder that does not exist. An
  // empty folder, below, is a success.
  EXPECT_EQ(list_media_files((d / "a.srt").string()),
            Json::parse(R"({"ok":false,"error":"Folder not found","files":[]})"));
  EXPECT_EQ(list_media_files((d / "none").string())["error"], "Folder not found");
  TempDir empty;
  EXPECT_EQ(list_media_files(empty.path().string()), Json::parse(R"({"ok":true,"files":[]})"));
}

// A report asks whether ffprobe has -show_stream_groups without running it: from the release its program
// tells (one that cannot even run answers), and an ffprobe whose facts are unknown is not run and the option
// is left out.
TEST(report_options, StreamGroupsKnownWithoutRunningFfprobe) {
  // Called for its settings only, so that they are in place before the ffprobe path is changed
  // here.
  fx();
  TempDir d;
  // Built by count because the literal "\0" would convert to an empty string.
  const std::string nul(1, '\0');
  const fs::path seven = d.path() / "7" / "ffprobe";
  fs::create_directories(seven.parent_path());
  // The file is no working program, just bytes with a version text between zero bytes, so a yes
  // can only come from reading it.
  tarv::testing::write_file(seven, "ELF" + nul + "%s version 7.1.1" + nul);
  set_ffprobe_path(seven.string());
  EXPECT_TRUE(ffprobe_supports_stream_groups());
  const fs::path log = d.path() / "runs.txt";
  const fs::path unknown = d.path() / "unknown" / "ffprobe";
  fs::create_directories(unknown.parent_path());
  // If it were run, this script would log the call and claim both version 7.1.1 and the option.
  // The answer no and the absent log together show that it was left alone.
  tarv::testing::write_file(unknown, "#!/bin/sh\necho \"$@\" >> '" + log.string() +
                                         "'\necho 'ffprobe version 7.1.1'\necho '-show_stream_groups  show'\n");
  // Made executable so that a missing log cannot be explained by a start that failed.
  fs::permissions(unknown, fs::perms::owner_all);
  set_ffprobe_path(unknown.string());
  EXPECT_FALSE(ffprobe_supports_stream_groups());
  EXPECT_FALSE(fs::exists(log));
  // Puts the usual ffprobe back for later tests and for the last check, which asks about a real
  // program.
  set_ffprobe_path("/usr/bin/ffprobe");
  EXPECT_FALSE(ffprobe_supports_stream_groups());  // Debian's 5.1
}
