// Table tests of the retry builders on recorded ffmpeg output (ffmpeg 5.1 wording where it differs
// from newer builds, plus the newer forms the shipped builds print).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "ffmpeg/retry.h"
#include "rules_support.h"

namespace {

using namespace tarv::ffmpeg;
using namespace tarv::ffmpeg::testing_support;

// One table row, turned into the builder's arguments by run_table. The row only borrows its text,
// so a string joined at run time has to live in a named variable until run_table returns; c_str()
// of a temporary would dangle.
struct Case {
  const char* name;
  const char* cmd;
  const char* output;
  const char* expected;  // nullptr = no retry
};

// Feeds each row to the builder under test and compares the whole rewritten command, so a
// misplaced option fails as surely as a wrong value. The builder comes in as a std::function,
// which lets the tables for different failures share this loop.
void run_table(const std::vector<Case>& cases,
               const std::function<std::optional<ArgList>(const ArgList&, const Lines&)>& builder) {
  for (const auto& c : cases) {
    const ArgList cmd = A(c.cmd);
    // A second copy taken before the call, because comparing cmd with itself afterwards could not
    // reveal a change.
    const ArgList before = cmd;
    auto got = builder(cmd, L(c.output));
    EXPECT_EQ(cmd, before) << c.name << ": input changed";
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << show(got);
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional. It returns from
      // run_table, so the rows after a missing retry are not run.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, A(c.expected)) << c.name << ": " << show(got);
    }
  }
}

// Stream lines as ffmpeg prints them for the input. The builder needs them to learn which codec is
// video and which is audio; WebM takes neither of these two.
const char* kStreamsH264Aac =
    "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 160x120\n"
    "  Stream #0:1: Audio: aac (LC), 44100 Hz, mono, fltp\n";
// The same audio beside a video codec that WebM accepts, so only the audio copy has to be given
// up.
const char* kStreamsVp9Aac =
    "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv), 160x120\n"
    "  Stream #0:1: Audio: aac (LC), 44100 Hz, mono, fltp\n";
// This refusal names no stream and no codec. What to re-encode can only be worked out by holding
// the stream lines printed before it against the codecs that WebM takes.
const char* kWebmRefusal =
    "[webm @ 0x5598] Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT subtitles are supported for "
    "WebM.\nCould not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n";

