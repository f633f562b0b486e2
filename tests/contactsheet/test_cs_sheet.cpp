// Contact sheets with the real ffmpeg: previews of clips of every shape (checked frame by frame on a luma
// ramp against ffmpeg's own frame), the refusals, cancel, the save of a rendered sheet, and the sheet
// composed with ffmpeg under a temporary folder whose name holds a quote and "%", probed pixel by pixel.
#include <algorithm>
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "contactsheet/contact_sheet.h"
#include "contactsheet/sheet_rules.h"
#include "foundation/base64.h"
#include "mediainfo/media_report.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::contactsheet;
using tarv::Json;
using tarv::testing::ffmpeg;
using tarv::testing::run_command;
using tarv::testing::TempDir;

namespace {

void clip(const fs::path& out, const std::string& size, double seconds, const std::string& extra_vf = "", int fps = 5) {
  std::string src = "testsrc2=s=" + size + ":r=" + std::to_string(fps);
  std::vector<std::string> a = {"-f", "lavfi", "-i", src, "-t", std::to_string(seconds)};
  if (!extra_vf.empty()) a.insert(a.end(), {"-vf", extra_vf});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", out.string()});
  ffmpeg(a);
}

struct Fixtures {
  TempDir dir;
  fs::path p(const std::string& n) const { return dir.path() / n; }
  Fixtures() {
    tarv::testing::use_data_folder(dir.path() / "data");
    tarv::testing::use_system_tools();
    tarv::mediainfo::set_ffprobe_path("/usr/bin/ffprobe");
    clip(p("wide.mp4"), "320x180", 60);
    clip(p("square.mp4"), "200x200", 10);
    clip(p("tall.mp4"), "180x320", 10);
    clip(p("scope.mp4"), "478x200", 10);
    clip(p("short29.mp4"), "160x90", 2.9, "", 25);
    clip(p("short30.mp4"), "160x90", 3.0, "", 25);
    clip(p("short30at10.mp4"), "160x90", 3.0, "", 10);
    // Storage 720x576 with a 64:45 sample aspect: shown 1024x576 (16:9).
    clip(p("sar.mp4"), "720x576", 10, "setsar=64/45");
    // An hour at one frame per second.
    ffmpeg({"-f", "lavfi", "-i", "color=gray:s=64x36:r=1", "-t", "3600", "-c:v", "libx264", "-preset", "ultrafast",
            p("hour.mp4").string()});
    // Brightness rising with time: frame at t has luma 16 + 3.5 t (limited range), one frame per 0.1 s.
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=64x36:r=10", "-t", "60", "-vf", "geq=lum='16+3.5*T':cb=128:cr=128",
            "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "50", p("ramp.mkv").string()});
    // Moving pictures at 10 fps with keyframes 30 s apart (one decoding pass for the cells), 5 s apart (a pass
    // over each stretch between keyframes, the later ones seeking to their first cell) and 0.5 s apart (a seek
    // per cell).
    for (const char* gop : {"300", "50", "5"})
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast",
              "-g", gop, "-bf", "2", p(std::string("moving_g") + gop + ".mp4").string()});
    // The same in MPEG-TS, which starts at 1.4 s and whose seeks land off their time near its end.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-g",
            "50", "-bf", "2", p("moving_g50.ts").string()});
    // 3 s at 5 fps: cells 0.15 s apart, so some share a frame and the last fall after the last frame.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-g",
            "300", p("moving_few.mp4").string()});
    // HDR10-tagged 10-bit clip.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25", "-t", "4", "-c:v", "libx265", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p10le", "-x265-params",
            "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:hdr10=1:"
            "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
            p("hdr.mkv").string()});
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "sine=r=44100",
            "-f",
            "lavfi",
            "-i",
            "color=red:s=64x64",
            "-t",
            "5",
            "-map",
            "0",
            "-map",
            "1",
            "-frames:v",
            "1",
            "-c:a",
            "libmp3lame",
            "-c:v",
            "mjpeg",
            "-disposition:v",
            "attached_pic",
            p("cover.mp3").string()});
    // Logos for the composed sheet.
    fs::path assets = tarv::foundation::app_paths().base_dir / "assets";
    fs::create_directories(assets);
    ffmpeg({"-f", "lavfi", "-i", "color=white:s=1358x402", "-frames:v", "1",
            (assets / "logo_wordmark_dark.png").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=1358x402", "-frames:v", "1",
            (assets / "logo_wordmark_light.png").string()});
  }
};
const Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

