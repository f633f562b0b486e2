// Frames with the real tools: thumbnails of exact frames, frames of linked videos through real yt-dlp and a
// loopback media host (one download per key, failures remembered until release, cancel, keys "a"/"a_b"),
// colour sampling on fixtures written from raw bytes, HEIF sources, the player's capture and colour pick on
// real libmpv, the player-engine render hook, and the page calls through tarv-call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "convert/backend_convert.h"
#include "convert/frames.h"
#include "convert/image_conversion.h"
#include "download/pipeline_services.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "player/held_engines.h"
#include "player/page_methods.h"
#include "jobs/job_slot.h"
#include "mediainfo/heif_file.h"
#include "player/open_path.h"
#include "player/mpv_binding.h"
#include "player/offscreen_engine.h"
#include "player/moteur_video.h"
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
// Frame n of a gray clip has level 4n (PNG in MOV, lossless).
fs::path numbered(const std::string& rate, const std::string& ext = "mov") {
  std::string tag = rate;
  std::replace(tag.begin(), tag.end(), '/', '_');
  return media().make("n" + tag + "." + ext,
                      {"-f", "lavfi", "-i", "color=c=black:s=32x16:r=" + rate + ":d=1,format=gray,geq=lum=N*4", "-c:v",
                       ext == "mov" ? "png" : "ffv1"});
}
// A picture written from raw rgb24 bytes (ffmpeg's colour sources round through YUV).
fs::path raw_picture(const std::string& name, int w, int h, const std::function<std::array<int, 3>(int, int)>& px) {
  std::string bytes;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c : px(x, y)) bytes += static_cast<char>(c);
  auto raw = fs::path(TARV_TEST_BIN_DIR) / ("raw_" + name + ".rgb");
  write_file(raw, bytes);
  return media().make(name, {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(w) + "x" + std::to_string(h),
                             "-i", raw.string(), "-frames:v", "1"});
}

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Level of the first pixel of a picture given as bytes or a data URL (gray).
int gray_level_of_jpeg(const std::string& jpeg, const fs::path& dir) {
  auto f = dir / "thumb.jpg";
  write_file(f, jpeg);
  auto r = run_command({"ffmpeg", "-v", "error", "-i", f.string(), "-vf", "format=gray,crop=1:1:4:4", "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return r.output.empty() ? -1 : static_cast<unsigned char>(r.output[0]);
}
std::string jpeg_of(const Json& reply) {
  std::string url = reply.value("url", "");
  const std::string head = "data:image/jpeg;base64,";
  if (url.rfind(head, 0) != 0) return "";
  return foundation::base64_decode_strict(url.substr(head.size())).value_or("");
}

class image_frames : public ::testing::Test {
 protected:
  void SetUp() override {
    media();
    // The frame-video folder lives in the temporary folder and is purged once per process: each test
    // process gets its own, as parallel test processes would otherwise purge each other's videos.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    use_data_folder(data.path());
    use_system_tools();
    download::set_image_converter(convert::image_converter_in_job);
    download::set_frames_pipeline(convert::pipeline_frames_url);
    backend = std::make_unique<jobs::Backend>(rec);
  }
  void TearDown() override {
    player::player_close();
    backend.reset();
    download::set_image_converter(nullptr);
    download::set_frames_pipeline(nullptr);
    convert::set_private_engine_maker(nullptr);
    foundation::reset_app_logger();
  }
  Json frame_job(const std::string& url, const std::string& key, const std::string& extra) {
    rec->events.clear();
    return tarv::download::start_download(*backend, "yt-dlp -f mp4 -o " + q(out / "%(title)s.%(ext)s") + " " + url +
                                                        " |IMAGE_FRAMES_URL_PIPELINE|share=" + key + extra);
  }
  TempDir tmp, data, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
};

MediaHost clip_host(int delay_ms = 2) {
  return MediaHost({{"/clip.mp4", {read_file(media().clip()), "video/mp4"}},
                    {"/long.mp4", {read_file(media().long_clip()), "video/mp4"}}},
                   delay_ms);
}

// The frame picker's page call: the request read from the page's value, then the thumbnail.
Json thumbnail(const Json& page) {
  auto asked = convert::ThumbnailRequest::from_page({page});
  if (auto* sentence = std::get_if<std::string>(&asked)) return Json{{"ok", false}, {"error", *sentence}};
  return convert::frame_thumbnail(std::get<convert::ThumbnailRequest>(asked));
}

}  // namespace

// The thumbnail is the exact frame the export writes, 256 pixels wide, at five rates.
TEST_F(image_frames, ThumbnailIsTheExactFrame) {
  for (const auto& [rate, fps] : std::vector<std::pair<std::string, double>>{
           {"24", 24}, {"25", 25}, {"30000/1001", 30000.0 / 1001}, {"30", 30}, {"60", 60}}) {
    auto clip = numbered(rate);
    for (int n : {0, 3, 11}) {
      Json r = thumbnail({{"path", clip.string()}, {"time", (n + 0.5) / fps}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_NEAR(gray_level_of_jpeg(jpeg_of(r), out.path()), 4 * n, 3) << rate << " frame " << n;
    }
  }
  Json r = thumbnail({{"path", numbered("25").string()}, {"time", "0.5"}});
  auto f = out / "w.jpg";
  write_file(f, jpeg_of(r));
  EXPECT_EQ(run_command({"identify", "-format", "%w %h", f.string()}).output, "256 128");

  struct Bad {
    Json params;
    std::string error;
  };
  for (const auto& c : std::vector<Bad>{
           {Json::object(), "Invalid time"},
           {{{"path", numbered("25").string()}}, "Invalid time"},
           {{{"path", numbered("25").string()}, {"time", "soon"}}, "Invalid time"},
           {{{"time", 1}}, "File not found"},
           {{{"path", ""}, {"time", 1}}, "File not found"},
           {{{"path", out.path().string()}, {"time", 1}}, "File not found"},
           {{{"path", (out / "none.mp4").string()}, {"time", 1}}, "File not found"},
           {{{"path", numbered("25").string()}, {"time", 12.5}}, "Thumbnail failed"},
           {Json("x"), "Invalid time"},
       })
    EXPECT_EQ(thumbnail(c.params), Json({{"ok", false}, {"error", c.error}})) << c.params.dump();
  // A negative time is the first frame.
  r = thumbnail({{"path", numbered("25").string()}, {"time", -5}});
  EXPECT_NEAR(gray_level_of_jpeg(jpeg_of(r), out.path()), 0, 3);
}

// Frame jobs of a link: one download for two frames of a key, named "<title><suffix>.jpg".
TEST_F(image_frames, LinkFramesDownloadOncePerKey) {
  MediaHost host = clip_host();
  Json r = frame_job(host.url("/clip.mp4"), "k1", "|frame_time=0.5|container=jpeg|suffix=_f-1!|title=My%3A%20clip");
  ASSERT_EQ(r, Json({{"ok", true}})) << rec->all("onLog").size();
  EXPECT_TRUE(fs::exists(out / "My_ clip_f1.jpg"));
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_EQ(rec->last("onComplete")[0], true);
  int hits = host.hits();
  Json entry = convert::frame_video_entry("k1");
  ASSERT_TRUE(entry.contains("path")) << entry.dump();
  EXPECT_EQ(entry["title"], "clip");
  auto st = fs::status(fs::path(entry["path"].get<std::string>()).parent_path().parent_path());
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);

  // The second frame reuses the video: no request, phase 2 alone in 0..100, the video's own title.
  r = frame_job(host.url("/clip.mp4"), "k1", "|frame_time=1.5|container=png|suffix=_f2");
  ASSERT_EQ(r, Json({{"ok", true}}));
  EXPECT_EQ(host.hits(), hits);
  EXPECT_TRUE(fs::exists(out / "clip_f2.png"));
  bool reused = false;
  for (const auto& l : rec->all("onLog"))
    reused |= l[0] == "[Frames] Reusing the video already downloaded for this post.";
  EXPECT_TRUE(reused);
  EXPECT_EQ(rec->last("onProgress")[0], 100);

  // Keys "a" and "a_b" never share files: releasing "a" leaves "a_b"'s video.
  ASSERT_EQ(frame_job(host.url("/clip.mp4"), "a_b", "|frame_time=0.1|container=png|suffix=_x"), Json({{"ok", true}}));
  ASSERT_EQ(frame_job(host.url("/clip.mp4"), "a", "|frame_time=0.1|container=png|suffix=_y"), Json({{"ok", true}}));
  std::string ab = convert::frame_video_entry("a_b")["path"];
  EXPECT_EQ(convert::release_frame_video("a"), Json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(ab));
  EXPECT_TRUE(convert::frame_video_entry("a").is_null());
  EXPECT_EQ(convert::release_frame_video("a_b"), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(ab));
  EXPECT_EQ(convert::release_frame_video("k1"), Json({{"ok", true}}));
  EXPECT_TRUE(convert::frame_video_entry("k1").is_null());
}

// A failed download is remembered for the key until it is released; refusals end at once.
TEST_F(image_frames, LinkFailuresAndRefusals) {
  MediaHost host = clip_host();
  Json r = frame_job(host.url("/gone.mp4"), "bad", "|frame_time=0.5");
  EXPECT_EQ(r["error"], "Download failed");
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_EQ(convert::frame_video_entry("bad")["error"].get<std::string>().rfind("code ", 0), 0u);
  int hits = host.hits();
  r = frame_job(host.url("/gone.mp4"), "bad", "|frame_time=0.5");
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "Video download failed"}}));
  EXPECT_EQ(host.hits(), hits);
  EXPECT_EQ(rec->last("onComplete"), Json::array({false, "", false}));
  EXPECT_EQ(rec->last("onLog")[0],
            "[Frames] The download of this video already failed for another frame - not retrying.");
  convert::release_frame_video("bad");
  frame_job(host.url("/gone.mp4"), "bad", "|frame_time=0.5");
  EXPECT_GT(host.hits(), hits);
  convert::release_frame_video("bad");

  struct Case {
    std::string command, error;
  };
  const std::string url = host.url("/clip.mp4");
  for (const auto& c : std::vector<Case>{
           {"yt-dlp -o " + q(out / "x") + " " + url + " |IMAGE_FRAMES_URL_PIPELINE|frame_time=1", "Invalid frame job"},
           {"yt-dlp -o " + q(out / "x") + " " + url + " |IMAGE_FRAMES_URL_PIPELINE|share=a.b", "Invalid frame job"},
           {"yt-dlp -o " + q(out / "x") + " " + url + " |IMAGE_FRAMES_URL_PIPELINE|share=" + std::string(65, 'k'),
            "Invalid frame job"},
           {"yt-dlp -o " + out.path().string() + "/x " + url + " |IMAGE_FRAMES_URL_PIPELINE|share=k",
            "Missing output path"},
           // A refused option starts no run: the job ends at once instead of waiting for one.
           {"yt-dlp --exec rm -o " + q(out / "x") + " " + url + " |IMAGE_FRAMES_URL_PIPELINE|share=refused",
            "Download failed"},
       }) {
    rec->events.clear();
    Json res = tarv::download::start_download(*backend, c.command);
    EXPECT_EQ(res["error"], c.error) << c.command;
    EXPECT_EQ(rec->count("onComplete"), 1u) << c.command;
  }
  convert::release_frame_video("refused");
  for (const Json& bad : {Json(5), Json(""), Json("a.b"), Json("a/b"), Json(nullptr)})
    EXPECT_EQ(convert::release_frame_video(bad), Json({{"ok", false}, {"error", "Invalid key"}})) << bad.dump();
  EXPECT_EQ(convert::release_frame_video("never-used"), Json({{"ok", true}}));
}

