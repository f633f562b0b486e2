// The job slot with the real tools: yt-dlp and gallery-dl against loopback servers started here, ffmpeg on
// media made by ffmpeg; small fake tools only for error texts the real ones cannot print here (YouTube).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "ffmpeg/output_prep.h"
#include "ffmpeg/source_timecode.h"
#include "foundation/listening.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "jobs/download_names.h"
#include "linkrules/file_names.h"
#include "jobs/job_process.h"
#include "jobs/job_slot.h"
#include "plateforme/plateforme_process.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"
#include "tools/tool_paths.h"

using namespace tarv;
using namespace tarv::jobs;

namespace tarv::jobs {
std::string with_source_timecode(const std::string& args);
}
namespace fs = std::filesystem;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

using Recorder = tarv::testing::RecordingSink;

// Media made on first use (each test runs in its own process, so only what a test needs is made).
tarv::testing::MadeMedia& media() {
  static tarv::testing::MadeMedia m;
  return m;
}
// 30 s of video without sound.
fs::path silent_long_clip() {
  return media().make("long_silent.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=30", "-c:v", "libx264",
                                          "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}
fs::path pcm_mkv() {
  return media().make("pcm.mkv", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-f", "lavfi", "-i", "sine=d=1",
                                  "-c:v", "libx264", "-c:a", "pcm_s16le", "-shortest"});
}

// A loopback media host: the clip (sent in slow chunks so yt-dlp prints progress), a path that answers
// 403 once and then 200, and a picture.
class MediaHost {
 public:
  MediaHost() {
    clip_ = read_file(media().clip());
    pic_ = read_file(media().pic());
    auto send_clip = [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(clip_.size(), "video/mp4", [this](size_t off, size_t len, httplib::DataSink& sink) {
        size_t n = std::min<size_t>(len, 8192);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        sink.write(clip_.data() + off, n);
        return true;
      });
    };
    server_.Get("/clip.mp4", send_clip);
    server_.Get("/once/clip.mp4", [this, send_clip](const httplib::Request& req, httplib::Response& res) {
      if (forbidden_.fetch_add(1) == 0) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      send_clip(req, res);
    });
    server_.Get("/pic.png",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(pic_, "image/png"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~MediaHost() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int forbidden_hits() const { return forbidden_.load(); }

 private:
  httplib::Server server_;
  std::string clip_, pic_;
  std::atomic<int> forbidden_{0};
  int port_ = 0;
  std::thread thread_;
};

class JobRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    backend = std::make_unique<Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    foundation::reset_app_logger();
  }
  JobSlot& slot() { return backend->_job_slot(); }
  // Waits for the worker's end; the job's onComplete has been sent by then.
  void wait_done() { ASSERT_TRUE(slot().worker_done_event.wait_for(180)); }
  std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

  TempDir data, out;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<Backend> backend;
};

std::string app_log_text(const fs::path& dir) { return read_file(dir / "app.log"); }

}  // namespace

// The whole road through the harness: one yt-dlp download against the loopback host.
TEST_F(JobRunner, TarvCallDownloadsClipWithEventsAndJobLog) {
  MediaHost host;
  TempDir home;
  std::string args =
      foundation::py_dumps(Json::array({"-o", (out.path() / "%(title)s.%(ext)s").string(), host.url("/clip.mp4")}));
  setenv("TARV_DATA_DIR", home.path().c_str(), 1);
  auto r = run_command({TARV_CALL_PATH, "run_ytdlp", args, "--timeout", "120"});
  // A header the page never sends is refused, and its secret reaches no log.
  auto refused =
      run_command({TARV_CALL_PATH, "run_ytdlp",
                   foundation::py_dumps(Json::array({"-o", (out.path() / "%(title)s.%(ext)s").string(), "--add-header",
                                                     "Authorization: Bearer s3cret-token", host.url("/clip.mp4")})),
                   "--timeout", "120"});
  unsetenv("TARV_DATA_DIR");
  EXPECT_NE(refused.output.find("unsafe option blocked: '--add-header'"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("s3cret"), std::string::npos) << refused.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<Json> lines;
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t end = r.output.find('\n', pos);
    auto j = foundation::parse_json(r.output.substr(pos, end - pos));
    if (j) lines.push_back(*j);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::vector<double> progress;
  int logs = 0, completes = 0;
  std::string detected;
  for (auto& l : lines) {
    if (!l.contains("callback")) continue;
    std::string n = l["callback"];
    if (n == "onLog") ++logs;
    if (n == "onProgress") progress.push_back(l["args"][0].get<double>());
    if (n == "onOutputDetected") detected = l["args"][0];
    if (n == "onComplete") {
      ++completes;
      EXPECT_EQ(l["args"], Json::parse(R"([true, "", false, null, null])"));
    }
  }
  EXPECT_GT(logs, 3);
  EXPECT_EQ(completes, 1);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_LT(progress.front(), 45.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100.0);
  auto& before_last = lines[lines.size() - 2];
  EXPECT_EQ(before_last["args"], Json::parse(R"([100, "", ""])"));
  EXPECT_EQ(detected, (out.path() / "clip.mp4").string());
  EXPECT_EQ(read_file(out.path() / "clip.mp4"), read_file(media().clip()));
  std::string log = app_log_text(home.path());
  EXPECT_NE(log.find("job start: "), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("job end: ok ("), std::string::npos) << log;
}

// A real encode: progress mapped into the range, pause stops the tree, resume continues, cancel ends it
// with 130, removes the partial output and the job's temporary files, and sends exactly one job end.
TEST_F(JobRunner, FfmpegEncodePauseResumeCancel) {
  fs::path src = out / "__temp_media_cafe01.mp4";
  fs::copy_file(silent_long_clip(), src);
  write_file(out / "__temp_media_cafe01.f140.m4a.part", "partial");
  write_file(out / "keep.txt", "mine");
  fs::path dst = out / "encoded.mp4";
  auto reply = backend->run_ffmpeg("-y -re -i " + q(src) + " -c:v libx264 -preset ultrafast " + q(dst), true,
                                   tarv::jobs::ProgressRange{40, 60});
  ASSERT_EQ(reply, Json::parse(R"({"ok": true})"));
  ASSERT_TRUE(rec->wait_for("onProgress", 2));
  auto pid = slot().get_proc()->pid();

  EXPECT_EQ(backend->pause_download(), Json::parse(R"({"ok": true, "paused": true})"));
  EXPECT_EQ(plateforme::process_state(pid), 'T');
  EXPECT_EQ(backend->pause_download(), Json::parse(R"({"ok": true, "paused": true})"));
  EXPECT_TRUE(rec->logged("[Info] Download is already paused."));
  EXPECT_EQ(backend->resume_download(), Json::parse(R"({"ok": true, "paused": false})"));
  EXPECT_NE(plateforme::process_state(pid), 'T');
  size_t before = rec->count("onProgress");
  ASSERT_TRUE(rec->wait_for("onProgress", before + 1));

  EXPECT_EQ(backend->cancel_download(), Json::parse(R"({"ok": true, "action": "cancelled"})"));
  wait_done();
  EXPECT_EQ(slot().last_run_final_code.load(), 130);
  EXPECT_TRUE(slot().last_run_cancelled.load());
  EXPECT_FALSE(plateforme::process_exists(pid) && plateforme::process_state(pid) != 'Z');
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_EQ(rec->last("onComplete"), Json::parse(R"([false, "", true, null, null])"));
  for (auto& [n, a] : rec->snapshot()) {
    if (n != "onProgress") continue;
    double v = a[0].get<double>();
    EXPECT_GE(v, 40.0);
    EXPECT_LE(v, 60.0);  // no final 100 for a cancelled job
  }
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(out / "__temp_media_cafe01.f140.m4a.part"));
  EXPECT_TRUE(fs::exists(out / "keep.txt"));
  std::vector<Json> paused;
  for (auto& [n, a] : rec->snapshot())
    if (n == "tarvDownloadPaused") paused.push_back(a);
  EXPECT_EQ(paused, (std::vector<Json>{Json::array({true}), Json::array({false})}));
  EXPECT_NE(app_log_text(data.path()).find("job end: cancelled ("), std::string::npos);

  // A cancel after the job's end sends no second job end and leaves no flag for the next job.
  EXPECT_EQ(backend->cancel_download(), Json::parse(R"({"ok": false, "action": "none"})"));
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_FALSE(slot().cancelled_by_user.load());
  backend->_log_job_start("gif a -> b");
  backend->_js_download_finished_unless_cancelled(0);
  EXPECT_EQ(rec->count("onComplete"), 2u);
  EXPECT_EQ(rec->last("onComplete"), Json::parse(R"([true, "", false, null, null])"));
}

// A failed conversion's output (empty or partial) goes, under the one path rule, only when its run made it:
// someone's empty file at the output, which ffmpeg's -n refuses to write over, stays.
TEST_F(JobRunner, OutputOfAFailedRunGoesOnlyWhenTheRunMadeIt) {
  const std::string removed = "[Cleanup] Removed the empty output file left by the failed conversion.";
  const fs::path theirs = out / "theirs.mp4";
  write_file(theirs, "");
  ASSERT_EQ(backend->run_ffmpeg("-n -v error -f lavfi -i testsrc2=d=0.2 " + q(theirs)), Json::parse(R"({"ok": true})"));
  wait_done();
  EXPECT_NE(slot().last_run_final_code.load(), 0);
  EXPECT_TRUE(rec->logged("already exists")) << "ffmpeg did not refuse the file: the test proves nothing";
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_FALSE(rec->logged(removed));
  // The encoder refuses its settings after ffmpeg made the output file: that empty file is the run's, and goes.
  rec->events.clear();
  slot().worker_done_event.clear();
  const fs::path made = out / "made.mp4";
  const std::string refused_settings = "-c:v libx264 -profile:v baseline -pix_fmt yuv444p ";
  ASSERT_EQ(backend->run_ffmpeg("-y -v error -f lavfi -i testsrc2=d=0.2 " + refused_settings + q(made)),
            Json::parse(R"({"ok": true})"));
  wait_done();
  EXPECT_NE(slot().last_run_final_code.load(), 0);
  EXPECT_TRUE(rec->logged(removed));
  EXPECT_FALSE(fs::exists(made));

  // A run that wrote part of its output before failing (a source corrupt half-way, read with -xerror): the
  // partial file goes too, and the job end carries ffmpeg's own last error line.
  rec->events.clear();
  slot().worker_done_event.clear();
  const fs::path good = out / "good.ts", bad = out / "bad.ts", partial = out / "partial.mkv";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-c:v",
                         "mpeg2video", good.string()})
                .exit_code,
            0);
  std::string bytes = read_file(good);
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20000 && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7) & 255);
  write_file(bad, bytes);
  ASSERT_EQ(backend->run_ffmpeg("-y -v error -xerror -err_detect explode -i " + q(bad) +
                                " -c:v libx264 -preset ultrafast " + q(partial)),
            Json::parse(R"({"ok": true})"));
  wait_done();
  EXPECT_NE(slot().last_run_final_code.load(), 0);
  EXPECT_TRUE(rec->logged("[Cleanup] Removed the partial output file left by the failed conversion."));
  EXPECT_FALSE(fs::exists(partial));
  Json done = rec->last("onComplete");
  ASSERT_TRUE(done.is_array() && done.size() == 5u);
  EXPECT_EQ(done[0], false);
  EXPECT_EQ(done[1], bad.string() + ": corrupt input packet in stream 0");
  EXPECT_TRUE(fs::exists(bad)) << "the source is only read";
}

