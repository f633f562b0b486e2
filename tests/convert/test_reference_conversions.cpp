// Conversions read back by reference readers. The page's own commands (ui/tests/fixtures/conversion_cases.json,
// which the page's unit tests keep equal to what its builders write) run through the page's door (its
// allowlist) into the back end on a corpus made here by other tools too (mkvmerge, gif2webp, apngasm,
// exiftool, x265 through ffmpeg), and ffprobe, mediainfo, exiftool, gifsicle, webpmux and mkvmerge read the
// outputs: rotation shown, bit depth and transfer, HDR10 metadata, the picture's shape, frames, delays and
// loops, streams and attachments, EXIF, XMP and ICC.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "convert/backend_convert.h"
#include "download/page_door.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "test_support/image_jobs.h"
#include "test_support/page_call.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/reference_corpus.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

Json cases() {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/ui/tests/fixtures/conversion_cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// The command of a table entry with its placeholders filled.
std::string command_of(const Json& group, const std::string& name, const fs::path& input, const fs::path& output) {
  for (const auto& c : group)
    if (c["name"] == name) {
      std::string cmd = c["command"];
      for (auto [key, value] :
           {std::pair<std::string, std::string>{"{input}", input.string()}, {"{output}", output.string()}})
        for (size_t at = cmd.find(key); at != std::string::npos; at = cmd.find(key, at + value.size()))
          cmd.replace(at, key.size(), value);
      return cmd;
    }
  ADD_FAILURE() << "no case " << name;
  return "";
}

std::string ext_of(const Json& group, const std::string& name) {
  for (const auto& c : group)
    if (c["name"] == name) return c.value("ext", "");
  return "";
}

Json json_of(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  auto doc = Json::parse(r.output, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << argv[0] << ": " << r.output.substr(0, 300);
  return doc;
}
Json ffprobe(const fs::path& f) {
  return json_of({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", f.string()});
}
// MediaInfo's tracks of one kind ("Video", "Text"...).
std::vector<Json> mediainfo(const fs::path& f, const std::string& type) {
  Json doc = json_of({"mediainfo", "--Output=JSON", f.string()});
  std::vector<Json> out;
  for (const auto& t : doc["media"]["track"])
    if (t.value("@type", "") == type) out.push_back(t);
  return out;
}
Json exiftool(const fs::path& f) {
  Json doc = json_of({"exiftool", "-j", "-n", f.string()});
  return doc.is_array() && !doc.empty() ? doc[0] : Json::object();
}
std::vector<Json> streams_of(const Json& probe, const std::string& type) {
  std::vector<Json> out;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) out.push_back(s);
  return out;
}
bool has_rotation(const Json& stream) {
  if (!stream.contains("side_data_list")) return false;
  for (const auto& sd : stream["side_data_list"])
    if (sd.contains("rotation") && sd["rotation"].get<double>() != 0) return true;
  return false;
}

// gifsicle --info: frame count, loop count (-1: none, 0: forever) and delays in centiseconds.
struct GifFacts {
  int frames = 0, loop = -1, width = 0, height = 0;
  std::vector<int> delays_cs;
};
GifFacts gifsicle_info(const fs::path& f) {
  using foundation::Regex;
  std::string info = run_command({"gifsicle", "--info", f.string()}).output;
  GifFacts g;
  if (auto m = Regex(R"((\d+) images?)").search(info)) g.frames = std::stoi(m->group(1));
  if (info.find("loop forever") != std::string::npos) g.loop = 0;
  else if (auto m = Regex(R"(loop count (\d+))").search(info)) g.loop = std::stoi(m->group(1));
  if (auto m = Regex(R"(logical screen (\d+)x(\d+))").search(info)) {
    g.width = std::stoi(m->group(1));
    g.height = std::stoi(m->group(2));
  }
  for (const auto& m : Regex(R"(delay (\d+)\.(\d+)s)").find_all(info))
    g.delays_cs.push_back(std::stoi(m.group(1)) * 100 + std::stoi(m.group(2)));
  return g;
}
// webpmux -info: frames, loop count and durations in milliseconds.
struct WebpFacts {
  int frames = 0, loop = -1;
  std::vector<int> durations_ms;
};
WebpFacts webpmux_info(const fs::path& f) {
  using foundation::Regex;
  std::string info = run_command({"webpmux", "-info", f.string()}).output;
  WebpFacts w;
  if (auto m = Regex(R"(Number of frames: (\d+))").search(info)) w.frames = std::stoi(m->group(1));
  if (auto m = Regex(R"(Loop Count : (\d+))").search(info)) w.loop = std::stoi(m->group(1));
  static const Regex row(R"(^\s*\d+:\s+\d+\s+\d+\s+\w+\s+-?\d+\s+-?\d+\s+(\d+)\s)");
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);)
    if (auto m = row.search(line)) w.durations_ms.push_back(std::stoi(m->group(1)));
  return w;
}

// ImageMagick's mean absolute difference of two pictures, in 8-bit levels (255 when it cannot compare them).
double gap(const fs::path& a, const fs::path& b) {
  auto r = run_command({"compare", "-metric", "MAE", a.string(), b.string(), "null:"}, "", true);
  auto at = r.output.find('(');
  return at == std::string::npos ? 255.0 : std::atof(r.output.c_str() + at + 1) * 255.0;
}
// Frame `n` of a video or GIF as an RGB PNG, decoded by ffmpeg as it is (no tone map).
fs::path frame_of(const fs::path& src, int n, const fs::path& png) {
  EXPECT_EQ(
      run_command({"ffmpeg", "-v", "error", "-y", "-i", src.string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                   "-frames:v", "1", "-pix_fmt", "rgb24", png.string()})
          .exit_code,
      0);
  return png;
}
// The frames of an animation as they are shown, each in 8-bit RGBA: a GIF or a WebP composed by ImageMagick, an
// APNG by apngdis (which writes its frames beside a copy of the file in `work`).
std::vector<std::string> shown_frames(const fs::path& file, const fs::path& work) {
  fs::create_directories(work);
  std::vector<fs::path> pictures;
  if (file.extension() == ".png") {
    fs::copy_file(file, work / "anim.png", fs::copy_options::overwrite_existing);
    EXPECT_EQ(run_command({"apngdis", (work / "anim.png").string(), "shown"}).exit_code, 0);
  } else {
    EXPECT_EQ(
        run_command({"convert", file.string(), "-coalesce", "+adjoin", "PNG32:" + (work / "shown%d.png").string()})
            .exit_code,
        0);
  }
  // apngdis counts from 1, ImageMagick from 0.
  for (int n = 0; n < 1000; ++n)
    if (fs::exists(work / ("shown" + std::to_string(n) + ".png")))
      pictures.push_back(work / ("shown" + std::to_string(n) + ".png"));
    else if (n > 1) break;
  std::vector<std::string> frames;
  for (const auto& p : pictures) {
    const fs::path raw = work / "frame.rgba";
    EXPECT_EQ(run_command({"convert", p.string(), "-depth", "8", "RGBA:" + raw.string()}).exit_code, 0);
    frames.push_back(read_file(raw));
  }
  return frames;
}
// Pixels of two RGBA frames that do not show the same; two clear ones do, whatever colour lies under them.
int pixels_apart(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t at = 0; at + 4 <= a.size(); at += 4)
    if (!(a[at + 3] == 0 && b[at + 3] == 0) && a.compare(at, 4, b, at, 4) != 0) ++n;
  return n;
}

// The corpus, made once (support/reference_corpus.h).
struct Corpus {
  TempDir dir;
  std::string errors = make_conversion_corpus(dir.path());
  fs::path at(const std::string& name) const { return dir.path() / name; }
};
const Corpus& corpus() {
  static Corpus c;
  return c;
}