std::string decode_uri(const std::string& uri) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(uri.rfind(prefix, 0), 0u);
  return tarv::foundation::base64_decode_strict(uri.substr(prefix.size())).value_or("");
}

std::string identify(const fs::path& file, const std::string& format) {
  return run_command({"identify", "-format", format, file.string()}).output;
}

// "#RRGGBB" of one pixel.
std::string pixel(const fs::path& file, int x, int y) {
  auto r = run_command({"convert", file.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                        "-depth", "8", "txt:-"});
  // Skip the "# ImageMagick pixel enumeration" header line.
  auto hash = r.output.find('#', r.output.find('\n'));
  return hash == std::string::npos ? "" : r.output.substr(hash, 7);
}

int channel(const std::string& hex, int i) { return std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16); }
void expect_near_colour(const std::string& got, const std::string& want, int tolerance = 24) {
  ASSERT_EQ(got.size(), 7u) << got;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(channel(got, i), channel(want, i), tolerance) << got << " vs " << want;
}

std::vector<std::string> preview_folders(const fs::path& tmp) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("tarv_cs", 0) == 0) out.push_back(e.path().string());
  return out;
}

// The page's value through the requests' readers, as the rows take it.
Json sheet(const Json& page) { return generate_contact_sheet(std::get<SheetRequest>(SheetRequest::from_page({page}))); }
Json save_page(const Json& page) {
  auto asked = SaveSheetRequest::from_page({page});
  if (const auto* sentence = std::get_if<std::string>(&asked)) return Json{{"ok", false}, {"error", *sentence}};
  return save_contact_sheet_image(std::get<SaveSheetRequest>(asked));
}

}  // namespace

TEST(cs_preview, WideClipGivesTwentyStampedFrames) {
  const auto& f = fx();
  Json r = contact_sheet_frames(PreviewRequest{f.p("wide.mp4").string()});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 500);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "name", "generated", "specs", "groups", "frames", "thumbWidth",
                                      "thumbHeight", "sheetWidth", "sheetHeight", "cols", "rows", "headerHeight"}));
  EXPECT_EQ(r["name"], "wide.mp4");
  EXPECT_EQ(r["generated"].get<std::string>().rfind("Generated ", 0), 0u);
  ASSERT_EQ(r["frames"].size(), 20u);
  EXPECT_EQ(r["frames"][0]["t"], "00:01");
  EXPECT_EQ(r["frames"][1]["t"], "00:04");
  EXPECT_EQ(r["frames"][19]["t"], "00:58");
  EXPECT_EQ(r["thumbWidth"], 384);
  EXPECT_EQ(r["thumbHeight"], 216);
  EXPECT_EQ(r["sheetWidth"], 1920);
  EXPECT_EQ(r["sheetHeight"], 1080);
  EXPECT_EQ(r["specs"]["audio"], nullptr);
  EXPECT_EQ(r["specs"]["subtitles"], nullptr);
  EXPECT_EQ(r["groups"], Json::parse(R"({"audio":[],"subtitles":[]})"));
  EXPECT_NE(r["specs"]["video"].get<std::string>().find("H.264"), std::string::npos);
  tarv::testing::write_file(f.p("f0.jpg"), decode_uri(r["frames"][0]["url"]));
  EXPECT_EQ(identify(f.p("f0.jpg"), "%m %w %h"), "JPEG 384 216");
}