// Copy options are replaced only for the stream kind that the container refused; a copy that would
// have worked stays, which saves time and quality.
TEST(StreamCopyFallback, Table) {
  // The refusal names ffv1, and the stream line above it says that ffv1 is the video. That is why
  // the expected command encodes the video and leaves "-c:a copy" alone.
  const std::string rare = std::string("  Stream #0:0: Video: ffv1, yuv420p, 160x120\n  Stream #0:1: Audio: aac\n") +
                           "[mp4 @ 0x1] Could not find tag for codec ffv1 in stream #0, codec not currently supported";
  const std::string webm_h264 = std::string(kStreamsH264Aac) + kWebmRefusal;
  const std::string webm_vp9 = std::string(kStreamsVp9Aac) + kWebmRefusal;
  // The mirror of the case above: the named codec belongs to the audio stream, so the video copy
  // survives and the audio becomes AAC.
  const std::string pcm_mp4 =
      "  Stream #0:0: Video: h264\n  Stream #0:1: Audio: pcm_s16le, 44100 Hz\n"
      "[mp4 @ 0x55] Could not find tag for codec pcm_s16le in stream #1, codec not currently "
      "supported in container";
  // A generic "-c copy" is kept and the specific options are put right after it, where they
  // override it for their stream kind. A named codec without a stream line, such as
  // hdmv_pgs_subtitle, cannot be assigned to a kind, so both kinds are encoded. The container
  // comes from the first -f, else from the extension in either letter case: with "-f lavfi -i x -f
  // webm" it is lavfi, and the video therefore gets libx264 and not VP9. When the refused stream
  // is not being copied, there is nothing to replace and no retry.
  const std::vector<Case> cases = {
      {"no copy option", "-i in.mkv -c:v libx264 out.mp4", pcm_mp4.c_str(), nullptr},
      {"no signature", "-i in.mkv -c copy out.mp4", "Conversion failed!", nullptr},
      {"rare video codec", "-i in.mkv -c:v copy -c:a copy out.mp4", rare.c_str(),
       "-i in.mkv -c:v libx264 -pix_fmt yuv420p -c:a copy out.mp4"},
      {"pcm into mp4", "-i in.mkv -c:v copy -c:a copy out.mp4", pcm_mp4.c_str(),
       "-i in.mkv -c:v copy -c:a aac out.mp4"},
      {"webm generic both", "-i in.mkv -c copy out.webm", webm_h264.c_str(),
       "-i in.mkv -c copy -c:v libvpx-vp9 -pix_fmt yuv420p -c:a libopus out.webm"},
      {"webm generic audio only", "-i in.mkv -c copy out.webm", webm_vp9.c_str(),
       "-i in.mkv -c copy -c:a libopus out.webm"},
      {"unlisted named codec re-encodes all", "-i in.mkv -c copy out.mp4",
       "[mp4 @ 0x1] Could not find tag for codec hdmv_pgs_subtitle in stream #2",
       "-i in.mkv -c copy -c:v libx264 -pix_fmt yuv420p -c:a aac out.mp4"},
      {"raw video wins over named codec", "-i in.avi -c:v copy -c:a copy out.mkv",
       "  Stream #0:1: Audio: pcm_s16le\n[matroska @ 0x1] Raw RGB is not supported Natively in Matroska, you can "
       "use AVI or NUT or\nIf you would like to store it anyway using VFW mode, enable allow_raw_vfw (-allow_raw_vfw "
       "1)\nCould not find tag for codec pcm_s16le",
       "-i in.avi -c:v libx264 -pix_fmt yuv420p -c:a copy out.mkv"},
      {"-f webm wins over extension", "-i in.mkv -f webm -c copy out.bin", webm_h264.c_str(),
       "-i in.mkv -f webm -c copy -c:v libvpx-vp9 -pix_fmt yuv420p -c:a libopus out.bin"},
      {"first -f counts", "-f lavfi -i x -f webm -c:v copy out.webm", webm_h264.c_str(),
       "-f lavfi -i x -f webm -c:v libx264 -pix_fmt yuv420p out.webm"},
      {"capital extension", "-i in.mkv -c copy OUT.WEBM", webm_h264.c_str(),
       "-i in.mkv -c copy -c:v libvpx-vp9 -pix_fmt yuv420p -c:a libopus OUT.WEBM"},
      {"audio refused, only video copied", "-i in.mkv -c:v copy -c:a libopus out.mp4", pcm_mp4.c_str(), nullptr},
      {"two video copies", "-i a.mkv -i b.mkv -map 0:v -c:v copy -map 1:v -c:v copy out.mp4", rare.c_str(),
       "-i a.mkv -i b.mkv -map 0:v -c:v libx264 -pix_fmt yuv420p -map 1:v -c:v libx264 -pix_fmt yuv420p out.mp4"},
      {"only supported in mp4", "-i in.mkv -c:v copy -c:a copy out.mov",
       "  Stream #0:1: Audio: opus\n[mov @ 0x1] opus only supported in MP4.", "-i in.mkv -c:v copy -c:a aac out.mov"},
      {"specific before generic keeps insertion after the generic copy", "-i in.mkv -c:v copy -c copy out.webm",
       webm_h264.c_str(), "-i in.mkv -c:v libvpx-vp9 -pix_fmt yuv420p -c copy -c:a libopus out.webm"},
  };
  run_table(cases, stream_copy_reencode_args);
}