// A cancelled download leaves no file and no entry; the next job of the key downloads again.
TEST_F(image_frames, LinkCancel) {
  MediaHost host = clip_host(40);
  std::thread canceller([&] {
    rec->wait_for("onProgress", 1, 60);
    backend->cancel_download();
  });
  Json r = frame_job(host.url("/long.mp4"), "slow", "|frame_time=0.5");
  canceller.join();
  EXPECT_EQ(r, Json({{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}}));
  EXPECT_TRUE(convert::frame_video_entry("slow").is_null());
  EXPECT_TRUE(convert::_fichiers_video_frames("slow").empty());
  EXPECT_EQ(rec->count("onComplete"), 1u);
}

// A frame of a file exported for the first time (ffmpeg started on the file's own boxes while ffprobe reads
// it) is the export of the same file once probed, byte for byte and by the same command: square, anamorphic,
// 29.97 fps MOV, a transfer given only in the H.264 stream (the boxes say nothing, ffprobe says PQ: the first
// run is dropped for the tone-mapped one) and a Matroska file (no boxes to read). Nothing is left behind.
TEST_F(image_frames, FirstExportOfAFileIsTheProbedExport) {
  auto x264 = [](std::vector<std::string> more) {
    std::vector<std::string> a{"-f",       "lavfi",   "-i",      "testsrc2=s=64x48:r=25:d=2",
                               "-c:v",     "libx264", "-preset", "ultrafast",
                               "-pix_fmt", "yuv420p"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in_command;  // what the probed command holds
  } cases[] = {
      {"square.mp4", x264({}), "-ss"},
      {"anamorphic.mp4", x264({"-vf", "setsar=4/3"}), "setsar=1"},
      {"ntsc.mov",
       {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=30000/1001:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"},
       "-ss"},
      {"pq_in_stream.mp4",
       x264({"-bsf:v", "h264_metadata=transfer_characteristics=16:colour_primaries=9:matrix_coefficients=9"}),
       "tonemap=tonemap=hable"},
      {"clip.mkv", x264({}), "-ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = media().make(c.name, c.args);
    // A new name: nothing is remembered of it.
    auto fresh = out / ("first_" + c.name);
    fs::copy_file(made, fresh);
    auto export_to = [&](const fs::path& dst) {
      rec->events.clear();
      Json r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + fresh.string() +
                                                            "|output=" + dst.string() +
                                                            "|container=png|metadata=keep|frame_time=1.02");
      EXPECT_EQ(r, Json({{"ok", true}}));
      return backend->get_last_run_commands().dump();
    };
    const auto first_dst = out / ("a_" + c.name + ".png"), second_dst = out / ("b_" + c.name + ".png");
    std::string first = export_to(first_dst);
    std::string second = export_to(second_dst);
    EXPECT_NE(second.find(c.in_command), std::string::npos) << second;
    auto same_names = [&](std::string t) {
      for (size_t at; (at = t.find(first_dst.filename().string())) != std::string::npos;)
        t.replace(at, first_dst.filename().string().size(), second_dst.filename().string());
      return t;
    };
    EXPECT_EQ(same_names(first), second);
    ASSERT_TRUE(fs::is_regular_file(first_dst));
    EXPECT_EQ(read_file(first_dst), read_file(second_dst));
  }
  for (const auto& e : fs::directory_iterator(out.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tarv_", 0), 0u) << e.path();
}

// A cancel while the first run waits for ffprobe's word ends the job with nothing written.
TEST_F(image_frames, FirstExportCancelled) {
  // One key frame for 10 s of 720p: the frame at 9.9 s takes ffmpeg hundreds of decoded frames.
  auto slow = media().make("one_gop.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10", "-c:v", "libx264",
                                           "-preset", "ultrafast", "-g", "300", "-pix_fmt", "yuv420p"});
  auto fresh = out / "cancelled.mp4";
  fs::copy_file(slow, fresh);
  std::thread canceller([&] { backend->cancel_download(); });
  Json r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + fresh.string() +
                                                        "|output=" + (out / "cancelled.png").string() +
                                                        "|container=png|frame_time=9.9");
  canceller.join();
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  for (const auto& e : fs::directory_iterator(out.path())) EXPECT_TRUE(e.path().extension() == ".mp4") << e.path();
}

TEST_F(image_frames, OutputStems) {
  EXPECT_EQ(convert::frame_output_stem("%20%20My%3A%20Video%3F..%20", "", "_f-01!"), "My_ Video__f01");
  EXPECT_EQ(convert::frame_output_stem("", "", "_3"), "video_3");
  EXPECT_EQ(convert::frame_output_stem("", "From registry", ""), "From registry");
  EXPECT_EQ(convert::frame_output_stem("CON", "", ""), "_CON");
}

// Colour sampling: per-channel median of a 5 x 5 zone moved inside the picture.
TEST_F(image_frames, ColourSampling) {
  auto uniform = raw_picture("uniform.png", 40, 30, [](int, int) { return std::array<int, 3>{18, 52, 86}; });
  auto quad = raw_picture("quad.png", 40, 30, [](int x, int y) {
    if (x == 20 && y == 15) return std::array<int, 3>{255, 255, 255};  // one odd pixel in the middle zone
    return x < 20 ? (y < 15 ? std::array<int, 3>{10, 171, 255} : std::array<int, 3>{1, 2, 3})
                  : (y < 15 ? std::array<int, 3>{200, 0, 0} : std::array<int, 3>{0, 200, 0});
  });
  auto tiny = raw_picture("tiny.png", 3, 3, [](int, int) { return std::array<int, 3>{255, 0, 0}; });
  struct Case {
    fs::path file;
    double fx, fy;
    std::string hex;
  };
  for (const auto& c : std::vector<Case>{{uniform, 0.5, 0.5, "#123456"},
                                         {uniform, 0, 0, "#123456"},
                                         {uniform, 1, 1, "#123456"},
                                         {quad, 0, 0, "#0AABFF"},
                                         {quad, 1, 1, "#00C800"},
                                         {quad, 0, 1, "#010203"},
                                         {tiny, 0.5, 0.5, "#000000"}})
    EXPECT_EQ(convert::sample_image_color(c.file.string(), c.fx, c.fy).value_or("none"), c.hex)
        << c.file.filename() << " " << c.fx << "," << c.fy;
  EXPECT_FALSE(convert::sample_image_color((out / "nothing.png").string(), 0.5, 0.5));
  EXPECT_EQ(convert::sample_filter(0.5, 0.25, 4),
            "pad=max(iw\\,4):max(ih\\,4),crop=4:4:min(max(0.500000*iw-2\\,0)\\,iw-4):"
            "min(max(0.250000*ih-2\\,0)\\,ih-4),format=rgb24");
}

// Without a player: capture and pick answer "No player"; with one (real libmpv), the capture pauses for the
// screenshot and resumes, and the pick reads the picture's colour and leaves the player paused.
TEST_F(image_frames, PlayerCaptureAndPick) {
  EXPECT_EQ(convert::player_capture_frame(), Json({{"ok", false}, {"error", "No player"}}));
  EXPECT_EQ(convert::player_pick_color(0.5, 0.5), Json({{"ok", false}, {"error", "No player"}}));
  if (!player::mpv_dll_path()) GTEST_SKIP() << "no libmpv";
  auto pic = raw_picture("blocks.png", 64, 48, [](int x, int) {
    return x < 32 ? std::array<int, 3>{10, 171, 255} : std::array<int, 3>{200, 40, 0};
  });
  // Long enough that a slow capture never reaches the end, where keep-open pauses the player by itself.
  auto clip = media().make(
      "blocks.mkv", {"-loop", "1", "-i", pic.string(), "-t", "300", "-r", "10", "-c:v", "ffv1", "-pix_fmt", "bgr0"});
  Json o = player::player_open(player::OpenRequest{.source = clip.string()});
  ASSERT_EQ(o["ok"], true) << o.dump();
  auto m = player::moteur_courant();
  ASSERT_TRUE(m);
  // The open answers once the file is loaded, before the first picture is decoded; a capture before that
  // answers "Capture failed" (the page then falls back to the ffmpeg thumbnail), so wait for the picture.
  auto t0 = std::chrono::steady_clock::now();
  while (!m->echantillon_brut(0.5, 0.5) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(m->echantillon_brut(0.5, 0.5)) << "no picture within 30 s";
  m->poser("pause", false);
  Json c = convert::player_capture_frame();
  ASSERT_EQ(c["ok"], true) << c.dump();
  EXPECT_TRUE(c["position"].is_number());
  auto f = out / "cap.jpg";
  write_file(f, jpeg_of(c));
  EXPECT_EQ(run_command({"identify", "-format", "%w %h", f.string()}).output, "256 192");
  EXPECT_EQ(m->booleen("pause"), false) << "a playing player plays on";
  m->poser("pause", true);
  EXPECT_EQ(convert::player_capture_frame()["ok"], true);
  EXPECT_EQ(m->booleen("pause"), true) << "a paused player stays paused";

  m->poser("pause", false);
  EXPECT_EQ(convert::player_pick_color(0.1, 0.5), Json({{"ok", true}, {"hex", "#0AABFF"}}));
  EXPECT_EQ(m->booleen("pause"), true);
  EXPECT_EQ(convert::player_pick_color("1", "0"), Json({{"ok", true}, {"hex", "#C82800"}}));
  // The second way, when the engine's picture gives nothing: a screenshot sampled with ffmpeg, same colours.
  m->poser("pause", false);
  EXPECT_EQ(convert::_pick_color_by_screenshot(0.1, 0.5), Json({{"ok", true}, {"hex", "#0AABFF"}}));
  EXPECT_EQ(m->booleen("pause"), true);
  EXPECT_EQ(convert::_pick_color_by_screenshot(1, 1), Json({{"ok", true}, {"hex", "#C82800"}}));
  EXPECT_EQ(convert::_pick_color_by_screenshot(1.5, 0), Json({{"ok", false}, {"error", "Invalid point"}}));
  for (const auto& [x, y] : std::vector<std::pair<Json, Json>>{
           {1.0001, 0.5}, {-0.1, 0.5}, {"left", 0.5}, {nullptr, 0.5}, {0.5, std::nan("")}})
    EXPECT_EQ(convert::player_pick_color(x, y), Json({{"ok", false}, {"error", "Invalid point"}})) << x.dump();
  // Held hidden, as when the page closes the player keeping its engine: no picture shown, nothing to pick.
  ASSERT_TRUE(player::_mettre_en_attente());
  EXPECT_EQ(convert::player_pick_color(0.5, 0.5), Json({{"ok", false}, {"error", "No player"}}));
  player::_liberer_tout("test");
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string n = e.path().filename().string();
    EXPECT_FALSE(n.rfind("tarv_frame_" + std::to_string(getpid()) + "_", 0) == 0 ||
                 n.rfind("tarv_pick_" + std::to_string(getpid()) + "_", 0) == 0)
        << n;
  }
}

// HDR frames: without an off-screen engine the export logs the fallback and tone-maps with ffmpeg; with one
// it reads the engine's render, without a seek of its own.
TEST_F(image_frames, HdrFrameRenderAndFallback) {
  auto hdr = media().make("hdr.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1", "-c:v", "libx265",
                                      "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-color_primaries",
                                      "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  EXPECT_EQ(convert::_chaine_tonemap_si_hdr_cache(hdr.string()).value_or(""), convert::TONEMAP_CHAIN);
  auto dst = out / "hdr.png";
  Json r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + hdr.string() +
                                                        "|output=" + dst.string() + "|container=png|frame_time=0.5");
  ASSERT_EQ(r, Json({{"ok", true}}));
  std::vector<std::string> logs;
  for (const auto& l : rec->all("onLog")) logs.push_back(l[0]);
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "[Image] Player engine unavailable - falling back to ffmpeg tone mapping."),
      logs.end());
  EXPECT_EQ(run_command({"identify", "-format", "%w %h", dst.string()}).output, "64 48");
  auto cmds = backend->get_last_run_commands().dump();
  EXPECT_NE(cmds.find("tonemap=tonemap=hable"), std::string::npos) << cmds;

  if (!player::mpv_dll_path()) GTEST_SKIP() << "no libmpv";
  // An engine without a window (vo=null here) stands in for the platform's off-screen GPU output.
  int made = 0;
  convert::set_private_engine_maker([&](const player::MpvOptions& o, std::string* error) {
    ++made;
    EXPECT_EQ(*o.get("target-peak"), "203");
    player::MpvOptions local;
    for (const auto& [k, v] : o.entries())
      if (k.rfind("gpu", 0) != 0 && k.rfind("d3d11", 0) != 0 && k != "vo") local.set(k, v);
    local.set("vo", "null");
    return player::MoteurVideo::creer(*player::mpv_dll_path(), &local, error);
  });
  // Frame n is RGB level 4n (lossless RGB: no range conversion on the way).
  auto clip = media().make("rgb_numbered.mkv",
                           {"-f", "lavfi", "-i", "color=c=black:s=32x16:r=25:d=1,format=rgb24,geq=r=N*4:g=N*4:b=N*4",
                            "-c:v", "ffv1", "-pix_fmt", "bgr0"});
  auto png = out / "engine.png";
  write_file(png, "");
  ASSERT_TRUE(convert::rendre_frame_comme_le_lecteur(clip.string(), Json("0.3"), png.string()));
  auto lvl = run_command(
      {"ffmpeg", "-v", "error", "-i", png.string(), "-vf", "format=rgb24,crop=1:1:4:4", "-f", "rawvideo", "-"});
  ASSERT_EQ(lvl.output.size(), 3u);
  EXPECT_NEAR(static_cast<unsigned char>(lvl.output[0]), 4 * 7, 3) << "0.3 s at 25 fps is frame 7";
  EXPECT_FALSE(convert::rendre_frame_comme_le_lecteur(clip.string(), Json("abc"), png.string()));
  EXPECT_FALSE(convert::rendre_frame_comme_le_lecteur((out / "none.mkv").string(), Json(1), png.string(), 3));
  rec->events.clear();
  dst = out / "hdr_engine.png";
  r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + hdr.string() +
                                                   "|output=" + dst.string() + "|container=png|frame_time=0.5");
  ASSERT_EQ(r, Json({{"ok", true}}));
  cmds = backend->get_last_run_commands().dump();
  EXPECT_EQ(cmds.find("-ss"), std::string::npos) << cmds;
  EXPECT_NE(cmds.find("tarv_hdr_"), std::string::npos) << cmds;
  EXPECT_GE(made, 3);
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("tarv_hdr_" + std::to_string(getpid()) + "_", 0), 0u);
}

