// The report and the readers on a generated corpus, checked against the outside tools (ffprobe, identify,
// exiftool, gifsicle, mediainfo). The corpus is made once per test binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <numeric>
#include <thread>
#include <filesystem>

#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "mediainfo/image_readers.h"
#include "mediainfo/media_report.h"
#include "mediainfo/stream_facts.h"
#include "mediainfo/text_util.h"
#include "test_support/media_corpus.h"
#include "test_support/test_support.h"

using namespace tarv::mediainfo;
using std::string;
using tarv::Json;
using tarv::testing::media_corpus;
using tarv::testing::run_command;
namespace fs = std::filesystem;

namespace {
string path_of(const string& name) { return media_corpus().at(name).string(); }
string tool(const std::vector<string>& argv) {
  auto r = run_command(argv);
  return r.output;
}
string trim(string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == string::npos ? "" : s.substr(b);
}
Json report(const string& name) {
  Json md = get_media_details(path_of(name));
  EXPECT_EQ(md["ok"], true) << name << ": " << md.dump();
  return md;
}
string row(const Json& rows, const string& label) {
  for (auto& r : rows)
    if (r["label"] == label) return r["value"].get<string>();
  return "";
}
Json ffprobe_streams(const string& file) {
  auto out = tool(
      {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", "-show_chapters", file});
  return Json::parse(out);
}
Json mediainfo_tracks(const string& file) {
  auto out = tool({"mediainfo", "--Output=JSON", file});
  return Json::parse(out)["media"]["track"];
}
Json mi_track(const Json& tracks, const string& type, int n = 0) {
  for (auto& t : tracks)
    if (t["@type"] == type && n-- == 0) return t;
  return Json::object();
}

class MediaCorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ffprobe_path("ffprobe");
    ASSERT_EQ(media_corpus().errors, "");
  }
};
}  // namespace

TEST_F(MediaCorpusTest, JpegQualityMatchesIdentify) {
  ASSERT_FALSE(media_corpus().jpeg_qualities.empty());
  for (int q : media_corpus().jpeg_qualities) {
    string f = path_of("q" + std::to_string(q) + ".jpg");
    auto info = _media_info_jpeg_info(f);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->quality, std::stoi(trim(tool({"identify", "-format", "%Q", f})))) << f;
    EXPECT_EQ(info->quality, q);
    EXPECT_EQ(info->sof, "Baseline");
    EXPECT_EQ(info->components, 3);
  }
  auto prog = _media_info_jpeg_info(path_of("progressive.jpg"));
  EXPECT_EQ(prog->sof, "Progressive");
  EXPECT_EQ(prog->dpi, (std::pair<int64_t, int64_t>{300, 300}));
  EXPECT_EQ(_media_info_jpeg_info(path_of("cmyk.jpg"))->components, 4);
}

TEST_F(MediaCorpusTest, ImageReadersAgreeWithTools) {
  // GIF: frames, delays and loop count as gifsicle reports them.
  auto gif = _media_info_gif_info(path_of("anim.gif"));
  ASSERT_TRUE(gif);
  string info = tool({"gifsicle", "--info", path_of("anim.gif")});
  size_t images = info.find(" images");
  ASSERT_NE(images, string::npos);
  int frames = std::stoi(info.substr(info.rfind(' ', images - 1) + 1));
  EXPECT_EQ(gif->frames, frames);
  EXPECT_NE(info.find("loop count 3"), string::npos);
  EXPECT_EQ(gif->loop, 3);
  for (int d : gif->delays) EXPECT_EQ(d, 4);
  EXPECT_EQ(_media_info_gif_info(path_of("still.gif"))->frames, 1);
  // WebP: the flavours this ffmpeg writes.
  EXPECT_EQ(_media_info_webp_info(path_of("lossy.webp"))->lossless, false);
  auto ll = _media_info_webp_info(path_of("lossless.webp"));
  EXPECT_EQ(ll->lossless, true);
  EXPECT_EQ(ll->width, 96);
  EXPECT_EQ(ll->height, 64);
  auto anim = _media_info_webp_info(path_of("anim.webp"));
  EXPECT_TRUE(anim->animated);
  // libwebp merges identical neighbours, so the frame count is the encoder's; the durations add up.
  EXPECT_GE(anim->frames, 2);
  EXPECT_EQ(std::accumulate(anim->durations.begin(), anim->durations.end(), int64_t{0}), 400);
  EXPECT_EQ(anim->loop, 0);
  // PNG and BMP density against identify; transparency chunk.
  auto png = _media_info_png_info(path_of("text.png"));
  ASSERT_TRUE(png && png->dpi);
  EXPECT_EQ(png->dpi->first, 300);
  EXPECT_TRUE(_media_info_png_info(path_of("interlaced.png"))->interlaced);
  EXPECT_TRUE(_media_info_png_has_trns(path_of("trns.png")));
  EXPECT_FALSE(_media_info_png_has_trns(path_of("text.png")));
  auto bmp = _media_info_bmp_info(path_of("image.bmp"));
  ASSERT_TRUE(bmp && bmp->dpi);
  EXPECT_EQ(bmp->dpi->first,
            std::lround(
                std::stod(trim(tool({"identify", "-units", "PixelsPerInch", "-format", "%x", path_of("image.bmp")})))));
  // ICC description against exiftool.
  auto jpeg = _media_info_jpeg_info(path_of("exif.jpg"));
  ASSERT_TRUE(jpeg && jpeg->icc);
  EXPECT_EQ(_media_info_icc_name(*jpeg->icc),
            trim(tool({"exiftool", "-s3", "-ProfileDescription", path_of("exif.jpg")})));
  // RAW: the preview exiftool extracts is ours, and its orientation is the RAW's.
  auto raw = _raw_tiff_info(path_of("camera.arw"));
  ASSERT_TRUE(raw && raw->preview);
  EXPECT_EQ(trim(tool({"exiftool", "-s3", "-Make", path_of("camera.arw")})), "SONY");
  auto preview = _raw_tiff_preview_jpeg(path_of("camera.arw"));
  ASSERT_TRUE(preview);
  tarv::testing::TempDir tmp;
  tarv::testing::write_file(tmp / "p.jpg", *preview);
  EXPECT_EQ(trim(tool({"exiftool", "-s3", "-n", "-Orientation", (tmp / "p.jpg").string()})), "6");
  EXPECT_EQ(trim(tool({"identify", "-format", "%wx%h", (tmp / "p.jpg").string()})), "96x64");
}