TEST(cs_preview, ShapesAndDurations) {
  const auto& f = fx();
  struct Case {
    const char* file;
    int frames, w, h, sheet_h;
    const char* first_stamp;
  } cases[] = {
      // Cells under a second apart (every clip here but the hour) are stamped with tenths.
      {"square.mp4", 18, 320, 320, 1176, "00:00.2"},
      {"tall.mp4", 20, 192, 342, 900, "00:00.2"},
      {"scope.mp4", 20, 384, 166, 880, "00:00.2"},
      {"sar.mp4", 20, 384, 216, 1080, "00:00.2"},
      {"short30.mp4", 20, 384, 216, 1080, "00:00.0"},
      {"short30at10.mp4", 20, 384, 216, 1080, "00:00.0"},  // its last cells fall after its last frame
      {"hour.mp4", 20, 384, 216, 1080, "0:01:30"},
      {"hdr.mkv", 20, 384, 216, 1080, "00:00.1"},
  };
  for (auto& c : cases) {
    Json r = contact_sheet_frames(PreviewRequest{f.p(c.file).string()});
    ASSERT_EQ(r["ok"], true) << c.file << " " << r.dump().substr(0, 300);
    EXPECT_EQ(r["frames"].size(), static_cast<size_t>(c.frames)) << c.file;
    EXPECT_EQ(r["thumbWidth"], c.w) << c.file;
    EXPECT_EQ(r["thumbHeight"], c.h) << c.file;
    EXPECT_EQ(r["sheetHeight"], c.sheet_h) << c.file;
    EXPECT_EQ(r["frames"][0]["t"], c.first_stamp) << c.file;
    std::set<std::string> stamps;
    for (const auto& fr : r["frames"]) stamps.insert(fr["t"].get<std::string>());
    EXPECT_EQ(stamps.size(), r["frames"].size()) << c.file << ": a stamp repeats";
    tarv::testing::write_file(f.p("shape.jpg"), decode_uri(r["frames"].back()["url"]));
    EXPECT_EQ(identify(f.p("shape.jpg"), "%w %h"), std::to_string(c.w) + " " + std::to_string(c.h)) << c.file;
  }
  EXPECT_EQ(contact_sheet_frames(PreviewRequest{f.p("short29.mp4").string()})["error"],
            "Video too short for a contact sheet");
  EXPECT_EQ(contact_sheet_frames(PreviewRequest{f.p("cover.mp3").string()})["error"], "No video stream found");
  EXPECT_EQ(contact_sheet_frames(std::get<PreviewRequest>(PreviewRequest::from_page({Json::object()})))["error"],
            "Missing file path");
  EXPECT_EQ(contact_sheet_frames(std::get<PreviewRequest>(PreviewRequest::from_page({Json::array()})))["error"],
            "Missing file path");
  EXPECT_EQ(contact_sheet_frames(PreviewRequest{f.p("none.mp4").string()})["error"], "File not found");
}

TEST(cs_preview, LumaRampFramesMatchFfmpegAtTheirTimes) {
  const auto& f = fx();
  Json r = contact_sheet_frames(PreviewRequest{f.p("ramp.mkv").string()});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  ASSERT_EQ(r["frames"].size(), 20u);
  for (int i : {0, 7, 13, 19}) {
    tarv::testing::write_file(f.p("ramp_ours.jpg"), decode_uri(r["frames"][i]["url"]));
    double t = 3.0 * (i + 0.5);
    ffmpeg({"-ss", std::to_string(t), "-i", f.p("ramp.mkv").string(), "-frames:v", "1", f.p("ramp_ref.png").string()});
    double ours = std::stod(identify(f.p("ramp_ours.jpg"), "%[fx:mean]"));
    double ref = std::stod(identify(f.p("ramp_ref.png"), "%[fx:mean]"));
    EXPECT_NEAR(ours, ref, 0.02) << "frame " << i;
  }
}

// RMSE of two pictures of one size, from 0 to 1 (ImageMagick's own measure).
double rmse(const fs::path& a, const fs::path& b) {
  auto r = run_command({"compare", "-metric", "RMSE", a.string(), b.string(), "null:"}, "", true);
  auto open = r.output.find('(');
  return open == std::string::npos ? 1.0 : std::stod(r.output.substr(open + 1));
}