// A retry needs two things together: a hardware encoder as the value of a codec option, and an
// output line that carries that encoder's tag along with words of failure. The rows with nullptr
// each lack one of them.
TEST(GpuFallback, Table) {
  const char* nvenc_err =
      "[h264_nvenc @ 0x55] OpenEncodeSessionEx failed: unsupported device (2): (no details)\n"
      "[h264_nvenc @ 0x55] No capable devices found";
  // Here the cause stands in the tagged first line, while the second line is general and does not
  // name the encoder.
  const char* nvenc_51 =
      "[h264_nvenc @ 0x55bdf4329ec0] Cannot load libcuda.so.1\nError initializing output "
      "stream 0:0 -- Error while opening encoder for output stream #0:0";
  // Another tag form: the encoder name follows the output stream after a slash instead of opening
  // the bracket.
  const char* vost_err = "[vost#0:0/hevc_nvenc @ 0x1] Error while opening encoder - maybe incorrect parameters";
  const char* qsv = "[hevc_qsv @ 0x5639] Error initializing an internal MFX session: unsupported (-3)";
  const char* amf = "[av1_amf @ 0x1] encoder->Init() failed with error 1";
  // Quality values are rescaled, not copied. The 0 to 255 range of av1_amf maps onto CRF 0 to 63:
  // 128 x 63 / 255 = 31.6 gives 32, 300 is held at 63 and -5 at 0. A Media Foundation quality of 1
  // gives (100 - 1) / 2 = 49.5, rounded to 50. Text that is no number drops the option. "-b:v 0"
  // goes, but a real rate such as 5M stays. The profile is dropped where the pixel format is
  // 10-bit or 4:4:4. Pixel formats are translated inside a filter's format list too, entry by
  // entry.
  const std::vector<Case> cases = {
      {"nvenc main case",
       "-i in.mkv -c:v h264_nvenc -preset p5 -rc vbr -cq 23 -b:v 0 -pix_fmt nv12 -profile:v high "
       "-c:a aac out.mp4",
       nvenc_err, "-i in.mkv -c:v libx264 -crf 23 -preset slow -pix_fmt yuv420p -profile:v high -c:a aac out.mp4"},
      {"ffmpeg 5.1 cannot load libcuda", "-i in.mkv -c:v h264_nvenc -cq 23 out.mp4", nvenc_51,
       "-i in.mkv -c:v libx264 -crf 23 out.mp4"},
      {"non-zero b:v stays", "-i in -c:v h264_nvenc -b:v 5M out.mp4", nvenc_err, "-i in -c:v libx264 -b:v 5M out.mp4"},
      {"hevc 10-bit drops profile", "-i in -c:v hevc_nvenc -pix_fmt p010le -profile:v main10 out.mkv", vost_err,
       "-i in -c:v libx265 -pix_fmt yuv420p10le out.mkv"},
      {"444 drops profile", "-i in -c:v h264_qsv -pix_fmt yuv444p -profile:v high out.mp4",
       "[h264_qsv @ 0x1] Error initializing", "-i in -c:v libx264 -pix_fmt yuv444p out.mp4"},
      {"constrained baseline", "-i in -c:v h264_amf -pix_fmt yuv420p -profile:v constrained_baseline out.mp4",
       "[h264_amf @ 0x1] could not init", "-i in -c:v libx264 -pix_fmt yuv420p -profile:v baseline out.mp4"},
      {"vf format nv12", "-i in -c:v h264_nvenc -vf scale=640:-2,format=nv12 -profile:v high out.mp4", nvenc_err,
       "-i in -c:v libx264 -vf scale=640:-2,format=yuv420p -profile:v high out.mp4"},
      {"vf format list", "-i in -c:v hevc_qsv -vf format=p010le|nv12 -profile:v main out.mkv", qsv,
       "-i in -c:v libx265 -vf format=yuv420p10le|yuv420p out.mkv"},
      {"av1_amf 128", "-i in -c:v av1_amf -qp_i 128 -qp_p 128 out.mkv", amf, "-i in -c:v libsvtav1 -crf 32 out.mkv"},
      {"av1_amf 255", "-i in -c:v av1_amf -qp_i 255 out.mkv", amf, "-i in -c:v libsvtav1 -crf 63 out.mkv"},
      {"av1_amf 0", "-i in -c:v av1_amf -qp_i 0 out.mkv", amf, "-i in -c:v libsvtav1 -crf 0 out.mkv"},
      {"av1_amf 300", "-i in -c:v av1_amf -qp_i 300 out.mkv", amf, "-i in -c:v libsvtav1 -crf 63 out.mkv"},
      {"av1_amf negative", "-i in -c:v av1_amf -qp_i -5 out.mkv", amf, "-i in -c:v libsvtav1 -crf 0 out.mkv"},
      {"av1_amf not a number", "-i in -c:v av1_amf -qp_i high out.mkv", amf, "-i in -c:v libsvtav1 out.mkv"},
      {"av1_nvenc p7", "-i in -c:v av1_nvenc -preset p7 out.mkv", "[av1_nvenc @ 0x1] error",
       "-i in -c:v libsvtav1 -preset 4 out.mkv"},
      {"h264_amf balanced", "-i in -c:v h264_amf -preset balanced out.mp4", "[h264_amf @ 0x1] error",
       "-i in -c:v libx264 -preset medium out.mp4"},
      {"unknown preset passes", "-i in -c:v h264_qsv -preset slow out.mp4", "[h264_qsv @ 0x1] error",
       "-i in -c:v libx264 -preset slow out.mp4"},
      {"later cq wins", "-i in -c:v h264_nvenc -cq 20 -cq 30 out.mp4", nvenc_err, "-i in -c:v libx264 -crf 30 out.mp4"},
      {"no error word", "-i in -c:v h264_nvenc out.mp4", "[h264_nvenc @ 0x1] using preset p4", nullptr},
      {"other encoder's error", "-i in -c:v h264_nvenc -c:a libopus out.mp4",
       "[libopus @ 0x1] error\n[mp4 @ 0x2] could not find tag", nullptr},
      {"software only", "-i in -c:v libx264 out.mp4", "[libx264 @ 0x1] error", nullptr},
      {"gpu name after other option", "-i in -metadata h264_nvenc out.mp4", nvenc_err, nullptr},
      // Media Foundation's quality (the page's 100 - 2 x the constant-quality value) becomes that value again.
      {"media foundation h264", "-i in -c:v h264_mf -rate_control quality -quality 70 -pix_fmt nv12 out.mp4",
       "[h264_mf @ 0x1] could not find any MFT for the given media type",
       "-i in -c:v libx264 -crf 15 -pix_fmt yuv420p out.mp4"},
      {"media foundation: the page's default quality", "-i in -c:v h264_mf -rate_control quality -quality 58 out.mp4",
       "[h264_mf @ 0x1] could not find any MFT", "-i in -c:v libx264 -crf 21 out.mp4"},
      {"media foundation: best quality", "-i in -c:v hevc_mf -quality 100 out.mkv", "[hevc_mf @ 0x1] failed",
       "-i in -c:v libx265 -crf 0 out.mkv"},
      {"media foundation: lowest quality", "-i in -c:v hevc_mf -quality 1 out.mkv", "[hevc_mf @ 0x1] failed",
       "-i in -c:v libx265 -crf 50 out.mkv"},
      {"media foundation: no number", "-i in -c:v h264_mf -quality high out.mp4", "[h264_mf @ 0x1] failed",
       "-i in -c:v libx264 out.mp4"},
      {"media foundation hevc without its DLL", "-i in -c:v hevc_mf -b:v 4M -scenario camera_record out.mkv",
       "[hevc_mf @ 0x1] DLL mfplat.dll failed to open", "-i in -c:v libx265 -b:v 4M out.mkv"},
      {"gpu then software: position of gpu", "-i in -c:v h264_nvenc -c:v libx264 out.mp4", nvenc_err,
       "-i in -c:v libx264 -c:v libx264 out.mp4"},
  };
  run_table(cases, gpu_encoder_cpu_fallback_args);

  // The position is that of the encoder name, not of its option: counting from 0, "-i" is 0, "in"
  // 1, "-c:v" 2 and "h264_nvenc" 3. The software encoder named later in the command does not hide
  // it.
  auto at = gpu_encoder_of(A("-i in -c:v h264_nvenc -c:v libx264 out.mp4"));
  EXPECT_EQ(at.name.value_or(""), "h264_nvenc");
  EXPECT_EQ(at.position.value_or(0), 3u);
  EXPECT_FALSE(gpu_encoder_of(A("-i in -c:v libx264 out.mp4")).name);
  // The line comes back in lower case, so callers that compare or show it must not expect ffmpeg's
  // own capitals.
  EXPECT_EQ(gpu_encoder_failure_line("h264_nvenc", L(nvenc_51)).value_or(""),
            "[h264_nvenc @ 0x55bdf4329ec0] cannot load libcuda.so.1");
  EXPECT_EQ(gpu_encoder_failure_line("hevc_nvenc", L(vost_err)).value_or(""), L(vost_err)[0]);
  // The third tag form, with "enc:" before the name.
  EXPECT_TRUE(gpu_encoder_failure_line("h264_qsv", L("[enc:h264_qsv @ 0x1] could not open")).has_value());
}