TEST_F(MediaCorpusTest, VideoReportAgreesWithFfprobeAndMediainfo) {
  Json md = report("clip.mkv");
  Json probe = ffprobe_streams(path_of("clip.mkv"));
  Json mi = mediainfo_tracks(path_of("clip.mkv"));
  ASSERT_EQ(md["video"].size(), 1u);
  const Json& v = md["video"][0];
  EXPECT_EQ(v["codec"], "H.264");
  EXPECT_EQ(v["width"], probe["streams"][0]["width"]);
  EXPECT_EQ(v["height"], probe["streams"][0]["height"]);
  EXPECT_EQ(v["frameRate"], std::stod(mi_track(mi, "Video")["FrameRate"].get<string>()));
  EXPECT_EQ(v["chroma"], mi_track(mi, "Video")["ChromaSubsampling"]);
  EXPECT_EQ(v["bitDepth"], std::stoi(mi_track(mi, "Video")["BitDepth"].get<string>()));
  EXPECT_EQ(v["aspectRatio"], "4:3");
  ASSERT_EQ(md["audio"].size(), 2u);
  EXPECT_EQ(md["audio"][0]["codec"], "FLAC");
  EXPECT_EQ(md["audio"][0]["compression"], "Lossless");
  EXPECT_EQ(md["audio"][0]["language"], "English");
  EXPECT_EQ(md["audio"][0]["sampleRate"], std::stoi(mi_track(mi, "Audio", 0)["SamplingRate"].get<string>()));
  EXPECT_EQ(md["audio"][1]["codec"], "Opus");
  EXPECT_EQ(md["audio"][1]["language"], "French");
  EXPECT_EQ(md["audio"][1]["channels"], std::stoi(mi_track(mi, "Audio", 1)["Channels"].get<string>()));
  EXPECT_EQ(row(md["audio"][1]["raw"], "Default"), "Yes");
  ASSERT_EQ(md["subtitles"].size(), 2u);
  EXPECT_EQ(md["subtitles"][0]["format"], "SRT");
  EXPECT_EQ(md["subtitles"][1]["format"], "ASS");
  EXPECT_EQ(md["subtitles"][1]["language"], "German");
  ASSERT_EQ(md["chapters"].size(), 2u);
  EXPECT_EQ(md["chapters"][0]["title"], "Opening");
  EXPECT_DOUBLE_EQ(md["chapters"][1]["start"].get<double>(),
                   std::stod(probe["chapters"][1]["start_time"].get<string>()));
  EXPECT_DOUBLE_EQ(md["general"]["duration"].get<double>(), std::stod(probe["format"]["duration"].get<string>()));
  EXPECT_EQ(row(md["general"]["tags"], "Title"), "Corpus clip");
  EXPECT_EQ(row(md["general"]["raw"], "Chapter count"), "2");
  EXPECT_EQ(md["general"]["container"], "MKV");

  Json mp4 = report("clip.mp4");
  EXPECT_EQ(mp4["video"][0]["frameRate"], 29.97);
  EXPECT_EQ(mp4["video"][0]["frameRateMode"], "CFR");
  EXPECT_EQ(mp4["audio"][0]["label"], "AAC LC");
  EXPECT_EQ(row(mp4["general"]["raw"], "Format"), "MPEG-4");
  EXPECT_EQ(row(mp4["video"][0]["raw"], "Codec ID"), "avc1");
  // The container's code is its brand with the compatible ones, each brand apart, as mediainfo reads them (not
  // ffprobe's demuxer list); each stream has its own place in the file; a vendor of zero bytes says nothing.
  Json mi_mp4 = mediainfo_tracks(path_of("clip.mp4"));
  const Json general = mi_track(mi_mp4, "General");
  EXPECT_EQ(row(mp4["general"]["raw"], "Codec ID"),
            general["CodecID"].get<string>() + " (" + general["CodecID_Compatible"].get<string>() + ")");
  EXPECT_EQ(row(mp4["general"]["raw"], "Compatible brands"), general["CodecID_Compatible"].get<string>());
  EXPECT_EQ(row(mp4["video"][0]["raw"], "Stream order"), "1");
  EXPECT_EQ(row(mp4["audio"][0]["raw"], "Stream order"), "2");
  EXPECT_EQ(row(mp4["video"][0]["raw"], "Vendor ID"), "");
  Json hd = _history_detail_from_media(mp4, "mp4", mp4["general"]["size"].get<int64_t>(), mp4["general"]["duration"],
                                       mp4["general"]["bitrate"], path_of("clip.mp4"), Json::object(), nullptr);
  EXPECT_EQ(hd["video"]["fps"], 29.97);
  EXPECT_EQ(hd["audio"]["bitrateMode"], "VBR");
  EXPECT_EQ(hd["general"]["streamCount"], 2);
}

TEST_F(MediaCorpusTest, HdrRotationAndAudioFiles) {
  Json hdr = report("hdr10.mkv");
  const Json& v = hdr["video"][0];
  EXPECT_EQ(v["hdr"], "HDR10");
  EXPECT_EQ(v["bitDepth"], 10);
  EXPECT_EQ(row(v["raw"], "Mastering display primaries"), "Display P3");
  EXPECT_EQ(row(v["raw"], "Mastering display luminance"), "min 0.005 cd/m\xC2\xB2, max 1000 cd/m\xC2\xB2");
  EXPECT_EQ(row(v["raw"], "MaxCLL"), "1000 cd/m\xC2\xB2");
  EXPECT_EQ(row(v["raw"], "MaxFALL"), "400 cd/m\xC2\xB2");
  Json mi = mediainfo_tracks(path_of("hdr10.mkv"));
  EXPECT_NE(mi_track(mi, "Video").value("HDR_Format_Compatibility", "").find("HDR10"), string::npos);
  Json rot = report("rot.mov");
  EXPECT_EQ(rot["video"][0]["rotation"], 90);
  EXPECT_EQ(rot["video"][0]["width"], 48);
  EXPECT_EQ(row(rot["video"][0]["raw"], "Stored resolution"), "64 \xC3\x97 48");
  Json wav = report("tone.wav");
  EXPECT_EQ(wav["audio"][0]["codec"], "PCM");
  EXPECT_EQ(wav["audio"][0]["bitDepth"], 16);
  Json ogg = report("tone.ogg");
  // A lone Vorbis stream's rate is its packets' (its stated one is nominal; the container's counts headers).
  EXPECT_LT(ogg["audio"][0]["bitrate"].get<int64_t>(), ogg["general"]["bitrate"].get<int64_t>());
}