// ffmpeg's own frame at `t` (an input-side seek, or with `from_start` the first frame at or after `t` decoded
// from the clip's start), made into a cell of w x h as the sheet makes it.
void seek_reference(const fs::path& clip, double t, int w, int h, const fs::path& out, bool from_start = false) {
  char at[32];
  std::snprintf(at, sizeof at, "%.3f", t);
  const std::string ws = std::to_string(w), hs = std::to_string(h);
  const std::string cell = "scale=" + ws + ":" + hs + ":force_original_aspect_ratio=increase,crop=" + ws + ":" + hs;
  if (from_start)
    ffmpeg({"-i", clip.string(), "-vf", "select='gte(t\\," + std::string(at) + ")'," + cell, "-frames:v", "1",
            out.string()});
  else ffmpeg({"-ss", at, "-i", clip.string(), "-frames:v", "1", "-vf", cell, out.string()});
}

// Whichever way the cells are taken (one pass over a long-GOP clip, a seek per cell otherwise), each is the
// frame ffmpeg's seek to the cell's time gives: nearer to it than to the frames beside it.
TEST(cs_preview, CellsAreTheFramesFfmpegSeeksTo) {
  const auto& f = fx();
  struct Case {
    const char* name;
    double interval, frame;  // seconds between cells, between frames
    std::vector<int> cells;
    bool from_start = false;  // the reference decodes from the start: ffmpeg's own seeks land off their time
  } cases[] = {
      {"moving_g300.mp4", 1.5, 0.1, {0, 1, 7, 12, 19}},
      {"moving_g50.mp4", 1.5, 0.1, {0, 2, 3, 9, 10, 19}},  // the first and last cells of stretches
      {"moving_g50.ts", 1.5, 0.1, {0, 3, 10, 17, 19}, true},
      {"moving_g5.mp4", 1.5, 0.1, {0, 1, 7, 12, 19}},
      {"moving_few.mp4", 0.15, 0.2, {0, 1, 2, 12}},  // cells 1 and 2 share the frame of 0.4 s
  };
  for (const auto& [name, interval, frame, cells, from_start] : cases) {
    const fs::path clip = f.p(name);
    Json r = contact_sheet_frames(PreviewRequest{clip.string()});
    ASSERT_EQ(r["ok"], true) << name << " " << r.dump().substr(0, 300);
    ASSERT_EQ(r["frames"].size(), 20u) << name;
    for (int i : cells) {
      const double t = interval * (i + 0.5);
      tarv::testing::write_file(f.p("cell_ours.jpg"), decode_uri(r["frames"][i]["url"]));
      seek_reference(clip, t, 384, 216, f.p("cell_ref.png"), from_start);
      seek_reference(clip, t + frame, 384, 216, f.p("cell_next.png"), from_start);
      seek_reference(clip, std::max(0.0, t - frame), 384, 216, f.p("cell_prev.png"), from_start);
      const double same = rmse(f.p("cell_ours.jpg"), f.p("cell_ref.png"));
      EXPECT_LT(same, 0.06) << name << " cell " << i;
      EXPECT_LT(same, rmse(f.p("cell_ours.jpg"), f.p("cell_next.png")) / 2) << name << " cell " << i;
      EXPECT_LT(same, rmse(f.p("cell_ours.jpg"), f.p("cell_prev.png")) / 2) << name << " cell " << i;
    }
  }
}