// The line a failed ffmpeg run is known by: its last error line, the context's address and level tag out,
// never the statistics or repeat lines after it, nor the follow-up lines that restate it.
TEST(FfmpegErrorLine, LastLineThatSaysWhy) {
  using L = std::vector<std::string>;
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{"[matroska @ 0x5599b2c4f840] Subtitle codec 0 is not supported.",
                                        "Could not write header for output file #0 (incorrect codec parameters ?): "
                                        "Function not implemented",
                                        "Error initializing output stream 0:2 -- ", "Conversion failed!"}),
            "Could not write header for output file #0 (incorrect codec parameters ?): Function not implemented");
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{"[mp4 @ 0x1] Could not find tag for codec pcm_s16le",
                                        "frame=   10 fps=0.0 q=-1.0 size=  1kB time=00:00:00.40 bitrate=1.0kbits/s"}),
            "[mp4] Could not find tag for codec pcm_s16le");
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{"Input #0, avi, from 'in.avi':", "  Stream #0:0: Video: mpeg4", "Odd thing",
                                        "video:1kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB "
                                        "muxing overhead: unknown",
                                        "Conversion failed!"}),
            "Odd thing")
      << "no error line: the last one that is no statistics";
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{"Conversion failed!", "  "}), std::nullopt);
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{"Input #0, lavfi, from 'x':", "  Duration: N/A", "Conversion failed!"}),
            std::nullopt);
  EXPECT_EQ(ffmpeg::ffmpeg_error_line(L{}), std::nullopt);
}