TEST_F(MediaCorpusTest, ImageSections) {
  struct Case {
    const char* file;
    const char* format;
    Json width, height;
    const char* compression;
    bool alpha;
  };
  std::vector<Case> cases = {
      {"q85.jpg", "JPEG", 96, 64, "Lossy \xC2\xB7 Baseline \xC2\xB7 quality ~85", false},
      {"progressive.jpg", "JPEG", 96, 64, "Lossy \xC2\xB7 Progressive \xC2\xB7 quality ~85", false},
      {"text.png", "PNG", 96, 64, "Lossless", false},
      {"interlaced.png", "PNG", 96, 64, "Lossless \xC2\xB7 Interlaced", false},
      {"trns.png", "PNG", 96, 64, "Lossless", true},
      {"srgb.png", "PNG", 96, 64, "Lossless", false},
      {"lossy.webp", "WebP", 96, 64, "Lossy", false},
      {"lossless.webp", "WebP", 96, 64, "Lossless", false},
      {"anim.webp", "WebP", 48, 32, "Lossless", false},
      {"anim.gif", "GIF", 48, 32, "Lossless \xC2\xB7 LZW",
       tool({"gifsicle", "--info", path_of("anim.gif")}).find("image #0 48x32 transparent") != string::npos},
      {"image.bmp", "BMP", 96, 64, "Uncompressed", false},
      {"none.tif", "TIFF", 96, 64, "Uncompressed", false},
      {"lzw.tif", "TIFF", 96, 64, "Lossless \xC2\xB7 LZW", false},
      {"zip.tif", "TIFF", 96, 64, "Lossless \xC2\xB7 Deflate", false},
      {"packbits.tif", "TIFF", 96, 64, "Lossless \xC2\xB7 PackBits", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    Json md = report(c.file);
    EXPECT_TRUE(md["video"].empty());
    const Json& img = md["image"];
    ASSERT_TRUE(img.is_object()) << md.dump();
    EXPECT_EQ(img["format"], c.format);
    EXPECT_EQ(img["width"], c.width);
    EXPECT_EQ(img["height"], c.height);
    if (string(c.file) != "anim.webp") EXPECT_EQ(img["compression"], c.compression);
    EXPECT_EQ(img["hasAlpha"], c.alpha);
    EXPECT_EQ(md["general"]["duration"], nullptr);
  }
  Json gif = report("anim.gif")["image"];
  EXPECT_EQ(gif["frameCount"], 10);
  EXPECT_EQ(gif["frameRate"], 25.0);
  EXPECT_EQ(gif["loop"], "3 times");
  EXPECT_EQ(gif["frameDelay"], "40 ms");
  Json webp = report("anim.webp")["image"];
  EXPECT_EQ(webp["frameCount"], _media_info_webp_info(path_of("anim.webp"))->frames);
  EXPECT_EQ(webp["duration"], 0.4);
  EXPECT_EQ(webp["loop"], "Infinite");
  Json png = report("text.png")["image"];
  EXPECT_EQ(png["dpi"], "300 dpi");
  EXPECT_EQ(row(png["camera"], "Description"), "Corpus title");
  EXPECT_EQ(row(png["raw"], "Comment"), "A comment");
  EXPECT_EQ(row(png["camera"], "Author"), "Jane Doe");
  EXPECT_EQ(report("cmyk.jpg")["image"]["colorMode"], "CMYK");
}

// A picture's report reads its first frame only for what the frame adds (none for a plain PNG or JPEG; a
// JPEG's at an eighth of its size): the report is the one the full first-frame decode gives, for every picture
// kind, and the lighter forms are really used.
TEST_F(MediaCorpusTest, PictureReportEqualsTheFullFirstFrameReport) {
  tarv::testing::TempDir tmp;
  auto ffmpeg = [&](const std::vector<string>& args) {
    std::vector<string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_command(argv).exit_code, 0);
  };
  // Plain ffmpeg pictures (no metadata at all), an odd-sized JPEG turned and tagged by exiftool, a grey one.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=101x67", "-frames:v", "1", (tmp / "plain.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=101x67", "-frames:v", "1", (tmp / "plain.jpg").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1001x667", "-frames:v", "1", (tmp / "turned.jpg").string()});
  ASSERT_EQ(
      run_command({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-Make=Canon", "-GPSLatitude=48.85",
                   "-GPSLatitudeRef=N", "-DateTimeOriginal=2020:01:02 03:04:05", (tmp / "turned.jpg").string()})
          .exit_code,
      0);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48,format=gray", "-frames:v", "1", (tmp / "grey.jpg").string()});
  std::vector<string> files = {(tmp / "plain.png").string(), (tmp / "plain.jpg").string(),
                               (tmp / "turned.jpg").string(), (tmp / "grey.jpg").string()};
  for (const auto& [name, path] : media_corpus().files)
    if (_media_info_classify_ext(ascii_lower(media_info_extension(name))) == "image") files.push_back(path.string());
  // A recording ffprobe shows what each report asked for.
  const fs::path log = tmp / "probes.txt";
  tarv::testing::write_file(tmp / "ffprobe", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec ffprobe \"$@\"\n");
  fs::permissions(tmp / "ffprobe", fs::perms::owner_all);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto full = run_command({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                             "-show_chapters", "-show_frames", "-read_intervals", "%+#1", "-pattern_type", "none", f});
    Json expected = media_details_from_document(f, Json::parse(full.output), [](int64_t) { return Json::array(); });
    fs::remove(log);
    set_ffprobe_path((tmp / "ffprobe").string());
    Json actual = get_media_details(f);
    set_ffprobe_path("ffprobe");
    EXPECT_EQ(actual, expected);
    const string asked = tarv::testing::read_file(log);
    const FrameExtras extras = picture_frame_extras(f);
    const bool own = extras == FrameExtras::Jpeg && jpeg_frame_tags(f);
    EXPECT_EQ(asked.find("-show_frames") != string::npos, extras != FrameExtras::None && !own) << asked;
    EXPECT_EQ(asked.find("-lowres 3") != string::npos, extras == FrameExtras::Jpeg && !own) << asked;
  }
  EXPECT_EQ(picture_frame_extras((tmp / "plain.png").string()), FrameExtras::None);
  EXPECT_EQ(picture_frame_extras((tmp / "plain.jpg").string()), FrameExtras::None);
  EXPECT_EQ(picture_frame_extras((tmp / "turned.jpg").string()), FrameExtras::Jpeg);
  EXPECT_EQ(picture_frame_extras(path_of("exif.jpg")), FrameExtras::Jpeg);
  EXPECT_EQ(picture_frame_extras(path_of("text.png")), FrameExtras::Unknown);  // its text chunks are frame tags
  EXPECT_TRUE(jpeg_frame_tags((tmp / "turned.jpg").string()));                 // read from its EXIF block, not decoded
  EXPECT_FALSE(jpeg_frame_tags(path_of("exif.jpg")));                          // an ICC profile: decoded
  // The turned JPEG's frame still gives its rotation and EXIF rows.
  Json turned = get_media_details((tmp / "turned.jpg").string())["image"];
  EXPECT_NE(turned["rotation"], 0);
  EXPECT_EQ(row(turned["camera"], "Camera").find("Canon"), 0u) << turned.dump();
}

