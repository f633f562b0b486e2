// Image conversion with the real ffmpeg: every container on an opaque and a transparent PNG (checked with
// ffprobe), flattening against ImageMagick, exact frames of numbered-frame clips at five rates, names,
// refusals of code-set keys, and the local job form through start_download and tarv-call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "convert/backend_convert.h"
#include "convert/image_conversion.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "test_support/image_jobs.h"
#include "test_support/page_call.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"
#include "tools/tool_paths.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

MadeMedia& media() {
  static MadeMedia m;
  return m;
}
fs::path opaque_png() { return media().make("o.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"}); }
fs::path rgba_png() {
  return media().make("t.png", {"-f", "lavfi", "-i",
                                "color=c=red:s=64x48,format=rgba,geq=r='255':g='0':b='0':"
                                "a='if(gt(X,31),255,0)'",
                                "-frames:v", "1"});
}
// Frame n of a gray clip has level 4n (PNG in MOV, lossless).
fs::path numbered(const std::string& rate) {
  std::string tag = rate;
  std::replace(tag.begin(), tag.end(), '/', '_');
  return media().make(
      "n" + tag + ".mov",
      {"-f", "lavfi", "-i", "color=c=black:s=32x16:r=" + rate + ":d=1,format=gray,geq=lum=N*4", "-c:v", "png"});
}

std::string probe(const fs::path& f, const std::string& entries) {
  auto r = run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", f.string()});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// One pixel of a picture as 8-bit RGBA.
std::vector<int> pixel(const fs::path& f, int x, int y) {
  auto r = run_command({"ffmpeg", "-v", "error", "-i", f.string(), "-vf",
                        "format=rgba,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-frames:v", "1", "-f",
                        "rawvideo", "-pix_fmt", "rgba", "-"});
  std::vector<int> out;
  for (char c : r.output) out.push_back(static_cast<unsigned char>(c));
  return out;
}

class image_conversion : public ImageJobTest {
 protected:
  void SetUp() override {
    media();
    ImageJobTest::SetUp();
  }
};

}  // namespace

TEST_F(image_conversion, EveryContainer) {
  struct Case {
    std::string container, ext, codec, settings;
  };
  const std::vector<Case> cases = {
      {"jpeg", "jpg", "mjpeg", "|quality=3|chroma_subsampling=444"},
      {"png", "png", "png", "|compression=9"},
      {"webp", "webp", "webp", "|quality=50|lossless=1"},
      {"exr", "exr", "exr", "|color_depth=half"},
      {"tiff", "tiff", "tiff", "|compression=lzw"},
      {"bmp", "bmp", "bmp", "|color_depth=24bit"},
      {"gif", "gif", "gif", "|colors=16|dither=bayer"},
      {"jpeg2000", "jp2", "jpeg2000", "|compression=20"},
      {"avif", "avif", "av1", "|quality=40"},
  };
  for (const auto& src : {opaque_png(), rgba_png()}) {
    for (const auto& c : cases) {
      auto dst = out / (src.stem().string() + "." + c.ext);
      Json r = local(src, dst, "|container=" + c.container + c.settings);
      EXPECT_EQ(r, Json({{"ok", true}})) << c.container;
      EXPECT_EQ(probe(dst, "stream=codec_name,width,height"), c.codec + ",64,48") << c.container;
      EXPECT_EQ(rec->count("onOutputDetected"), 1u);
      EXPECT_EQ(rec->last("onComplete")[0], true);
    }
  }
  // The WebP with a longest edge of 20 keeps the aspect ratio.
  auto small = out / "small.webp";
  EXPECT_EQ(local(opaque_png(), small, "|container=webp|max_edge=20"), Json({{"ok", true}}));
  EXPECT_EQ(probe(small, "stream=width,height"), "20,15");
  // Unknown container: one failed end with the Part's answer.
  Json r = local(opaque_png(), out / "x.jpg", "|container=JPEG");
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "Unsupported image container: JPEG"}}));
  EXPECT_EQ(rec->count("onComplete"), 1u);
}