// Real ffmpeg failures run as jobs: the job's end carries the line that says why (the lines ffmpeg writes after
// it are statistics, "Last message repeated N times" and follow-ups).
TEST_F(JobRunner, FailedRunsEndWithTheirReason) {
  const fs::path avi = out / "bframes.avi", missing = out / "missing.mp4";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v",
                         "mpeg4", "-vtag", "DX50", "-bf", "2", avi.string()})
                .exit_code,
            0);
  struct Case {
    const char* name;
    std::string args;
    std::string reason;
  };
  // The page's own -fflags leaves the copy without the timestamps the AVI lacks.
  const std::string avi_copy = "-fflags +discardcorrupt -i " + q(avi) + " -c copy ";
  const std::vector<Case> cases = {
      {"a muxer's refusal, then the statistics", avi_copy + q(out / "a.mkv"),
       "[matroska] Can't write packet with unknown timestamp"},
      {"the same with level tags", "-loglevel level+info " + avi_copy + q(out / "b.mkv"),
       "[matroska] Can't write packet with unknown timestamp"},
      {"a filter's error, repeated, then its follow-ups",
       "-f lavfi -i testsrc2=d=0.2 -vf zscale=p=bt709 " + q(out / "c.png"),
       "[Parsed_zscale_0] code 3074: no path between colorspaces"},
      {"an encoder's refusal before the stream's follow-up",
       "-f lavfi -i testsrc2=d=0.2 -c:v libx264 -profile:v baseline -pix_fmt yuv444p " + q(out / "d.mp4"),
       "[libx264] Error setting profile baseline."},
      {"an encoder this ffmpeg lacks", "-f lavfi -i testsrc2=d=0.2 -c:v nosuch " + q(out / "e.mp4"),
       "Unknown encoder 'nosuch'"},
      {"a missing source", "-i " + q(missing) + " " + q(out / "f.mkv"),
       missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec->events.clear();
    slot().worker_done_event.clear();
    ASSERT_EQ(backend->run_ffmpeg("-y -hide_banner " + c.args), Json::parse(R"({"ok": true})"));
    wait_done();
    Json done = rec->last("onComplete");
    ASSERT_TRUE(done.is_array() && done.size() == 5u) << done.dump();
    EXPECT_EQ(done[0], false);
    EXPECT_EQ(done[1], c.reason);
  }
}