// The encoders of the Windows build without the heavy encoders (no x265, libaom or SVT-AV1), as its
// "ffmpeg -encoders" lists them.
const char* kLightListing =
    "Encoders:\n"
    " V..... = Video\n"
    " A..... = Audio\n"
    " ------\n"
    " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n"
    " V....D libvpx-vp9           libvpx VP9 (codec vp9)\n"
    " V....D h264_mf              H264 via MediaFoundation (codec h264)\n"
    " V....D hevc_mf              HEVC via MediaFoundation (codec hevc)\n"
    " V....D hevc_nvenc           NVIDIA NVENC hevc encoder (codec hevc)\n"
    " A....D libopus              libopus Opus (codec opus)\n";

// A hardware encoder that failed is replaced by the closest software encoder the build holds; a build that
// holds none of them gets no rerun.
TEST(GpuFallback, TakesAnEncoderTheBuildHolds) {
  // The legend rows of the listing (" V..... = Video") look much like encoder rows; the exact set
  // below shows that they add no names, and that audio encoders are kept as well.
  const BuildEncoders light = encoders_of_listing(kLightListing);
  ASSERT_TRUE(light.names);
  EXPECT_EQ(*light.names, (std::set<std::string, std::less<>>{"libx264", "libvpx-vp9", "h264_mf", "hevc_mf",
                                                              "hevc_nvenc", "libopus"}));
  // An absent set means that the build is not known, which differs from a known set without a
  // fitting encoder. The first gets the preferred replacement, the second gets none.
  EXPECT_FALSE(encoders_of_listing("ffmpeg: not a listing\n").names) << "no rows: not known";
  const BuildEncoders aom_only{std::set<std::string, std::less<>>{"libaom-av1", "libx264"}};
  // A known build with an encoder in it, but none that can stand in for a hardware one.
  const BuildEncoders nothing{std::set<std::string, std::less<>>{"mpeg4"}};
  // Like Case, with the build added. The pointer refers to one of the three local builds above,
  // which outlive the loop.
  struct Row {
    const char* name;
    const BuildEncoders* have;
    const char* cmd;
    const char* output;
    const char* expected;  // nullptr = no rerun
  };
  // The replacement may change the codec, and the other options then follow the encoder really
  // chosen. From hevc_mf, quality 58 becomes CRF (100 - 58) / 2 = 21 even though libx264 takes
  // over. The preset p7 turns into "-cpu-used 2" for libaom, and without a preset the speed is 6,
  // since libaom's own default is very slow. libvpx-vp9 and libaom end up with "-b:v 0", which
  // they need for constant quality, whereas libx264 loses it.
  const Row rows[] = {
      {"hevc_mf without x265: H.264 at the same quality", &light,
       "-i in -c:v hevc_mf -rate_control quality -quality 58 -pix_fmt nv12 out.mp4", "[hevc_mf @ 0x1] failed",
       "-i in -c:v libx264 -crf 21 -pix_fmt yuv420p out.mp4"},
      {"hevc_nvenc without x265 keeps x264's profile and preset", &light,
       "-i in -c:v hevc_nvenc -preset p5 -rc vbr -cq 26 -b:v 0 -profile:v main out.mkv",
       "[hevc_nvenc @ 0x1] no capable devices found",
       "-i in -c:v libx264 -crf 26 -preset slow -profile:v main out.mkv"},
      {"h264 keeps x264", &light, "-i in -c:v h264_mf -quality 70 out.mp4", "[h264_mf @ 0x1] failed",
       "-i in -c:v libx264 -crf 15 out.mp4"},
      {"av1 without SVT-AV1 or libaom: VP9 at constant quality", &light,
       "-i in -c:v av1_nvenc -preset p4 -rc vbr -cq 35 -b:v 0 -profile:v main out.webm", "[av1_nvenc @ 0x1] error",
       "-i in -c:v libvpx-vp9 -crf 35 -b:v 0 out.webm"},
      {"av1 with libaom alone: its speed from the preset", &aom_only,
       "-i in -c:v av1_qsv -preset p7 -global_quality 30 out.mkv", "[av1_qsv @ 0x1] error",
       "-i in -c:v libaom-av1 -crf 30 -cpu-used 2 -row-mt 1 -b:v 0 out.mkv"},
      {"av1 with libaom alone and no preset: a usable speed", &aom_only, "-i in -c:v av1_amf -qp_i 128 out.mkv",
       "[av1_amf @ 0x1] encoder->Init() failed", "-i in -c:v libaom-av1 -crf 32 -cpu-used 6 -row-mt 1 -b:v 0 out.mkv"},
      {"a build without any of them: no rerun", &nothing, "-i in -c:v hevc_mf -quality 58 out.mp4",
       "[hevc_mf @ 0x1] failed", nullptr},
  };
  for (const auto& r : rows) {
    // The checks below do not print the row's name themselves, so the trace is what tells which
    // row failed.
    SCOPED_TRACE(r.name);
    auto got = gpu_encoder_cpu_fallback_args_for(A(r.cmd), L(r.output), *r.have);
    if (!r.expected) {
      EXPECT_FALSE(got) << show(got);
    } else {
      // A missing retry ends the whole test here, so the checks after the loop are skipped too.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, A(r.expected)) << show(got);
    }
  }
  // The order of preference shows in these calls: HEVC goes to libx265 and then libx264. For AV1
  // the light build yields VP9 although it also holds libx264.
  EXPECT_EQ(gpu_software_replacement("hevc_mf", light), "libx264");
  EXPECT_EQ(gpu_software_replacement("hevc_mf"), "libx265") << "an unknown build: the first choice";
  EXPECT_EQ(gpu_software_replacement("av1_amf", light), "libvpx-vp9");
  // An empty string stands for "no replacement", both for a build that has none and for a name
  // that is not a hardware encoder.
  EXPECT_EQ(gpu_software_replacement("hevc_mf", nothing), "");
  EXPECT_EQ(gpu_software_replacement("libx264", light), "") << "not a hardware encoder";
  // The candidates in order of preference, joined as readable text.
  EXPECT_EQ(gpu_software_wanted("hevc_nvenc"), "libx265 or libx264");
}

