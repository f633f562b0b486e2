// Each retry builder on a failure that the real ffmpeg produces here (or, where ffmpeg 5.1 cannot
// fail that way, on recorded output), and the rewritten command really run and checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ffmpeg/retry.h"
#include "media_support.h"
#include "rules_support.h"

namespace {

using namespace tarv::ffmpeg;
using namespace tarv::ffmpeg::testing_support;
using tarv::Json;

class RetryOnRealFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarv::testing::TempDir();
    clip_ = (dir_->path() / "clip.mkv").string();
    // H.264 video and PCM mono audio: both refused as copies by WebM, the audio by MP4.
    auto r = run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=1:r=10", "-f", "lavfi", "-i",
                         "sine=d=1:sample_rate=48000", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le",
                         "-shortest", clip_});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string out(const std::string& name) { return (dir_->path() / name).string(); }

  // Runs cmd for real and expects it to fail; returns its lower-cased output lines.
  static Lines fail_for_real(const ArgList& cmd) {
    auto r = run_ffmpeg(cmd);
    EXPECT_NE(r.exit_code, 0) << quote_args_posix(cmd);
    return lines_lower_of(r.output);
  }
  static void run_ok(const ArgList& cmd) {
    auto r = run_ffmpeg(cmd);
    ASSERT_EQ(r.exit_code, 0) << quote_args_posix(cmd) << "\n" << r.output;
  }

  static tarv::testing::TempDir* dir_;
  static std::string clip_;
};
tarv::testing::TempDir* RetryOnRealFfmpeg::dir_ = nullptr;
std::string RetryOnRealFfmpeg::clip_;

TEST_F(RetryOnRealFfmpeg, StreamCopyRefusedByMuxer) {
  struct Row {
    std::string output;
    ArgList extra;  // copy options
    std::vector<std::string> expected_codecs;
  };
  const std::vector<Row> rows = {
      {out("copy.webm"), {"-c", "copy"}, {"video:vp9", "audio:opus"}},
      {out("copy.mp4"), {"-c:v", "copy", "-c:a", "copy"}, {"video:h264", "audio:aac"}},
  };
  for (const auto& row : rows) {
    ArgList cmd = {"-i", clip_};
    cmd.insert(cmd.end(), row.extra.begin(), row.extra.end());
    cmd.push_back(row.output);
    auto retry = stream_copy_reencode_args(cmd, fail_for_real(cmd));
    ASSERT_TRUE(retry) << row.output;
    run_ok(*retry);
    EXPECT_EQ(stream_codecs(row.output), row.expected_codecs) << quote_args_posix(*retry);
  }
}

TEST_F(RetryOnRealFfmpeg, HardwareEncoderThatCannotOpenFallsBackToSoftware) {
  struct Row {
    ArgList cmd;
    std::string codec, pix_fmt, profile;
  };
  const std::string a = out("nvenc.mp4"), b = out("qsv.mkv");
  const std::vector<Row> rows = {
      {{"-i", clip_, "-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-pix_fmt", "nv12",
        "-profile:v", "high", "-c:a", "aac", a},
       "h264",
       "yuv420p",
       "High"},
      {{"-i", clip_, "-c:v", "hevc_qsv", "-preset", "veryfast", "-global_quality", "24", "-pix_fmt", "p010le",
        "-profile:v", "main10", "-an", b},
       "hevc",
       "yuv420p10le",
       "Main 10"},
  };
  for (const auto& row : rows) {
    auto retry = gpu_encoder_cpu_fallback_args(row.cmd, fail_for_real(row.cmd));
    ASSERT_TRUE(retry) << quote_args_posix(row.cmd);
    run_ok(*retry);
    Json v = probe_streams(row.cmd.back())[0];
    EXPECT_EQ(v.value("codec_name", ""), row.codec);
    EXPECT_EQ(v.value("pix_fmt", ""), row.pix_fmt);
    EXPECT_EQ(v.value("profile", ""), row.profile);
  }
}