// The off-screen engine of the platform: its options, then the real render of HDR10 x265 frames through
// libmpv's GPU renderer without any window: the exact frame at three times, tone-mapped (close to the SDR
// picture the HDR clip was made from and to ffmpeg's tone-map chain, far from the untouched PQ signal); the
// export takes it without a fallback; a maker that refuses brings the ffmpeg chain back.
TEST_F(image_frames, HdrFrameOffScreenEngine) {
  player::MpvOptions part;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"vo", "gpu-next"},
                                                                             {"gpu-api", "d3d11"},
                                                                             {"gpu-context", "d3d11"},
                                                                             {"d3d11-output-mode", "composition"},
                                                                             {"d3d11-composition-size", "64x64"},
                                                                             {"hwdec", "auto-safe"},
                                                                             {"pause", "yes"},
                                                                             {"target-peak", "203"}})
    part.set(k, v);
  std::vector<std::pair<std::string, std::string>> expected{
      {"vo", "libmpv"}, {"hwdec", "auto-safe"}, {"pause", "yes"}, {"target-peak", "203"}};
  EXPECT_EQ(player::offscreen_options(part).entries(), expected);
  EXPECT_EQ(*player::offscreen_options(player::MpvOptions{}).get("vo"), "libmpv");

  if (!player::mpv_dll_path()) GTEST_SKIP() << "no libmpv";
  std::string why;
  if (!player::create_offscreen_engine(player::MpvOptions{}, &why)) GTEST_SKIP() << "no off-screen GL here: " << why;
  convert::set_private_engine_maker(player::create_offscreen_engine);
  const std::vector<std::string> pq = {"-c:v",         "libx265",     "-x265-params",     "log-level=error:crf=10",
                                       "-pix_fmt",     "yuv420p10le", "-color_primaries", "bt2020",
                                       "-color_trc",   "smpte2084",   "-colorspace",      "bt2020nc",
                                       "-color_range", "tv"};
  auto with_pq = [&](std::vector<std::string> args) {
    args.insert(args.end(), pq.begin(), pq.end());
    return args;
  };
  // Frame n of this HDR10 clip has a bright bar at columns 4n..4n+3 on a mid-gray ground.
  auto bars = media().make("hdr_bars.mkv", with_pq({"-f", "lavfi", "-i",
                                                    "color=c=black:s=104x16:r=25:d=1,format=gray10le,"
                                                    "geq=lum='if(between(X\\,N*4\\,N*4+3)\\,800\\,300)'"}));
  auto bar_of = [](const fs::path& png) {
    auto r = run_command(
        {"ffmpeg", "-v", "error", "-i", png.string(), "-vf", "format=gray,crop=iw:1:0:8", "-f", "rawvideo", "-"});
    if (r.output.empty()) return -1;
    auto at = std::max_element(r.output.begin(), r.output.end(), [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    return static_cast<int>(at - r.output.begin()) / 4;
  };
  for (int n : {0, 7, 24}) {
    auto png = out / ("bars_" + std::to_string(n) + ".png");
    ASSERT_TRUE(convert::rendre_frame_comme_le_lecteur(bars.string(), Json((n + 0.5) / 25), png.string())) << n;
    EXPECT_EQ(bar_of(png), n) << "the middle of frame " << n;
  }

  // An SDR picture carried as PQ with its white at 203 nits: the player's tone mapping brings it back.
  const std::string src = "testsrc2=s=160x120:r=25:d=1";
  auto hdr = media().make("hdr_from_sdr.mkv",
                          with_pq({"-f", "lavfi", "-i", src, "-vf",
                                   "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=203,zscale=pin=bt709:p=bt2020:"
                                   "t=smpte2084:m=bt2020nc:npl=203:r=tv,format=yuv420p10le"}));
  auto sdr = media().make(
      "sdr_frame10.png", {"-f", "lavfi", "-i", src, "-vf", "select=eq(n\\,10)", "-frames:v", "1", "-pix_fmt", "rgb24"});
  auto frame10 = [&](const std::string& name, const std::string& vf) {
    auto f = out / name;
    run_command({"ffmpeg", "-v", "error", "-y", "-i", hdr.string(), "-vf", "select=eq(n\\,10)," + vf, "-frames:v", "1",
                 f.string()});
    return f;
  };
  auto ffmpeg_chain = frame10("ff.png", convert::TONEMAP_CHAIN);
  auto untouched = frame10("untouched.png", "format=rgb24");
  auto engine = out / "engine10.png";
  ASSERT_TRUE(convert::rendre_frame_comme_le_lecteur(hdr.string(), Json("0.42"), engine.string()));
  EXPECT_EQ(run_command({"identify", "-format", "%w %h", engine.string()}).output, "160 120") << "the video's own size";
  auto gap = [](const fs::path& a, const fs::path& b) {
    // "<raw> (<fraction>)" on standard error; the mean absolute gap in levels of 255.
    auto r = run_command({"compare", "-metric", "MAE", a.string(), b.string(), "null:"}, "", true);
    auto at = r.output.find('(');
    return at == std::string::npos ? 255.0 : std::atof(r.output.c_str() + at + 1) * 255.0;
  };
  double to_sdr = gap(engine, sdr), to_ffmpeg = gap(engine, ffmpeg_chain), untouched_gap = gap(untouched, sdr);
  EXPECT_LT(to_sdr, 40) << "tone-mapped back near the SDR picture";
  EXPECT_LT(to_ffmpeg, 60) << "near ffmpeg's tone-map chain (darker by design: its white is 100 nits)";
  EXPECT_GT(untouched_gap, 2 * to_sdr) << "far nearer than the PQ signal shown as it is (" << untouched_gap << ")";

  // The export renders with the engine: no fallback, no seek of ffmpeg's, the exact frame.
  auto dst = out / "bars_export.png";
  Json r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + bars.string() +
                                                        "|output=" + dst.string() + "|container=png|frame_time=0.5");
  ASSERT_EQ(r, Json({{"ok", true}}));
  for (const auto& l : rec->all("onLog"))
    EXPECT_EQ(l[0].get<std::string>().find("falling back"), std::string::npos) << l[0];
  EXPECT_EQ(bar_of(dst), 12);
  EXPECT_EQ(backend->get_last_run_commands().dump().find("tonemap="), std::string::npos);

  // A maker that refuses: the Part's fallback, logged.
  convert::set_private_engine_maker([](const player::MpvOptions&, std::string* error) {
    *error = "no GPU output";
    return std::shared_ptr<player::MoteurVideo>();
  });
  rec->events.clear();
  dst = out / "bars_fallback.png";
  r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + bars.string() +
                                                   "|output=" + dst.string() + "|container=png|frame_time=0.5");
  ASSERT_EQ(r, Json({{"ok", true}}));
  std::vector<std::string> logs;
  for (const auto& l : rec->all("onLog")) logs.push_back(l[0]);
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "[Image] Player engine unavailable - falling back to ffmpeg tone mapping."),
      logs.end());
  EXPECT_NE(backend->get_last_run_commands().dump().find("tonemap=tonemap=hable"), std::string::npos);
  EXPECT_EQ(bar_of(dst), 12);
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("tarv_hdr_" + std::to_string(getpid()) + "_", 0), 0u);
}