class reference_conversions : public ImageJobTest {
 protected:
  reference_conversions() : ImageJobTest(true) {}
  void SetUp() override {
    ASSERT_EQ(corpus().errors, "");
    ImageJobTest::SetUp();
  }
  // Runs one job command to its end through the page's door (the allowlist reads the page's text before the
  // back end adds its own options: the tone map, HDR10 parameters, subtitle codecs); true when it succeeded.
  bool run(const std::string& command) {
    Json r = start_page_job(command);
    if (!r.value("ok", false)) {
      ADD_FAILURE() << command << " -> " << r.dump();
      return false;
    }
    EXPECT_TRUE(rec->wait_for("onComplete", 1, 300)) << command;
    Json done = rec->last("onComplete");
    EXPECT_TRUE(done.is_array() && done[0] == true) << command << "\n"
                                                    << [&] {
                                                         std::string l;
                                                         for (const auto& line : rec->logs()) l += line + "\n";
                                                         return l;
                                                       }();
    return done.is_array() && done[0] == true;
  }
  bool preset(const std::string& name, const fs::path& input, const fs::path& output_stem) {
    return run(command_of(table["presets"], name, input, output_stem));
  }
  fs::path preset_output(const std::string& name, const std::string& stem) {
    return out / (stem + "." + ext_of(table["presets"], name));
  }
  Json table = cases();
};

}  // namespace

// A video shown turned stays shown as its source: ffmpeg turns it while encoding; a Matroska copy, which this
// ffmpeg cannot mark, is re-encoded upright and the log says why.
TEST_F(reference_conversions, RotatedVideoDisplaysAsItsSource) {
  const auto& src = corpus().at("rotated.mp4");
  Json source_video = streams_of(ffprobe(src), "video").at(0);
  ASSERT_TRUE(has_rotation(source_video));
  for (const std::string name : {"MKV (copy streams)", "MP4 H.264", "WebM VP9"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(preset(name, src, out / "rot"));
    auto dst = preset_output(name, "rot");
    Json v = streams_of(ffprobe(dst), "video").at(0);
    EXPECT_EQ(v["width"], 180);
    EXPECT_EQ(v["height"], 320);
    EXPECT_FALSE(has_rotation(v)) << "upright pixels, no marker left to turn them again";
    auto mi = mediainfo(dst, "Video");
    ASSERT_EQ(mi.size(), 1u);
    EXPECT_EQ(mi[0].value("Width", ""), "180");
    EXPECT_EQ(mi[0].value("Height", ""), "320");
    EXPECT_EQ(mi[0].value("Rotation", "0.000"), "0.000");
    EXPECT_EQ(rec->logged("[Rotation]"), name == "MKV (copy streams)");
    fs::remove(dst);
  }
}

// HDR10 through the presets: H.265 keeps HDR10 (10-bit, PQ, BT.2020, mastering display and light levels,
// read back by MediaInfo from the stream itself) and VP9 10-bit PQ; H.264 is tone-mapped to 8-bit BT.709;
// none is an 8-bit file tagged PQ. The frame export and the GIF are tone-mapped too.
TEST_F(reference_conversions, HdrBecomesHdr10OrToneMappedSdr) {
  const auto& src = corpus().at("hdr10.mkv");
  ASSERT_TRUE(preset("MP4 H.265 (smaller)", src, out / "hdr"));
  auto h265 = preset_output("MP4 H.265 (smaller)", "hdr");
  Json v = streams_of(ffprobe(h265), "video").at(0);
  EXPECT_EQ(v["pix_fmt"], "yuv420p10le");
  EXPECT_EQ(v["color_transfer"], "smpte2084");
  EXPECT_EQ(v["color_primaries"], "bt2020");
  auto mi = mediainfo(h265, "Video").at(0);
  EXPECT_EQ(mi.value("BitDepth", ""), "10");
  EXPECT_EQ(mi.value("transfer_characteristics", ""), "PQ");
  EXPECT_EQ(mi.value("colour_primaries", ""), "BT.2020");
  EXPECT_EQ(mi.value("MasteringDisplay_Luminance", ""), "min: 0.0001 cd/m2, max: 1000 cd/m2");
  EXPECT_EQ(mi.value("MaxCLL", ""), "1000 cd/m2");
  EXPECT_EQ(mi.value("MaxFALL", ""), "400 cd/m2");

  // VP9 profile 2 keeps it too (this libvpx writes 10-bit).
  ASSERT_TRUE(preset("WebM VP9", src, out / "hdr"));
  auto vp9 = preset_output("WebM VP9", "hdr");
  v = streams_of(ffprobe(vp9), "video").at(0);
  EXPECT_EQ(v["pix_fmt"], "yuv420p10le");
  EXPECT_EQ(v["color_transfer"], "smpte2084");
  EXPECT_EQ(v["color_primaries"], "bt2020");
  mi = mediainfo(vp9, "Video").at(0);
  EXPECT_EQ(mi.value("Format_Profile", ""), "2");
  EXPECT_EQ(mi.value("BitDepth", ""), "10");
  EXPECT_EQ(mi.value("transfer_characteristics", ""), "PQ");
  EXPECT_TRUE(rec->logged("kept as 10-bit VP9 (profile 2)"));

  for (const std::string name : {"MP4 H.264", "MP4 H.264 720p"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(preset(name, src, out / "sdr"));
    auto dst = preset_output(name, "sdr");
    v = streams_of(ffprobe(dst), "video").at(0);
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_EQ(v["color_primaries"], "bt709");
    mi = mediainfo(dst, "Video").at(0);
    EXPECT_EQ(mi.value("BitDepth", ""), "8");
    EXPECT_EQ(mi.value("transfer_characteristics", ""), "BT.709");
    EXPECT_FALSE(mi.contains("MasteringDisplay_Luminance"));
    EXPECT_TRUE(rec->logged("tone-mapped to BT.709"));
  }

  // A source whose Matroska track carries the HDR10 metadata (mkvmerge): ffmpeg copies it onto the SDR
  // stream; the MP4s come out without it (MediaInfo reads no HDR format, ffprobe no side data).
  for (const std::string name : {"MP4 H.264", "MP4 H.264 720p"}) {
    SCOPED_TRACE(name + " of mkvmerge's HDR10");
    const auto& tagged = corpus().at("hdr10_tagged.mkv");
    bool has_md = false;
    for (const auto& sd : streams_of(ffprobe(tagged), "video").at(0).value("side_data_list", Json::array()))
      has_md = has_md || sd.value("side_data_type", "") == "Mastering display metadata";
    ASSERT_TRUE(has_md) << "the source carries it in its container";
    ASSERT_TRUE(preset(name, tagged, out / "sdr_tagged"));
    auto dst = preset_output(name, "sdr_tagged");
    mi = mediainfo(dst, "Video").at(0);
    EXPECT_FALSE(mi.contains("HDR_Format")) << mi.dump();
    EXPECT_FALSE(mi.contains("MasteringDisplay_Luminance"));
    EXPECT_FALSE(mi.contains("MaxCLL"));
    EXPECT_EQ(mi.value("transfer_characteristics", ""), "BT.709");
    EXPECT_FALSE(streams_of(ffprobe(dst), "video").at(0).contains("side_data_list"));
    EXPECT_FALSE(rec->logged("could not be taken out"));
  }
  // The same into Matroska (a preset of the page's own options with an MKV container): mkvmerge and MediaInfo
  // read no mastering metadata in the track's colour element.
  {
    const auto& tagged = corpus().at("hdr10_tagged.mkv");
    const fs::path dst = out / "sdr_tagged.mkv";
    ASSERT_TRUE(run("ffmpeg -n -i \"" + tagged.string() +
                    "\" -c:v libx264 -preset medium -crf 21 -pix_fmt yuv420p -map 0:v:0? -map 0:a? \"" + dst.string() +
                    "\""));
    mi = mediainfo(dst, "Video").at(0);
    EXPECT_FALSE(mi.contains("HDR_Format")) << mi.dump();
    EXPECT_FALSE(mi.contains("MaxCLL"));
    EXPECT_EQ(mi.value("transfer_characteristics", ""), "BT.709");
    EXPECT_FALSE(streams_of(ffprobe(dst), "video").at(0).contains("side_data_list"));
    Json mkv = json_of({"mkvmerge", "-J", dst.string()});
    EXPECT_EQ(mkv["tracks"][0]["properties"].value("max_content_light", -1), -1) << mkv["tracks"][0].dump();
    EXPECT_TRUE(mkv.value("errors", Json::array()).empty()) << mkv.dump();
  }

  // The frame export (its time written as the page writes it): tone-mapped by ffmpeg, near the SDR picture the
  // clip was made from, not clipped.
  auto frame = out / "frame.png";
  ASSERT_TRUE(run("|IMAGE_LOCAL_PIPELINE|input=" + src.string() + "|output=" + frame.string() +
                  "|container=png|frame_time=0.420000"));
  EXPECT_NE(backend->get_last_run_commands().dump().find("tonemap="), std::string::npos);
  EXPECT_LT(gap(frame, corpus().at("sdr_frame10.png")), 40);

  // A PQ JPEG XL still (cjxl) into JPEG is tone-mapped too: near its SDR original, not a plain decode.
  auto still = out / "pq_still.jpg";
  ASSERT_TRUE(run(command_of(table["pictures"], "jpeg strip", corpus().at("pq.jxl"), still)));
  EXPECT_TRUE(rec->logged("is HDR: tone-mapped to BT.709 SDR"));
  auto plain_still = out / "pq_plain.png";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-i", corpus().at("pq.jxl").string(), "-pix_fmt", "rgb24",
                         plain_still.string()})
                .exit_code,
            0);
  EXPECT_LT(gap(still, corpus().at("sdr_still.png")) * 2, gap(plain_still, corpus().at("sdr_still.png")));
  EXPECT_LT(gap(still, corpus().at("sdr_still.png")), 40);

  // The GIF of the same moment is tone-mapped too: near the frame export, not a plain decode of the PQ
  // picture (which is dark and washed out).
  auto gif = out / "hdr.gif";
  ASSERT_TRUE(run("|GIF_LOCAL_PIPELINE|input=" + src.string() + "|output=" + gif.string() + "|fps=0|res=0"));
  EXPECT_TRUE(rec->logged("[HDR] The source is HDR: the GIF is tone-mapped to BT.709."));
  auto gif_frame = frame_of(gif, 10, out / "gif_frame10.png");
  auto plain = frame_of(src, 10, out / "plain_frame10.png");
  const double to_export = gap(gif_frame, frame), to_plain = gap(gif_frame, plain);
  EXPECT_LT(to_export, 20) << "GIF frame vs the frame export";
  EXPECT_LT(to_export * 2, to_plain) << "nearer the tone map than a plain decode";
}