// ffmpeg 5.1 has no AV1 hardware encoders ("Unknown encoder"), so their refusal is recorded output;
// the software rerun with the SVT-AV1 preset map still runs for real.
TEST_F(RetryOnRealFfmpeg, Av1HardwareFallbackRunsWithSvtPreset) {
  const std::string o = out("av1.mkv");
  ArgList cmd = {"-i", clip_, "-t", "0.3", "-c:v", "av1_amf", "-preset", "speed", "-qp_i", "200", "-an", o};
  auto retry = gpu_encoder_cpu_fallback_args(cmd, L("[av1_amf @ 0x1] encoder->Init() failed with error 1"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, A("-i " + clip_ + " -t 0.3 -c:v libsvtav1 -crf 49 -preset 10 -an " + o));
  run_ok(*retry);
  EXPECT_EQ(stream_codecs(o), std::vector<std::string>{"video:av1"});
}

TEST_F(RetryOnRealFfmpeg, EncoderSettingRefused) {
  // Opus above its ceiling on mono, and classic DNxHD at a frame size it does not know: both real.
  const std::string opus = out("mono.ogg"), dnx = out("dnx.mov");
  ArgList opus_cmd = {"-i", clip_, "-vn", "-ac", "1", "-c:a", "libopus", "-b:a", "320k", opus};
  auto retry = encoder_settings_fallback_args(opus_cmd, fail_for_real(opus_cmd));
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)[8], "256000");
  run_ok(*retry);
  EXPECT_EQ(stream_codecs(opus), std::vector<std::string>{"audio:opus"});

  ArgList dnx_cmd = {"-i", clip_, "-t", "0.3", "-an", "-vf", "scale=320:240", "-c:v", "dnxhd", "-b:v", "36M", dnx};
  retry = encoder_settings_fallback_args(dnx_cmd, fail_for_real(dnx_cmd));
  ASSERT_TRUE(retry);
  run_ok(*retry);
  Json v = probe_streams(dnx)[0];
  EXPECT_EQ(v.value("codec_name", ""), "dnxhd");
  EXPECT_EQ(v.value("profile", ""), "DNXHR HQ");
  EXPECT_EQ(v.value("pix_fmt", ""), "yuv422p");

  // libx265 of ffmpeg 5.1 converts yuva silently instead of refusing: recorded refusal, real rerun.
  const std::string alpha = out("alpha.mkv");
  ArgList alpha_cmd = {"-i", clip_, "-t", "0.3", "-an", "-c:v", "libx265", "-pix_fmt", "yuva420p", alpha};
  retry = encoder_settings_fallback_args(alpha_cmd, L("[libx265 @ 0x1] Loaded libx265 does not support alpha layer "
                                                      "encoding."));
  ASSERT_TRUE(retry);
  run_ok(*retry);
  EXPECT_EQ(probe_streams(alpha)[0].value("pix_fmt", ""), "yuv420p");
}

TEST_F(RetryOnRealFfmpeg, InvalidColourTags) {
  // A file whose H.264 headers carry matrix 0 (GBR) and reserved primaries/transfer on a YUV picture.
  const std::string bad = out("badtags.mkv");
  run_ok({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=0.5:r=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v",
          "h264_metadata=colour_primaries=0:transfer_characteristics=0:matrix_coefficients=0", bad});
  Json tags = stream_color_tags(bad);
  EXPECT_EQ(tags.value("color_space", ""), "gbr");
  EXPECT_EQ(source_color_tags_fix(bad), "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown");
  EXPECT_EQ(source_color_tags_fix(clip_), "");
  EXPECT_EQ(source_color_tags_fix(out("missing.mkv")), "");
  EXPECT_TRUE(stream_color_tags("").empty());
  // A file name that looks like an option is still read as the input.
  std::filesystem::copy_file(bad, dir_->path() / "-report.mkv");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_->path());
  EXPECT_EQ(stream_color_tags("-report.mkv").value("color_space", ""), "gbr");
  std::filesystem::current_path(old_cwd);
  for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
    EXPECT_NE(e.path().filename().string().rfind("ffprobe-", 0), 0u) << "ffprobe took the name as -report";
  }

  // ffmpeg 5.1's scaler accepts these frames, so its refusal (newer builds) is recorded output.
  const std::string fixed = out("fixed.mp4");
  ArgList cmd = {"-i", bad, "-vf", "scale=80:60", "-c:v", "libx264", fixed};
  auto retry = encoder_settings_fallback_args(
      cmd, L("[swscaler @ 0x7f] Unsupported input (Operation not supported): fmt:yuv420p csp:gbr prim:reserved "
             "trc:reserved -> fmt:yuv420p csp:bt709 prim:bt709 trc:bt709"));
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)[3], "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown,scale=80:60");
  run_ok(*retry);
  Json v = probe_streams(fixed)[0];
  EXPECT_EQ(v.value("width", 0), 80);
  EXPECT_NE(v.value("color_space", ""), "gbr");
  EXPECT_NE(v.value("color_primaries", ""), "reserved");

  // Tag names ffprobe prints for valid streams are names setparams accepts (one chained run).
  std::string chain;
  for (const char* csp : {"bt709", "smpte170m", "bt470bg", "bt2020nc", "fcc", "smpte240m", "ycgco", "unknown"}) {
    chain += std::string(chain.empty() ? "" : ",") + "setparams=colorspace=" + csp;
  }
  for (const char* prim : {"bt709", "bt470m", "bt470bg", "smpte170m", "bt2020", "smpte432", "unknown"}) {
    chain += std::string(",setparams=color_primaries=") + prim;
  }
  for (const char* trc : {"bt709", "smpte2084", "arib-std-b67", "iec61966-2-1", "linear", "unknown"}) {
    chain += std::string(",setparams=color_trc=") + trc;
  }
  run_ok({"-f", "lavfi", "-i", "testsrc2=s=32x32:d=0.1", "-vf", chain, "-f", "null", "-"});
  EXPECT_TRUE(_thumb_written(0, clip_));
  EXPECT_FALSE(_thumb_written(1, clip_));
  EXPECT_FALSE(_thumb_written(0, out("missing.jpg")));
}

}  // namespace