// Transparency flattened onto white for JPEG (auto), and onto black or a picked colour on request, within 3
// levels of ImageMagick.
TEST_F(image_conversion, FlatteningMatchesImageMagick) {
  for (const std::string bg : {"white", "black", "#3C8AD2"}) {
    auto ours = out / ("flat_" + bg.substr(bg[0] == '#') + ".png");
    ASSERT_EQ(local(rgba_png(), ours, "|container=png|background=" + bg), Json({{"ok", true}}));
    auto theirs = out / ("im_" + bg.substr(bg[0] == '#') + ".png");
    ASSERT_EQ(run_command({"convert", rgba_png().string(), "-background", bg, "-alpha", "remove", "-alpha", "off",
                           theirs.string()})
                  .exit_code,
              0);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{50, 20}}) {
      auto a = pixel(ours, x, y), b = pixel(theirs, x, y);
      ASSERT_EQ(a.size(), 4u);
      ASSERT_EQ(b.size(), 4u);
      for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(a[i] - b[i]), 3) << bg << " " << x << "," << y;
      EXPECT_EQ(a[3], 255);
    }
  }
  auto jpg = out / "auto.jpg";
  ASSERT_EQ(local(rgba_png(), jpg, "|container=jpeg|quality=2"), Json({{"ok", true}}));
  auto p = pixel(jpg, 5, 5);
  ASSERT_EQ(p.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_GE(p[i], 245);
}

// frame_time (n + 0.5) / fps exports exactly frame n at 24, 25, 29.97, 30 and 60 fps.
TEST_F(image_conversion, ExactFramesAtFiveRates) {
  for (const auto& [rate, fps] : std::vector<std::pair<std::string, double>>{
           {"24", 24}, {"25", 25}, {"30000/1001", 30000.0 / 1001}, {"30", 30}, {"60", 60}}) {
    auto clip = numbered(rate);
    for (int n : {0, 2, 7, 13}) {
      auto dst = out / (clip.stem().string() + "_f" + std::to_string(n) + ".png");
      Json r = local(clip, dst, "|container=png|frame_time=" + std::to_string((n + 0.5) / fps));
      ASSERT_EQ(r, Json({{"ok", true}})) << rate << " " << n;
      auto px = pixel(dst, 3, 3);
      ASSERT_EQ(px.size(), 4u);
      EXPECT_NEAR(px[0], 4 * n, 1) << rate << " frame " << n;
    }
  }
  Json r = local(numbered("25"), out / "late.png", "|container=png|frame_time=12.5");
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "No frame at 12.500 s in n25.mov (past the end?)"}}));
}