// HDR sources with an audio track: the MP4's audio sample entry is stepped over, so the SDR picture carries no
// mastering or light-level boxes (MediaInfo, ffprobe) and the log tells no failure to take them out; an HLG WebM
// whose first packets are Opus is read for its video's first frame, so its GIF is tone-mapped too.
TEST_F(reference_conversions, HdrWithAudioComesOutCleanSdr) {
  for (const std::string src : {"hdr10_opus.mkv", "hlg.webm"}) {
    SCOPED_TRACE(src);
    const Json source = ffprobe(corpus().at(src));
    ASSERT_EQ(streams_of(source, "audio").size(), 1u);
    ASSERT_EQ(streams_of(source, "video").at(0).value("color_transfer", ""),
              src == "hlg.webm" ? "arib-std-b67" : "smpte2084");
    const std::string stem = fs::path(src).stem().string();
    ASSERT_TRUE(preset("MP4 H.264", corpus().at(src), out / stem));
    auto dst = preset_output("MP4 H.264", stem);
    Json probe = ffprobe(dst);
    ASSERT_EQ(streams_of(probe, "audio").size(), 1u);
    Json v = streams_of(probe, "video").at(0);
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_FALSE(v.contains("side_data_list")) << v.dump();
    auto mi = mediainfo(dst, "Video").at(0);
    EXPECT_FALSE(mi.contains("HDR_Format")) << mi.dump();
    EXPECT_FALSE(mi.contains("MasteringDisplay_Luminance"));
    EXPECT_FALSE(mi.contains("MaxCLL"));
    EXPECT_EQ(mi.value("transfer_characteristics", ""), "BT.709");
    EXPECT_TRUE(rec->logged("tone-mapped to BT.709"));
    EXPECT_FALSE(rec->logged("could not be taken out"));
  }
  auto packets = run_command({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index", "-read_intervals",
                              "%+#1", "-of", "csv=p=0", corpus().at("hlg.webm").string()});
  ASSERT_EQ(packets.output, "0\n") << "the first packet is the audio stream's";
  auto gif = out / "hlg.gif";
  ASSERT_TRUE(run("|GIF_LOCAL_PIPELINE|input=" + corpus().at("hlg.webm").string() + "|output=" + gif.string() +
                  "|fps=0|res=0"));
  EXPECT_TRUE(rec->logged("[HDR] The source is HDR: the GIF is tone-mapped to BT.709."));
  EXPECT_NE(backend->get_last_run_commands().dump().find("tonemap="), std::string::npos);
  EXPECT_EQ(gifsicle_info(gif).frames, 25);
}

// AVI with B-frames (DivX 5, x264) copies into MKV whole: ffmpeg makes the presentation times the AVI lacks;
// every picture and audio frame is there, and mkvmerge and MediaInfo read the tracks.
TEST_F(reference_conversions, AviWithBFramesCopiesWhole) {
  auto packets = [](const fs::path& f, const std::string& kind) {
    auto r = run_command({"ffprobe", "-v", "error", "-select_streams", kind, "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", f.string()});
    return std::atoi(r.output.c_str());
  };
  for (const auto& [src, codec] :
       {std::pair<std::string, std::string>{"dx50.avi", "MPEG-4p2"}, {"x264.avi", "AVC/H.264/MPEG-4p10"}}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(packets(corpus().at(src), "v"), 50);
    const std::string stem = fs::path(src).stem().string() + "_avi";
    ASSERT_TRUE(preset("MKV (copy streams)", corpus().at(src), out / stem));
    EXPECT_TRUE(rec->logged("[Timestamps] The AVI stream's packets"));
    auto dst = preset_output("MKV (copy streams)", stem);
    EXPECT_EQ(packets(dst, "v"), 50);
    EXPECT_EQ(packets(dst, "a"), packets(corpus().at(src), "a"));
    Json mkv = json_of({"mkvmerge", "-J", dst.string()});
    std::vector<std::string> kinds;
    for (const auto& t : mkv["tracks"]) kinds.push_back(t.value("type", "") + ":" + t.value("codec", ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"video:" + codec, "audio:MP3"}));
    auto v = mediainfo(dst, "Video").at(0);
    EXPECT_EQ(v.value("FrameCount", ""), "50");
    EXPECT_EQ(v.value("FrameRate", ""), "25.000");
  }
}