// The retry policy on real failures, each ending with its final code and one job end.
TEST_F(JobRunner, RetryScenarios) {
  MediaHost host;
  struct Scenario {
    std::string name;
    std::function<Json()> start;
    int final_code;
    std::string log_line;
    fs::path produced;
  };
  const std::string cookies = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n";
  std::vector<Scenario> scenarios = {
      {"stream copy refused",
       [&] { return backend->run_ffmpeg("-y -i " + q(pcm_mkv()) + " -c copy " + q(out / "copy.mp4")); }, 0,
       "[Stream copy]", out / "copy.mp4"},
      {"hardware encoder failed",
       [&] {
         return backend->run_ffmpeg("-y -i " + q(media().clip()) + " -t 0.5 -c:v hevc_qsv -c:a aac " +
                                    q(out / "hw.mp4"));
       },
       0, "[GPU fallback]", out / "hw.mp4"},
      {"403 once (cookies refused, retried without)",
       [&] {
         return backend->run_ytdlp("-o " + q(out / "dl.%(ext)s") + " " + host.url("/once/clip.mp4"), true,
                                   tarv::jobs::ProgressRange{}, cookies);
       },
       0, "[Smart Fallback] Cookies invalid, rotated or blocked (HTTP 403). Retrying without cookies...",
       out / "dl.mp4"},
      {"gallery post through gallery-dl",
       [&] {
         return backend->run_ytdlp(Json::array({"-o", (out / "Post title.%(ext)s").string(), host.url("/pic.png")}),
                                   true, tarv::jobs::ProgressRange{}, std::nullopt, std::nullopt, true, 1);
       },
       0, "[Image Fallback] Downloaded 1 image(s).", out / "Post title.png"},
      {"audio job of a gallery post",
       [&] {
         return backend->run_ytdlp(
             Json::array({"-x", "--audio-format", "mp3", "-o", (out / "Song.%(ext)s").string(), host.url("/clip.mp4")}),
             true, tarv::jobs::ProgressRange{}, std::nullopt, std::nullopt, true, 1);
       },
       0, "[Gallery Fallback] Audio extracted: Song.mp3", out / "Song.mp3"},
      {"nothing to mend",
       [&] { return backend->run_ffmpeg("-y -i " + q(out / "missing.mp4") + " " + q(out / "never.mp4")); }, 1, "", ""},
  };
  for (auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    size_t completes = rec->count("onComplete");
    ASSERT_EQ(sc.start(), Json::parse(R"({"ok": true})"));
    wait_done();
    EXPECT_EQ(slot().last_run_final_code.load(), sc.final_code);
    EXPECT_EQ(rec->count("onComplete"), completes + 1);
    EXPECT_EQ(rec->last("onComplete")[0], sc.final_code == 0);
    if (!sc.log_line.empty()) EXPECT_TRUE(rec->logged(sc.log_line));
    if (!sc.produced.empty()) {
      EXPECT_TRUE(fs::exists(sc.produced));
      EXPECT_GT(fs::file_size(sc.produced), 0u);
    }
    auto cmds = backend->get_last_run_commands()["commands"];
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().get<std::string>().find("temp_cookies"), std::string::npos);
  }
  EXPECT_GE(host.forbidden_hits(), 2);         // the refused first request, then the retry's requests
  EXPECT_FALSE(fs::exists(out / "Song.mp4"));  // the video made way for its audio
  EXPECT_EQ(rec->last("onOutputDetected"), Json::array({(out / "Song.mp3").string()}));
  // The job's cookie file lived in the private folder and is gone.
  for (auto& e : fs::recursive_directory_iterator(data.path()))
    EXPECT_EQ(e.path().filename().string().find("temp_cookies_"), std::string::npos) << e.path();
}

// Injected options are refused before any process starts, and a refused start never leaves a waiting
// pipeline hanging or reading the previous job's code.
TEST_F(JobRunner, InjectedOptionsRefusedBeforeAnyProcess) {
  ASSERT_EQ(backend->run_ffmpeg("-y -v error -f lavfi -i testsrc2=d=0.2 " + q(out / "ok.mp4")),
            Json::parse(R"({"ok": true})"));
  wait_done();
  ASSERT_EQ(slot().last_run_final_code.load(), 0);
  backend->get_last_run_commands();  // sealed: the next process would start a new list

  std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({"-o", "x.%(ext)s", "--exe", "touch /tmp/x", "http://127.0.0.1:9/v"}), "--exe"},
      {Json::array({"--config-loc", "/tmp/cfg", "http://127.0.0.1:9/v"}), "--config-loc"},
      {Json::array({"--ffmpeg-loc", "/tmp/evil", "http://127.0.0.1:9/v"}), "--ffmpeg-loc"},
      {Json("-o x.mp4 \"http://127.0.0.1:9/v\" --exec=\"rm -rf ~\""), "--exec"},
      {Json("-a list.txt"), "-a"},
      {Json("--load-info-json /tmp/x.info.json http://127.0.0.1:9/v"), "--load-info-json"},
  };
  size_t completes = rec->count("onComplete");
  for (auto& [args, flag] : cases) {
    SCOPED_TRACE(flag);
    slot().worker_done_event.clear();
    slot().last_run_final_code = 0;
    auto reply = backend->run_ytdlp(args);
    EXPECT_EQ(reply, Json::parse(R"({"ok": false, "error": "unsafe option blocked"})"));
    EXPECT_TRUE(rec->logged("ERROR: blocked unsafe download option '" + flag +
                            "'. The URL or a field likely contains a stray quote (\")."));
    EXPECT_EQ(rec->count("onComplete"), ++completes);
    EXPECT_TRUE(slot().worker_done_event.is_set());
    EXPECT_EQ(slot().last_run_final_code.load(), -1);
  }
  // A pipeline's first phase (no job end of its own) that is refused.
  slot().worker_done_event.clear();
  Backend::RunOptions phase1;
  phase1.signal_completion = false;
  EXPECT_EQ(backend->_run_command("/usr/bin/yt-dlp", "--batch x", phase1)["ok"], false);
  EXPECT_TRUE(slot().worker_done_event.wait_for(0));
  EXPECT_EQ(slot().last_run_final_code.load(), -1);
  EXPECT_EQ(rec->count("onComplete"), completes);
  // No process ran: the command list holds nothing new.
  EXPECT_EQ(backend->get_last_run_commands()["commands"].size(), 1u);
  EXPECT_NE(app_log_text(data.path()).find("Blocked injected yt-dlp option: --ffmpeg-loc"), std::string::npos);
}