// The source questions (rates, pixel shape, alpha, HDR) are answered as their own ffprobe runs answer them,
// from one run per file, and a PNG's or plain JPEG's alpha from its header: a frame export runs ffprobe once,
// a PNG to JPEG conversion never.
TEST_F(image_conversion, SourceQuestionsFromOneProbe) {
  auto make = [&](const std::string& name, std::vector<std::string> args) { return media().make(name, args); };
  std::vector<fs::path> files = {
      opaque_png(),
      rgba_png(),
      numbered("30000/1001"),
      make("pal.png", {"-f", "lavfi", "-i", "testsrc2=s=32x16", "-frames:v", "1", "-pix_fmt", "pal8"}),
      make("ya.png", {"-f", "lavfi", "-i", "testsrc2=s=32x16,format=ya8", "-frames:v", "1"}),
      make("g16.png", {"-f", "lavfi", "-i", "testsrc2=s=32x16,format=gray16be", "-frames:v", "1"}),
      make("grey.jpg", {"-f", "lavfi", "-i", "testsrc2=s=32x16,format=gray", "-frames:v", "1"}),
      make("plain.jpg", {"-f", "lavfi", "-i", "testsrc2=s=32x16", "-frames:v", "1"}),
      make("anamorphic.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1,setsar=64/45", "-c:v", "libx264"}),
      make("alpha.webm", {"-f", "lavfi", "-i", "testsrc2=s=32x16:d=0.2,format=yuva420p", "-c:v", "libvpx-vp9"}),
      make("hdr.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.2", "-c:v", "libx265", "-x265-params",
                       "log-level=error", "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                       "smpte2084", "-colorspace", "bt2020nc"}),
      make("anim.gif", {"-f", "lavfi", "-i", "testsrc2=s=32x16:r=5:d=0.4"}),
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string pix = probe(f, "stream=pix_fmt");
    const std::string sar = probe(f, "stream=sample_aspect_ratio");
    const std::string rates = probe(f, "stream=avg_frame_rate,r_frame_rate");
    EXPECT_EQ(convert::_image_source_has_alpha(f.string()), convert::pix_fmt_has_alpha(pix.substr(0, pix.find(','))))
        << pix;
    auto rate = convert::first_positive_rate(rates);
    EXPECT_DOUBLE_EQ(convert::_debut_de_recherche_frame(f.string(), 1.02),
                     rate ? std::max(0.0, 1.02 - 0.5 / *rate) : 1.02)
        << rates;
    const bool square = sar.empty() || sar == "N/A" || sar == "1:1" || sar == "0:1";
    EXPECT_EQ(convert::_correction_pixels_non_carres(f.string()).has_value(), !square) << sar;
  }
  EXPECT_TRUE(convert::_chaine_tonemap_si_hdr_cache(media().make("hdr.mkv", {}).string()));
  EXPECT_FALSE(convert::_chaine_tonemap_si_hdr_cache(opaque_png().string()));

  // The runs, through a recording ffprobe.
  const fs::path log = out / "ffprobe-runs.txt";
  const fs::path rec_probe = out / "rec-ffprobe";
  write_file(rec_probe, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec ffprobe \"$@\"\n");
  fs::permissions(rec_probe, fs::perms::owner_all);
  const tools::ToolPaths before = tools::tool_paths();
  tools::ToolPaths paths = before;
  paths.ffprobe = rec_probe;
  tools::set_tool_paths(paths);
  // A fresh copy (its own path): nothing remembered from above.
  const fs::path clip = out / "clip.mp4";
  fs::copy_file(media().make("anamorphic.mp4", {}), clip);
  ASSERT_EQ(local(clip, out / "frame.png", "|container=png|frame_time=0.5"), Json({{"ok", true}}));
  EXPECT_EQ(read_file(log).find('\n'), read_file(log).size() - 1) << read_file(log);  // exactly one run
  EXPECT_EQ(probe(out / "frame.png", "stream=width,height"), "90,48");                // made square
  fs::remove(log);
  const fs::path png = out / "copy.png";
  fs::copy_file(rgba_png(), png);
  ASSERT_EQ(local(png, out / "copy.jpg", "|container=jpeg"), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(log)) << read_file(log);
  tools::set_tool_paths(before);
}