// An interlaced source (mpeg2enc's MPEG-2 in a program stream, x264's field-coded H.264 in MP4) into H.264 is
// deinterlaced: ffprobe and MediaInfo read a progressive stream, ffmpeg's interlace detector finds whole frames
// where it found the source's top-field-first ones, and every frame is kept.
TEST_F(reference_conversions, InterlacedSourcesComeOutProgressive) {
  // idet's counts of frames: top field first, progressive.
  auto idet = [](const fs::path& f) {
    auto r = run_command(
        {"ffmpeg", "-hide_banner", "-i", f.string(), "-map", "0:v:0", "-vf", "idet", "-f", "null", "-"}, "", true);
    std::pair<int, int> counts{-1, -1};
    if (auto m = foundation::Regex(R"(Multi frame detection: TFF:\s*(\d+) BFF:\s*\d+ Progressive:\s*(\d+))")
                     .search(r.output))
      counts = {std::stoi(m->group(1)), std::stoi(m->group(2))};
    return counts;
  };
  for (const std::string src : {"interlaced.mpg", "interlaced.mp4"}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(streams_of(ffprobe(corpus().at(src)), "video").at(0).value("field_order", ""), "tt");
    auto [source_tff, source_progressive] = idet(corpus().at(src));
    ASSERT_GT(source_tff, 45) << "the source's frames are woven fields";
    const std::string stem = "il_" + fs::path(src).extension().string().substr(1);
    ASSERT_TRUE(preset("MP4 H.264", corpus().at(src), out / stem));
    EXPECT_TRUE(rec->logged("[Interlace] The source is interlaced (top field first)"));
    auto dst = preset_output("MP4 H.264", stem);
    Json v = streams_of(ffprobe(dst), "video").at(0);
    EXPECT_EQ(v.value("field_order", ""), "progressive");
    EXPECT_EQ(v.value("avg_frame_rate", ""), "25/1");
    auto mi = mediainfo(dst, "Video").at(0);
    EXPECT_EQ(mi.value("ScanType", ""), "Progressive");
    EXPECT_EQ(mi.value("FrameCount", ""), "50");
    auto [tff, progressive] = idet(dst);
    EXPECT_LT(tff, 5);
    EXPECT_GT(progressive, 45);
  }
}

// A grey PQ JPEG XL (cjxl: a transfer and no primaries) into JPEG and WebP is tone-mapped with PQ's own
// primaries: near its grey SDR original, nearer than a plain decode. A picture ffmpeg cannot decode fails
// with ffmpeg's reason on the job's end.
TEST_F(reference_conversions, GreyPqStillIsToneMapped) {
  const auto& src = corpus().at("grey_pq.jxl");
  ASSERT_EQ(streams_of(ffprobe(src), "video").at(0).value("color_primaries", "unknown"), "unknown");
  auto gap = [](const fs::path& a, const fs::path& b) {
    auto r = run_command({"compare", "-metric", "MAE", a.string(), b.string(), "null:"}, "", true);
    auto at = r.output.find('(');
    return at == std::string::npos ? 255.0 : std::atof(r.output.c_str() + at + 1) * 255.0;
  };
  auto plain = out / "grey_plain.png";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-i", src.string(), plain.string()}).exit_code, 0);
  const double plain_gap = gap(plain, corpus().at("grey_sdr.png"));
  for (const auto& [container, ext, codec] :
       {std::tuple<std::string, std::string, std::string>{"jpeg", "jpg", "mjpeg"}, {"webp", "webp", "webp"}}) {
    SCOPED_TRACE(container);
    auto dst = out / ("grey_pq." + ext);
    ASSERT_TRUE(run(command_of(table["pictures"], container + " strip", src, dst)));
    EXPECT_TRUE(rec->logged("grey_pq.jxl is HDR: tone-mapped to BT.709 SDR"));
    EXPECT_EQ(streams_of(ffprobe(dst), "video").at(0).value("codec_name", ""), codec);
    EXPECT_EQ(exiftool(dst).value("ImageWidth", 0), 160);
    const double tone_mapped = gap(dst, corpus().at("grey_sdr.png"));
    EXPECT_LT(tone_mapped, 20);
    EXPECT_LT(tone_mapped, plain_gap);
  }
  auto dst = out / "bad.jpg";
  rec->events.clear();
  Json r = download::start_page_download(*backend, tarv::testing::page_call<download::DownloadRequest>({command_of(
                                                       table["pictures"], "jpeg strip", corpus().at("bad.png"), dst)}));
  EXPECT_NE(r.value("error", "").find("bad.png"), std::string::npos) << r.dump();
  ASSERT_TRUE(rec->wait_for("onComplete", 1, 120));
  Json done = rec->last("onComplete");
  EXPECT_EQ(done[0], false);
  EXPECT_EQ(done[1], "[png] inflate returned error -3");
  EXPECT_FALSE(fs::exists(dst));
}

// Non-square pixels: the GIF of a 16:9 anamorphic clip is 16:9.
TEST_F(reference_conversions, GifHonoursTheSampleAspectRatio) {
  auto gif = out / "ana.gif";
  ASSERT_TRUE(run("|GIF_LOCAL_PIPELINE|input=" + corpus().at("anamorphic.mp4").string() + "|output=" + gif.string()));
  auto g = gifsicle_info(gif);
  ASSERT_GT(g.height, 0);
  EXPECT_NEAR(static_cast<double>(g.width) / g.height, 16.0 / 9.0, 0.01) << g.width << "x" << g.height;
}

// MKV (copy streams) keeps every stream and the attachment, each subtitle in its own format; a track chosen
// on the card keeps its format too; MP4's text subtitles become SubRip, which Matroska holds.
TEST_F(reference_conversions, MkvCopyKeepsEveryStream) {
  const auto& src = corpus().at("multi.mkv");
  ASSERT_TRUE(preset("MKV (copy streams)", src, out / "all"));
  auto dst = preset_output("MKV (copy streams)", "all");
  Json probe = ffprobe(dst);
  auto subs = streams_of(probe, "subtitle");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]["codec_name"], "subrip");
  EXPECT_EQ(subs[0]["tags"].value("language", ""), "eng");
  EXPECT_EQ(subs[1]["codec_name"], "ass");
  EXPECT_EQ(subs[1]["tags"].value("language", ""), "fre");
  auto fonts = streams_of(probe, "attachment");
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0]["tags"].value("filename", ""), "DejaVuSans.ttf");
  EXPECT_EQ(streams_of(probe, "video").size(), 1u);
  EXPECT_EQ(streams_of(probe, "audio").size(), 1u);
  // mkvmerge, the reference for Matroska, and MediaInfo agree.
  Json mkv = json_of({"mkvmerge", "-J", dst.string()});
  std::vector<std::string> kinds;
  for (const auto& t : mkv["tracks"]) kinds.push_back(t.value("type", "") + ":" + t.value("codec", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"video:AVC/H.264/MPEG-4p10", "audio:AAC", "subtitles:SubRip/SRT",
                                             "subtitles:SubStationAlpha"}));
  ASSERT_EQ(mkv["attachments"].size(), 1u);
  EXPECT_EQ(mkv["attachments"][0].value("file_name", ""), "DejaVuSans.ttf");
  EXPECT_EQ(mediainfo(dst, "Text").size(), 2u);
  // The ASS track keeps its style.
  auto ass =
      run_command({"ffmpeg", "-v", "error", "-i", dst.string(), "-map", "0:s:1", "-c", "copy", "-f", "ass", "-"});
  EXPECT_NE(ass.output.find("Style: Tarv,DejaVu Sans,40"), std::string::npos) << ass.output;

  // The second track chosen on the card of a file re-encoded into MKV: copied, still ASS.
  ASSERT_TRUE(run(command_of(table["subtitles"], "MKV H.264 with the second subtitle track", src, out / "picked")));
  subs = streams_of(ffprobe(out / "picked.mkv"), "subtitle");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]["codec_name"], "ass");

  // An MP4 with a mov_text track.
  ASSERT_TRUE(preset("MKV (copy streams)", corpus().at("movtext.mp4"), out / "movtext"));
  subs = streams_of(ffprobe(out / "movtext.mkv"), "subtitle");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]["codec_name"], "subrip");
  EXPECT_TRUE(rec->logged("[Subtitles]"));

  // mkvmerge's WebVTT track, which this ffmpeg cannot read: the copy succeeds without it and says so; the
  // SubRip track beside it, the video and the audio are kept.
  ASSERT_TRUE(preset("MKV (copy streams)", corpus().at("webvtt.mkv"), out / "webvtt"));
  EXPECT_TRUE(rec->logged("[Subtitles] Subtitle track 1 (WebVTT) cannot be read"));
  mkv = json_of({"mkvmerge", "-J", (out / "webvtt.mkv").string()});
  kinds.clear();
  for (const auto& t : mkv["tracks"])
    kinds.push_back(t.value("type", "") + ":" + t.value("codec", "") + ":" + t["properties"].value("language", ""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"video:AVC/H.264/MPEG-4p10:und", "audio:AAC:und", "subtitles:SubRip/SRT:fre"}));
  auto srt =
      run_command({"ffmpeg", "-v", "error", "-i", (out / "webvtt.mkv").string(), "-map", "0:s:0", "-f", "srt", "-"});
  EXPECT_NE(srt.output.find("Hello"), std::string::npos) << srt.output;

  // The same file into MP4 with a language it lacks (every subtitle track then): ffmpeg cannot decode the
  // WebVTT track, so it is left out with the same line; the SubRip track becomes mov_text.
  ASSERT_TRUE(run(command_of(table["subtitles"], "MP4 H.264 with the German subtitles", corpus().at("webvtt.mkv"),
                             out / "webvtt_mp4")));
  EXPECT_TRUE(
      rec->logged("[Subtitles] Subtitle track 1 (WebVTT) cannot be read from this source by this ffmpeg: it "
                  "is left out of the MP4"));
  subs = streams_of(ffprobe(out / "webvtt_mp4.mp4"), "subtitle");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]["codec_name"], "mov_text");
  EXPECT_EQ(subs[0]["tags"].value("language", ""), "fre");
  EXPECT_EQ(mediainfo(out / "webvtt_mp4.mp4", "Text").size(), 1u);
}