TEST(cs_preview, CancelEndsTheBuildAndLeavesNothing) {
  const auto& f = fx();
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  Json result;
  std::thread t([&] { result = contact_sheet_frames(PreviewRequest{f.p("hour.mp4").string()}); });
  // Wait for the extraction to start (its folder exists), then cancel.
  for (int i = 0; i < 12000 && preview_folders(tmp.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel_contact_sheet_frames();
  t.join();
  unsetenv("TMPDIR");
  if (result["ok"] == true) GTEST_SKIP() << "the preview finished before the cancel arrived";
  EXPECT_EQ(result, Json::parse(R"({"ok":false,"cancelled":true,"error":"Cancelled"})"));
  EXPECT_TRUE(preview_folders(tmp.path()).empty());
  // A later preview clears the flag and runs.
  EXPECT_EQ(contact_sheet_frames(PreviewRequest{f.p("short30.mp4").string()})["ok"], true);
}

TEST(cs_save, RenderedImageChecksAndWrite) {
  const auto& f = fx();
  TempDir d;
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1", "-q:v", "2", (d / "sheet.jpg").string()});
  std::string jpeg = tarv::testing::read_file(d / "sheet.jpg");
  ASSERT_GT(jpeg.size(), 8192u);
  std::string b64 = tarv::foundation::base64_encode(jpeg);
  // Line breaks inside the payload are skipped.
  std::string wrapped = b64.substr(0, 76) + "\r\n" + b64.substr(76);
  fs::path out = d / "new" / "deeper" / "out.jpg";
  Json ok = save_page(Json{{"outputPath", out.string()}, {"dataUrl", "data:image/jpeg;base64," + wrapped}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["outputPath"], out.string());
  EXPECT_EQ(tarv::testing::read_file(out), jpeg);
  EXPECT_EQ(identify(out, "%m %w"), "JPEG 1920");
  // Saved again under the same name: the first free "name (n)", the first file as it was.
  Json again = save_page(Json{{"outputPath", out.string()},
                              {"dataUrl", "data:image/jpeg;base64," + b64.substr(0, 4000) + b64.substr(4000)}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["outputPath"], (out.parent_path() / "out (1).jpg").string());
  EXPECT_EQ(tarv::testing::read_file(out), jpeg);
  EXPECT_EQ(identify(out.parent_path() / "out (1).jpg", "%m %w"), "JPEG 1920");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out (1).jpg", "out.jpg"})) << "a part file was left";

  auto save = [&](const fs::path& p, const std::string& url) {
    return save_page(Json{{"outputPath", p.string()}, {"dataUrl", url}})["error"];
  };
  std::string small = tarv::foundation::base64_encode(jpeg.substr(0, 8191));
  std::string exact = tarv::foundation::base64_encode(jpeg.substr(0, 8192));
  EXPECT_EQ(save(d / "a.jpg", "data:image/jpeg;base64," + small), "Rendered image looks empty");
  EXPECT_EQ(
      save_page(Json{{"outputPath", (d / "b.jpg").string()}, {"dataUrl", "data:image/jpeg;base64," + exact}})["ok"],
      true);
  EXPECT_EQ(save(d / "a.jpg", "data:text/plain;base64," + b64), "Invalid image data");
  EXPECT_EQ(save(d / "a.jpg", "no comma"), "Invalid image data");
  EXPECT_EQ(save("", "data:image/jpeg;base64," + b64), "Missing output path");
  EXPECT_EQ(save(d / "a.jpg", "data:image/jpeg;base64," + b64.substr(0, b64.size() - 1)),
            "Unable to save contact sheet");
  // Safe forms: the bytes must match the extension; no folder or link at the destination.
  EXPECT_EQ(save(d / "a.png", "data:image/png;base64," + b64), "The image does not match the output file type");
  EXPECT_EQ(save(d / "a.exe", "data:image/jpeg;base64," + b64), "The image does not match the output file type");
  fs::create_directory(d / "dir.jpg");
  EXPECT_EQ(save(d / "dir.jpg", "data:image/jpeg;base64," + b64), "The output path is a folder or a link");
  fs::create_symlink(d / "elsewhere.jpg", d / "link.jpg");
  EXPECT_EQ(save(d / "link.jpg", "data:image/jpeg;base64," + b64), "The output path is a folder or a link");
  EXPECT_FALSE(fs::exists(d / "elsewhere.jpg"));
  // A value that is no request.
  for (const Json& page :
       {Json("x"), Json{{"outputPath", 5}}, Json{{"outputPath", (d / "c.jpg").string()}, {"dataUrl", Json::array()}}})
    EXPECT_EQ(save_page(page)["error"], "Unable to save contact sheet") << page.dump();
  EXPECT_EQ(save_page(Json{{"outputPath", nullptr}})["error"], "Missing output path");
}

TEST(cs_compose, SheetUnderAQuotedPercentTempFolder) {
  const auto& f = fx();
  TempDir base;
  fs::path odd = base / "it's 100%d";
  fs::create_directories(odd);
  setenv("TMPDIR", odd.c_str(), 1);
  TempDir outdir;
  fs::path out = outdir / "sheet.jpg";
  Json r = sheet(Json{{"filePath", f.p("wide.mp4").string()}, {"outputPath", out.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(identify(out, "%m %w %h"), "JPEG 1920 1080");
  expect_near_colour(pixel(out, 1000, 5), "#181818");      // header band
  expect_near_colour(pixel(out, 197, 50), "#333333", 30);  // divider
  std::string rule = pixel(out, 600, 94);                  // the 1-pixel accent rule, blurred by JPEG
  ASSERT_EQ(rule.size(), 7u);
  EXPECT_GT(channel(rule, 0), 150) << rule;
  EXPECT_LT(channel(rule, 2), 120) << rule;
  expect_near_colour(pixel(out, 36, 113), "#ffc700", 40);  // GENERAL tag box (rows at 114 and 160)
  expect_near_colour(pixel(out, 36, 159), "#ffc700", 40);  // VIDEO tag box
  expect_near_colour(pixel(out, 60, 40), "#ffffff", 30);   // the dark theme's logo
  EXPECT_TRUE(preview_folders(odd).empty());
  fs::copy_file(out, fs::path(TARV_TEST_BIN_DIR) / "contact_sheet_dark.jpg", fs::copy_options::overwrite_existing);

  Json light = sheet(Json{{"filePath", f.p("square.mp4").string()}, {"outputPath", out.string()}, {"theme", "light"}});
  ASSERT_EQ(light["ok"], true) << light.dump();
  // A sheet never replaces a file: the second one takes the free name beside the first.
  const fs::path light_out = light["outputPath"].get<std::string>();
  EXPECT_EQ(light_out, outdir / "sheet (1).jpg");
  EXPECT_EQ(identify(out, "%w %h"), "1920 1080");
  EXPECT_EQ(identify(light_out, "%w %h"), "1920 1176");
  expect_near_colour(pixel(light_out, 1000, 5), "#f0f0f0");
  unsetenv("TMPDIR");

  // The cells of a long-GOP clip come from one pass, or one over each stretch between keyframes: each is
  // ffmpeg's frame at its time (the top-left part, away from the time label).
  for (const char* name : {"moving_g300.mp4", "moving_g50.mp4"}) {
    Json moving = sheet(Json{{"filePath", f.p(name).string()}, {"outputPath", out.string()}});
    ASSERT_EQ(moving["ok"], true) << name << " " << moving.dump();
    for (int i : {0, 3, 8, 19}) {
      const int x = (i % 5) * 384, y = tarv::config::CONTACT_SHEET_HEADER_H + (i / 5) * 216;
      run_command({"convert", moving["outputPath"].get<std::string>(), "-crop",
                   "300x150+" + std::to_string(x) + "+" + std::to_string(y), "+repage",
                   f.p("sheet_cell.png").string()});
      seek_reference(f.p(name), 1.5 * (i + 0.5), 384, 216, f.p("sheet_ref.png"));
      run_command({"convert", f.p("sheet_ref.png").string(), "-crop", "300x150+0+0", "+repage",
                   f.p("sheet_ref_part.png").string()});
      EXPECT_LT(rmse(f.p("sheet_cell.png"), f.p("sheet_ref_part.png")), 0.06) << name << " cell " << i;
    }
  }
  EXPECT_EQ(sheet(Json{{"filePath", f.p("short29.mp4").string()}, {"outputPath", out.string()}})["error"],
            "Video too short for a contact sheet");
  // The shortest clip at few frames: its last cells would fall after the last frame; every cell is filled.
  Json few = sheet(Json{{"filePath", f.p("short30at10.mp4").string()}, {"outputPath", out.string()}});
  EXPECT_EQ(few["ok"], true) << few.dump();
  EXPECT_EQ(sheet(Json{{"filePath", f.p("wide.mp4").string()}})["error"], "Missing file or output path");
  EXPECT_EQ(sheet(Json{{"filePath", f.p("wide.mp4").string()},
                       {"outputPath", (outdir / "no" / "dir.jpg").string()}})["error"],
            "Unable to generate contact sheet");
}

// The sheet is drawn in one run from uncompressed cells; its grid is still the one of the steps it replaces
// (each cell a seek's frame labelled with its time and kept as a JPEG, the cells tiled into another): the same
// cells, labels and places, within JPEG's noise. Read back by ImageMagick (size, PSNR) and ffmpeg's SSIM.
TEST(cs_compose, OneRunSheetKeepsTheGridOfTheSteps) {
  const auto& f = fx();
  TempDir d;
  const auto& fonts = tarv::config::contact_sheet_fonts();
  // Cells from decoding passes over stretches (keyframes 5 s apart, cells 3 s), and from a seek each.
  for (const char* name : {"wide.mp4", "moving_g5.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path clip = f.p(name), out = d / (std::string(name) + ".jpg");
    Json r = sheet(Json{{"filePath", clip.string()}, {"outputPath", out.string()}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(identify(out, "%m %w %h"), "JPEG 1920 1080");
    const double duration = tarv::mediainfo::get_media_details(clip.string())["general"]["duration"].get<double>();
    const double interval = duration / 20;
    for (int i = 0; i < 20; ++i) {
      const double t = interval * (i + 0.5);
      tarv::testing::write_file(d / "ts.txt", _cs_cell_time(t, false, interval));
      char at[32];
      std::snprintf(at, sizeof at, "%.3f", t);
      ffmpeg({"-ss", at, "-i", clip.string(), "-frames:v", "1", "-vf",
              "scale=384:216:force_original_aspect_ratio=increase,crop=384:216,drawtext=fontfile='" +
                  _cs_escape_filter_path(fonts.bold) + "':textfile='" +
                  _cs_escape_filter_path((d / "ts.txt").string()) +
                  "':fontcolor=" + std::string(tarv::config::CONTACT_SHEET_ACCENT) +
                  ":fontsize=20:box=1:boxcolor=black@0.55:boxborderw=6:x=w-tw-8:y=h-th-8:expansion=none",
              "-q:v", "3", (d / ("step_" + std::to_string(i) + ".jpg")).string()});
    }
    ffmpeg({"-start_number", "0", "-i", (d / "step_%d.jpg").string(), "-vf", "tile=5x4", "-frames:v", "1", "-q:v", "3",
            (d / "step_grid.jpg").string()});
    run_command({"convert", out.string(), "-crop", "1920x864+0+" + std::to_string(tarv::config::CONTACT_SHEET_HEADER_H),
                 "+repage", (d / "grid.png").string()});
    EXPECT_EQ(identify(d / "step_grid.jpg", "%w %h"), "1920 864");
    auto psnr = run_command(
        {"compare", "-metric", "PSNR", (d / "grid.png").string(), (d / "step_grid.jpg").string(), "null:"}, "", true);
    EXPECT_GE(std::atof(psnr.output.c_str()), 38.0) << psnr.output;
    auto ssim = run_command({"ffmpeg", "-v", "info", "-i", (d / "grid.png").string(), "-i",
                             (d / "step_grid.jpg").string(), "-lavfi", "ssim", "-f", "null", "-"},
                            "", true);
    // Luma: the two JPEG encodings of the steps blur the chroma more than the one of the sheet.
    const size_t luma = ssim.output.find("SSIM Y:");
    ASSERT_NE(luma, std::string::npos) << ssim.output;
    EXPECT_GE(std::atof(ssim.output.c_str() + luma + 7), 0.985) << ssim.output.substr(luma);
  }
}