// A stop rule kills the whole tree, the yt-dlp's own ffmpeg included (fake yt-dlp: YouTube's rate-limit
// text cannot be produced here).
TEST_F(JobRunner, StopRuleKillsWholeTree) {
  fs::path fake = out / "fake-yt-dlp";
  fs::path pidfile = out / "child.pid";
  write_file(fake,
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in --help|--version) exit 2;; esac; done\n"
             "ffmpeg -v error -re -f lavfi -i testsrc2 -f null - </dev/null >/dev/null 2>&1 &\n"
             "echo $! > " +
                 pidfile.string() +
                 "\n"
                 "echo '[youtube] abcdefghijk: Downloading webpage'\n"
                 "sleep 0.3\n"
                 "echo 'ERROR: [youtube] abcdefghijk: HTTP Error 429: Too Many Requests'\n"
                 "sleep 100\n");
  fs::permissions(fake, fs::perms::owner_all);
  tarv::testing::use_system_tools(fake.string());
  ASSERT_EQ(
      backend->run_ytdlp("-o " + q(out / "%(id)s.%(ext)s") + " https://www.youtube.com/watch?v=abcdefghijk")["ok"],
      true);
  wait_done();
  EXPECT_EQ(rec->last("onComplete"), Json::parse(R"([false, "", false, null, "rate_limited"])"));
  EXPECT_TRUE(rec->logged("[Blocked] YouTube is rate-limiting requests (HTTP 429)."));
  EXPECT_EQ(backend->get_last_run_commands()["commands"].size(), 1u);  // no retry
  int child = std::stoi(read_file(pidfile));
  for (int i = 0; i < 100 && plateforme::process_exists(child) && plateforme::process_state(child) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(plateforme::process_exists(child) && plateforme::process_state(child) != 'Z');
}

// The job log: the failed job's last 15 non-blank lines in app.log, the command list of the last job.
TEST_F(JobRunner, JobLogTailAndCommandList) {
  EXPECT_EQ(backend->get_last_run_commands(), Json::parse(R"({"ok": true, "commands": []})"));
  backend->_log_job_start("yt-dlp --password hunter2 https://e.org/v");
  for (int i = 1; i <= 40; ++i) backend->_js_append_log(i % 10 == 0 ? "   " : "line " + std::to_string(i));
  backend->_js_download_finished(1);
  std::string log = app_log_text(data.path());
  EXPECT_NE(log.find("job start: yt-dlp --password *** https://e.org/v"), std::string::npos) << log;
  std::string expected = "job end: FAILED code=1 (";
  auto at = log.find(expected);
  ASSERT_NE(at, std::string::npos) << log;
  std::string tail = log.substr(log.find("last lines:", at));
  std::string want = "last lines:";
  for (int i = 24; i <= 39; ++i)
    if (i % 10 != 0) want += "\n    line " + std::to_string(i);
  EXPECT_EQ(tail.substr(0, want.size()), want);
  EXPECT_EQ(rec->last("onComplete"), Json::parse(R"([false, "", false, null, null])"));
  // The job has ended: a second end sends nothing.
  backend->_js_download_finished(1);
  EXPECT_EQ(rec->count("onComplete"), 1u);

  backend->_log_job_start("nothing");
  backend->_js_download_finished(2);
  EXPECT_NE(app_log_text(data.path()).find("job end: FAILED code=2 ("), std::string::npos);
  EXPECT_NE(app_log_text(data.path()).find("last lines:\n    (no output)"), std::string::npos);

  for (int i = 0; i < 25; ++i)
    backend->_record_run_command({"/usr/bin/ffmpeg", "-i", "in " + std::to_string(i) + ".mp4"});
  backend->_record_run_command({"/usr/bin/yt-dlp", "--cookies", "/secret/c.txt", "--password", "pw", "u"});
  auto cmds = backend->get_last_run_commands()["commands"];
  EXPECT_EQ(cmds, Json::parse(R"(["/usr/bin/ffmpeg -i \"in 24.mp4\"", "/usr/bin/yt-dlp --password *** u"])"));
  EXPECT_EQ(backend->get_last_run_commands()["commands"], cmds);  // reading again gives the same list
  backend->_record_run_command({"gallery-dl", "u"});              // the next job starts a new list
  EXPECT_EQ(backend->get_last_run_commands()["commands"], Json::parse(R"(["gallery-dl u"])"));
}