// HEIF stills, which this ffmpeg cannot read (HEIC) or reads in part (an AVIF grid, a turned AVIF), convert
// to every still container through libheif's render: the whole grid, turned as the file says, no
// "tarv_heif_" render left behind. Made by Debian's heif-enc and avifenc.
TEST_F(image_frames, HeifSourcesConvertToEveryStillContainer) {
  auto src = raw_picture("heif_src.png", 64, 48, [](int x, int y) { return std::array<int, 3>{x * 4, y * 5, 128}; });
  auto heic = out / "photo.HEIC";
  ASSERT_EQ(run_command({"heif-enc", "-q", "90", src.string(), "-o", heic.string()}).exit_code, 0);
  auto wide = raw_picture("heif_wide.png", 256, 192, [](int x, int y) { return std::array<int, 3>{x, y, 64}; });
  auto grid = out / "grid.avif", turned = out / "turned.avif";
  ASSERT_EQ(run_command({"avifenc", "-g", "2x2", wide.string(), grid.string()}).exit_code, 0);
  ASSERT_EQ(run_command({"avifenc", "--irot", "1", src.string(), turned.string()}).exit_code, 0);
  auto probe = [](const fs::path& f) {
    auto r = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", f.string()});
    return r.output.substr(0, r.output.find('\n'));
  };
  // The grid is what this ffmpeg cannot size: its first stream is one tile.
  EXPECT_NE(probe(grid), "av1,256,192");
  struct Case {
    std::string container, ext, codec;
  };
  for (const auto& c : std::vector<Case>{{"jpeg", "jpg", "mjpeg"},
                                         {"png", "png", "png"},
                                         {"webp", "webp", "webp"},
                                         {"tiff", "tiff", "tiff"},
                                         {"bmp", "bmp", "bmp"},
                                         {"gif", "gif", "gif"},
                                         {"jpeg2000", "jp2", "jpeg2000"},
                                         {"avif", "avif", "av1"},
                                         {"exr", "exr", "exr"}}) {
    auto dst = out / ("photo." + c.ext);
    Json r = tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + heic.string() +
                                                          "|output=" + dst.string() + "|container=" + c.container);
    EXPECT_EQ(r, Json({{"ok", true}})) << c.container;
    EXPECT_EQ(probe(dst), c.codec + ",64,48") << c.container;
  }
  // The picture itself: within a few levels of the source (HEVC at quality 90).
  auto pixel = [](const fs::path& f, int x, int y) {
    auto r = run_command({"ffmpeg", "-v", "error", "-i", f.string(), "-vf",
                          "crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"});
    std::array<int, 3> px{-1, -1, -1};
    for (size_t i = 0; i < 3 && i < r.output.size(); ++i) px[i] = static_cast<unsigned char>(r.output[i]);
    return px;
  };
  for (auto [x, y] : {std::pair{40, 8}, std::pair{8, 40}}) {
    auto want = pixel(src, x, y), got = pixel(out / "photo.png", x, y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 8) << x << "," << y;
  }
  // To JPEG, libheif's decoding reaches ffmpeg as raw samples: its YCbCr planes as they are for an 8-bit picture
  // (an odd size too: the chroma planes round up), RGB for a 10-bit one, one with alpha (flattened) and one whose
  // matrix is not JPEG's. Each is its source's picture; an ICC profile is kept whatever the metadata mode.
  {
    auto odd = raw_picture("heif_odd.png", 65, 49, [](int x, int y) {
      return std::array<int, 3>{x * 3, 200 - y * 4, 90};
    });
    auto deep = out / "deep.png", alpha = out / "alpha.png", profiled = out / "profiled.png";
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-i", odd.string(), "-pix_fmt", "rgb48be", deep.string()})
                  .exit_code,
              0);
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-i", odd.string(), "-vf",
                           "format=rgba,colorchannelmixer=aa=1", alpha.string()})
                  .exit_code,
              0);
    ASSERT_EQ(run_command(
                  {"convert", odd.string(), "-profile", "/usr/share/color/icc/ghostscript/a98.icc", profiled.string()})
                  .exit_code,
              0);
    // A 4:2:0 picture is made RGB before a one-pixel crop (its chroma planes cannot be cropped that small).
    auto jpeg_pixel = [&](const fs::path& f, int x, int y) {
      auto rgb = out / "jpeg_pixel.png";
      run_command({"ffmpeg", "-v", "error", "-y", "-i", f.string(), "-pix_fmt", "rgb24", rgb.string()});
      return pixel(rgb, x, y);
    };
    // heif-enc writes no colour box (libheif takes BT.601 in full range, JPEG's own); avifenc writes one, here
    // BT.709 in limited range, which libheif's planes must not pass on as it is.
    struct Source {
      std::string name;
      fs::path png;
      std::vector<std::string> encoder;
    };
    const std::vector<std::string> heif_enc{"heif-enc", "-q", "95"};
    for (const auto& c : std::vector<Source>{
             {"odd.heic", odd, heif_enc},
             {"deep.heic", deep, {"heif-enc", "-q", "95", "-b", "10"}},
             {"alpha.heic", alpha, heif_enc},
             {"profiled.heic", profiled, heif_enc},
             {"full444.avif", odd, {"avifenc", "-s", "8", "-y", "444"}},
             {"bt709.avif", odd, {"avifenc", "-s", "8", "-y", "420", "--cicp", "1/13/1", "-r", "limited"}}}) {
      SCOPED_TRACE(c.name);
      auto heic = out / c.name;
      std::vector<std::string> enc = c.encoder;
      if (enc[0] == "heif-enc") enc.insert(enc.end(), {c.png.string(), "-o", heic.string()});
      else enc.insert(enc.end(), {c.png.string(), heic.string()});
      ASSERT_EQ(run_command(enc).exit_code, 0);
      for (const std::string mode : {"keep", "strip"}) {
        auto dst = out / (c.name + "_" + mode + ".jpg");
        EXPECT_EQ(tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + heic.string() + "|output=" +
                                                               dst.string() + "|container=jpeg|metadata=" + mode),
                  Json({{"ok", true}}));
        EXPECT_EQ(probe(dst), "mjpeg,65,49");
        for (auto [x, y] : {std::pair{4, 4}, std::pair{60, 10}, std::pair{30, 44}}) {
          auto want = pixel(odd, x, y), got = jpeg_pixel(dst, x, y);
          for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 14) << x << "," << y;
        }
        auto profile = run_command({"exiftool", "-s3", "-ProfileDescription", dst.string()}).output;
        if (c.name == "profiled.heic") EXPECT_NE(profile.find("A98"), std::string::npos) << profile;
        else EXPECT_EQ(profile, "");
      }
    }
  }
  // The whole grid, and the turn of "irot" 1: a quarter turn counter-clockwise, as ImageMagick's -rotate -90.
  EXPECT_EQ(tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + grid.string() +
                                                         "|output=" + (out / "grid.png").string() + "|container=png"),
            Json({{"ok", true}}));
  EXPECT_EQ(probe(out / "grid.png"), "png,256,192");
  EXPECT_EQ(tarv::download::start_download(*backend, "|IMAGE_LOCAL_PIPELINE|input=" + turned.string() +
                                                         "|output=" + (out / "turned.png").string() + "|container=png"),
            Json({{"ok", true}}));
  EXPECT_EQ(probe(out / "turned.png"), "png,48,64");
  auto reference = out / "reference.png";
  ASSERT_EQ(run_command({"convert", src.string(), "-rotate", "-90", reference.string()}).exit_code, 0);
  for (auto [x, y] : {std::pair{5, 5}, std::pair{40, 10}, std::pair{10, 55}}) {
    auto want = pixel(reference, x, y), got = pixel(out / "turned.png", x, y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 12) << x << "," << y;
  }
  // Only a HEIF-named file is asked whether it is a grid.
  fs::copy_file(grid, out / "grid.heif");
  EXPECT_TRUE(convert::_heif_tile_grid((out / "grid.heif").string()));
  EXPECT_FALSE(convert::_heif_tile_grid(grid.string()));
  EXPECT_FALSE(convert::_heif_tile_grid((out / "photo.heic.jpg").string()));
  // A damaged HEIC fails with the reason, and leaves no render.
  write_file(out / "broken.heic", read_file(heic).substr(0, 400));
  EXPECT_FALSE(convert::rendre_grille_heif((out / "broken.heic").string()));
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("tarv_heif_", 0), 0u) << e.path();
}

