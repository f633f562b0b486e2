// Output preparation (empty outputs, fallback names, edit-safe encodes) and the subtitle rewrites:
// tables for the pure rules, real MKV inputs for the probes and the sidecar files they lead to.
#include <gtest/gtest.h>

#include <filesystem>

#include "ffmpeg/output_prep.h"
#include "ffmpeg/subtitles.h"
#include "ffmpeg/tool_env.h"
#include "media_support.h"
#include "rules_support.h"

namespace {

using namespace tarv::ffmpeg;
using namespace tarv::ffmpeg::testing_support;
namespace fs = std::filesystem;

// The empty output a run left is found, never removed here (the job runner removes it under the one path
// rule, and only when its run made it); anything else is no empty output.
TEST(OutputPrep, EmptyOutputFound) {
  tarv::testing::TempDir dir;
  const std::string empty = (dir / "empty.mp4").string();
  const std::string one = (dir / "one.mp4").string();
  tarv::testing::write_file(empty, "");
  tarv::testing::write_file(one, "x");
  fs::create_directory(dir / "folder.mp4");
  EXPECT_EQ(empty_ffmpeg_output({"-i", "in", "\"" + empty + "\""}).value_or(""), empty);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_FALSE(empty_ffmpeg_output({"-i", "in", one}));
  EXPECT_TRUE(fs::exists(one));
  EXPECT_FALSE(empty_ffmpeg_output({"-i", "in", "-"}));
  EXPECT_FALSE(empty_ffmpeg_output({"-i", "in", (dir / "missing.mp4").string()}));
  EXPECT_FALSE(empty_ffmpeg_output({"-i", "in", (dir / "folder.mp4").string()}));
  EXPECT_FALSE(empty_ffmpeg_output({}));
  // A link to an empty file is not the run's own output file: left alone, and so is its target.
  const std::string target = (dir / "target.mp4").string();
  tarv::testing::write_file(target, "");
  fs::create_symlink(target, dir / "link.mp4");
  EXPECT_FALSE(empty_ffmpeg_output({"-i", "in", (dir / "link.mp4").string()}));
  EXPECT_TRUE(fs::exists(target));
}

TEST(OutputPrep, FallbackOutputName) {
  const std::pair<const char*, bool> cases[] = {
      {"-i in.mkv /tmp/x/video.mp4", true},
      {"-i in.mkv \"/tmp/my dir/video.mp4\"", true},
      {"-i in.mkv video", true},
      {"-i in.mkv /tmp/Video.mp4", false},
      {"-i in.mkv \"/tmp/my video.mp4\"", false},
      {"-i in.mkv /tmp/video.mp4.part", false},
      {"", false},
      {"-i in.mkv /tmp/myvideo.mp4", false},
  };
  for (const auto& [cmd, expected] : cases) EXPECT_EQ(is_fallback_output(std::string(cmd)), expected) << cmd;
  EXPECT_FALSE(is_fallback_output(std::nullopt));
  EXPECT_EQ(_last_arg(std::string("-i a \"b c\"")), "b c");
  EXPECT_EQ(_last_arg(std::string("   ")), "");

  tarv::testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::string cmd = "ffmpeg -i \"" + d + "/in.webm\" -c:v libx264 \"" + d + "/video.mp4\"";
  struct Row {
    std::optional<std::string> title;
    std::string expected_name;
  };
  const Row rows[] = {
      {"What: a title?", "What_ a title_.mp4"},
      {"Tabs\tand\nlines  here...  ", "Tabs and lines here.mp4"},
      {std::nullopt, "video.mp4"},
      {"", "video.mp4"},
      {"a/b\\c|d*e<f>g\"h", "a_b_c_d_e_f_g_h.mp4"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(retitle_fallback_output(cmd, row.title),
              "ffmpeg -i \"" + d + "/in.webm\" -c:v libx264 \"" + d + "/" + row.expected_name + "\"")
        << row.expected_name;
  }
  tarv::testing::write_file(dir / "Taken.mp4", "x");
  tarv::testing::write_file(dir / "Taken (2).mp4", "x");
  // The first free "name (n)", as Images, GIF, Convert and plain downloads take it.
  EXPECT_EQ(_last_arg(retitle_fallback_output(cmd, std::string("Taken"))), d + "/Taken (1).mp4");
  tarv::testing::write_file(dir / "Taken (1).mp4", "x");
  EXPECT_EQ(_last_arg(retitle_fallback_output(cmd, std::string("Taken"))), d + "/Taken (3).mp4");
  tarv::testing::write_file(dir / "video.mp4", "x");
  EXPECT_EQ(_last_arg(retitle_fallback_output(cmd, std::string(""))), d + "/video (1).mp4");
  const std::string other = "-i in.webm " + d + "/clip.mp4";
  EXPECT_EQ(retitle_fallback_output(other, std::string("Title")), other);
}

TEST(OutputPrep, EditSafe) {
  struct Split {
    const char* cmd;
    const char* command;
    bool flag;
    const char* encoder;  // nullptr = none
  };
  const Split splits[] = {
      {"-i a -c:v copy out.mp4 |EDIT_SAFE|", "-i a -c:v copy out.mp4", true, nullptr},
      {"-i a out.mp4|EDIT_SAFE|  h264_qsv  ", "-i a out.mp4", true, "h264_qsv"},
      {"-i a out.mp4|EDIT_SAFE|hevc_nvenc", "-i a out.mp4|EDIT_SAFE|hevc_nvenc", false, nullptr},
      {"-i a|EDIT_SAFE|x out.mp4|EDIT_SAFE|h264_amf", "-i a|EDIT_SAFE|x out.mp4", true, "h264_amf"},
      {"-i a out.mp4", "-i a out.mp4", false, nullptr},
  };
  for (const auto& s : splits) {
    auto r = split_edit_safe_marker(s.cmd);
    EXPECT_EQ(r.command, s.command) << s.cmd;
    EXPECT_EQ(r.edit_safe, s.flag) << s.cmd;
    EXPECT_EQ(r.gpu_encoder.value_or("<none>"), s.encoder ? s.encoder : "<none>") << s.cmd;
  }
  const std::string cmd = "-i in.webm -c:v copy -c:a copy out.mp4";
  struct Row {
    std::optional<std::string> v, a, gpu;
    std::string expected;
  };
  const Row rows[] = {
      {" VP9 ", std::nullopt, std::nullopt,
       "-i in.webm -c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p -c:a copy out.mp4"},
      {"H264", "pcm_s16le", std::nullopt, cmd},
      {std::nullopt, "opus", std::nullopt, "-i in.webm -c:v copy -c:a aac -b:a 320k out.mp4"},
      {"av1", std::nullopt, "h264_amf",
       "-i in.webm -c:v h264_amf -quality quality -rc cqp -qp_i 18 -qp_p 18 -pix_fmt yuv420p -c:a copy out.mp4"},
      {"av1", std::nullopt, "hevc_nvenc",
       "-i in.webm -c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p -c:a copy out.mp4"},
  };
  for (const auto& row : rows) EXPECT_EQ(edit_safe_ffmpeg_args(cmd, row.v, row.a, row.gpu), row.expected);
}

TEST(SubtitleRules, LanguageMaps) {
  struct Row {
    const char* args;
    std::vector<std::string> langs;
    const char* expected;
  };
  const Row rows[] = {
      {"-i in.mkv -map 0:v -map 0:a out.mkv", {"fre"}, "-i in.mkv -map 0:v -map 0:a out.mkv"},
      {"-i in.mkv -map 0:v -map 0:s:m:language:fre? out.mkv", {""}, "-i in.mkv -map 0:v -map 0:s? out.mkv"},
      {"-i in.mkv -map 0:v -map 0:s:m:language:fre? out.mkv", {"und"}, "-i in.mkv -map 0:v -map 0:s? out.mkv"},
      {"-i in -map 0:s:m:language:fre? -map 0:v -map 0:s:m:language:eng? out.mkv",
       {"fre", "und"},
       "-i in -map 0:s:m:language:fre -map 0:v out.mkv"},
      {"-i in -map 0:s:m:language:FRE? out.mkv", {" fre "}, "-i in -map 0:s:m:language:FRE out.mkv"},
      {"-i in -map 0:s:m:language:fre? out.mkv", {"FRE"}, "-i in -map 0:s:m:language:fre out.mkv"},
      {"-i in -map 0:s:m:language:fre? -map 0:s:m:language:fre? out.mkv",
       {"fre"},
       "-i in -map 0:s:m:language:fre -map 0:s:m:language:fre out.mkv"},
      {"-i in -map 0:s:m:language:fre? -map 0:s:m:language:eng? out.mkv", {}, "-i in -map 0:s? out.mkv"},
      {"-i in out.mkv -map", {}, "-i in out.mkv -map"},
  };
  for (const auto& r : rows) EXPECT_EQ(resolve_subtitle_language_maps(A(r.args), r.langs), A(r.expected)) << r.args;
}

TEST(SubtitleRules, Sidecar) {
  using E = SubtitleStreamEntry;
  const std::vector<E> mixed = {
      {2, "subrip", "fre"}, {3, "hdmv_pgs_subtitle", "eng"}, {4, "ass", "fre"}, {5, "subrip", ""}};
  const char* video = "-i in.mkv -map 0:v -c:v libx264 out.mp4";
  struct Row {
    std::string block;
    std::vector<E> streams;
    std::string expected_tail;
  };
  const Row rows[] = {
      {"-map 0:s? -c:s srt film.srt", mixed,
       "-map 0:2 -c:s srt film.fre.srt -map 0:4 -c:s srt film.fre.2.srt -map 0:5 -c:s srt film.3.srt"},
      {"-map 0:s:m:language:fre? -c:s srt film.SRT",
       {{2, "subrip", "fre"}, {3, "subrip", "eng"}},
       "-map 0:2 -c:s srt film.srt"},
      {"-map 0:s:m:language:fre? -map 0:s:m:language:eng? -c:s srt film.srt",
       {{2, "subrip", "fre"}, {3, "subrip", "eng"}},
       "-map 0:2 -c:s srt film.fre.srt -map 0:3 -c:s srt film.eng.srt"},
      // The language exists only as an image track: nothing chosen, so every text track.
      {"-map 0:s:m:language:eng? -c:s srt film.srt", mixed,
       "-map 0:2 -c:s srt film.fre.srt -map 0:4 -c:s srt film.fre.2.srt -map 0:5 -c:s srt film.3.srt"},
      {"-map 0:s:1 -c:s srt film.srt", mixed, ""},
      {"-map 0:s:9 -c:s srt film.srt", mixed, ""},
      {"-map 0:s:2 -c:s srt film.srt", mixed, "-map 0:4 -c:s srt film.srt"},
      {"-map 0:s -map 0:s:m:language:fre -c:s srt film.srt", {{2, "subrip", "fre"}}, "-map 0:2 -c:s srt film.srt"},
      {"-map 0:s? -c:s srt film.srt", {}, ""},
  };
  for (const auto& r : rows) {
    const ArgList args = A(std::string(video) + " " + r.block);
    const ArgList expected = A(std::string(video) + (r.expected_tail.empty() ? "" : " " + r.expected_tail));
    EXPECT_EQ(expand_subtitle_sidecar(args, r.streams), expected) << r.block;
  }
  for (const char* unchanged : {"-i in -c:s srt out.mkv", "-i in -c:v libx264 -c:s srt film.srt", "a b c"}) {
    EXPECT_EQ(expand_subtitle_sidecar(A(unchanged), mixed), A(unchanged)) << unchanged;
  }
}

class SubtitleFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarv::testing::TempDir();
    auto srt = [](const std::string& text) { return "1\n00:00:00,000 --> 00:00:00,800\n" + text + "\n\n"; };
    tarv::testing::write_file(dir_->path() / "fr.srt", srt("Bonjour"));
    tarv::testing::write_file(dir_->path() / "fr2.srt", srt("Salut"));
    tarv::testing::write_file(dir_->path() / "en.srt", srt("Hello"));
    tarv::testing::write_file(dir_->path() / "un.srt", srt("Undetermined"));
    tarv::testing::write_file(dir_->path() / "none.srt", srt("Untagged"));
    const std::string d = dir_->path().string() + "/";
    // Stream 0 video, then subtitles 1 fre srt, 2 fre ass, 3 eng srt, 4 "und" srt, 5 srt without a tag.
    // Matroska stores "und" as its default, so ffprobe reports no tag for 4 either.
    auto r = run_ffmpeg({"-f",
                         "lavfi",
                         "-i",
                         "testsrc2=s=64x48:d=1:r=5",
                         "-i",
                         d + "fr.srt",
                         "-i",
                         d + "fr2.srt",
                         "-i",
                         d + "en.srt",
                         "-i",
                         d + "un.srt",
                         "-i",
                         d + "none.srt",
                         "-map",
                         "0",
                         "-map",
                         "1",
                         "-map",
                         "2",
                         "-map",
                         "3",
                         "-map",
                         "4",
                         "-map",
                         "5",
                         "-c:v",
                         "libx264",
                         "-c:s:0",
                         "srt",
                         "-c:s:1",
                         "ass",
                         "-c:s",
                         "srt",
                         "-c:s:1",
                         "ass",
                         "-metadata:s:s:0",
                         "language=fre",
                         "-metadata:s:s:1",
                         "language=fre",
                         "-metadata:s:s:2",
                         "language=eng",
                         "-metadata:s:s:3",
                         "language=und",
                         d + "multi.mkv"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1:r=5", "-i", d + "un.srt", "-map", "0", "-map", "1",
                    "-c:v", "libx264", "-c:s", "srt", "-metadata:s:s:0", "language=und", d + "und.mkv"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string p(const std::string& name) { return (dir_->path() / name).string(); }
  // The subtitle text of one stream as ffmpeg itself renders it to SRT.
  static std::string track_as_srt(const std::string& input, int index) {
    return run_ffmpeg({"-v", "error", "-i", input, "-map", "0:" + std::to_string(index), "-f", "srt", "-"}).output;
  }
  static tarv::testing::TempDir* dir_;
};
tarv::testing::TempDir* SubtitleFiles::dir_ = nullptr;

TEST_F(SubtitleFiles, ProbesReadTheTracks) {
  EXPECT_EQ(subtitle_stream_languages(p("multi.mkv")), (std::vector<std::string>{"fre", "fre", "eng"}));
  const std::vector<SubtitleStreamEntry> expected = {
      {1, "subrip", "fre"}, {2, "ass", "fre"}, {3, "subrip", "eng"}, {4, "subrip", ""}, {5, "subrip", ""}};
  EXPECT_EQ(subtitle_streams(p("multi.mkv")), expected);
  EXPECT_TRUE(subtitle_streams(p("missing.mkv")).empty());
  EXPECT_TRUE(subtitle_stream_languages(p("missing.mkv")).empty());
  // A relative input is found where ffmpeg will look for it (our working folder), not in the install folder.
  const fs::path old = fs::current_path();
  fs::current_path(dir_->path());
  EXPECT_EQ(subtitle_streams("multi.mkv").size(), 5u);
  fs::current_path(old);
}

TEST_F(SubtitleFiles, SidecarsAndLanguageFallbackRunForReal) {
  struct Row {
    std::string input;
    std::string video_maps;                             // subtitle maps of the video output
    std::string block;                                  // sidecar selectors
    std::vector<std::pair<std::string, int>> sidecars;  // expected file -> source stream index
    std::vector<std::string> video_subtitle_langs;      // languages of the video output's subtitle tracks
  };
  const std::vector<Row> rows = {
      {"multi.mkv",
       "-map 0:s:m:language:fre?",
       "-map 0:s?",
       {{"a.fre.srt", 1}, {"a.fre.2.srt", 2}, {"a.eng.srt", 3}, {"a.4.srt", 4}, {"a.5.srt", 5}},
       {"fre", "fre"}},
      {"multi.mkv",
       "-map 0:s:m:language:eng? -map 0:s:m:language:ger?",
       "-map 0:s:m:language:eng?",
       {{"b.srt", 3}},
       {"eng"}},
      // French missing: the video keeps every subtitle track and the sidecars fall back to all of them.
      {"und.mkv", "-map 0:s:m:language:fre?", "-map 0:s:m:language:fre?", {{"c.srt", 1}}, {""}},
  };
  char name = 'a';
  for (const auto& row : rows) {
    const std::string stem = p(std::string(1, name++));
    const std::string text = "-i " + p(row.input) + " -map 0:v " + row.video_maps + " -c:v libx264 -c:s srt " + stem +
                             ".mkv " + row.block + " -c:s srt " + stem + ".srt";
    ArgList args = apply_subtitle_rewrites(ffmpeg_path(), A(text));
    auto r = run_ffmpeg(args);
    ASSERT_EQ(r.exit_code, 0) << quote_args_posix(args) << "\n" << r.output;
    for (const auto& [file, index] : row.sidecars) {
      ASSERT_TRUE(fs::exists(p(file))) << file << " from " << quote_args_posix(args);
      EXPECT_EQ(tarv::testing::read_file(p(file)), track_as_srt(p(row.input), index)) << file;
    }
    std::vector<std::string> langs;
    for (const auto& s : probe_streams(stem + ".mkv")) {
      if (s.value("codec_type", "") == "subtitle")
        langs.push_back(s.value("tags", tarv::Json::object()).value("language", ""));
    }
    EXPECT_EQ(langs, row.video_subtitle_langs) << text;
  }
  // Only ffmpeg runs are rewritten.
  const ArgList ytdlp = A("-i x -map 0:s:m:language:fre? out.srt");
  EXPECT_EQ(apply_subtitle_rewrites("/usr/bin/yt-dlp", ytdlp), ytdlp);
}

}  // namespace