// The source's time code goes into a MOV/MP4 output, right before the quoted output path.
TEST_F(JobRunner, SourceTimecodeCopied) {
  fs::path src = out / "cam.mov";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.2", "-timecode",
                         "10:00:00;00", "-r", "30000/1001", src.string()},
                        "", true)
                .exit_code,
            0);
  std::string cmd = "-y -i " + q(src) + " -c:v libx264 " + q(out / "proxy.MP4");
  std::string with = with_source_timecode(cmd);
  EXPECT_EQ(with, "-y -i " + q(src) + " -c:v libx264 -timecode 10:00:00;00 " + q(out / "proxy.MP4"));
  EXPECT_EQ(with_source_timecode("-ss 3 " + cmd), "-ss 3 " + cmd);
  EXPECT_EQ(with_source_timecode("-i " + q(src) + " " + cmd), "-i " + q(src) + " " + cmd);  // two inputs
  EXPECT_EQ(with_source_timecode(cmd + " -f mp4"), cmd + " -f mp4");
  std::string plain = "-y -i " + q(media().clip()) + " " + q(out / "p.mov");
  EXPECT_EQ(with_source_timecode(plain), plain);  // no time code in the source
}

// Whatever the source, the time code copied is the one ffprobe reports; an MP4 or MOV source whose boxes hold no
// time-code track and no "timecode" entry is answered from the file alone, with no ffprobe run.
TEST_F(JobRunner, SourceTimecodeAgreesWithFfprobeAndSkipsItWhereTheFileTells) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // ffmpeg arguments after the lavfi input
    bool probe_expected;
  } cases[] = {
      {"plain.mp4", {"-c:v", "libx264"}, false},
      {"plain.mov", {"-c:v", "libx264"}, false},
      {"faststart.mp4", {"-c:v", "libx264", "-movflags", "+faststart"}, false},
      {"fragmented.mp4", {"-c:v", "libx264", "-movflags", "+frag_keyframe+empty_moov"}, false},
      {"track.mp4", {"-c:v", "libx264", "-timecode", "01:00:00:00"}, true},
      {"track_df.mov", {"-c:v", "libx264", "-r", "30000/1001", "-timecode", "10:00:00;02"}, true},
      {"tag.mp4", {"-c:v", "libx264", "-metadata", "timecode=11:00:00:00"}, true},
      {"tag.mkv", {"-c:v", "libx264", "-metadata", "timecode=12:00:00:00"}, true},
      {"plain.mkv", {"-c:v", "libx264"}, true},
  };
  const fs::path log = out / "ffprobe-runs.txt";
  const fs::path rec = out / "rec-ffprobe";
  write_file(rec, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec ffprobe \"$@\"\n");
  fs::permissions(rec, fs::perms::owner_all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = out / c.name;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.3"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(src.string());
    ASSERT_EQ(run_command(argv, "", true).exit_code, 0);
    // The oracle: ffprobe's first value of the time-code form.
    auto probe = run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags=timecode:stream_tags=timecode",
                              "-of", "default=nw=1:nk=1", src.string()});
    std::string expected_tc;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);)
      if (line.size() >= 11 && std::isdigit(static_cast<unsigned char>(line[0]))) {
        expected_tc = line;
        break;
      }
    const std::string cmd = "-y -i " + q(src) + " -c:v libx264 " + q(out / "proxy.mp4");
    const std::string expected =
        expected_tc.empty() ? cmd
                            : "-y -i " + q(src) + " -c:v libx264 -timecode " + expected_tc + " " + q(out / "proxy.mp4");
    fs::remove(log);
    const tarv::tools::ToolPaths before = tarv::tools::tool_paths();
    tarv::tools::ToolPaths paths = before;
    paths.ffprobe = rec;
    tarv::tools::set_tool_paths(paths);
    EXPECT_EQ(with_source_timecode(cmd), expected);
    tarv::tools::set_tool_paths(before);
    EXPECT_EQ(fs::exists(log), c.probe_expected);
    EXPECT_EQ(
        tarv::ffmpeg::iso_media_may_carry_timecode(src.string()),
        std::string(c.name).find(".mkv") != std::string::npos ? std::nullopt : std::optional<bool>(c.probe_expected));
  }
  // Damaged or cut ISO files are left to ffprobe.
  const std::string whole = read_file(out / "plain.mp4");
  EXPECT_EQ(tarv::ffmpeg::iso_media_may_carry_timecode_bytes(whole), false);
  EXPECT_EQ(tarv::ffmpeg::iso_media_may_carry_timecode_bytes(whole.substr(0, whole.size() - 5)), std::nullopt);
  EXPECT_EQ(tarv::ffmpeg::iso_media_may_carry_timecode_bytes(std::string("\0\0\0\x08", 4) + "junk"), std::nullopt);
  EXPECT_EQ(tarv::ffmpeg::iso_media_may_carry_timecode_bytes(""), std::nullopt);
  EXPECT_EQ(
      tarv::ffmpeg::iso_media_may_carry_timecode_bytes(std::string("\0\0\0\x01", 4) + "ftyp" + std::string(8, '\xff')),
      std::nullopt);
}