TEST_F(MediaCorpusTest, ExifGpsIccReport) {
  Json img = report("exif.jpg")["image"];
  auto exif = [&](const string& tag) { return trim(tool({"exiftool", "-s3", "-" + tag, path_of("exif.jpg")})); };
  EXPECT_EQ(row(img["camera"], "Camera"), exif("Model"));
  EXPECT_EQ(row(img["camera"], "Lens"), exif("LensModel"));
  EXPECT_EQ(row(img["camera"], "Exposure"),
            exif("ExposureTime") + " s \xC2\xB7 f/" + exif("FNumber") + " \xC2\xB7 ISO " + exif("ISO"));
  EXPECT_EQ(row(img["camera"], "Date taken"), "2024-05-17 14:03:22 +02:00");
  EXPECT_EQ(row(img["camera"], "Focal length"), "50 mm (75 mm equiv.)");
  EXPECT_EQ(row(img["camera"], "Author"), exif("Artist"));
  EXPECT_EQ(row(img["camera"], "Copyright"), exif("Copyright"));
  EXPECT_EQ(row(img["camera"], "GPS location"), "48.856778\xC2\xB0 N, 2.350833\xC2\xB0 W \xC2\xB7 35.5 m");
  EXPECT_EQ(img["hasGps"], true);
  EXPECT_EQ(img["colorProfile"], exif("ProfileDescription"));
  EXPECT_EQ(img["rotation"], 270);
  EXPECT_EQ(img["width"], 64);
  EXPECT_EQ(img["height"], 96);
  EXPECT_EQ(row(img["raw"], "Exposure program"), "Aperture priority");
  EXPECT_EQ(row(img["raw"], "Orientation"), "90\xC2\xB0 clockwise");
}

TEST_F(MediaCorpusTest, RawFileReport) {
  Json md = get_media_details(path_of("camera.arw"));
  // The hand-made RAW holds no picture data of its own; its facts come from the TIFF structure.
  ASSERT_EQ(md["ok"], true) << md.dump();
  ASSERT_TRUE(md["image"].is_object());
  {
    EXPECT_EQ(md["image"]["format"], "Sony ARW (RAW)");
    EXPECT_EQ(md["image"]["compression"], "RAW");
    EXPECT_EQ(md["image"]["width"], 4000);
    EXPECT_EQ(md["image"]["height"], 6000);
    EXPECT_EQ(md["image"]["rotation"], 270);
    EXPECT_EQ(row(md["image"]["camera"], "Exposure"), "1/250 s \xC2\xB7 f/2.8 \xC2\xB7 ISO 100 \xC2\xB7 -0.3 EV");
  }
}