TEST(SettingsFallback, Table) {
  // The upper bound in this message, 256000, is the value that the retry writes in place of the
  // requested 320k.
  const char* opus =
      "[libopus @ 0x5632] The bit rate 320000 bps is unsupported. Please choose a value between 500 "
      "and 256000.\nError initializing output stream 0:0";
  // The same wording from a video encoder. The tag decides whether -b:v or -b:a is lowered.
  const char* video_rate =
      "[libvpx @ 0x1] The bit rate 9000000 bps is unsupported. Please choose a value between "
      "1 and 8000000.";
  const char* alpha = "[libx265 @ 0x1] Loaded libx265 does not support alpha layer encoding.";
  const char* dnx =
      "[dnxhd @ 0x5571] video parameters incompatible with DNxHD. Valid DNxHD profiles:\n"
      "[dnxhd @ 0x5571] Frame size: 1920x1080p; bitrate: 175Mbps; pixel format: yuv422p10";
  // The part before the arrow describes the frames that were refused, the part after it the wanted
  // result. Only the tags on the left are at fault.
  const char* sws =
      "[swscaler @ 0x7f] Unsupported input (Operation not supported): fmt:yuv422p10le csp:gbr "
      "prim:reserved trc:reserved -> fmt:yuv420p csp:bt709 prim:bt709 trc:bt709";
  // Two separate refusals in one output; the expected command repairs both at once, so one rerun
  // is enough.
  const std::string opus_and_sws = std::string(opus) + "\n" + sws;
  // A retry has to change something: a rate already at 256000, or yuv420p without alpha, gives
  // none. Dropping alpha keeps the chroma and depth, so yuva444p10le becomes yuv444p10le. Without
  // -pix_fmt one is added after the encoder: yuv444p, or yuv420p when a main profile is set, as
  // that profile holds only 4:2:0. DNxHD moves to DNxHR, which is not bound to fixed frame sizes,
  // and the fixed bitrate goes because the profile sets the rate. An indexed option such as
  // "-c:a:0" is not matched. The colour rows name an input that does not exist, so no tags can be
  // read from it.
  const std::vector<Case> cases = {
      {"opus bitrate", "-i in.mkv -c:a libopus -b:a 320k out.ogg", opus, "-i in.mkv -c:a libopus -b:a 256000 out.ogg"},
      {"video bitrate", "-i in -c:v libvpx -b:v 9M out.webm", video_rate, "-i in -c:v libvpx -b:v 8000000 out.webm"},
      {"same ceiling", "-i in -c:a libopus -b:a 256000 out.ogg", opus, nullptr},
      {"no b:a option", "-i in -c:a libopus out.ogg", opus, nullptr},
      {"stream-indexed codec option", "-i in -c:a:0 libopus -b:a 320k out.ogg", opus, nullptr},
      {"alpha pix_fmt", "-i in -c:v libx265 -pix_fmt yuva420p out.mkv", alpha,
       "-i in -c:v libx265 -pix_fmt yuv420p out.mkv"},
      {"alpha 444 10-bit", "-i in -c:v libx265 -pix_fmt yuva444p10le out.mkv", alpha,
       "-i in -c:v libx265 -pix_fmt yuv444p10le out.mkv"},
      {"alpha no pix_fmt", "-i in -c:v libx265 -crf 20 out.mkv", alpha,
       "-i in -c:v libx265 -pix_fmt yuv444p -crf 20 out.mkv"},
      {"alpha with profile", "-i in -c:v libx265 -profile:v main out.mkv", alpha,
       "-i in -c:v libx265 -pix_fmt yuv420p -profile:v main out.mkv"},
      {"alpha already yuv420p", "-i in -c:v libx265 -pix_fmt yuv420p out.mkv", alpha, nullptr},
      {"dnxhd no profile", "-i in -c:v dnxhd -b:v 36M out.mov", dnx,
       "-i in -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p out.mov"},
      {"dnxhd in place", "-i in -c:v dnxhd -profile:v dnxhd -pix_fmt yuv422p10le -b:v 36M out.mov", dnx,
       "-i in -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p out.mov"},
      {"dnxhd text, other encoder", "-i in -c:v prores_ks out.mov", dnx, nullptr},
      {"colour only", "-i /nonexistent/in.mxf -c:v libx264 out.mp4", sws,
       "-i /nonexistent/in.mxf -c:v libx264 -vf setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown "
       "out.mp4"},
      {"bitrate and colour", "-i /nonexistent/in.mxf -c:v libx264 -c:a libopus -b:a 320k out.mkv", opus_and_sws.c_str(),
       "-i /nonexistent/in.mxf -c:v libx264 -c:a libopus -b:a 256000 -vf "
       "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown out.mkv"},
  };
  run_table(cases, encoder_settings_fallback_args);
}