// Tarv decodes HEVC pictures itself, on worker threads: each picture is the one libheif's own decoder gives
// (heif-convert's), to the pixel. Pictures large enough for several rows of coding blocks decoded at once, of a
// size that is no multiple of the blocks (the decoder crops), made by ImageMagick and heif-enc.
TEST_F(image_frames, HevcPicturesDecodeAsLibheifsOwnDecoder) {
  struct Case {
    std::string name;
    std::vector<std::string> make;  // ImageMagick's arguments after the plasma
  };
  for (const auto& c :
       std::vector<Case>{{"colour", {}},
                         {"grey", {"-colorspace", "Gray"}},
                         {"alpha", {"-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel"}}}) {
    SCOPED_TRACE(c.name);
    const fs::path png = out / ("hevc_" + c.name + ".png"), heic = out / ("hevc_" + c.name + ".heic");
    const fs::path theirs = out / ("hevc_" + c.name + "_theirs.png"), ours = out / ("hevc_" + c.name + "_ours.png");
    std::vector<std::string> make{"convert", "-size", "1001x753", "-seed", "3", "plasma:fractal"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    make.insert(make.end(), {"-depth", "8", png.string()});
    ASSERT_EQ(run_command(make).exit_code, 0);
    ASSERT_EQ(run_command({"heif-enc", "-q", "70", png.string(), "-o", heic.string()}).exit_code, 0);
    ASSERT_EQ(run_command({"heif-convert", heic.string(), theirs.string()}).exit_code, 0);
    std::string error;
    auto picture = mediainfo::heif_png(heic.string(), false, &error);
    ASSERT_TRUE(picture) << error;
    write_file(ours, *picture);
    EXPECT_EQ(run_command({"identify", "-format", "%w %h", ours.string()}).output, "1001 753");
    // The number of pixels that differ, alpha included.
    auto differ = run_command({"compare", "-metric", "AE", ours.string(), theirs.string(), "null:"}, "", true);
    EXPECT_EQ(differ.output, "0") << differ.output;
  }
}

// The page calls through the harness.
TEST_F(image_frames, TarvCall) {
  auto r =
      run_command({TARV_CALL_PATH, "frame_thumbnail",
                   foundation::py_dumps(Json::array({Json{{"path", numbered("30").string()}, {"time", 7.5 / 30}}}))});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto j = foundation::parse_json(r.output.substr(0, r.output.find('\n')));
  ASSERT_TRUE(j && (*j)["result"]["ok"] == true) << r.output;
  auto f = out / "call.jpg";
  write_file(f, jpeg_of((*j)["result"]));
  EXPECT_EQ(run_command({"identify", "-format", "%w", f.string()}).output, "256");
  EXPECT_NEAR(gray_level_of_jpeg(jpeg_of((*j)["result"]), out.path()), 28, 3);
  for (const auto& [method, args, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"player_capture_frame", "[]", R"({"ok": false, "error": "No player"})"},
           {"player_pick_color", "[0.5, 0.5]", R"({"ok": false, "error": "No player"})"},
           {"release_frame_video", "[5]", R"({"ok": false, "error": "Invalid key"})"}}) {
    auto o = run_command({TARV_CALL_PATH, method, args});
    EXPECT_NE(o.output.find(want), std::string::npos) << method << ": " << o.output;
  }
}