TEST_F(MediaCorpusTest, PathsAndFailures) {
  tarv::testing::TempDir tmp;
  // A name holding %d is read as that very file.
  fs::copy_file(path_of("q50.jpg"), tmp / "shot%d.jpg");
  fs::copy_file(path_of("q10.jpg"), tmp / "shot1.jpg");
  Json pct = get_media_details((tmp / "shot%d.jpg").string());
  ASSERT_EQ(pct["ok"], true);
  EXPECT_EQ(pct["image"]["compression"], "Lossy \xC2\xB7 Baseline \xC2\xB7 quality ~50");
  tarv::testing::write_file(tmp / "junk.mp4", "this is not a video");
  // Starts as an MP4 does, then nothing: what the stand-in tools below are asked about.
  tarv::testing::write_file(tmp / "cut.mp4", std::string("\0\0\0\x18"
                                                         "ftypisom",
                                                         12) +
                                                 "this is not a video");
  // Random bytes named like a picture are a corrupt picture, not a report without a size.
  {
    std::string noise;
    unsigned x = 12345;
    for (int i = 0; i < 20000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    tarv::testing::write_file(tmp / "noise.jpg", noise);
    tarv::testing::write_file(tmp / "noise.png", noise);
    // Named as ffprobe's "Binary text" art is: read as such, it would be a 1280 x 10000 video.
    tarv::testing::write_file(tmp / "noise.bin", noise);
  }
  auto script = [&](const string& name, const string& body) {
    auto p = tmp / name;
    tarv::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  struct Case {
    string ffprobe;
    string file;
    string error;
  };
  string junk = (tmp / "junk.mp4").string(), cut = (tmp / "cut.mp4").string();
  std::vector<Case> cases = {
      {"ffprobe", tmp.path().string(), "File not found"},
      {"ffprobe", (tmp / "missing.mp4").string(), "File not found"},
      // Text named .mp4 is no media file, not a broken one; an MP4 cut short is.
      {"ffprobe", junk, "This file is not a media file Tarv can read."},
      {"ffprobe", cut, "File is corrupt or incomplete"},
      {"ffprobe", (tmp / "noise.jpg").string(), "File is corrupt or incomplete"},
      {"ffprobe", (tmp / "noise.png").string(), "File is corrupt or incomplete"},
      {"ffprobe", (tmp / "noise.bin").string(), "This file is not a media file Tarv can read."},
      {(tmp / "no-such-ffprobe").string(), cut, "ffprobe not available"},
      {script("fail.sh", "echo 'something else' >&2; exit 1"), cut, "Unable to analyze file"},
      {script("blank.sh", "exit 0"), cut, "Unable to analyze file"},
      {script("nonjson.sh", "echo 'not json'"), cut, "Invalid analysis output"},
      {script("array.sh", "echo '[1,2]'"), cut, "Unable to read media information"},
      {script("hang.sh", "sleep 60"), cut, "Analysis timed out"},
  };
  for (auto& c : cases) {
    set_ffprobe_path(c.ffprobe);
    Json md = get_media_details(c.file);
    EXPECT_EQ(md, (Json{{"ok", false}, {"error", c.error}})) << c.ffprobe << " " << c.file;
  }
  set_ffprobe_path("ffprobe");
}

TEST_F(MediaCorpusTest, ReportsRunConcurrently) {
  std::vector<std::string> names = {"clip.mkv", "exif.jpg", "anim.gif", "tone.wav", "hdr10.mkv", "lzw.tif"};
  std::vector<Json> serial, parallel(names.size());
  for (auto& n : names) serial.push_back(get_media_details(path_of(n)));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] { parallel[i] = get_media_details(path_of(names[i])); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(parallel[i], serial[i]) << names[i];
}

TEST_F(MediaCorpusTest, TarvCallPrintsTheReport) {
  // One fixture of every container and picture format in the corpus.
  for (string name : {"clip.mkv", "clip.mp4", "rot.mov", "tone.wav", "tone.ogg", "exif.jpg", "text.png", "anim.gif",
                      "anim.webp", "image.bmp", "lzw.tif", "camera.arw"}) {
    auto r =
        run_command({TARV_CALL_PATH, "get_media_details", tarv::foundation::py_dumps(Json::array({path_of(name)}))});
    ASSERT_EQ(r.exit_code, 0) << name;
    auto line = r.output.substr(r.output.find("{\"result\""));
    Json result = Json::parse(line)["result"];
    EXPECT_EQ(result["ok"], true) << name;
    EXPECT_EQ(result["general"]["fileName"], name);
  }
}

// The report remembers its run's first-video-stream facts for the frame export and the thumbnails: exactly
// what a run of their own plain probe prints (square, anamorphic, HDR, rotated, 29.97 fps, no video at all).
TEST_F(MediaCorpusTest, ReportRemembersTheStreamFactsOfItsRun) {
  tarv::testing::TempDir dir;
  const fs::path wide = dir / "anamorphic.mp4";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=24:d=0.3", "-vf",
                         "setsar=4/3", "-c:v", "libx264", "-preset", "ultrafast", wide.string()})
                .exit_code,
            0);
  std::vector<string> files = {wide.string()};
  for (const char* name : {"clip.mkv", "clip.mp4", "hdr10.mkv", "rot.mov", "tone.ogg"})
    if (media_corpus().has(name)) files.push_back(path_of(name));
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(get_media_details(f)["ok"], true);
    string plain =
        tool({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
              "stream=r_frame_rate,avg_frame_rate,sample_aspect_ratio,pix_fmt,color_transfer,color_primaries", "-of",
              "default=nw=1", f});
    auto known = remembered_stream_fields(f);
    if (plain.empty()) {
      EXPECT_FALSE(known) << "a file without video has no video facts";
      continue;
    }
    ASSERT_TRUE(known);
    string text;
    for (const auto& [k, v] : *known) text += k + "=" + v + "\n";
    EXPECT_EQ(text, plain);
  }
  // A changed file is not answered from what was remembered of it.
  fs::last_write_time(wide, fs::last_write_time(wide) + std::chrono::hours(1));
  EXPECT_FALSE(remembered_stream_fields(wide.string()));
}