// Only tags that cannot be right are replaced, one by one. Where the optional last argument has a
// usable value for that tag it is taken, otherwise "unknown".
TEST(ColourTags, SetparamsRules) {
  const tarv::Json bt709 = {{"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"}};
  // A GBR matrix contradicts a YUV pixel format, and "reserved" primaries or transfer are not real
  // values, so the three tags are all rewritten.
  EXPECT_EQ(color_tags_setparams("yuv422p10le", "gbr", "reserved", "reserved", bt709).value_or(""),
            "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709");
  EXPECT_EQ(color_tags_setparams("yuv422p10le", "gbr", "reserved", "reserved").value_or(""),
            "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown");
  // Replacement values are checked as well: one that is itself unusable for YUV must not be
  // written back. Primaries and transfer are valid here, so the filter names the matrix alone.
  for (const char* bad : {"unspecified", "unknown", "reserved", "gbr"}) {
    EXPECT_EQ(color_tags_setparams("yuv420p", "gbr", "bt709", "bt709", {{"color_space", bad}}).value_or(""),
              "setparams=colorspace=unknown")
        << bad;
  }
  // With RGB pixel formats the gbr matrix is correct and must stay. Reserved primaries are still
  // repaired, and then without touching the matrix.
  for (const char* rgb : {"gbrp", "rgb24", "bgra", "x2rgb10le"}) {
    EXPECT_FALSE(color_tags_setparams(rgb, "gbr", "bt709", "bt709")) << rgb;
    EXPECT_EQ(color_tags_setparams(rgb, "gbr", "reserved", "bt709").value_or(""), "setparams=color_primaries=unknown");
  }
  // Of the matrix names tried on YUV, gbr is the one that sets off a fix; these three leave the
  // frames alone.
  for (const char* csp : {"rgb", "unknown", "reserved"})
    EXPECT_FALSE(color_tags_setparams("yuv420p", csp, "bt709", "bt709"));
  EXPECT_FALSE(color_tags_setparams("yuv420p", "bt709", "bt709", "bt709"));
  // Tags are compared in lower case and come back that way.
  EXPECT_EQ(_valid_color_tag("BT709", false).value_or(""), "bt709");
  EXPECT_EQ(_valid_color_tag("rgb", true).value_or(""), "rgb");
  EXPECT_FALSE(_valid_color_tag(std::nullopt, true));
}