// Keys that only code may set are ignored from a job command; names never overwrite another file.
TEST_F(image_conversion, CodeSetKeysAndNames) {
  fs::create_directories(out / "keep");
  write_file(out / "keep" / "x.txt", "x");
  auto dst = out / "o.png";
  EXPECT_EQ(local(opaque_png(), dst,
                  "|container=png|cleanup_temp_dir=" + (out / "keep").string() + "|output_dir=/tmp|output_stem=zz"),
            Json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(out / "keep" / "x.txt"));
  EXPECT_TRUE(fs::exists(dst));
  // Page call with two inputs: outputs named after the sources, numbered when taken.
  fs::create_directories(out / "a");
  fs::create_directories(out / "b");
  fs::copy_file(opaque_png(), out / "a" / "photo.png");
  fs::copy_file(opaque_png(), out / "b" / "photo.png");
  fs::create_directories(out / "res");
  write_file(out / "res" / "photo.jpg", "old");
  rec->events.clear();
  Json r = tarv::convert::start_image_conversion(
      *backend,
      tarv::testing::page_call<tarv::convert::ImageConversionRequest>(
          {Json{{"input_paths", Json::array({(out / "a" / "photo.png").string(), (out / "b" / "photo.png").string()})},
                {"output_dir", (out / "res").string()},
                {"container", "jpeg"}}}));
  EXPECT_EQ(r, Json({{"ok", true}}));
  EXPECT_EQ(read_file(out / "res" / "photo.jpg"), "old");
  EXPECT_TRUE(fs::exists(out / "res" / "photo_1.jpg"));
  EXPECT_TRUE(fs::exists(out / "res" / "photo_2.jpg"));
  EXPECT_EQ(rec->last("onComplete")[3].size(), 2u);
  EXPECT_EQ(tarv::convert::start_image_conversion(
                *backend, tarv::testing::page_call<tarv::convert::ImageConversionRequest>({Json("x")}))["ok"],
            false);
}