// What an MP4 or MOV declares in its own boxes, read without ffprobe, against ffprobe's answer for the same
// fields: frame rate, pixel shape, and a transfer written in a colour box (PQ, HLG, none). Files with no
// such track, another container, a varying frame duration, and any cut or damaged form give no guess or a
// partial one, never a read out of bounds.
TEST_F(MediaCorpusTest, IsoMediaBoxesGuessTheStreamFacts) {
  tarv::testing::TempDir dir;
  auto make = [&](const string& name, std::vector<string> args) {
    auto p = dir / name;
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    args.push_back(p.string());
    EXPECT_EQ(run_command(args).exit_code, 0) << name;
    return p.string();
  };
  auto x264 = [](const string& rate, std::vector<string> more) {
    std::vector<string> a{"-f",       "lavfi",   "-i",      "testsrc2=s=64x48:d=0.5:r=" + rate,
                          "-c:v",     "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::vector<string> guessed = {
      make("square.mp4", x264("25", {})),
      make("anamorphic.mp4", x264("24", {"-vf", "setsar=4/3"})),
      make("ntsc.mov", x264("30000/1001", {})),
      make("pq.mp4", x264("25", {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"})),
      make("hlg.mp4",
           x264("50", {"-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"})),
      make("with_audio.mp4", {"-f", "lavfi", "-i", "sine=d=0.5", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.5:r=30",
                              "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
  };
  for (const auto& f : guessed) {
    SCOPED_TRACE(f);
    auto guess = iso_media_stream_guess(f);
    ASSERT_TRUE(guess);
    string plain = tool({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                         "stream=r_frame_rate,sample_aspect_ratio,color_transfer", "-of", "default=nw=1", f});
    string text;
    for (const auto& [k, v] : *guess)
      if (k == "r_frame_rate" || k == "sample_aspect_ratio" || k == "color_transfer") text += k + "=" + v + "\n";
    EXPECT_EQ(text, plain);
  }
  const std::vector<string> none = {
      make("clip.mkv", x264("25", {})),
      make("audio.m4a", {"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac"}),
      make("png.mov", {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.2", "-c:v", "png"}),
      make("varying.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1:r=25,setpts='N*N/25/TB'", "-c:v", "libx264",
                           "-preset", "ultrafast", "-fps_mode", "passthrough"}),
  };
  for (const auto& f : none) EXPECT_FALSE(iso_media_stream_guess(f)) << f;
  EXPECT_FALSE(iso_media_stream_guess((dir / "missing.mp4").string()));
  // Every cut of a whole file, and bytes flipped all through it.
  const string whole = tarv::testing::read_file(guessed[1]);
  for (size_t n = 0; n < whole.size(); n += 7) (void)iso_media_stream_guess_bytes(std::string_view(whole).substr(0, n));
  for (size_t at = 0; at < whole.size(); at += 3) {
    string bent = whole;
    bent[at] = static_cast<char>(~bent[at]);
    (void)iso_media_stream_guess_bytes(bent);
  }
  EXPECT_TRUE(iso_media_stream_guess_bytes(whole));
}

// What a job needs of its source (rotation, HDR) read from an MP4 or MOV's boxes and its H.264 SPS, against
// ffprobe's answer for the same file. Answered only where that is ffprobe's whole answer: an HDR transfer
// (in the colour box or only in the SPS), another codec or container, or two video tracks are left to
// ffprobe; cut or damaged files never read out of bounds.
TEST_F(MediaCorpusTest, IsoMediaBoxesTellTheSourceOfAJob) {
  tarv::testing::TempDir dir;
  struct Case {
    string name;
    std::vector<string> args;
    bool answered;
  };
  const std::vector<string> x264{"-c:v", "libx264", "-preset", "ultrafast"};
  auto with = [&](std::vector<string> more) {
    std::vector<string> a{"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3:r=25"};
    a.insert(a.end(), x264.begin(), x264.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<string> pq{"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
  auto sps_says = [](const string& from, int transfer) {
    return std::vector<string>{
        "-i",
        from,
        "-c",
        "copy",
        "-bsf:v",
        "h264_metadata=colour_primaries=9:matrix_coefficients=9:transfer_characteristics=" + std::to_string(transfer)};
  };
  const string plain = (dir / "plain.mp4").string();
  const std::vector<Case> cases = {
      {"plain.mp4", with({}), true},
      // Turned by a copy of the first (an encode writes no rotation).
      {"turned.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"}, true},
      {"upside.mov", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=180"}, true},
      {"bt709.mp4", with({"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}), true},
      {"baseline.mp4", with({"-profile:v", "baseline", "-color_trc", "bt709"}), true},
      // High 10: the profile's own SPS fields before the VUI are read through.
      {"cqm10.mp4", with({"-pix_fmt", "yuv420p10le", "-x264-params", "cqm=jvt", "-color_trc", "bt709"}), true},
      {"pq.mp4", with(pq), false},
      // HDR told by the SPS alone (no colour box), also in High 10 beside a BT.709 box.
      {"pq_sps_only.mp4", sps_says(plain, 16), false},
      {"hlg_sps_only.mov", sps_says(plain, 18), false},
      {"cqm10_pq_sps.mp4", sps_says((dir / "cqm10.mp4").string(), 16), false},
      {"hevc.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
        "log-level=error"},
       false},
      // Coded as fields: its field order is in its pictures, for ffprobe to read.
      {"interlaced.mp4", with({"-flags", "+ildct+ilme", "-top", "1"}), false},
      {"clip.mkv", with({}), false},
      {"two.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3", "-f", "lavfi", "-i", "testsrc=s=32x24:d=0.3", "-map", "0",
        "-map", "1", "-c:v", "libx264", "-preset", "ultrafast"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const string f = (dir / c.name).string();
    std::vector<string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(f);
    ASSERT_EQ(run_command(argv).exit_code, 0);
    const auto quick = iso_source_video(f);
    const auto probed = tarv::ffmpeg::probe_source_video(f);
    ASSERT_TRUE(probed);
    EXPECT_EQ(quick.has_value(), c.answered);
    if (!quick) continue;
    EXPECT_EQ(quick->rotated, probed->rotated);
    EXPECT_EQ(quick->hdr(), probed->hdr());
    EXPECT_EQ(quick->transfer == "bt709", probed->transfer == "bt709");
  }
  EXPECT_TRUE(tarv::ffmpeg::probe_source_video((dir / "interlaced.mp4").string())->interlaced());
  EXPECT_TRUE(iso_source_video((dir / "turned.mp4").string())->rotated);
  EXPECT_FALSE(iso_source_video((dir / "missing.mp4").string()));
  const string whole = tarv::testing::read_file(dir / "cqm10.mp4");
  for (size_t n = 0; n < whole.size(); n += 5) (void)iso_source_video_bytes(std::string_view(whole).substr(0, n));
  for (size_t at = 0; at < whole.size(); ++at) {
    string bent = whole;
    bent[at] = static_cast<char>(~bent[at]);
    (void)iso_source_video_bytes(bent);
  }
  EXPECT_TRUE(iso_source_video_bytes(whole));
}

// The same read from a Matroska or WebM file's Tracks element (the avcC SPS and the Colour element), against
// ffprobe: answered for one SDR H.264 track of ffmpeg's or mkvmerge's writing (a rotation is not kept by either,
// and ffprobe reads none); an HDR transfer (in the Colour element or only in the SPS), another codec, two video
// tracks or a Projection (which newer readers take as a rotation) are left to ffprobe.
TEST_F(MediaCorpusTest, MatroskaTracksTellTheSourceOfAJob) {
  tarv::testing::TempDir dir;
  const string plain = (dir / "plain.mp4").string(), sps_pq = (dir / "pq_sps.mp4").string();
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3:r=25", "-c:v",
                         "libx264", "-preset", "ultrafast", plain})
                .exit_code,
            0);
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-i", plain, "-c", "copy", "-bsf:v",
                         "h264_metadata=colour_primaries=9:matrix_coefficients=9:transfer_characteristics=16", sps_pq})
                .exit_code,
            0);
  struct Case {
    string name;
    std::vector<string> argv;  // the file's name is added last
    bool answered;
  };
  const std::vector<string> ff{"ffmpeg", "-v", "error", "-y"};
  auto ffmpeg = [&](std::vector<string> more) {
    std::vector<string> a = ff;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto encode = [&](std::vector<string> more) {
    std::vector<string> a = ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3:r=25"});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"plain.mkv", ffmpeg({"-i", plain, "-c", "copy"}), true},
      {"bt709.mkv",
       encode({"-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", "bt709", "-color_trc", "bt709",
               "-colorspace", "bt709"}),
       true},
      {"turned.mkv", ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"}), true},
      {"pq.mkv",
       encode({"-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
               "-colorspace", "bt2020nc"}),
       false},
      {"pq_sps_only.mkv", ffmpeg({"-i", sps_pq, "-c", "copy"}), false},
      {"vp9.webm", encode({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}), false},
      {"two.mkv", ffmpeg({"-i", plain, "-i", plain, "-map", "0", "-map", "1", "-c", "copy"}), false},
      // Coded as fields: its field order is in its pictures, which an encode deinterlaces by.
      {"interlaced.mkv", encode({"-c:v", "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme", "-top", "1"}),
       false},
  };
  std::vector<string> made;
  for (const auto& c : cases) {
    std::vector<string> argv = c.argv;
    argv.push_back((dir / c.name).string());
    ASSERT_EQ(run_command(argv).exit_code, 0) << c.name;
    made.push_back(c.name);
  }
  // mkvmerge's own writing, and a Projection rolled a quarter turn.
  ASSERT_EQ(run_command({"mkvmerge", "-q", "-o", (dir / "mkvmerge.mkv").string(), plain}).exit_code, 0);
  ASSERT_EQ(run_command({"mkvmerge", "-q", "-o", (dir / "roll.mkv").string(), "--projection-type", "0:0",
                         "--projection-pose-roll", "0:90", plain})
                .exit_code,
            0);
  std::vector<Case> all = cases;
  all.push_back({"mkvmerge.mkv", {}, true});
  all.push_back({"roll.mkv", {}, false});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const string f = (dir / c.name).string();
    const auto quick = matroska_source_video(f);
    const auto probed = tarv::ffmpeg::probe_source_video(f);
    ASSERT_TRUE(probed);
    EXPECT_EQ(quick.has_value(), c.answered);
    if (!quick) continue;
    EXPECT_EQ(quick->rotated, probed->rotated);
    EXPECT_EQ(quick->hdr(), probed->hdr());
    EXPECT_EQ(quick->transfer == "bt709", probed->transfer == "bt709");
    EXPECT_EQ(quick->container, probed->container);
  }
  EXPECT_TRUE(tarv::ffmpeg::probe_source_video((dir / "interlaced.mkv").string())->interlaced());
  EXPECT_FALSE(matroska_source_video((dir / "missing.mkv").string()));
  EXPECT_FALSE(matroska_source_video(plain));
  // Cut and damaged: never out of bounds.
  const string whole = tarv::testing::read_file(dir / "bt709.mkv");
  const size_t head = std::min<size_t>(whole.size(), 1200);
  for (size_t n = 0; n < head; ++n)
    if (auto t = matroska_blocks_bytes(std::string_view(whole).substr(0, n))) (void)matroska_source_video_of(*t);
  for (size_t at = 0; at < head; ++at) {
    string bent = whole;
    bent[at] = static_cast<char>(~bent[at]);
    if (auto t = matroska_blocks_bytes(bent)) (void)matroska_source_video_of(*t);
  }
  auto t = matroska_blocks_bytes(whole);
  ASSERT_TRUE(t);
  EXPECT_TRUE(matroska_source_video_of(*t));
}

// The walk of a Matroska file of many clusters (walked by several threads) against ffprobe's packets: each
// track's bytes and frames and the video's timestamps in storage order, with statistics tags written
// (mkvmerge's) and without (ffmpeg's); and, once only the first timestamps are wanted, a run of them from the
// file's start (none missing between clusters), the walk marked incomplete.
TEST_F(MediaCorpusTest, MatroskaWalkOfManyClustersAgreesWithFfprobe) {
  tarv::testing::TempDir dir;
  const string ff = (dir / "clusters.mkv").string(), mm = (dir / "mkvmerge-clusters.mkv").string();
  ASSERT_EQ(run_command({"ffmpeg",
                         "-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=s=160x120:r=100:d=30",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=d=30",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "ultrafast",
                         "-b:v",
                         "2M",
                         "-c:a",
                         "aac",
                         "-cluster_time_limit",
                         "200",
                         ff})
                .exit_code,
            0);
  ASSERT_EQ(run_command({"mkvmerge", "-q", "--cluster-length", "200ms", "-o", mm, ff}).exit_code, 0);
  for (const string& f : {ff, mm}) {
    SCOPED_TRACE(f);
    ASSERT_GT(fs::file_size(f), 4u << 20);
    std::map<int64_t, uint64_t> bytes, frames;
    std::vector<int64_t> pts;
    std::istringstream lines(
        tool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,size", "-of", "csv=p=0", f}));
    for (string line; std::getline(lines, line);) {
      int64_t index = 0, t = 0, size = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%ld,%ld", &index, &t, &size), 3) << line;
      bytes[index] += static_cast<uint64_t>(size);
      ++frames[index];
      if (index == 0) pts.push_back(t);
    }
    ASSERT_GT(pts.size(), MATROSKA_TIMING_BLOCKS);
    auto whole = matroska_blocks(f, 60);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->tracks.size(), 2u);
    const std::atomic<bool> timing_only{true};
    auto first = matroska_blocks(f, 60, &timing_only);
    ASSERT_TRUE(first);
    if (f == ff) {
      EXPECT_TRUE(whole->complete);
      for (int64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(whole->tracks[i].bytes, bytes[i]) << i;
        EXPECT_EQ(whole->tracks[i].frames, frames[i]) << i;
        EXPECT_FALSE(whole->tracks[i].stated_bytes);
      }
      EXPECT_EQ(whole->tracks[0].timestamps, pts);
    } else {
      // The statistics state the sizes: only the first timestamps are walked, as when asked for them.
      for (int64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(whole->tracks[i].stated_bytes, std::optional<uint64_t>(bytes[i])) << i;
        EXPECT_EQ(whole->tracks[i].stated_frames, std::optional<uint64_t>(frames[i])) << i;
      }
      first = std::move(whole);
    }
    EXPECT_FALSE(first->complete);
    const auto& ts = first->tracks[0].timestamps;
    ASSERT_GE(ts.size(), MATROSKA_TIMING_BLOCKS);
    ASSERT_LT(ts.size(), pts.size());
    EXPECT_TRUE(std::equal(ts.begin(), ts.end(), pts.begin()));
  }
  // The report's streams' sizes: counted from the blocks without statistics, the tags' with them; the same
  // packets in both files, mediainfo's size of the second (it gives none for the first).
  string mi = trim(tool({"mediainfo", "--Inform=Video;%StreamSize/String%", mm}));
  mi = mi.substr(0, mi.find(" ("));
  ASSERT_FALSE(mi.empty());
  for (const string& f : {ff, mm}) {
    const Json md = get_media_details(f);
    string size;
    for (const auto& r : md["video"][0]["raw"])
      if (r["label"] == "Stream size") size = r["value"].get<string>();
    EXPECT_EQ(size, mi) << f;
  }
}

// Another program cuts the file short while its blocks are walked: the walk ends with none or a shorter count,
// never a fault (a mapping of the file would fault on the pages past its new end). The cut comes at
// staggered times from the walk's start; a name outside ASCII is opened whole.
TEST_F(MediaCorpusTest, MatroskaWalkOfAFileCutShortUnderIt) {
  tarv::testing::TempDir dir;
  const fs::path whole = dir / "whole.mkv", cut = dir / "日本 é.mkv";
  ASSERT_EQ(run_command({"ffmpeg",      "-v",      "error",   "-y",
                         "-f",          "lavfi",   "-i",      "testsrc2=s=160x120:r=100:d=60",
                         "-f",          "lavfi",   "-i",      "sine=d=60",
                         "-c:v",        "libx264", "-preset", "ultrafast",
                         "-b:v",        "2M",      "-c:a",    "aac",
                         whole.string()})
                .exit_code,
            0);
  const auto full = matroska_blocks(whole.string(), 60);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->complete);
  ASSERT_EQ(full->tracks.size(), 2u);
  const uint64_t video_bytes = full->tracks[0].bytes;
  for (int round = 0; round < 40; ++round) {
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    std::optional<MatroskaBlocks> walked;
    std::thread walk([&] { walked = matroska_blocks(tarv::foundation::path_to_utf8(cut), 60); });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    fs::resize_file(cut, 1 << 20);
    walk.join();
    if (!walked) continue;
    EXPECT_LE(walked->tracks[0].bytes, video_bytes) << round;
  }
  // The file cut before the walk began reads as the shorter file it is.
  const auto after = matroska_blocks(tarv::foundation::path_to_utf8(cut), 60);
  ASSERT_TRUE(after);
  EXPECT_GT(after->tracks[0].bytes, 0u);
  EXPECT_LT(after->tracks[0].bytes, video_bytes);
}

// A JPEG's EXIF block read as the decoder reads it: the report is the full first-frame decode's, byte for
// byte, for every orientation, both byte orders, GPS, rationals signed and not, long texts and byte lists
// (written over several lines), tags the decoder names by number, and a thumbnail directory it does not
// read. An ICC profile, a second EXIF block or a float leaves the frame to the decoder.
TEST_F(MediaCorpusTest, JpegExifReadLikeTheFirstFrame) {
  tarv::testing::TempDir tmp;
  const fs::path base = tmp / "base.jpg", thumb = tmp / "thumb.jpg";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1",
                         base.string()})
                .exit_code,
            0);
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=32x24", "-frames:v", "1",
                         thumb.string()})
                .exit_code,
            0);
  const fs::path icc = tmp / "profile.icc";
  tarv::testing::write_file(icc, tarv::testing::make_icc_profile("Tarv Test RGB"));
  struct Case {
    string name;
    std::vector<string> tags;
    bool own;
  };
  std::vector<Case> cases = {
      {"camera",
       {"-Make=Canon", "-Model=EOS R5", "-DateTimeOriginal=2020:01:02 03:04:05", "-Software=GIMP 2.10",
        "-Artist=Jane Doe", "-Copyright=(c) Jane"},
       true},
      {"exposure",
       {"-n", "-ExposureTime=0.004", "-FNumber=2.8", "-ISO=400", "-FocalLength=50", "-FocalLengthIn35mmFormat=75",
        "-Flash=16", "-ExposureCompensation=-0.7", "-ColorSpace=1", "-BrightnessValue=-1.5", "-SubjectArea=10 20 30 40",
        "-ImageUniqueID=abcdef0123456789"},
       true},
      {"gps",
       {"-GPSVersionID=2.3.0.0", "-GPSLatitude=48.8566", "-GPSLatitudeRef=N", "-GPSLongitude=2.3522",
        "-GPSLongitudeRef=E", "-GPSAltitude=35.5", "-GPSAltitudeRef=0", "-GPSDateStamp=2020:01:02",
        "-GPSTimeStamp=03:04:05", "-GPSProcessingMethod=GPS"},
       true},
      {"little_endian",
       {"-ExifByteOrder=Little-endian", "-Make=X", "-ISO=100", "-GPSLatitude=1", "-GPSLatitudeRef=S",
        "-XResolution=300", "-ResolutionUnit=inches"},
       true},
      {"long_texts",
       {"-UserComment=a user comment longer than sixteen bytes", "-ImageDescription=A picture",
        "-SubSecTimeOriginal=123", "-InteropIndex=R98"},
       true},
      {"numbered_tags",
       {"-LensModel=RF50mm F1.8", "-LensMake=Canon", "-n", "-LensInfo=24 70 2.8 2.8", "-OffsetTime=+02:00"},
       true},
      {"thumbnail", {"-Make=Nikon", "-ThumbnailImage<=" + thumb.string()}, true},
      {"icc", {"-Make=Canon", "-ICC_Profile<=" + icc.string()}, false},
  };
  for (int o = 1; o <= 8; ++o)
    cases.push_back({"orientation" + std::to_string(o), {"-n", "-Orientation=" + std::to_string(o)}, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = tmp / (c.name + ".jpg");
    fs::copy_file(base, f);
    std::vector<string> argv{"exiftool", "-q", "-q", "-overwrite_original"};
    argv.insert(argv.end(), c.tags.begin(), c.tags.end());
    argv.push_back(f.string());
    ASSERT_EQ(run_command(argv).exit_code, 0);
    EXPECT_EQ(static_cast<bool>(jpeg_frame_tags(f.string())), c.own);
    auto full =
        run_command({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                     "-show_chapters", "-show_frames", "-read_intervals", "%+#1", "-pattern_type", "none", f.string()});
    Json expected =
        media_details_from_document(f.string(), Json::parse(full.output), [](int64_t) { return Json::array(); });
    EXPECT_EQ(get_media_details(f.string()), expected);
  }
  // Cut or bent anywhere, the block gives no tags or some, never a read out of bounds.
  const string whole = tarv::testing::read_file(tmp / "gps.jpg");
  for (size_t n = 0; n < std::min<size_t>(whole.size(), 2048); n += 3)
    (void)jpeg_frame_tags_bytes(std::string_view(whole).substr(0, n));
  for (size_t at = 0; at < std::min<size_t>(whole.size(), 1024); ++at) {
    string bent = whole;
    bent[at] = static_cast<char>(~bent[at]);
    (void)jpeg_frame_tags_bytes(bent);
  }
}