// A failed yt-dlp run on a gallery site hands the post to gallery-dl; when that finds nothing either, the
// original error is shown and the job ends with yt-dlp's code. (Fake yt-dlp for the site's error text;
// the real gallery-dl, kept off the network by a closed loopback proxy.)
TEST_F(JobRunner, GallerySiteFallbackThenOriginalError) {
  fs::path fake = out / "fake-yt-dlp";
  write_file(fake,
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in --help|--version) exit 2;; esac; done\n"
             "echo '[Instagram] Extracting URL: https://www.instagram.com/p/Cxyz/'\n"
             "echo 'ERROR: [Instagram] Cxyz: No video formats found!' >&2\n"
             "exit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  tarv::testing::use_system_tools(fake.string());
  TempDir home;
  fs::create_directories(home.path() / ".config/gallery-dl");
  write_file(home.path() / ".config/gallery-dl/config.json", R"({"extractor": {"retries": 0}})");
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) setenv(v, "http://127.0.0.1:9", 1);
  ASSERT_EQ(backend->run_ytdlp("-o " + q(out / "%(title)s.%(ext)s") + " https://www.instagram.com/p/Cxyz/")["ok"],
            true);
  wait_done();
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) unsetenv(v);
  setenv("HOME", old_home.c_str(), 1);
  EXPECT_TRUE(
      rec->logged("[Image Fallback] No video track on this post -- retrying as an image gallery (gallery-dl)..."));
  EXPECT_TRUE(rec->logged("[Image Fallback] gallery-dl found nothing to download (code "));
  EXPECT_TRUE(
      rec->logged("[Image Fallback] gallery-dl did not find anything to download either -- original error: "
                  "No video formats found!"));
  EXPECT_EQ(rec->logs().back(), "ERROR: No video formats found!");
  EXPECT_EQ(slot().last_run_final_code.load(), 1);
  EXPECT_EQ(rec->count("onComplete"), 1u);
  auto cmds = backend->get_last_run_commands()["commands"];
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_NE(cmds[1].get<std::string>().find("gallery-dl"), std::string::npos);
  EXPECT_NE(cmds[1].get<std::string>().find("-- https://www.instagram.com/p/Cxyz/"), std::string::npos);
}