// The setparams filter must be the first in the chain: it relabels the frames before the scaler
// sees them, and behind the scale filter it would come too late.
TEST(ColourTags, FixArgsPlacement) {
  const char* sws =
      "[swscaler @ 0x7f] Unsupported input (Operation not supported): fmt:yuv422p10le csp:gbr "
      "prim:reserved trc:reserved -> fmt:yuv420p";
  // The input path does not exist, so there are no tags to take over and the three parts are
  // "unknown".
  const std::string fix = "setparams=colorspace=unknown:color_primaries=unknown:color_trc=unknown";
  // These commands are built in named strings because the rows below keep only pointers to their
  // text.
  const std::string before_scale = "-i /none.mxf -vf " + fix + ",scale=640:-2 out.mp4";
  const std::string no_filter = "-i /none.mxf -c:v libx264 -vf " + fix + " out.mp4";
  const std::string filter_v = "-i /none.mxf -filter:v " + fix + ",format=yuv420p out.mp4";
  // The fix joins an existing -vf or -filter:v under the spelling used, and adds -vf before the
  // output only if neither is there. A -filter_complex graph is left alone, since ffmpeg does not
  // allow a simple filter on a stream that comes out of one. A setparams already in the chain
  // means the fix was made before, so a second refusal cannot start an endless round of retries.
  const std::vector<Case> stable = {
      {"before scale", "-i /none.mxf -vf scale=640:-2 out.mp4", sws, before_scale.c_str()},
      {"no filter", "-i /none.mxf -c:v libx264 out.mp4", sws, no_filter.c_str()},
      {"filter:v", "-i /none.mxf -filter:v format=yuv420p out.mp4", sws, filter_v.c_str()},
      {"filter_complex", "-i /none.mxf -filter_complex [0:v]scale=2:2 out.mp4", sws, nullptr},
      {"already fixed", "-i /none.mxf -vf setparams=color_trc=unknown,scale=2:2 out.mp4", sws, nullptr},
      {"no refusal", "-i /none.mxf -vf scale=2:2 out.mp4", "conversion failed!", nullptr},
  };
  run_table(stable, invalid_color_tags_fix_args);
}

}  // namespace