// A cover stored as a Matroska attachment stays an attachment in "MKV (copy streams)": mkvmerge shows the
// same attachments (name, MIME type, bytes) and no V_MJPEG video track; a song stays audio only. The private
// folder the cover passed through is gone after the job.
TEST_F(reference_conversions, MkvCopyKeepsCoversAsAttachments) {
  const std::string cover_bytes = [] {
    std::ifstream in(corpus().at("cover.jpg"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  auto kinds_of = [](const Json& mkv) {
    std::vector<std::string> kinds;
    for (const auto& t : mkv["tracks"])
      kinds.push_back(t.value("type", "") + ":" + t["properties"].value("codec_id", ""));
    return kinds;
  };
  auto attachments_of = [](const Json& mkv) {
    std::vector<std::string> a;
    for (const auto& t : mkv["attachments"])
      a.push_back(t.value("file_name", "") + "|" + t.value("content_type", "") + "|" +
                  std::to_string(t.value("size", 0)));
    return a;
  };
  auto covers_left = [] {
    std::error_code ec;
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
      n += e.path().filename().string().rfind("tarv_covers_", 0) == 0;
    return n;
  };
  const int covers_before = covers_left();
  const std::string jpeg = "|image/jpeg|" + std::to_string(cover_bytes.size());
  const struct {
    const char* source;
    std::vector<std::string> tracks, attachments;
  } cases[] = {
      {"cover.mka", {"audio:A_OPUS"}, {"cover.jpg" + jpeg}},
      {"cover.mkv",
       {"video:V_MPEG4/ISO/AVC", "audio:A_AAC"},
       {"DejaVuSans.ttf|font/ttf|" + std::to_string(fs::file_size("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")),
        "couverture \xC3\xA9t\xC3\xA9.jpg" + jpeg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The source as mkvmerge made it.
    Json src = json_of({"mkvmerge", "-J", corpus().at(c.source).string()});
    ASSERT_EQ(kinds_of(src), c.tracks);
    ASSERT_EQ(attachments_of(src), c.attachments);
    const std::string stem =
        fs::path(c.source).stem().string() + "_" + fs::path(c.source).extension().string().substr(1);
    ASSERT_TRUE(preset("MKV (copy streams)", corpus().at(c.source), out / stem));
    EXPECT_TRUE(rec->logged("[Attachments] The cover picture"));
    Json mkv = json_of({"mkvmerge", "-J", preset_output("MKV (copy streams)", stem).string()});
    EXPECT_EQ(kinds_of(mkv), c.tracks);
    EXPECT_EQ(attachments_of(mkv), c.attachments);
    EXPECT_EQ(mediainfo(preset_output("MKV (copy streams)", stem), "Video").size(), c.tracks.size() - 1);
    // The cover's bytes, as mkvextract takes them out.
    const fs::path back = out / (stem + "_cover.jpg");
    const std::string id = std::to_string(mkv["attachments"].back().value("id", 0));
    ASSERT_EQ(run_command({"mkvextract", preset_output("MKV (copy streams)", stem).string(), "attachments",
                           id + ":" + back.string()})
                  .exit_code,
              0);
    std::ifstream in(back, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str() == cover_bytes);
  }
  EXPECT_EQ(covers_left(), covers_before);
}

// HDR10 stated only in the Matroska Colour element of an AV1 stream (which says "unknown"): "MP4 H.264" is
// tone-mapped from the container's colour, tagged BT.709 and keeps no mastering data, as ffprobe and MediaInfo
// read it back.
TEST_F(reference_conversions, ContainerColourIsToneMapped) {
  ASSERT_TRUE(preset("MP4 H.264", corpus().at("colour_av1.mkv"), out / "colour"));
  EXPECT_TRUE(rec->logged("[HDR] The source is HDR (PQ)"));
  const fs::path dst = preset_output("MP4 H.264", "colour");
  Json v = streams_of(ffprobe(dst), "video").at(0);
  EXPECT_EQ(v.value("color_transfer", ""), "bt709");
  EXPECT_EQ(v.value("color_primaries", ""), "bt709");
  EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
  auto mi = mediainfo(dst, "Video");
  ASSERT_EQ(mi.size(), 1u);
  EXPECT_FALSE(mi[0].contains("HDR_Format")) << mi[0].dump();
  EXPECT_FALSE(mi[0].contains("MasteringDisplay_Luminance")) << mi[0].dump();
  EXPECT_EQ(mi[0].value("transfer_characteristics", ""), "BT.709");
}

// H.265 and VP9 keep HDR whether the stream states its colour (x265's) or only the Matroska Colour element
// does (an AV1 stream that says "unknown"): 10-bit, tagged PQ, BT.2020 primaries and matrix, and the mastering
// display and light levels MediaInfo reads in the source, read back by MediaInfo and ffprobe.
TEST_F(reference_conversions, ContainerColourStaysHdrInH265AndVp9) {
  const std::vector<const char*> colour = {"transfer_characteristics", "colour_primaries", "matrix_coefficients"},
                                 hdr10 = {"MasteringDisplay_Luminance", "MaxCLL", "MaxFALL"};
  for (const std::string src : {"hdr10.mkv", "colour_av1.mkv"}) {
    const auto source = mediainfo(corpus().at(src), "Video").at(0);
    ASSERT_EQ(source.value("transfer_characteristics", ""), "PQ") << src;
    for (const std::string name : {"MP4 H.265 (smaller)", "WebM VP9"}) {
      SCOPED_TRACE(src + " -> " + name);
      const std::string stem = fs::path(src).stem().string() + "_kept";
      ASSERT_TRUE(preset(name, corpus().at(src), out / stem));
      const fs::path dst = preset_output(name, stem);
      Json v = streams_of(ffprobe(dst), "video").at(0);
      EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p10le");
      EXPECT_EQ(v.value("color_transfer", ""), "smpte2084");
      EXPECT_EQ(v.value("color_primaries", ""), "bt2020");
      EXPECT_EQ(v.value("color_space", ""), "bt2020nc");
      const auto mi = mediainfo(dst, "Video").at(0);
      EXPECT_EQ(mi.value("BitDepth", ""), "10");
      // MediaInfo gives a container's light levels without their unit ("1000", a stream's "1000 cd/m2").
      auto value = [](const Json& track, const char* f) {
        std::string v = track.value(f, "(none)");
        return v.size() > 6 && v.compare(v.size() - 6, 6, " cd/m2") == 0 && v.find(':') == std::string::npos
                   ? v.substr(0, v.size() - 6)
                   : v;
      };
      // The WebM muxer writes the mastering data a source's container states; an H.265 stream's own (its SEI)
      // does not reach a VP9 stream.
      std::vector<const char*> fields = colour;
      if (name == "MP4 H.265 (smaller)" || src == "colour_av1.mkv")
        fields.insert(fields.end(), hdr10.begin(), hdr10.end());
      for (const char* f : fields) EXPECT_EQ(value(mi, f), value(source, f)) << f;
      EXPECT_TRUE(rec->logged("[HDR] The source is HDR (PQ): kept as 10-bit"));
      fs::remove(dst);
    }
  }
}

// The frame export and the GIF tone-map HDR stated only in the Matroska Colour element as they tone-map HDR the
// stream states (HdrBecomesHdr10OrToneMappedSdr): the exported frame is near the SDR picture the clip was made
// from, and the GIF's frame near the exported one, not near a plain decode of the PQ picture.
TEST_F(reference_conversions, ContainerColourFrameAndGifAreToneMapped) {
  // Under a name outside ASCII: the Colour element is read from the file by that name.
  const fs::path src = out / foundation::path_from_utf8("couleur \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.mkv");
  fs::copy_file(corpus().at("colour_av1.mkv"), src);
  const fs::path frame = out / "colour_frame.png";
  ASSERT_TRUE(run("|IMAGE_LOCAL_PIPELINE|input=" + src.string() + "|output=" + frame.string() +
                  "|container=png|frame_time=0.420000"));
  EXPECT_NE(backend->get_last_run_commands().dump().find("tonemap="), std::string::npos);
  EXPECT_LT(gap(frame, corpus().at("sdr_frame10.png")), 40);

  const fs::path gif = out / "colour.gif";
  ASSERT_TRUE(run("|GIF_LOCAL_PIPELINE|input=" + src.string() + "|output=" + gif.string() + "|fps=0|res=0"));
  EXPECT_TRUE(rec->logged("[HDR] The source is HDR: the GIF is tone-mapped to BT.709."));
  EXPECT_EQ(gifsicle_info(gif).frames, 25);
  const fs::path gif_frame = frame_of(gif, 10, out / "colour_gif10.png");
  const fs::path plain = frame_of(src, 10, out / "colour_plain10.png");
  EXPECT_LT(gap(gif_frame, frame), 20) << "GIF frame vs the frame export";
  EXPECT_LT(gap(gif_frame, frame) * 2, gap(gif_frame, plain)) << "nearer the tone map than a plain decode";
}

// "MKV (copy streams)" keeps the colour a Matroska Colour element states of an untagged AV1 stream: mkvmerge
// lists the same colour, mastering and light-level properties in the copy as in the source, and MediaInfo
// reads it as HDR10.
TEST_F(reference_conversions, MkvCopyKeepsContainerColour) {
  auto colour_of = [](const fs::path& f) {
    Json props = json_of({"mkvmerge", "-J", f.string()})["tracks"][0]["properties"];
    Json colour = Json::object();
    for (const auto& [key, value] : props.items())
      for (const char* prefix : {"color_", "chromaticity_", "white_color_", "max_", "min_"})
        if (key.rfind(prefix, 0) == 0) colour[key] = value;
    return colour;
  };
  const Json source = colour_of(corpus().at("colour_av1.mkv"));
  ASSERT_EQ(source.value("color_transfer_characteristics", 0), 16) << source.dump();
  ASSERT_TRUE(preset("MKV (copy streams)", corpus().at("colour_av1.mkv"), out / "colour_copy"));
  const fs::path dst = preset_output("MKV (copy streams)", "colour_copy");
  EXPECT_EQ(colour_of(dst), source);
  const auto mi = mediainfo(dst, "Video").at(0);
  EXPECT_EQ(mi.value("transfer_characteristics", ""), "PQ");
  EXPECT_EQ(mi.value("colour_primaries", ""), "BT.2020");
  EXPECT_EQ(mi.value("HDR_Format_Compatibility", ""), "HDR10");
}

// MP4's WebVTT track (wvtt), which this ffmpeg cannot read: every video conversion says it is left out, and
// the rest is written.
TEST_F(reference_conversions, Mp4WebVttIsSaidToBeLeftOut) {
  for (const std::string name : {"MKV (copy streams)", "MP4 H.264"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(preset(name, corpus().at("wvtt.mp4"), out / "wvtt"));
    EXPECT_TRUE(
        rec->logged("[Subtitles] The source's WebVTT subtitle track (MP4 wvtt, deu) cannot be read by this "
                    "ffmpeg: it is left out."));
    const fs::path dst = preset_output(name, "wvtt");
    Json probe = ffprobe(dst);
    EXPECT_EQ(streams_of(probe, "video").size(), 1u);
    EXPECT_EQ(streams_of(probe, "data").size() + streams_of(probe, "subtitle").size(), 0u);
    EXPECT_EQ(mediainfo(dst, "Video").size(), 1u);
    fs::remove(dst);
  }
}

// Songs into MP3 and M4A keep their title, artist and album, read back by exiftool and MediaInfo: from Ogg
// Vorbis and Opus (whose tags sit on the audio stream) as from MP3 and FLAC (whose tags are the file's).
// The presets drop every picture stream (-vn), so a cover is not carried.
TEST_F(reference_conversions, SongsKeepTheirTags) {
  for (const std::string src : {"song.ogg", "song.opus", "song.mp3", "song.flac"}) {
    for (const std::string name : {"MP3 audio", "M4A audio", "Opus audio"}) {
      SCOPED_TRACE(src + " -> " + name);
      const std::string stem = fs::path(src).extension().string().substr(1) + "_" + ext_of(table["presets"], name);
      ASSERT_TRUE(preset(name, corpus().at(src), out / stem));
      auto dst = preset_output(name, stem);
      Json e = exiftool(dst);
      EXPECT_EQ(e.value("Title", ""), "Song");
      EXPECT_EQ(e.value("Artist", ""), "Artist");
      EXPECT_EQ(e.value("Album", ""), "Album");
      auto general = mediainfo(dst, "General").at(0);
      EXPECT_EQ(general.value("Title", general.value("Track", "")), "Song");
      EXPECT_EQ(general.value("Performer", ""), "Artist");
      EXPECT_EQ(rec->logged("[Tags]"), (src == "song.ogg" || src == "song.opus") && name != "Opus audio");
    }
  }
}

// The GIF maker at the source's rate keeps an animation's every frame at its own delay, the last one too,
// from a GIF (gifsicle), an APNG (apngasm) or an animated WebP (gif2webp, decoded by libwebp).
TEST_F(reference_conversions, GifMakerKeepsAnAnimationsTiming) {
  const std::vector<int> delays_cs = {7, 7, 7, 7, 7, 13, 13, 13, 13, 13, 13, 50};
  for (const std::string src : {"anim.gif", "anim.png", "anim.webp"}) {
    SCOPED_TRACE(src);
    auto gif = out / ("maker_" + fs::path(src).extension().string().substr(1) + ".gif");
    ASSERT_TRUE(
        run("|GIF_LOCAL_PIPELINE|input=" + corpus().at(src).string() + "|output=" + gif.string() + "|fps=0|res=0"));
    auto g = gifsicle_info(gif);
    EXPECT_EQ(g.frames, 12);
    EXPECT_EQ(g.delays_cs, delays_cs);
    EXPECT_EQ(g.width, 96);
    EXPECT_TRUE(rec->logged("every frame is kept at its own delay"));
  }
  EXPECT_TRUE(rec->logged("its frames are decoded by libwebp first"));
}

// Transparent animations whose frames are disposed to the background or to the frame before, with whole opaque
// frames between (webpmux's WebP, an APNG of ours): each frame of the GIF, composed by ImageMagick, shows what
// the source's frame shows as ImageMagick (WebP) or apngdis (APNG) composes it, pixel for pixel in RGBA, with
// and without a size limit.
TEST_F(reference_conversions, GifOfATransparentAnimationShowsTheSourcesFrames) {
  for (const std::string src : {"disposed.webp", "disposed.png"}) {
    const std::string kind = fs::path(src).extension().string().substr(1);
    const auto expected = shown_frames(corpus().at(src), out / ("source_" + kind));
    ASSERT_EQ(expected.size(), kind == "webp" ? 7u : 8u);
    for (const std::string limit : {"", "|sizelimit=1"}) {
      SCOPED_TRACE(src + limit);
      const auto gif = out / ("disposed_" + kind + (limit.empty() ? "" : "_limit") + ".gif");
      ASSERT_TRUE(run("|GIF_LOCAL_PIPELINE|input=" + corpus().at(src).string() + "|output=" + gif.string() +
                      "|fps=0|res=0|alpha=1" + limit));
      const auto shown = shown_frames(gif, out / gif.stem());
      ASSERT_EQ(shown.size(), expected.size());
      for (size_t n = 0; n < shown.size(); ++n) EXPECT_EQ(pixels_apart(shown[n], expected[n]), 0) << "frame " << n + 1;
    }
  }
}

// An icon converts as the picture of its largest size (ImageMagick's three-size ICO); a camera file under any
// RAW extension converts when it is TIFF-structured and fails with a reason, leaving nothing, when it is not.
TEST_F(reference_conversions, IconsAndCameraFiles) {
  // A cursor (the same pictures, type 2 with hotspots) converts as the icon does.
  for (const std::string src : {"icon.ico", "arrow.cur"}) {
    SCOPED_TRACE(src);
    const auto dst = out / (fs::path(src).stem().string() + ".png");
    ASSERT_TRUE(run(command_of(table["pictures"], "png strip", corpus().at(src), dst)));
    Json v = streams_of(ffprobe(dst), "video").at(0);
    EXPECT_EQ(v["width"], 64);
    EXPECT_EQ(exiftool(dst).value("ImageHeight", 0), 64);
  }
  EXPECT_EQ(
      run_command({"compare", "-metric", "AE", (out / "icon.png").string(), (out / "arrow.png").string(), "null:"}, "",
                  true)
          .output,
      "0")
      << "the same pixels";
  for (const std::string ext : {"dng", "cr2", "nef"}) {
    SCOPED_TRACE(ext);
    auto dst = out / ("camera_" + ext + ".jpg");
    ASSERT_TRUE(run(command_of(table["pictures"], "jpeg strip", corpus().at("camera." + ext), dst)));
    EXPECT_EQ(exiftool(dst).value("ImageWidth", 0), 96);
  }
  for (const std::string ext : {"raf", "orf", "rw2"}) {
    SCOPED_TRACE(ext);
    auto dst = out / ("camera_" + ext + ".jpg");
    rec->events.clear();
    Json r = download::start_page_download(
        *backend, tarv::testing::page_call<download::DownloadRequest>(
                      {command_of(table["pictures"], "jpeg strip", corpus().at("camera." + ext), dst)}));
    EXPECT_NE(r.value("error", "").find("camera." + ext), std::string::npos) << r.dump();
    ASSERT_TRUE(rec->wait_for("onComplete", 1, 120));
    EXPECT_EQ(rec->last("onComplete")[0], false);
    EXPECT_TRUE(rec->logged("[Image] ERROR"));
    EXPECT_FALSE(fs::exists(dst));
  }
}

// CMYK pictures (ImageMagick's TIFF and JPEG) into PNG and TIFF are RGB without an alpha channel: the black
// plate is no transparency. exiftool reads the colour type and samples.
TEST_F(reference_conversions, CmykGainsNoAlpha) {
  for (const std::string src : {"cmyk.tiff", "cmyk.jpg"}) {
    for (const std::string container : {"png", "tiff"}) {
      SCOPED_TRACE(src + " -> " + container);
      auto dst = out / (fs::path(src).extension().string().substr(1) + "_cmyk." + container);
      ASSERT_TRUE(run(command_of(table["pictures"], container + " strip", corpus().at(src), dst)));
      EXPECT_EQ(streams_of(ffprobe(dst), "video").at(0)["pix_fmt"], "rgb24");
      Json e = exiftool(dst);
      if (container == "png") EXPECT_EQ(e.value("ColorType", -1), 2) << "RGB, not RGB with alpha (6)";
      else EXPECT_EQ(e.value("SamplesPerPixel", 0), 3);
      EXPECT_FALSE(e.contains("ExtraSamples"));
    }
  }
}

// A DVD-style program stream (mplex), which times only some packets, copies into MKV whole: every picture and
// audio frame, its length and rate as MediaInfo reads them.
TEST_F(reference_conversions, MpegProgramStreamCopiesWhole) {
  const auto& src = corpus().at("dvd.mpeg");
  auto packets = [](const fs::path& f, const std::string& kind) {
    auto r = run_command({"ffprobe", "-v", "error", "-select_streams", kind, "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", f.string()});
    return std::atoi(r.output.c_str());
  };
  ASSERT_GT(packets(src, "v"), 240);
  ASSERT_TRUE(preset("MKV (copy streams)", src, out / "dvd"));
  EXPECT_TRUE(rec->logged("[Timestamps]"));
  auto dst = preset_output("MKV (copy streams)", "dvd");
  EXPECT_EQ(packets(dst, "v"), packets(src, "v"));
  EXPECT_EQ(packets(dst, "a"), packets(src, "a"));
  auto general = mediainfo(dst, "General").at(0);
  EXPECT_NEAR(std::atof(general.value("Duration", "0").c_str()), 8.3, 0.1);
  auto v = mediainfo(dst, "Video").at(0);
  EXPECT_EQ(v.value("FrameRate", ""), "29.970");
  EXPECT_EQ(v.value("FrameCount", ""), std::to_string(packets(src, "v")));
}

// An animated GIF, WebP (gif2webp) or APNG (apngasm) into GIF, WebP and PNG stays animated with its frames,
// delays and plays; into JPEG it gives its first frame.
TEST_F(reference_conversions, AnimationsStayAnimated) {
  // The last frame's delay differs from the one before it: the muxers' own guess would be the one before.
  const std::vector<int> delays_ms = {70, 70, 70, 70, 70, 130, 130, 130, 130, 130, 130, 500};
  for (const std::string src : {"anim.gif", "anim.webp", "anim.png"}) {
    for (const std::string container : {"gif", "webp", "png", "jpeg"}) {
      SCOPED_TRACE(src + " -> " + container);
      auto dst = out / (fs::path(src).stem().string() + "_" + fs::path(src).extension().string().substr(1) + "." +
                        (container == "jpeg" ? "jpg" : container));
      ASSERT_TRUE(run(command_of(table["pictures"], container + " strip", corpus().at(src), dst)));
      if (container == "gif") {
        auto g = gifsicle_info(dst);
        EXPECT_EQ(g.frames, 12);
        EXPECT_EQ(g.loop, 3) << "three repeats after the first play";
        std::vector<int> cs;
        for (int ms : delays_ms) cs.push_back(ms / 10);
        EXPECT_EQ(g.delays_cs, cs);
      } else if (container == "webp") {
        auto w = webpmux_info(dst);
        EXPECT_EQ(w.frames, 12);
        EXPECT_EQ(w.loop, 4) << "four plays";
        EXPECT_EQ(w.durations_ms, delays_ms);
      } else if (container == "png") {
        Json e = exiftool(dst);
        EXPECT_EQ(e.value("AnimationFrames", 0), 12);
        EXPECT_EQ(e.value("AnimationPlays", -1), 4);
        auto frames = run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                   "stream=codec_name,nb_read_frames", "-of", "csv=p=0", dst.string()});
        EXPECT_EQ(frames.output, "apng,12\n");
        auto pts = run_command(
            {"ffprobe", "-v", "error", "-show_entries", "packet=duration_time", "-of", "csv=p=0", dst.string()});
        std::vector<int> got;
        std::istringstream lines(pts.output);
        for (std::string l; std::getline(lines, l);) got.push_back(static_cast<int>(std::lround(std::stod(l) * 1000)));
        EXPECT_EQ(got, delays_ms);
      } else {
        Json v = streams_of(ffprobe(dst), "video").at(0);
        EXPECT_EQ(v["codec_name"], "mjpeg");
        EXPECT_EQ(v["width"], 96);
        EXPECT_TRUE(rec->logged("the first frame is converted"));
      }
    }
  }
}

// "Keep metadata": camera, date, GPS, XMP and the ICC profile in every container that holds them, the
// pixels turned upright and the orientation reset; "strip" drops all but the profile (the colours).
TEST_F(reference_conversions, MetadataKeptInEveryContainer) {
  for (const std::string ext : {"jpg", "png", "webp", "tiff"}) {
    for (const std::string container : {"jpeg", "png", "webp", "tiff"}) {
      for (const std::string mode : {"keep", "strip"}) {
        SCOPED_TRACE(ext + " -> " + container + " " + mode);
        auto dst = out / (ext + "_" + mode + "." + (container == "jpeg" ? "jpg" : container));
        ASSERT_TRUE(run(command_of(table["pictures"], container + " " + mode, corpus().at("photo." + ext), dst)));
        Json e = exiftool(dst);
        EXPECT_EQ(e.value("ProfileDescription", ""), "Tarv Test RGB");
        EXPECT_EQ(e.value("ImageWidth", 0), 240) << "turned upright";
        EXPECT_EQ(e.value("ImageHeight", 0), 320);
        EXPECT_EQ(e.value("Orientation", 1), 1);
        if (mode == "keep") {
          EXPECT_EQ(e.value("Make", ""), "TestCam");
          EXPECT_EQ(e.value("Model", ""), "X1");
          EXPECT_EQ(e.value("DateTimeOriginal", ""), "2021:05:06 07:08:09");
          EXPECT_NEAR(e.value("GPSLatitude", 0.0), 48.858093, 1e-6);
          EXPECT_NEAR(e.value("GPSLongitude", 0.0), 2.294694, 1e-6);
          EXPECT_EQ(e.value("Title", ""), "Tower");
        } else {
          EXPECT_FALSE(e.contains("Make"));
          EXPECT_FALSE(e.contains("GPSLatitude"));
          EXPECT_FALSE(e.contains("Title"));
        }
        Json v = streams_of(ffprobe(dst), "video").at(0);
        EXPECT_EQ(v["width"], 240);
        EXPECT_EQ(v["height"], 320);
      }
    }
  }
  // A HEIC's EXIF and XMP (in its BMFF boxes) are kept too, and nothing of its container comes along as XMP.
  for (const std::string container : {"jpeg", "png", "webp", "tiff"}) {
    for (const std::string mode : {"keep", "strip"}) {
      SCOPED_TRACE("heic -> " + container + " " + mode);
      auto dst = out / ("heic_" + mode + "." + (container == "jpeg" ? "jpg" : container));
      ASSERT_TRUE(run(command_of(table["pictures"], container + " " + mode, corpus().at("photo.heic"), dst)));
      Json e = exiftool(dst);
      EXPECT_EQ(e.value("ImageWidth", 0), 320);
      EXPECT_EQ(e.value("Orientation", 1), 1);
      EXPECT_FALSE(e.contains("CompatibleBrands"));
      if (mode == "keep") {
        EXPECT_EQ(e.value("Make", ""), "TestCam");
        EXPECT_EQ(e.value("DateTimeOriginal", ""), "2021:05:06 07:08:09");
        EXPECT_NEAR(e.value("GPSLatitude", 0.0), 48.858093, 1e-6);
        EXPECT_EQ(e.value("Title", ""), "Tower");
      } else {
        EXPECT_FALSE(e.contains("Make"));
        EXPECT_FALSE(e.contains("Title"));
      }
    }
  }
  // An AVIF tile grid (avifenc) whose EXIF exiv2 cannot read: it comes through libheif, and the log says so;
  // a JPEG with one malformed EXIF entry before the good ones: the entry is dropped, the rest read back.
  for (const std::string container : {"jpeg", "png", "webp", "tiff"}) {
    for (const std::string src : {"grid.avif", "badexif.jpg"}) {
      SCOPED_TRACE(src + " -> " + container);
      auto dst = out / (fs::path(src).stem().string() + "_keep." + (container == "jpeg" ? "jpg" : container));
      ASSERT_TRUE(run(command_of(table["pictures"], container + " keep", corpus().at(src), dst)));
      Json e = exiftool(dst);
      EXPECT_EQ(e.value("Make", ""), "TestCam");
      EXPECT_EQ(e.value("Model", ""), src == "grid.avif" ? "X1" : "X1 Mark");
      EXPECT_EQ(e.value("DateTimeOriginal", ""), "2021:05:06 07:08:09");
      EXPECT_EQ(e.value("ImageWidth", 0), src == "grid.avif" ? 256 : 96);
      EXPECT_TRUE(rec->logged("[Image] Kept EXIF"));
      auto warnings = run_command({"exiftool", "-validate", "-warning", "-a", "-s3", dst.string()}).output;
      EXPECT_EQ(warnings.find("Bad format"), std::string::npos) << warnings;
    }
  }
  EXPECT_NE(run_command({"exiftool", "-validate", "-warning", "-a", "-s3", corpus().at("badexif.jpg").string()})
                .output.find("Bad format (0)"),
            std::string::npos)
      << "the source's entry is malformed";
  // An IPTC record is kept where the container holds one; the WebP, which holds none, says it was not kept.
  for (const std::string container : {"jpeg", "png", "webp", "tiff"}) {
    SCOPED_TRACE("iptc.jpg -> " + container);
    const std::string name = std::string("iptc.") + (container == "jpeg" ? "jpg" : container);
    rec->events.clear();
    ASSERT_TRUE(run(command_of(table["pictures"], container + " keep", corpus().at("iptc.jpg"), out / name)));
    Json e = exiftool(out / name);
    EXPECT_EQ(e.value("Make", ""), "TestCam");
    const bool holds = container != "webp";
    EXPECT_EQ(e.value("Keywords", ""), holds ? "Tower" : "") << e.dump();
    EXPECT_EQ(e.value("City", ""), holds ? "Paris" : "");
    EXPECT_EQ(rec->logged("[Image] IPTC not kept in " + name + ": WEBP files hold none here."), !holds);
    EXPECT_TRUE(rec->logged(holds ? "[Image] Kept EXIF, XMP, IPTC, ICC" : "[Image] Kept EXIF, XMP, ICC"));
  }
  // A picture without metadata says so too.
  ASSERT_TRUE(run(command_of(table["pictures"], "png keep", corpus().at("plain.jpg"), out / "plain.png")));
  EXPECT_TRUE(rec->logged("[Image] Metadata not kept in plain.png"));

  // The PNG's EXIF is an eXIf chunk (exiftool lists the chunks it reads), not a text chunk of raw hex.
  auto chunks = run_command({"exiftool", "-v1", (out / "jpg_keep.png").string()}).output;
  EXPECT_NE(chunks.find("PNG eXIf"), std::string::npos) << chunks;
  EXPECT_EQ(chunks.find("Raw profile type exif"), std::string::npos) << chunks;
  // A container that holds none says so.
  ASSERT_TRUE(run(command_of(table["pictures"], "gif keep", corpus().at("photo.jpg"), out / "photo.gif")));
  EXPECT_TRUE(rec->logged("metadata not kept"));

  // A 16-bit opaque PNG with its profile: the TIFF keeps the profile and gains no alpha channel.
  for (const auto& [name, pix] :
       {std::pair<std::string, std::string>{"tiff keep", "rgb24"}, {"tiff 16-bit keep", "rgb48le"}}) {
    SCOPED_TRACE(name);
    auto dst = out / ("deep_" + pix + ".tiff");
    ASSERT_TRUE(run(command_of(table["pictures"], name, corpus().at("deep.png"), dst)));
    EXPECT_EQ(streams_of(ffprobe(dst), "video").at(0)["pix_fmt"], pix);
    EXPECT_EQ(exiftool(dst).value("ProfileDescription", ""), "Linear Rec2020");
  }
}
