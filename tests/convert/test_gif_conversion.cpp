// GIF conversion with the real ffmpeg, ffprobe and gifsicle on small lavfi clips: every filter-chain form,
// the local and link job forms, the options (reverse and boomerang order, crop, speed, transparency, two
// colours, per-frame palette, portrait, loop), refused fields, pause and cancel, the memory refusal and the
// step runner's failure tail, abort and post-output wait. Outside tools are the oracles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "ffmpeg/retry.h"
#include "convert/backend_convert.h"
#include "convert/gif_conversion.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "plateforme/plateforme_process.h"
#include "tools/tool_probe.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv;
using tarv::foundation::request_of;
using tarv::foundation::sentence_of;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

MadeMedia& media() {
  static MadeMedia m;
  return m;
}

fs::path clip720() { return media().h264("c720.mp4", "testsrc2=s=1280x720:r=25:d=2"); }
fs::path small_clip() { return media().h264("small.mp4", "testsrc2=s=320x180:r=25:d=2"); }
fs::path rotated() {
  auto src = small_clip();
  return media().make("rot.mp4", {"-i", src.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
}
fs::path rgba_mov() {
  return media().make("alpha.mov", {"-f", "lavfi", "-i",
                                    "testsrc2=s=160x120:r=10:d=1,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':"
                                    "b='b(X,Y)':a='if(gt(X,80),255,0)'",
                                    "-c:v", "png"});
}
// Frame n is a flat gray of level 8n: frames can be told apart after palette reduction.
fs::path numbered() {
  return media().make("num.mov",
                      {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=2,format=gray,geq=lum=N*8", "-c:v", "png"});
}
fs::path long_clip() { return media().h264("long.mp4", "testsrc2=s=640x360:r=25:d=20"); }

std::string gifsicle_info(const fs::path& gif) {
  return run_command({"gifsicle", "--info", gif.string()}, "", true).output;
}
int gif_frames(const fs::path& gif) {
  auto info = gifsicle_info(gif);
  auto at = info.find(" images");
  if (at == std::string::npos) return info.find("1 image") != std::string::npos ? 1 : -1;
  auto start = info.rfind(' ', at - 1);
  return std::stoi(info.substr(start + 1, at - start - 1));
}
std::pair<int, int> gif_size(const fs::path& gif) {
  auto r =
      run_command({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", gif.string()});
  int w = 0, h = 0;
  std::sscanf(r.output.c_str(), "%d,%d", &w, &h);
  return {w, h};
}
// Per-frame md5 of the decoded picture (ffmpeg's framemd5), in order.
std::vector<std::string> frame_md5s(const fs::path& gif) {
  auto r = run_command({"ffmpeg", "-v", "error", "-i", gif.string(), "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Alpha of the first frame's pixel (10, 10).
int first_pixel_alpha(const fs::path& gif) {
  auto r = run_command(
      {"ffmpeg", "-v", "error", "-i", gif.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  auto w = gif_size(gif).first;
  size_t at = (static_cast<size_t>(10) * static_cast<size_t>(w) + 10) * 4 + 3;
  return at < r.output.size() ? static_cast<unsigned char>(r.output[at]) : -1;
}

std::vector<fs::path> leftovers(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(tmp, ec))
    if (e.path().filename().string().rfind("tarv_", 0) == 0) out.push_back(e.path());
  return out;
}

class gif_conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    media();  // made outside the per-test temporary folder
    use_data_folder(data.path());
    use_system_tools();
    // The conversions' private folders go here, so none can be missed or confused with another test's.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    download::set_gif_converter(convert::gif_converter_in_job);
    backend = std::make_unique<jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    download::set_gif_converter(nullptr);
    convert::set_available_memory_reader(nullptr);
    convert::set_post_output_wait_s(600);
    unsetenv("TMPDIR");
    foundation::reset_app_logger();
  }
  Json local(const fs::path& input, const fs::path& output, const std::string& extra = "") {
    return tarv::download::start_download(
        *backend, "|GIF_LOCAL_PIPELINE|input=" + input.string() + "|output=" + output.string() + extra);
  }
  // One local conversion that must succeed with one end.
  fs::path run(const fs::path& in, const std::string& name, const std::string& extra) {
    rec->events.clear();
    auto gif = out / name;
    EXPECT_EQ(local(in, gif, extra), Json({{"ok", true}})) << extra;
    EXPECT_EQ(rec->count("onComplete"), 1u) << extra;
    EXPECT_EQ(rec->last("onOutputDetected"), Json::array({gif.string()})) << extra;
    return gif;
  }
  void expect_one_end(bool success) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(rec->count("onComplete"), 1u);
    EXPECT_EQ(rec->last("onComplete")[0], success);
  }
  TempDir tmp, data, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
};

}  // namespace

// A GIF job never runs ffmpeg for its palette filters' abilities: they come from the help cached for the same
// binary, else from its release (5.1's, known by heart and true of the real 5.1's help), else what every ffmpeg
// accepts; a program that cannot even run answers all three.
TEST_F(gif_conversion, PaletteAbilitiesKnownWithoutRunningFfmpeg) {
  const std::string nul(1, '\0');
  // The real 5.1: its help, read once by a run (as the window's background warm-up does), gives the abilities.
  const fs::path real = data.path() / "real" / "ffmpeg";
  fs::create_directories(real.parent_path());
  fs::create_symlink("/usr/bin/ffmpeg", real);
  ASSERT_TRUE(tools::tool_fact(tools::FACT_PALETTEGEN_HELP, real));
  ASSERT_TRUE(tools::tool_fact(tools::FACT_PALETTEUSE_HELP, real));
  const auto from_help = convert::palette_abilities(real.string());
  EXPECT_EQ(from_help.min_colors, 4);
  // A 5.1 that cannot run: the same abilities, from its release.
  const fs::path copy = data.path() / "copy" / "ffmpeg";
  fs::create_directories(copy.parent_path());
  write_file(copy, "ELF" + nul + "%s version 5.1.2" + nul);
  const auto from_release = convert::palette_abilities(copy.string());
  EXPECT_EQ(from_release.min_colors, from_help.min_colors);
  EXPECT_EQ(from_release.ditherers, from_help.ditherers);
  // A stand-in whose release is unknown and whose help is not cached is not run: the colours every ffmpeg takes.
  const fs::path log = data.path() / "runs.txt";
  const fs::path stand_in = data.path() / "other" / "ffmpeg";
  fs::create_directories(stand_in.parent_path());
  write_file(stand_in, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\necho '  max_colors <int> (from 2 to 256)'\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  const auto unknown = convert::palette_abilities(stand_in.string());
  EXPECT_EQ(unknown.min_colors, 4);
  EXPECT_EQ(unknown.ditherers, from_help.ditherers);
  EXPECT_FALSE(fs::exists(log));
}

// Every form of the filter chain is a graph ffmpeg 5.1 accepts, palette filters included.
TEST(gif_chain, EveryChainFormRuns) {
  const std::vector<std::string> chains = {
      convert::gif_filter_chain(15, 120, "lanczos", false),
      convert::gif_filter_chain(15, 120, "lanczos", true),
      convert::gif_filter_chain(15, 120, "bicubic", false, "", true),
      convert::gif_filter_chain(15, 120, "lanczos", false, "", false, 2.0, "reverse",
                                convert::Crop{0.1, 0.2, 0.5, 0.6}),
      convert::gif_filter_chain(15, 120, "lanczos", true, "", false, 0.5, "boomerang"),
      convert::gif_filter_chain(15, 0, "lanczos", false),
      convert::gif_filter_chain(10, 96, "neighbor", false, "setparams=color_primaries=bt709", false, 4.0, "boomerang",
                                convert::Crop{0, 0, 1, 0.5}),
  };
  const std::vector<std::string> palettes = {convert::palettegen_with_minimum(256, false, 4),
                                             convert::palettegen_with_minimum(2, false, 4),
                                             convert::palettegen_with_minimum(2, true, 4)};
  std::vector<std::pair<std::string, std::string>> graphs;
  for (const auto& chain : chains) graphs.emplace_back(chain, palettes[0]);
  for (size_t i = 1; i < palettes.size(); ++i) graphs.emplace_back(chains[0], palettes[i]);
  for (const auto& [chain, pal] : graphs) {
    std::string graph = chain + ",split[a][b];[a]" + pal + "[p];[b][p]" +
                        convert::build_paletteuse_filter("dither=bayer:bayer_scale=3", "-alpha_threshold 128");
    auto r = run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=0.5",
                          "-filter_complex", graph, "-f", "null", "-"},
                         "", true);
    EXPECT_EQ(r.exit_code, 0) << graph << "\n" << r.output;
  }
}

// The local job: one successful end, 10 frames per second of clip, loop forever, short side 240, the tool
// output shown through tarvAppendLog, the step lines in the job log, no temporary file left.
TEST_F(gif_conversion, LocalJobMakesTheGif) {
  auto gif = out / "o.gif";
  EXPECT_EQ(local(clip720(), gif, "|fps=10|res=240"), Json({{"ok", true}}));
  expect_one_end(true);
  EXPECT_EQ(gif_frames(gif), 20);
  EXPECT_NE(gifsicle_info(gif).find("loop forever"), std::string::npos);
  EXPECT_EQ(gif_size(gif), std::make_pair(427, 240));
  EXPECT_GT(rec->count("tarvAppendLog"), 0u);
  EXPECT_TRUE(rec->logged("[GIF] Step 1/3: Generating palette (colors=256)..."));
  EXPECT_TRUE(rec->logged("[GIF] Step 2/3: Creating GIF (fps=10, height=240)..."));
  EXPECT_TRUE(rec->logged("[GIF] Step 3/3: Optimizing (lossy=0)..."));
  EXPECT_TRUE(rec->logged("[GIF] Final size: "));
  EXPECT_TRUE(rec->logged("[GIF] Conversion complete!"));
  EXPECT_FALSE(rec->logged("Applied optimizations"));
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  // Progress stays inside the job's range and ends at 100.
  for (auto& a : rec->all("onProgress")) {
    EXPECT_GE(a[0].get<double>(), 0);
    EXPECT_LE(a[0].get<double>(), 100);
  }
  EXPECT_EQ(rec->last("onProgress")[0], 100);
  auto cmds = backend->get_last_run_commands()["commands"];
  // The two ffmpeg steps are one line of the report (same program), then gifsicle's.
  EXPECT_EQ(cmds.size(), 2u) << cmds.dump();
  // A second conversion to the same name keeps the first GIF: the new one takes the first free "name (n)",
  // is the one announced, and follows the umask like every other output (not a private temporary's 0600).
  rec->events.clear();
  EXPECT_EQ(local(clip720(), gif, "|fps=5|res=120"), Json({{"ok", true}}));
  EXPECT_EQ(gif_size(gif).second, 240);
  EXPECT_EQ(gif_size(out / "o (1).gif").second, 120);
  EXPECT_EQ(rec->last("onOutputDetected"), Json::array({(out / "o (1).gif").string()}));
  EXPECT_TRUE(rec->logged("[GIF] o.gif already exists - writing o (1).gif"));
  EXPECT_NE(fs::status(out / "o (1).gif").permissions() & fs::perms::others_read, fs::perms::none);
  // A size limit without the search: the direct pipeline, and the report says whether it was met.
  rec->events.clear();
  EXPECT_EQ(local(small_clip(), gif, "|fps=5|res=120|sizelimit=8"), Json({{"ok", true}}));
  EXPECT_TRUE(rec->logged("[GIF] Target met: "));
  EXPECT_TRUE(rec->logged(" MB <= 8.0 MB \xE2\x9C\x93"));
}

// The options, each checked with an outside tool (three tests, so each group has its own time budget and
// they run side by side).
TEST_F(gif_conversion, OptionsDirection) {
  // Reverse and boomerang keep the frames, in the right order.
  auto fwd = frame_md5s(run(numbered(), "fwd.gif", "|fps=10|res=0"));
  ASSERT_EQ(fwd.size(), 20u);
  auto rev = frame_md5s(run(numbered(), "rev.gif", "|fps=10|res=0|direction=reverse"));
  EXPECT_EQ(rev, std::vector<std::string>(fwd.rbegin(), fwd.rend()));
  auto boom = frame_md5s(run(numbered(), "boom.gif", "|fps=10|res=0|direction=boomerang"));
  ASSERT_EQ(boom.size(), 2 * fwd.size() - 2);
  EXPECT_EQ(std::vector<std::string>(boom.begin(), boom.begin() + 20), fwd);
  EXPECT_EQ(boom[20], fwd[18]);
  EXPECT_EQ(boom.back(), fwd[1]);
  // Copy of the source: height 48, fps 10, nothing listed as changed.
  EXPECT_FALSE(rec->logged("Applied optimizations"));
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST_F(gif_conversion, OptionsGeometry) {
  // Speed 2: half the frames at the same rate; speed 0.5: twice as many.
  EXPECT_EQ(gif_frames(run(small_clip(), "fast.gif", "|fps=10|res=90|speed=2")), 10);
  EXPECT_EQ(gif_frames(run(small_clip(), "slow.gif", "|fps=10|res=90|speed=0.5")), 40);
  // Crop: the requested size applies to the kept zone (half width, full height of 320x180: 160x180, taller
  // than wide, so 90 is its width).
  EXPECT_EQ(gif_size(run(small_clip(), "crop.gif", "|fps=5|res=90|crop=0.25:0:0.5:1")), std::make_pair(90, 101));
  EXPECT_EQ(gif_size(run(small_clip(), "crop2.gif", "|fps=5|res=45|crop=0:0:1:0.5")), std::make_pair(160, 45));
  // Portrait (rotated 90 degrees): the short side is the width.
  auto portrait = gif_size(run(rotated(), "rot.gif", "|fps=5|res=90"));
  EXPECT_EQ(portrait.first, 90);
  EXPECT_EQ(portrait.second, 160);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST_F(gif_conversion, OptionsPaletteAndLoop) {
  // Transparency kept with alpha=1, flattened without.
  // (the left half of the source is fully transparent: the first frame's pixel there keeps alpha 0 or is flat)
  EXPECT_EQ(first_pixel_alpha(run(rgba_mov(), "alpha.gif", "|fps=5|res=0|alpha=1")), 0);
  EXPECT_EQ(first_pixel_alpha(run(rgba_mov(), "flat.gif", "|fps=5|res=0")), 255);
  // Two colours: at most four entries (this ffmpeg's smallest palette), logged.
  auto two = gifsicle_info(run(small_clip(), "two.gif", "|fps=5|res=90|colors=2"));
  EXPECT_TRUE(two.find("color table [2]") != std::string::npos || two.find("color table [4]") != std::string::npos)
      << two;
  EXPECT_TRUE(rec->logged("palette takes at least 4 colors"));
  // One palette per frame: local colour tables.
  auto pf = gifsicle_info(run(small_clip(), "pf.gif", "|fps=5|res=90|palette=frame"));
  EXPECT_NE(pf.find("local color table"), std::string::npos) << pf;
  EXPECT_TRUE(rec->logged("[GIF] Steps 1-2/3: Creating GIF, one palette per frame (fps=5, height=90)..."));
  // Play once: no loop extension.
  EXPECT_EQ(gifsicle_info(run(small_clip(), "once.gif", "|fps=5|res=90|loop=0")).find("loop"), std::string::npos);
  // Other settings reach the tools: bayer dither, -O3 with loss.
  EXPECT_GT(gif_frames(run(small_clip(), "bayer.gif", "|fps=5|res=90|dither=bayer|optimize=-O3|lossy=40")), 0);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// Fields that would add tool options, filters or files are refused before any process starts; a quote in
// a file name is only a character of that name.
TEST_F(gif_conversion, RefusedFieldsStartNothing) {
  auto gif = out / "r.gif";
  const std::vector<std::string> bad = {
      "|clip_args=-ss 1 -y " + (out / "evil.gif").string(),
      "|optimize=--batch",
      "|optimize=-O2 -o " + (out / "evil.gif").string(),
      "|dither=sierra2_4a,movie=/etc/passwd",
      "|dither=bayer\" -y \"" + (out / "evil.gif").string(),
      "|scale=lanczos,drawtext=text=x",
      "|fps=15.5",
      "|res=abc",
      "|sizelimit=x",
  };
  for (const auto& extra : bad) {
    rec->events.clear();
    Json r = local(small_clip(), gif, extra);
    EXPECT_EQ(r["ok"], false) << extra;
    EXPECT_TRUE(r["error"].is_string());
    EXPECT_EQ(rec->count("tarvAppendLog"), 0u) << extra;
    // The refused job gives its slot back with its one (failed) end.
    EXPECT_EQ(rec->count("onComplete"), 1u) << extra;
    EXPECT_EQ(rec->last("onComplete")[0], false) << extra;
    EXPECT_TRUE(rec->logged("ERROR starting download: ")) << extra;
    EXPECT_FALSE(backend->_job_running()) << extra;
    EXPECT_TRUE(backend->get_last_run_commands()["commands"].empty()) << extra;
  }
  EXPECT_EQ(local(small_clip(), fs::path("rel.gif")).value("ok", true), false);
  EXPECT_EQ(local(small_clip(), out / "o.mp4").value("ok", true), false);
  EXPECT_EQ(local(small_clip(), small_clip()).value("ok", true), false);
  EXPECT_NE(read_file(data / "app.log").find("start_download failed: invalid literal for int() with base 10: '15.5'"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(out.path()));
  // A quote, a comma and a semicolon in the file names.
  fs::create_directories(out / "a\"b");
  fs::copy_file(small_clip(), out / "a\"b" / "in;x,\"y.mp4");
  rec->events.clear();
  EXPECT_EQ(local(out / "a\"b" / "in;x,\"y.mp4", out / "a\"b" / "o\" -y x.gif", "|fps=5|res=60"), Json({{"ok", true}}));
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(out.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a\"b", "in;x,\"y.mp4", "o\" -y x.gif"}));
  // The page's fields must be an object: anything else reads as no request, and no job is held.
  const auto not_object = tarv::convert::GifRequest::from_page({Json("x")});
  EXPECT_FALSE(request_of(not_object));
  EXPECT_EQ(sentence_of(not_object), "GIF parameters must be an object");
  EXPECT_FALSE(backend->_job_running());
}

// The page's GIF call writes its GIF only where the page's -o may: a .gif in a folder where jobs write (not
// hidden, not the program's data, no "." or ".."). A refused call runs nothing, holds no job and names what it
// refused.
TEST_F(gif_conversion, PageCallWritesOnlyWhereItsOutputRuleAllows) {
  fs::create_directories(out / ".config" / "autostart");
  fs::create_directories(out / "res");
  const std::pair<Json, fs::path> cases[] = {
      {Json((out / ".config" / "autostart" / "x.desktop").string()), out / ".config" / "autostart" / "x.desktop"},
      {Json((out / ".config" / "autostart" / "x.gif").string()), out / ".config" / "autostart" / "x.gif"},
      {Json((out / "res" / ".." / "x.gif").string()), out / "x.gif"},
      {Json((data / "x.gif").string()), data / "x.gif"},
      {Json((out / ".x.gif").string()), out / ".x.gif"},
      {Json(3), ""},
  };
  for (const auto& [output, target] : cases) {
    SCOPED_TRACE(output.dump());
    rec->events.clear();
    Json r = tarv::convert::start_gif_conversion(
        *backend,
        std::get<tarv::convert::GifRequest>(tarv::convert::GifRequest::from_fields(
            Json{{"input_path", small_clip().string()}, {"output_path", output}, {"fps", "5"}, {"height", "60"}})));
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_EQ(r["error"].get<std::string>().rfind("Output refused (output_path): ", 0), 0u) << r["error"];
    EXPECT_FALSE(backend->_job_running());
    EXPECT_TRUE(backend->get_last_run_commands()["commands"].empty());
    if (!target.empty()) {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  EXPECT_TRUE(fs::is_empty(out / ".config" / "autostart"));
  // A .gif where the rule allows converts.
  rec->events.clear();
  const fs::path gif = out / "res" / "ok.gif";
  EXPECT_EQ(
      tarv::convert::start_gif_conversion(
          *backend,
          std::get<tarv::convert::GifRequest>(tarv::convert::GifRequest::from_fields(Json{
              {"input_path", small_clip().string()}, {"output_path", gif.string()}, {"fps", "5"}, {"height", "60"}}))),
      Json({{"ok", true}}));
  EXPECT_EQ(rec->last("onOutputDetected"), Json::array({gif.string()}));
}

// Pause stops the running step (state T); cancel ends the job once with 130 and leaves nothing behind.
TEST_F(gif_conversion, PauseResumeAndCancel) {
  auto gif = out / "long.gif";
  auto input = long_clip();
  auto done = std::async(std::launch::async, [&] { return local(input, gif, "|fps=25|res=360|palette=frame"); });
  ASSERT_TRUE(rec->wait_for("tarvAppendLog", 3, 60));
  auto& s = backend->_job_slot();
  EXPECT_EQ(backend->pause_download()["paused"], true);
  auto proc = s.get_proc();
  ASSERT_TRUE(proc);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plateforme::process_state(proc->pid()), 'T');
  EXPECT_EQ(backend->resume_download()["paused"], false);
  EXPECT_NE(plateforme::process_state(proc->pid()), 'T');
  EXPECT_EQ(backend->cancel_download(), Json({{"ok", true}, {"action", "cancelled"}}));
  Json r = done.get();
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "Cancelled by user"}}));
  expect_one_end(false);
  EXPECT_EQ(rec->last("onComplete")[2], true);
  EXPECT_FALSE(fs::exists(gif));
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  EXPECT_FALSE(jobs::pid_alive(proc->pid()));
  // The next conversion starts normally.
  rec->events.clear();
  EXPECT_EQ(local(small_clip(), gif, "|fps=5|res=60"), Json({{"ok", true}}));
  expect_one_end(true);
}

// Reverse needs every frame in memory: too little available memory refuses it with one failed end.
TEST_F(gif_conversion, MemoryRefusal) {
  convert::set_available_memory_reader([] { return std::optional<double>(1e6); });
  Json r = local(small_clip(), out / "m.gif", "|fps=10|res=180|direction=reverse");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "Not enough memory to play this GIF reverse (0.0 GB needed, 0.0 GB free). Shorten the clip or lower the "
            "resolution or FPS.");
  EXPECT_TRUE(rec->logged("[ERROR] Not enough memory to play this GIF reverse"));
  expect_one_end(false);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  EXPECT_EQ(rec->count("tarvAppendLog"), 0u);
  // Forward is not checked.
  rec->events.clear();
  EXPECT_EQ(local(small_clip(), out / "m.gif", "|fps=5|res=60"), Json({{"ok", true}}));
}

// The step runner with small shell programs: the failure tail of a silent step, the abort code, the wait
// after the output ended, a step asked for after a cancel, a program that cannot start.
TEST_F(gif_conversion, StepRunner) {
  backend->_log_job_start("step tests");
  convert::GifConversion c(*backend, 30, 100);
  auto code = c.run_sync("/bin/sh", {"-c", "for i in $(seq 1 20); do echo line$i; done; exit 3"}, "Trial", true);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  auto logs = rec->logs();
  ASSERT_GE(logs.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(logs.end() - 9, logs.end()),
            (std::vector<std::string>{"[GIF] Trial failed (code 3)", "line13", "line14", "line15", "line16", "line17",
                                      "line18", "line19", "line20"}));
  EXPECT_EQ(rec->count("tarvAppendLog"), 0u);
  // Progress from time= lines, mapped into the job's range; the abort check stops the step.
  rec->events.clear();
  std::vector<double> seen;
  code = c.run_sync(
      "/bin/sh", {"-c", "echo 'frame=1 time=00:00:05.00'; echo 'time=N/A'; echo 'time=00:00:08.00'; sleep 30; exit 0"},
      "Render", false, {5, 90}, 10, [&](double t) {
        seen.push_back(t);
        return t >= 8;
      });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, convert::GIF_STEP_ABORTED);
  EXPECT_EQ(seen, (std::vector<double>{5, 8}));
  auto progress = rec->all("onProgress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress[0][0].get<double>(), 30 + (5 + 85 * 0.5) * 0.7);
  EXPECT_FALSE(rec->logged("failed (code"));
  EXPECT_EQ(rec->count("tarvAppendLog"), 3u);
  // A step that prints nothing until its end (ffmpeg's palettegen) is stopped by its poll, asked on a timer;
  // a poll that never says stop leaves the step to its own end and code.
  std::atomic<int> polls{0};
  const auto started = std::chrono::steady_clock::now();
  code = c.run_sync("/bin/sh", {"-c", "sleep 30; exit 0"}, "Palette", false, {0, 10}, 10, nullptr,
                    [&] { return ++polls >= 3; });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, convert::GIF_STEP_ABORTED);
  EXPECT_GE(polls.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  polls = 0;
  code = c.run_sync("/bin/sh", {"-c", "sleep 0.5; exit 4"}, "Palette", true, {0, 10}, 10, nullptr, [&] {
    ++polls;
    return false;
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 4);
  EXPECT_GT(polls.load(), 0);
  // A program that closes its output and keeps running is killed after the wait.
  convert::set_post_output_wait_s(0.5);
  rec->events.clear();
  code = c.run_sync("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, "Stuck");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -1);
  EXPECT_TRUE(rec->logged("[GIF] Stuck timed out after 10 minutes"));
  // A missing program is an error for the caller.
  const auto missing = c.run_sync("/nonexistent/gifsicle", {}, "Missing");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error.empty());
  // After a cancel nothing starts.
  backend->_job_slot().cancelled_by_user = true;
  rec->events.clear();
  EXPECT_EQ(c.run_sync("/bin/echo", {"x"}, "Late"), 130);
  EXPECT_TRUE(rec->events.empty());
  backend->_job_slot().cancelled_by_user = false;
}

// Probes of the source: rotation, missing files, audio only.
TEST_F(gif_conversion, SourceProbes) {
  convert::GifConversion c(*backend, 0, 100);
  auto d = c.get_video_dimensions(rotated().string());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 180);
  EXPECT_EQ(d->height, 320);
  EXPECT_EQ(d->fps, 25);
  EXPECT_NEAR(c.get_video_duration(small_clip().string()), 2.0, 0.1);
  EXPECT_EQ(c.get_video_duration((out / "missing.mp4").string()), 0);
  EXPECT_FALSE(c.get_video_dimensions((out / "missing.mp4").string()));
  auto audio = media().make("a.m4a", {"-f", "lavfi", "-i", "sine=d=1"});
  EXPECT_FALSE(c.get_video_dimensions(audio.string()));
}

// The one source probe answers what the three separate probes answer (duration, picture, colour-tag fix),
// for rotated, plain, badly tagged, audio-only and picture sources; a failed run answers nothing.
TEST_F(gif_conversion, OneSourceProbeAnswersAsTheThree) {
  convert::GifConversion c(*backend, 0, 100);
  auto bad = media().make(
      "badtags.mkv", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=0.5:r=10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                      "-bsf:v", "h264_metadata=colour_primaries=0:transfer_characteristics=0:matrix_coefficients=0"});
  auto with_audio =
      media().make("av.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-map", "0",
                              "-map", "1", "-c:v", "libx264", "-c:a", "aac"});
  auto audio = media().make("a.m4a", {"-f", "lavfi", "-i", "sine=d=1"});
  auto png = media().make("still.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
  for (const auto& f : {rotated(), small_clip(), bad, with_audio, audio, png}) {
    SCOPED_TRACE(f.filename().string());
    auto facts = c.probe_source(f.string());
    ASSERT_TRUE(facts);
    EXPECT_DOUBLE_EQ(facts->duration, c.get_video_duration(f.string()));
    auto dims = c.get_video_dimensions(f.string());
    ASSERT_EQ(facts->dimensions.has_value(), dims.has_value());
    if (dims) {
      EXPECT_EQ(facts->dimensions->width, dims->width);
      EXPECT_EQ(facts->dimensions->height, dims->height);
      EXPECT_EQ(facts->dimensions->fps, dims->fps);
    }
    EXPECT_EQ(facts->color_fix, ffmpeg::source_color_tags_fix(f.string()));
  }
  EXPECT_EQ(c.probe_source(bad.string())->color_fix,
            "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown");
  EXPECT_FALSE(c.probe_source((out / "missing.mp4").string()));
}

// A missing source is refused before any tool runs, with one failed end.
TEST_F(gif_conversion, MissingSourceFails) {
  const std::string missing = (out / "nothing.mp4").string();
  Json r = local(missing, out / "n.gif", "|fps=5|res=60");
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "The input file was not found: " + missing}}));
  EXPECT_TRUE(rec->logged("ERROR starting download: The input file was not found: " + missing));
  expect_one_end(false);
  EXPECT_EQ(backend->get_last_run_commands()["commands"], Json::array());
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// The link form: the loopback host's video is downloaded, converted into a GIF named after its title, and
// deleted.
TEST_F(gif_conversion, LinkJobFromLoopbackHost) {
  MediaHost host({{"/clip.mp4", {read_file(small_clip()), "video/mp4"}}}, 1);
  std::string cmd = "yt-dlp -f mp4 -o \"" + (out / "tp_%(title)s.%(ext)s").string() + "\" " + host.url("/clip.mp4") +
                    " |GIF_PIPELINE|tempprefix=tp|output=" + (out / "x.gif").string() + "|fps=5|res=90";
  EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
  expect_one_end(true);
  EXPECT_TRUE(fs::exists(out / "clip_90_5.gif")) << [&] {
    std::string names;
    for (auto& e : fs::directory_iterator(out.path())) names += e.path().filename().string() + " ";
    return names;
  }();
  EXPECT_FALSE(fs::exists(out / "tp_clip.mp4"));
  EXPECT_TRUE(rec->logged("[GIF Pipeline] Cleaned up temporary video"));
  EXPECT_TRUE(rec->logged("[GIF Pipeline] GIF created successfully!"));
  // Progress of the conversion lies in 30..100.
  EXPECT_EQ(rec->last("onProgress")[0], 100);
  // Refused options in the link form end the job once.
  rec->events.clear();
  cmd = "yt-dlp -f mp4 -o \"" + (out / "tq_%(title)s.%(ext)s").string() + "\" " + host.url("/clip.mp4") +
        " |GIF_PIPELINE|tempprefix=tq|output=" + (out / "y.gif").string() + "|optimize=--batch";
  EXPECT_EQ(tarv::download::start_download(*backend, cmd)["ok"], false);
  expect_one_end(false);
}

// The harness drives the whole back end from a shell.
TEST_F(gif_conversion, TarvCallLocalForm) {
  auto gif = out / "o.gif";
  auto r = run_command(
      {TARV_CALL_PATH, "start_download",
       "[\"|GIF_LOCAL_PIPELINE|input=" + clip720().string() + "|output=" + gif.string() + "|fps=10|res=240\"]"},
      "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("{\"callback\": \"onComplete\", \"args\": [true"), std::string::npos) << r.output;
  EXPECT_EQ(gif_frames(gif), 20);
  EXPECT_EQ(gif_size(gif).second, 240);
}