namespace {

// Random argument lists and outputs built from the words the rules look for: no builder changes its
// input, fails, or loses the output path.
TEST(RetryBuilders, InvariantsOnRandomInput) {
  // The seed is fixed and the numbers are reduced with % instead of a standard distribution. The
  // mt19937 sequence is laid down by the C++ standard, so a failing command comes up again on each
  // platform.
  std::mt19937 rng(777);
  // Options and values are mixed without regard to grammar, so an option may be followed by
  // another option or lack its value. The builders must cope with such lists without reading past
  // the end.
  const std::vector<std::string> words = {"-i",
                                          "-c",
                                          "-codec",
                                          "-c:v",
                                          "-c:a",
                                          "-vcodec",
                                          "-acodec",
                                          "copy",
                                          "-f",
                                          "webm",
                                          "h264_nvenc",
                                          "av1_amf",
                                          "hevc_qsv",
                                          "libopus",
                                          "libx265",
                                          "dnxhd",
                                          "-b:v",
                                          "-b:a",
                                          "0",
                                          "320k",
                                          "-pix_fmt",
                                          "nv12",
                                          "yuva420p",
                                          "-profile:v",
                                          "-preset",
                                          "p7",
                                          "-cq",
                                          "-qp_i",
                                          "255",
                                          "-vf",
                                          "format=nv12|p010le",
                                          "-filter_complex",
                                          "-rc"};
  // Written in lower case because these lines go to the builders directly, without the conversion
  // that the tables use.
  const std::vector<std::string> output_lines = {
      "[h264_nvenc @ 0x1] cannot load libcuda.so.1",
      "[av1_amf @ 0x2] error",
      "stream #0:0: video: h264",
      "stream #0:1: audio: aac",
      "only vp8 or vp9 or av1 video",
      "could not find tag for codec aac",
      "allow_raw_vfw",
      "[libopus @ 0x3] the bit rate 1 bps is unsupported. please choose a value between 1 and 9",
      "[libx265 @ 0x4] loaded libx265 does not support alpha layer encoding",
      "video parameters incompatible with dnxhd",
      "] h264 only supported in mp4"};
  for (int k = 0; k < 3000; ++k) {
    ArgList cmd;
    // From 0 to 9 words; with 0 the command is just "-y out.mp4".
    int len = static_cast<int>(rng() % 10);
    for (int j = 0; j < len; ++j) cmd.push_back(words[rng() % words.size()]);
    // An option written last would take the output path as its value: "-y" stands between them.
    cmd.push_back("-y");
    cmd.push_back("out.mp4");
    Lines lines;
    // From 0 to 3 lines, so empty output and repeated lines both occur.
    int n = static_cast<int>(rng() % 4);
    for (int j = 0; j < n; ++j) lines.push_back(output_lines[rng() % output_lines.size()]);
    const ArgList before = cmd;
    // The braced list needs one common function pointer type, so a builder added here must have
    // exactly the same signature as the other three.
    for (auto builder : {stream_copy_reencode_args, gpu_encoder_cpu_fallback_args, encoder_settings_fallback_args}) {
      auto out = builder(cmd, lines);
      // Stops at the first change, because the next builder gets the same cmd and would be tested
      // on damaged input.
      ASSERT_EQ(cmd, before);
      if (out) {
        // back() on an empty list is undefined, hence the hard stop before it is used.
        ASSERT_FALSE(out->empty());
        EXPECT_EQ(out->back(), "out.mp4") << quote_args_posix(cmd);
        // An unchanged command would only fail in the same way again, so a builder with nothing to
        // change must return no value.
        EXPECT_NE(*out, cmd);
      }
    }
  }
}

}  // namespace