// gallery-dl's lines name the job's files only inside the run's own folder: a path printed elsewhere (the
// continuation of a warning whose site text held a line break), present or not, or reached through a link out
// of the folder, is no file of the job's. (A stand-in prints gallery-dl's lines: the real one cannot be made to
// print a path outside its folder here.)
TEST_F(JobRunner, GalleryLinesOutsideTheRunsFolderNameNoFile) {
  TempDir elsewhere, tools_dir;
  const fs::path victim = elsewhere / "holiday.jpg", present = elsewhere / "kept.jpg";
  write_file(victim, "mine");
  write_file(present, "mine too");
  fs::create_directory_symlink(elsewhere.path(), out / "link");
  const fs::path fake = tools_dir / "gallery-dl";
  // gallery-dl prints each file it wrote, "# " and the file for one already there, and its warnings in brackets.
  const std::string printed_elsewhere =
      "echo '" + victim.string() + "'\n" + "echo '# " + present.string() + "'\n" + "echo \"$dir/link/holiday.jpg\"\n";
  write_file(fake,
             "#!/bin/sh\n"
             "for a in \"$@\"; do case \"$a\" in --version) echo 1.25.3; exit 0;; --help) exit 0;; esac; done\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = -D ] && dir=\"$2\"; shift; done\n"
             "printf x > \"$dir/1.jpg\"; printf x > \"$dir/2.jpg\"\n"
             "echo \"$dir/1.jpg\"\n"
             "echo '[gallery-dl][warning] The caption of this post reads:'\n" +
                 printed_elsewhere + "echo \"# $dir/2.jpg\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  tools::ToolPaths t = tools::tool_paths();
  t.gallery_dl = fake.string();
  tools::set_tool_paths(t);
  ASSERT_EQ(backend->run_ytdlp("-o " + q(out / "%(title)s.%(ext)s") + " https://www.instagram.com/p/Cxyz/", true,
                               tarv::jobs::ProgressRange{}, std::nullopt, std::nullopt, true)["ok"],
            true);
  wait_done();
  ASSERT_TRUE(rec->logged(victim.string())) << "the stand-in never ran: the test proves nothing";
  EXPECT_EQ(rec->last("onComplete"),
            Json::array({true, "", false, Json::array({(out / "1.jpg").string(), (out / "2.jpg").string()}), nullptr}));
  EXPECT_EQ(rec->count("onOutputDetected"), 0u);
  EXPECT_EQ(read_file(victim), "mine");
  EXPECT_EQ(read_file(present), "mine too");
}

// A program that cannot start ends the job with -1 and the start failure in the job log.
TEST_F(JobRunner, MissingProgramEndsWithFailure) {
  tarv::testing::use_system_tools((out / "no-such-yt-dlp").string());
  ASSERT_EQ(backend->run_ytdlp("-o x.mp4 http://127.0.0.1:9/v")["ok"], true);
  wait_done();
  EXPECT_EQ(slot().last_run_final_code.load(), -1);
  EXPECT_EQ(rec->count("onComplete"), 1u);
  bool found = false;
  for (auto& l : rec->logs()) found = found || l.rfind("ERROR running process: ", 0) == 0;
  EXPECT_TRUE(found);
  EXPECT_FALSE(slot().proc_started_event.is_set());
}

// Cookie files that a crash left in the private folder are swept when the back end starts.
TEST_F(JobRunner, StaleCookieFilesSweptAtStart) {
  auto stale = write_temp_cookie_file("ext", "# Netscape HTTP Cookie File\n");
  ASSERT_TRUE(stale);
  Backend fresh(rec);
  EXPECT_FALSE(fs::exists(*stale));
}

// A page's one embedded video, titled "<page title> (1)" by yt-dlp, takes the page's title; a file of the
// user's under that title keeps the " (1)" (the free name), and a stem with no number stays as it is.
TEST_F(JobRunner, APagesOneEmbeddedVideoTakesThePagesTitle) {
  EXPECT_EQ(unnumbered_stem("Evening Walk (1)"), "Evening Walk");
  EXPECT_EQ(unnumbered_stem("Walks (2)"), std::nullopt);
  EXPECT_EQ(unnumbered_stem(" (1)"), std::nullopt);
  EXPECT_EQ(unnumbered_stem("Walk"), std::nullopt);
  tarv::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=176x144:d=0.2", "-c:v", "libx264", (out / "v.mp4").string()});
  fs::copy_file(out / "v.mp4", out / "Walk (1).mp4");
  auto named = name_downloaded_file(out / "Walk (1).mp4", std::nullopt, false, true);
  EXPECT_TRUE(named.renamed);
  EXPECT_EQ(named.path, out / "Walk.mp4");
  // Not a single embed, or a job's temporary source: the name stays.
  fs::copy_file(out / "v.mp4", out / "Run (1).mp4");
  EXPECT_FALSE(name_downloaded_file(out / "Run (1).mp4", std::nullopt, false, false).renamed);
  EXPECT_FALSE(name_downloaded_file(out / "Run (1).mp4", std::nullopt, true, true).renamed);
  // "Walk.mp4" is there now: the next one keeps its " (1)".
  fs::copy_file(out / "v.mp4", out / "Walk (1).mp4");
  auto clash = name_downloaded_file(out / "Walk (1).mp4", std::nullopt, false, true);
  EXPECT_FALSE(clash.renamed);
  EXPECT_EQ(clash.path, out / "Walk (1).mp4");
  EXPECT_TRUE(fs::exists(out / "Walk.mp4"));
}

// A download's first bytes name its container as ffprobe does for the two families they tell (ISO media,
// Matroska) and nothing for the others; a file named as its family needs no ffprobe to keep its name, and one
// that is not (a Matroska file named .mp4) is still probed and renamed.
TEST_F(JobRunner, DownloadNamesFromTheFirstBytesAgreeWithFfprobe) {
  const struct {
    const char* name;
    std::vector<std::string> codec;
    bool sniffed;
  } files[] = {
      {"a.mp4", {"-c:v", "libx264"}, true},
      {"a.mov", {"-c:v", "libx264"}, true},
      {"a.3gp", {"-c:v", "h263", "-s", "176x144"}, true},
      {"a.mkv", {"-c:v", "libx264"}, true},
      {"a.webm", {"-c:v", "libvpx-vp9"}, true},
      {"a.ts", {"-c:v", "libx264"}, false},
      {"a.avi", {"-c:v", "mpeg4"}, false},
      {"a.flv", {"-c:v", "flv1"}, false},
  };
  for (const auto& f : files) {
    const fs::path p = out / f.name;
    std::vector<std::string> argv = {"-f", "lavfi", "-i", "testsrc2=s=176x144:d=0.2"};
    argv.insert(argv.end(), f.codec.begin(), f.codec.end());
    argv.push_back(p.string());
    tarv::testing::ffmpeg(argv);
    std::string head = read_file(p).substr(0, 12);
    const auto sniffed = linkrules::sniffed_container(head);
    EXPECT_EQ(sniffed.has_value(), f.sniffed) << f.name;
    if (!sniffed) continue;
    auto r = run_command(
        {"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", p.string()});
    EXPECT_EQ(r.output.substr(0, r.output.find_first_of(",\n")), *sniffed) << f.name;
  }
  // ffprobe as a stand-in that records its runs before running the real one.
  const fs::path log = out / "ffprobe-runs.txt", probe = out / "bin" / "ffprobe";
  fs::create_directories(probe.parent_path());
  write_file(probe, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  fs::permissions(probe, fs::perms::owner_all);
  auto paths = tools::tool_paths();
  paths.ffprobe = probe;
  tools::set_tool_paths(paths);
  auto kept = name_downloaded_file(out / "a.mp4", std::nullopt, false);
  EXPECT_FALSE(kept.renamed);
  EXPECT_EQ(kept.path, out / "a.mp4");
  EXPECT_FALSE(fs::exists(log));
  fs::rename(out / "a.mkv", out / "b.mp4");
  auto renamed = name_downloaded_file(out / "b.mp4", std::nullopt, false);
  EXPECT_TRUE(renamed.renamed);
  EXPECT_EQ(renamed.path, out / "b.mkv");
  EXPECT_TRUE(fs::exists(log));
  tarv::testing::use_system_tools();
}

// A run that closes its output and keeps going: every line is read, and the reading ends with the run's exit
// (or at the output's end when asked), whatever came first.
TEST(JobProcessLines, EveryLineThenTheRunsEnd) {
  for (const bool at_output_end : {false, true}) {
    SCOPED_TRACE(at_output_end ? "stop at the output's end" : "read to the run's end");
    std::string error;
    auto proc = tarv::jobs::JobProcess::start(
        {"sh", "-c", "printf 'one\\ntwo\\n'; exec >/dev/null 2>&1; sleep 0.3; exit 3"}, &error);
    ASSERT_TRUE(proc) << error;
    std::vector<std::string> lines;
    proc->read_lines(
        [&](const std::string& l) {
          lines.push_back(l);
          return true;
        },
        at_output_end);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    if (!at_output_end) EXPECT_TRUE(proc->exited());
    EXPECT_EQ(proc->wait(), 3);
  }
}