// The page's image call writes only where the page's -o may: a file it names outright has the extension of
// the job's container in a folder where jobs write (not hidden, not the program's data, no "." or ".."), a
// folder it names is such a folder, and a stem is a plain name. A refused call runs nothing, ends its job once
// and names what it refused; the sources stay as they are.
TEST_F(image_conversion, PageCallWritesOnlyWhereItsOutputRuleAllows) {
  const fs::path src = out / "pic.png";
  fs::copy_file(opaque_png(), src);
  fs::create_directories(out / ".config" / "autostart");
  fs::create_directories(out / "res");
  const Json input = Json::array({src.string()});
  auto params = [&](Json extra) {
    Json p{{"input_paths", input}, {"container", "png"}, {"metadata", "keep"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  struct Case {
    Json params;
    std::string refused;
    fs::path never_written;
  } cases[] = {
      {params({{"output_path", (out / ".config" / "autostart" / "x.desktop").string()}}), "output_path",
       out / ".config" / "autostart" / "x.desktop"},
      {params({{"output_path", (out / ".config" / "autostart" / "x.png").string()}}), "output_path",
       out / ".config" / "autostart" / "x.png"},
      {params({{"output_path", (out / "x.desktop").string()}}), "output_path", out / "x.desktop"},
      {params({{"output_path", (out / "x.jpg").string()}}), "output_path", out / "x.jpg"},
      {params({{"output_path", (out / "res" / ".." / "x.png").string()}}), "output_path", out / "x.png"},
      {params({{"output_path", (data / "x.png").string()}}), "output_path", data / "x.png"},
      {params({{"output_path", "x.png"}}), "output_path", "x.png"},
      {params({{"output_path", 7}}), "output_path", ""},
      {params({{"container", "auto"}, {"output_path", (out / "x.jpg").string()}}), "output_path", out / "x.jpg"},
      {params({{"output_dir", (out / ".config" / "autostart").string()}}), "output_dir",
       out / ".config" / "autostart" / "pic.png"},
      {params({{"output_dir", (out / "res" / "..").string()}}), "output_dir", ""},
      {params({{"output_dir", (data / "sub").string()}}), "output_dir", data / "sub"},
      {params({{"output_dir", (out / "res").string()}, {"output_stem", "../escaped"}}), "output_stem",
       out / "escaped.png"},
      {params({{"output_dir", (out / "res").string()}, {"output_stem", ".hidden"}}), "output_stem",
       out / "res" / ".hidden.png"},
      {params({{"output_dir", (out / "res").string()}, {"output_stem", "sub/x"}}), "output_stem", out / "res" / "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    rec->events.clear();
    Json r = tarv::convert::start_image_conversion(
        *backend, tarv::testing::page_call<tarv::convert::ImageConversionRequest>({c.params}));
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_EQ(r["error"].get<std::string>().rfind("Output refused (" + c.refused + "): ", 0), 0u) << r["error"];
    EXPECT_EQ(rec->all("onComplete"), std::vector<Json>{Json::array({false, "", false, nullptr, nullptr})});
    EXPECT_TRUE(rec->logged("[Image] ERROR: " + r["error"].get<std::string>()));
    EXPECT_TRUE(backend->get_last_run_commands()["commands"].empty());
    if (!c.never_written.empty()) EXPECT_FALSE(fs::exists(c.never_written));
  }
  EXPECT_TRUE(fs::is_empty(out / ".config" / "autostart"));
  EXPECT_TRUE(fs::is_empty(out / "res"));
  // What the rule allows converts: a file named outright with its container's extension (any case, the source's
  // kind for "auto"), and a folder with a plain stem.
  for (const auto& [extra, made] : std::vector<std::pair<Json, fs::path>>{
           {Json{{"output_path", (out / "named.PNG").string()}}, out / "named.PNG"},
           {Json{{"container", "auto"}, {"output_path", (out / "auto.png").string()}}, out / "auto.png"},
           {Json{{"output_dir", (out / "res").string()}, {"output_stem", "plain name"}},
            out / "res" / "plain name.png"},
       }) {
    rec->events.clear();
    EXPECT_EQ(tarv::convert::start_image_conversion(
                  *backend, tarv::testing::page_call<tarv::convert::ImageConversionRequest>({params(extra)})),
              Json({{"ok", true}}))
        << extra;
    EXPECT_EQ(probe(made, "stream=codec_name"), "png") << extra;
  }
}

// A picture converted to its own format next to itself, or onto a file already there: the source and the
// file stay byte for byte, the output takes the first free "name (n)" and is the one announced.
TEST_F(image_conversion, NeverWritesOverItsSourceOrAnExistingFile) {
  fs::copy_file(opaque_png(), out / "pic.png");
  const std::string source = read_file(out / "pic.png");
  EXPECT_EQ(local(out / "pic.png", out / "pic.png", "|container=png"), Json({{"ok", true}}));
  EXPECT_EQ(read_file(out / "pic.png"), source);
  EXPECT_EQ(rec->last("onOutputDetected"), Json::array({(out / "pic (1).png").string()}));
  EXPECT_EQ(probe(out / "pic (1).png", "stream=codec_name"), "png");
  write_file(out / "taken.jpg", "someone's file");
  EXPECT_EQ(local(out / "pic.png", out / "taken.jpg", "|container=jpeg"), Json({{"ok", true}}));
  EXPECT_EQ(read_file(out / "taken.jpg"), "someone's file");
  EXPECT_EQ(rec->last("onOutputDetected"), Json::array({(out / "taken (1).jpg").string()}));
  // A source that is not there fails before anything runs.
  Json r = local(out / "gone.png", out / "gone.jpg", "|container=jpeg");
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "File not found: gone.png"}}));
  EXPECT_EQ(rec->all("onComplete"), std::vector<Json>{Json::array({false, "", false, nullptr, nullptr})});
  EXPECT_EQ(backend->get_last_run_commands()["commands"].dump().find("gone.png"), std::string::npos);
}

TEST_F(image_conversion, TarvCallLocalWebp) {
  auto dst = out / "o.webp";
  auto r = run_command({TARV_CALL_PATH, "start_download",
                        "[\"|IMAGE_LOCAL_PIPELINE|input=" + opaque_png().string() + "|output=" + dst.string() +
                            "|container=webp|max_edge=40\"]"},
                       "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\"onOutputDetected\""), std::string::npos) << r.output;
  EXPECT_EQ(probe(dst, "stream=codec_name,width,height"), "webp,40,30");
}
