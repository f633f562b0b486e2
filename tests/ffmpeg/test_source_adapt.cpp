// The rewrite of an ffmpeg run for what its source holds, as pure cases: the Matroska copy of a rotated
// video, HDR kept by x265 or tone-mapped, MP4 text subtitles copied into MKV, unreadable ones left out; and
// the reading of ffprobe's answer (rotation, HDR side data of the stream or of the first frame, cover
// pictures skipped).
#include <gtest/gtest.h>

#include <set>

#include "ffmpeg/source_adapt.h"
#include "ffmpeg/tokenize.h"

using namespace tarv;
using tarv::ffmpeg::ArgList;
using tarv::ffmpeg::SourceVideo;
using tarv::ffmpeg::SubtitleStreamEntry;

namespace {

// Splits a command line into arguments by POSIX shell rules, so the quotes in
// scale=-2:'min(720,ih)' group text and are not part of the argument. Inputs and expected commands
// both go through here, which makes quoting and spacing in the tables irrelevant. Only the args of
// the parse result are used, so a mistyped command shows up as a comparison failure and not as a
// parse error.
ArgList words(const std::string& text) { return ffmpeg::parse_args_posix(text).args; }
// Joins the arguments with single blanks so that a failed comparison prints as one readable
// command. The join loses the word boundaries: one argument "a b" and the two arguments "a" and
// "b" give the same text. Where an argument holds a blank, compare the ArgList itself, as the
// cover test at the end does.
std::string text(const ArgList& a) {
  std::string out;
  for (const auto& w : a) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An HDR10 source with full metadata. The mastering string is in x265's master-display syntax:
// chromaticities in steps of 1/50000, so green x 13250 is 0.265, and luminance in steps of 1/10000
// cd/m2, so L(10000000,1) is 1000 down to 0.0001. ReadsTheProbe builds its fractions from the same
// numbers and compares against this string, so the two must be changed together.
SourceVideo pq() {
  SourceVideo v;
  v.transfer = "smpte2084";
  v.primaries = "bt2020";
  v.matrix = "bt2020nc";
  v.master_display = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
  v.max_cll = "1000,400";
  return v;
}
// Sets nothing but the container name, which is what the cases about missing timestamps turn on.
// The AVI cases use it too, by passing "avi".
SourceVideo mpeg_ps(const char* container = "mpeg") {
  SourceVideo v;
  v.container = container;
  return v;
}
// The field order is passed on as ffprobe spells it: the table uses "tt", "bb" and "tb" as
// interlaced sources and "progressive" as the counter-example. With hdr set, the colour data of
// pq() comes along, which checks the order of the two filters.
SourceVideo interlaced(const char* field_order = "tt", bool hdr = false) {
  SourceVideo v = hdr ? pq() : SourceVideo{};
  v.field_order = field_order;
  return v;
}
// The source carries a flag and no angle, so these cases cannot tell a quarter turn from a half
// turn. With hdr set, one command has to be rewritten for both rotation and colour.
SourceVideo rotated(bool hdr = false) {
  SourceVideo v = hdr ? pq() : SourceVideo{};
  v.rotated = true;
  return v;
}

}  // namespace

// Position matters as much as content here. ffmpeg applies an option to the next file named after
// it, so added output options are expected directly before the video output, and -fflags +genpts,
// an input option, before -i. An option placed after out.mp4 would belong to the first sidecar in
// the last case.
TEST(SourceAdapt, RewritesForTheSource) {
  // Taken from the library and not spelled out, so these cases pin where the tone map goes and
  // what stands around it, while its own filter text can change without touching the table.
  const std::string tm = ffmpeg::tonemap_video_chain();
  const std::string bt709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv";
  // One colon-separated argument after -x265-params. The comparison is textual, so the order of
  // the keys is part of the expectation. In the HLG case the same kind of block is appended to the
  // command's own value, crf=20, because a second -x265-params would replace the first.
  const std::string x265 =
      "-x265-params colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:hdr10=1:repeat-headers=1:master-display="
      "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400";
  // One row of the table: a command, what is known of its source, and the command that has to come
  // out.
  struct Case {
    const char* name;
    std::string args;
    std::optional<SourceVideo> video;
    std::vector<SubtitleStreamEntry> subs;
    std::string expected;  // "" = unchanged
    // Only the number of lines is checked, not their wording. A rotated HDR copy gives 2, one for
    // the rotation and one for the colour; the case with two unreadable tracks and one conversion
    // gives 3. Some rewrites are silent: the copy that is told its colour changes the command and
    // logs 0.
    size_t log_lines;
  };
  // Takes all streams but data and copies them, so rows using it differ only in the source. The
  // rewrites leave these words alone and append narrower ones: ffmpeg uses the last option that
  // matches a stream, so -c:v:0 libx264 overrides -c:v copy for the first video stream while other
  // video streams, such as cover pictures, are still copied.
  const std::string mkv_copy = "-n -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy out.mkv";
  // Subtitle rows mix two ways of counting. A track is unmapped by its index in the input file,
  // but its codec is set by its place among the output's subtitles. With tracks 2 (subrip) and 3
  // (mov_text) all mapped, track 3 is output subtitle 1, hence -c:s:1 srt. With 2 unknown, 3
  // mov_text and 4 without a codec name, -map -0:2 and -map -0:4 drop two of them, so track 3
  // moves up to place 0 and gets -c:s:0 srt. Counting before dropping would address the wrong
  // track.
  const std::vector<Case> cases = {
      {"MKV copy of a rotated video: re-encoded upright",
       mkv_copy,
       rotated(),
       {},
       "-n -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy -c:v:0 libx264 -preset medium -crf 18 "
       "-pix_fmt:v:0 yuv420p out.mkv",
       1},
      {"MKV copy of a rotated HDR video: upright in 10-bit H.265 HDR10",
       "-i in.mp4 -c copy out.mkv",
       rotated(true),
       {},
       "-i in.mp4 -c copy -c:v:0 libx265 -preset medium -crf 20 " + x265 +
           " -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc out.mkv",
       2},
      {"WebM copy of a rotated video: VP9",
       "-i in.mp4 -c:v copy -c:a copy out.webm",
       rotated(),
       {},
       "-i in.mp4 -c:v copy -c:a copy -c:v:0 libvpx-vp9 -crf 30 -b:v:0 0 -row-mt 1 out.webm",
       1},
      {"MP4 copy keeps the marker itself", "-i in.mov -c:v copy -c:a copy out.mp4", rotated(), {}, "", 0},
      {"MKV copy of an upright video", mkv_copy, SourceVideo{}, {}, "", 0},
      {"HDR10 through x265: 10-bit with its metadata",
       "-n -i in.mkv -c:v libx265 -preset medium -crf 26 -pix_fmt yuv420p -c:a aac out.mp4",
       pq(),
       {},
       "-n -i in.mkv -c:v libx265 -preset medium -crf 26 -pix_fmt yuv420p10le -c:a aac " + x265 +
           " -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc out.mp4",
       1},
      {"HLG through x265: its transfer, no HDR10 block",
       "-i in.mkv -c:v libx265 -x265-params crf=20 out.mkv",
       [] {
         // Only the transfer is set. The expected command still names bt2020 and bt2020nc, so
         // absent primaries and matrix are filled in for HDR, while absent mastering data must not
         // yield hdr10=1 or a master-display key.
         SourceVideo v;
         v.transfer = "arib-std-b67";
         return v;
       }(),
       {},
       "-i in.mkv -c:v libx265 -x265-params crf=20:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc "
       "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc out.mkv",
       1},
      {"HDR through x264: tone-mapped into the preset's own filter",
       "-i in.mkv -vf scale=-2:'min(720,ih)' -c:v libx264 -pix_fmt yuv420p out.mp4",
       pq(),
       {},
       "-i in.mkv -vf " + tm + ",scale=-2:'min(720,ih)' -c:v libx264 -pix_fmt yuv420p " + bt709 + " out.mp4",
       1},
      {"HDR through VP9 of a build not known to write 10-bit: tone-mapped, a filter of its own",
       "-i in.mkv -c:v libvpx-vp9 -crf 32 out.webm",
       pq(),
       {},
       "-i in.mkv -c:v libvpx-vp9 -crf 32 -vf " + tm + " " + bt709 + " out.webm",
       1},
      {"HDR with a filter graph of the command's own: left alone",
       "-i in.mkv -filter_complex [0:v]null[v] -map [v] -c:v libx264 out.mp4",
       pq(),
       {},
       "",
       0},
      {"HDR copied: nothing to do", "-i in.mkv -c:v copy out.mp4", pq(), {}, "", 0},
      {"HDR stated by the container only: the frames are told their colour before the tone map",
       "-i in.mkv -c:v libx264 out.mp4",
       [] {
         // With this flag the colour is known from the container and the decoded frames do not
         // carry it. The tone map works from the colour of the frames, so setparams has to come
         // before it in the chain; placed after it, it would label the converted picture as PQ.
         SourceVideo v = pq();
         v.container_colour = true;
         return v;
       }(),
       {},
       "-i in.mkv -c:v libx264 -vf setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc," + tm +
           " " + bt709 + " out.mp4",
       1},
      {"colour stated by the container only, copied: the copy is told it",
       mkv_copy,
       [] {
         // The same flag with a stream copy. No filter can run on copied packets, so the colour
         // goes onto the output stream as options, limited to v:0 so that a cover picture is not
         // labelled PQ.
         SourceVideo v = pq();
         v.container_colour = true;
         return v;
       }(),
       {},
       "-n -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy -color_trc:v:0 smpte2084 -color_primaries:v:0 "
       "bt2020 -colorspace:v:0 bt2020nc out.mkv",
       0},
      {"audio only: nothing to do", "-i in.mkv -vn -c:a libopus out.opus", pq(), {}, "", 0},
      {"SDR encoded: nothing to do", "-i in.mp4 -c:v libx264 out.mp4", SourceVideo{}, {}, "", 0},
      {"two inputs: left alone", "-i in.mkv -i sub.srt -c:v libx264 out.mp4", pq(), {}, "", 0},
      {"mov_text copied into MKV becomes SubRip, counted in output order",
       mkv_copy,
       SourceVideo{},
       {{2, "subrip", "eng"}, {3, "mov_text", "fre"}},
       "-n -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy -c:s:1 srt out.mkv",
       1},
      {"a chosen track by its place among the subtitles",
       "-i in.mp4 -c:v libx264 -map 0:v:0? -map 0:a? -map 0:s:1 -c:s copy out.mkv",
       SourceVideo{},
       {{2, "subrip", "eng"}, {3, "mov_text", "fre"}},
       "-i in.mp4 -c:v libx264 -map 0:v:0? -map 0:a? -map 0:s:1 -c:s copy -c:s:0 srt out.mkv",
       1},
      {"by language",
       "-i in.mp4 -map 0:v -map 0:s:m:language:fre? -c copy out.mkv",
       SourceVideo{},
       {{2, "mov_text", "eng"}, {3, "mov_text", "fre"}},
       "-i in.mp4 -map 0:v -map 0:s:m:language:fre? -c copy -c:s:0 srt out.mkv",
       1},
      {"no map: ffmpeg's own choice, the first subtitle track",
       "-i in.mp4 -c copy out.mkv",
       SourceVideo{},
       {{2, "mov_text", "eng"}},
       "-i in.mp4 -c copy -c:s:0 srt out.mkv",
       1},
      {"ASS and SubRip are copied as they are",
       mkv_copy,
       SourceVideo{},
       {{2, "subrip", "eng"}, {3, "ass", "fre"}},
       "",
       0},
      {"a track this ffmpeg cannot read is left out, the later ones counted without it",
       mkv_copy,
       SourceVideo{},
       {{2, "unknown", "eng", "WebVTT"}, {3, "mov_text", "fre"}, {4, "", ""}},
       "-n -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy -map -0:2 -map -0:4 -c:s:0 srt out.mkv",
       3},
      {"a chosen track that cannot be read, mapped twice: one map, one line",
       "-i in.mkv -map 0:s:0 -map 0:2 -c copy out.mkv",
       SourceVideo{},
       {{2, "unknown", "eng", "WebVTT"}},
       "-i in.mkv -map 0:s:0 -map 0:2 -c copy -map -0:2 out.mkv",
       1},
      {"an unreadable track in a re-encode to MP4: left out too",
       "-i in.mkv -map 0 -c:v libx264 -c:s mov_text out.mp4",
       SourceVideo{},
       {{2, "unknown", "eng", "WebVTT"}},
       "-i in.mkv -map 0 -c:v libx264 -c:s mov_text -map -0:2 out.mp4",
       1},
      {"the selection's fallback to every subtitle track, into WebM: the unreadable one left out",
       "-i in.mkv -c:v libvpx-vp9 -map 0:v:0? -map 0:a? -map 0:s? -c:s webvtt out.webm",
       SourceVideo{},
       {{2, "unknown", "ger", "WebVTT"}, {3, "subrip", "eng"}},
       "-i in.mkv -c:v libvpx-vp9 -map 0:v:0? -map 0:a? -map 0:s? -c:s webvtt -map -0:2 out.webm",
       1},
      {"a language map that matches only a readable track: nothing to do",
       "-i in.mkv -c:v libx264 -map 0:v:0? -map 0:a? -map 0:s:m:language:eng? -c:s mov_text out.mp4",
       SourceVideo{},
       {{2, "unknown", "ger", "WebVTT"}, {3, "subrip", "eng"}},
       "",
       0},
      {"no map to MP4: ffmpeg's own choice takes no subtitle here, nothing to do",
       "-i in.mkv -c:v libx264 out.mp4",
       SourceVideo{},
       {{2, "unknown", "eng", "WebVTT"}},
       "",
       0},
      {"an MPEG program stream copied into MKV: the missing timestamps made",
       mkv_copy,
       mpeg_ps(),
       {},
       "-n -fflags +genpts -i in.mp4 -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy out.mkv",
       1},
      {"an interlaced source encoded: deinterlaced first",
       "-i in.mpg -c:v libx264 -crf 20 out.mp4",
       interlaced(),
       {},
       "-i in.mpg -c:v libx264 -crf 20 -vf " + std::string(ffmpeg::DEINTERLACE) + " out.mp4",
       1},
      {"an interlaced source, bottom field first, with the page's own filters: deinterlaced before them",
       "-i in.mts -c:v libx264 -vf scale=-2:720 out.mp4",
       interlaced("bb"),
       {},
       "-i in.mts -c:v libx264 -vf " + std::string(ffmpeg::DEINTERLACE) + ",scale=-2:720 out.mp4",
       1},
      {"an interlaced HDR source to x264: deinterlaced, then tone-mapped",
       "-i in.mkv -c:v libx264 out.mp4",
       interlaced("tb", true),
       {},
       "-i in.mkv -c:v libx264 -vf " + std::string(ffmpeg::DEINTERLACE) + "," + tm + " " + bt709 + " out.mp4",
       2},
      {"an interlaced source copied: its fields kept as they are",
       "-i in.mpg -c copy out.mkv",
       interlaced(),
       {},
       "",
       0},
      {"an interlaced source the page deinterlaces itself: left alone",
       "-i in.mpg -c:v libx264 -vf yadif=1 out.mp4",
       interlaced(),
       {},
       "",
       0},
      {"a progressive source: left alone", "-i in.mp4 -c:v libx264 out.mp4", interlaced("progressive"), {}, "", 0},
      {"an AVI (B-frames without presentation times) copied into MKV: the missing timestamps made",
       "-n -i in.avi -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy out.mkv",
       mpeg_ps("avi"),
       {},
       "-n -fflags +genpts -i in.avi -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy out.mkv",
       1},
      {"an AVI copied into MP4: not this step's", "-n -i in.avi -c copy out.mp4", mpeg_ps("avi"), {}, "", 0},
      {"an MPEG program stream encoded: ffmpeg times the frames itself",
       "-i in.mpg -c:v libx264 out.mkv",
       mpeg_ps(),
       {},
       "",
       0},
      {"an MPEG program stream copied with the page's own -fflags: left alone",
       "-fflags +igndts -i in.mpg -c copy out.mkv",
       mpeg_ps(),
       {},
       "",
       0},
      {"a map of another input is not read: left alone",
       "-i in.mp4 -map 1:s -c copy out.mkv",
       SourceVideo{},
       {{2, "mov_text", "eng"}},
       "",
       0},
      {"HDR to x264 with .srt sidecars after the video output",
       "-i in.mkv -c:v libx264 out.mp4 -map 0:3 -c:s srt out.eng.srt -map 0:4 -c:s srt out.fre.srt",
       pq(),
       {},
       "-i in.mkv -c:v libx264 -vf " + tm + " " + bt709 +
           " out.mp4 -map 0:3 -c:s srt out.eng.srt -map 0:4 -c:s srt out.fre.srt",
       1},
  };
  // EXPECT and not ASSERT inside the loop, so a failing row does not hide the ones after it; the
  // trace adds the row's name to the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No set of encoders is passed, so these rows run with the function's default for that
    // argument. What a particular build can encode is tested separately below.
    auto r = ffmpeg::adapt_to_source(words(c.args), c.video, c.subs);
    // An empty expectation stands for the row's own command, so "unchanged" is checked as strictly
    // as a rewrite. A result with no arguments at all cannot be expressed in this table.
    EXPECT_EQ(text(r.args), c.expected.empty() ? text(words(c.args)) : text(words(c.expected)));
    EXPECT_EQ(r.log_lines.size(), c.log_lines);
  }
}

// A rotated copy into Matroska or WebM is re-encoded with the closest encoder the build holds (the Windows
// build without x265 and SVT-AV1 among them), and said so; with none of them it is copied as stored and told.
TEST(SourceAdapt, RotatedCopyTakesAnEncoderTheBuildHolds) {
  using Set = std::set<std::string, std::less<>>;
  // Has H.264 and VP9 but no libx265 and no 10-bit VP9 entry. hevc_mf is present on purpose: the
  // expected result is still libx264 with a tone map, so the presence of some H.265 encoder does
  // not count as a way to keep HDR here.
  const ffmpeg::BuildEncoders light{Set{"libx264", "libvpx-vp9", "h264_mf", "hevc_mf"}};
  // Leaves AV1 as the one choice for WebM, the fallback after VP9.
  const ffmpeg::BuildEncoders av1_only{Set{"libsvtav1"}};
  // Holds an encoder, just none that the rewrite picks, so the command must come back as it was,
  // with one line telling the user why.
  const ffmpeg::BuildEncoders none{Set{"mpeg4"}};
  struct Case {
    const char* name;
    // Points at one of the three sets above, which live as long as the table does.
    const ffmpeg::BuildEncoders* have;
    std::string args;
    SourceVideo video;
    std::string expected;  // "" = unchanged
    // Beginnings of the expected lines, in order. The count must match exactly, but wording after
    // the given beginning is free to change.
    std::vector<std::string> log_starts;
  };
  const std::string tm = ffmpeg::tonemap_video_chain();
  const std::string bt709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv";
  const Case cases[] = {
      {"HDR without x265: H.264, tone-mapped, and no offer of H.265",
       &light,
       "-i in.mp4 -c copy out.mkv",
       rotated(true),
       "-i in.mp4 -c copy -c:v:0 libx264 -preset medium -crf 18 -pix_fmt:v:0 yuv420p -vf " + tm + " " + bt709 +
           " out.mkv",
       {"[Rotation] The video is stored turned",
        "[HDR] The source is HDR (PQ) and libx264 writes SDR here: the "
        "picture is tone-mapped to BT.709."}},
      {"WebM without VP9: AV1",
       &av1_only,
       "-i in.mp4 -c:v copy -c:a copy out.webm",
       rotated(),
       "-i in.mp4 -c:v copy -c:a copy -c:v:0 libsvtav1 -crf 32 -preset 8 out.webm",
       {"[Rotation] The video is stored turned and shown upright by a rotation marker, which a WebM stream copy cannot "
        "keep: the video is re-encoded upright (AV1) instead."}},
      {"no encoder at all: copied as stored, and told",
       &none,
       "-i in.mp4 -c:v copy -c:a copy out.mkv",
       rotated(),
       "",
       {"[Rotation] The video is stored turned and shown upright by a rotation marker, which an MKV stream copy "
        "cannot keep, and this build of ffmpeg has no encoder (libx264 or libvpx-vp9) to re-encode it upright"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ffmpeg::adapt_to_source(words(c.args), c.video, {}, *c.have);
    EXPECT_EQ(text(r.args), c.expected.empty() ? text(words(c.args)) : text(words(c.expected)));
    // The loop below indexes both lists, so a difference in length has to stop the test here.
    // ASSERT leaves the whole test function, so the remaining rows are then not run.
    ASSERT_EQ(r.log_lines.size(), c.log_starts.size());
    // rfind with position 0 can match at the very start or not at all, which makes it a prefix
    // test; the full line is printed on failure.
    for (size_t i = 0; i < c.log_starts.size(); ++i)
      EXPECT_EQ(r.log_lines[i].rfind(c.log_starts[i], 0), 0u) << r.log_lines[i];
  }
  // The last HDR line names nothing the build lacks.
  auto r = ffmpeg::adapt_to_source(words("-i in.mp4 -c copy out.mkv"), rotated(true), {}, light);
  ASSERT_EQ(r.log_lines.size(), 2u);
  EXPECT_EQ(r.log_lines[1].find("H.265"), std::string::npos) << r.log_lines[1];
}

// The result is a zero-based index into the argument list, not a count of files. In "-i a -c copy
// b.mkv" the words are -i 0, a 1, -c 2, copy 3, b.mkv 4. The rewrites insert their options at this
// place, so picking a sidecar would attach video options to an .srt file.
TEST(SourceAdapt, MainOutputBeforeSidecars) {
  EXPECT_EQ(ffmpeg::main_output_index(words("-i a -c copy b.mkv")), 4u);
  // The file at index 2 wins although the command ends in another output. Two maps in front of a
  // single .srt still make it a sidecar.
  EXPECT_EQ(ffmpeg::main_output_index(words("-i a b.mp4 -map 0:s:0 -map 0:s:1 -c:s srt b.srt")), 2u);
  EXPECT_EQ(ffmpeg::main_output_index(words("-i a b.mp4 -map 0:3 -c:s srt b.1.srt -map 0:4 -c:s srt b.2.srt")), 2u);
  // An .srt output of its own (no map before it) is the main output.
  EXPECT_EQ(ffmpeg::main_output_index(words("-i a.mkv -c:s srt b.srt")), 4u);
  // With no arguments there is no output, and the answer is an empty optional rather than index 0.
  EXPECT_FALSE(ffmpeg::main_output_index({}));
}

// Two probes are read one after the other, and the first is extended in between. Each holds decoy
// values that would surface in a check if the wrong stream or the wrong source of data were used.
TEST(SourceAdapt, ReadsTheProbe) {
  // Rotation from the stream's display matrix; HDR10 data from the first frame (a bare HEVC stream); the
  // cover picture first in the file is not the video.
  Json probe = Json::parse(R"({
    "streams": [
      {"index": 0, "codec_type": "video", "disposition": {"attached_pic": 1}, "color_transfer": "bt709"},
      {"index": 1, "codec_type": "video", "color_transfer": "smpte2084", "color_primaries": "bt2020",
       "color_space": "bt2020nc", "field_order": "tt",
       "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]}
    ],
    "frames": [
      {"stream_index": 0, "side_data_list": [{"side_data_type": "Content light level metadata",
                                             "max_content": 1, "max_average": 1}]},
      {"stream_index": 1, "side_data_list": [
        {"side_data_type": "Mastering display metadata", "red_x": "34000/50000", "red_y": "16000/50000",
         "green_x": "13250/50000", "green_y": "34500/50000", "blue_x": "7500/50000", "blue_y": "3000/50000",
         "white_point_x": "15635/50000", "white_point_y": "16450/50000", "min_luminance": "1/10000",
         "max_luminance": "10000000/10000"},
        {"side_data_type": "Content light level metadata", "max_content": 1000, "max_average": 400}]}
    ]})");
  // Stream 0 is passed over for its attached_pic flag, so the video is stream 1, and frame data
  // has to be matched by stream_index 1 and not by position. Taking the first frame in the list
  // would give light levels of 1,1 instead of 1000,400.
  auto v = ffmpeg::source_video_of(probe);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->rotated);
  EXPECT_TRUE(v->pq());
  EXPECT_EQ(v->primaries, "bt2020");
  // The probe gives fractions that are rescaled to x265's fixed steps: red x 34000/50000 becomes
  // 34000, the maximum luminance 10000000/10000 becomes 10000000 and the minimum 1/10000 becomes
  // 1. The order changes too, from the probe's red first to green, blue, red, white point, then
  // maximum before minimum.
  EXPECT_EQ(v->master_display, pq().master_display);
  EXPECT_EQ(v->max_cll, "1000,400");
  EXPECT_TRUE(v->interlaced());
  // The probe has no "format" section yet, and that must give an empty name, not an error.
  EXPECT_EQ(v->container, "");
  probe["format"] = Json{{"format_name", "mpeg"}};
  EXPECT_EQ(ffmpeg::source_video_of(probe)->container, "mpeg");

  // A whole turn is no rotation; "unknown" tags count as none; a stream's own side data wins.
  probe = Json::parse(R"({"streams": [{"index": 0, "codec_type": "video", "color_transfer": "unknown",
    "side_data_list": [{"side_data_type": "Display Matrix", "rotation": 360},
                       {"side_data_type": "Content light level metadata", "max_content": 500, "max_average": 50}]}],
    "frames": [{"stream_index": 0, "color_transfer": "arib-std-b67",
      "side_data_list": [{"side_data_type": "Content light level metadata", "max_content": 1, "max_average": 1}]}]})");
  // The transfer and the light levels come from different places in this probe. The stream's
  // "unknown" transfer gives way to the frame's arib-std-b67, while the stream's 500,50 is kept
  // over the frame's 1,1: the frame fills gaps and does not override.
  v = ffmpeg::source_video_of(probe);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->rotated);
  EXPECT_FALSE(v->interlaced()) << "no field order: not known to be interlaced";
  EXPECT_TRUE(v->hlg());
  EXPECT_EQ(v->max_cll, "500,50");
  // No video stream gives no value at all, which callers can tell apart from a video with nothing
  // special about it. The next line checks that JSON which is no object is answered the same way,
  // without an exception.
  EXPECT_FALSE(ffmpeg::source_video_of(Json::parse(R"({"streams": []})")));
  EXPECT_FALSE(ffmpeg::source_video_of(Json::parse(R"([1, 2])")));
}

// What an unreadable subtitle stream holds, from the codec header ffprobe dumps (mkvmerge writes WebVTT's
// file header there).
// A libvpx-vp9 that writes 10-bit keeps an HDR source HDR (profile 2), with the source's transfer.
TEST(SourceAdapt, HdrKeptByTenBitVp9) {
  using Set = std::set<std::string, std::less<>>;
  // The 10-bit ability is an extra entry in the same set as the encoder names. The two sets differ
  // in that entry alone, so the different outcomes below can come from nothing else.
  const ffmpeg::BuildEncoders ten{Set{"libvpx-vp9", std::string(ffmpeg::VP9_HIGH_BIT_DEPTH)}};
  const ffmpeg::BuildEncoders eight{Set{"libvpx-vp9"}};
  const std::string webm = "-n -i in.mkv -c:v libvpx-vp9 -crf 32 -b:v 0 -row-mt 1 -c:a libopus out.webm";
  // The command names no pixel format, so -pix_fmt yuv420p10le is appended with the colour tags.
  // The command further down has yuv420p already, and there the value is replaced where it stands,
  // so the option does not appear twice.
  auto r = ffmpeg::adapt_to_source(words(webm), pq(), {}, ten);
  EXPECT_EQ(text(r.args),
            "-n -i in.mkv -c:v libvpx-vp9 -crf 32 -b:v 0 -row-mt 1 -c:a libopus -pix_fmt yuv420p10le "
            "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -color_range tv out.webm");
  ASSERT_EQ(r.log_lines.size(), 1u);
  EXPECT_EQ(r.log_lines[0], "[HDR] The source is HDR (PQ): kept as 10-bit VP9 (profile 2) with its colour tags.");
  // Still carries the mastering data and light levels of pq(); only the transfer differs. The
  // expected command must show arib-std-b67 and not a fixed PQ value.
  SourceVideo hlg = pq();
  hlg.transfer = "arib-std-b67";
  r = ffmpeg::adapt_to_source(words("-i in.mkv -c:v libvpx-vp9 -pix_fmt yuv420p out.mkv"), hlg, {}, ten);
  EXPECT_EQ(text(r.args),
            "-i in.mkv -c:v libvpx-vp9 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc "
            "arib-std-b67 -colorspace bt2020nc -color_range tv out.mkv");
  // The same command and source as the first case with the 8-bit set. It is enough to find a
  // tone-map filter, as its exact placement is covered by the table above.
  r = ffmpeg::adapt_to_source(words(webm), pq(), {}, eight);
  EXPECT_NE(text(r.args).find("tonemap="), std::string::npos) << "8-bit only: tone-mapped";

  // Shaped like the text ffmpeg prints for one encoder, with the formats as a blank-separated list
  // on a single line.
  const std::string help =
      "Encoder libvpx-vp9 [libvpx VP9]:\n    General capabilities: delay threads \n"
      "    Supported pixel formats: yuv420p yuva420p yuv420p10le yuv444p12le\n";
  // Names have to match as whole words. yuv420p10 is the beginning of the listed yuv420p10le but
  // is not listed itself, and the plain yuv420p in the last check must not pass for the 10-bit
  // format.
  EXPECT_TRUE(ffmpeg::pixel_formats_list(help, "yuv420p10le"));
  EXPECT_FALSE(ffmpeg::pixel_formats_list(help, "yuv420p10"));
  EXPECT_FALSE(ffmpeg::pixel_formats_list("Supported pixel formats: yuv420p yuva420p\n", "yuv420p10le"));
}

// The input is a hex dump in ffprobe's layout: an offset, the bytes in pairs, then the printable
// characters. The second dump goes on after the signature and spills onto a second line, so the
// name has to follow from how the data begins and not from the whole of it. Data with another
// beginning, or none, gives an empty name.
TEST(SourceAdapt, NamesAnUnreadableSubtitleFromItsHeader) {
  EXPECT_EQ(ffmpeg::unread_subtitle_format("\n00000000: 5745 4256 5454                           WEBVTT\n"), "WebVTT");
  EXPECT_EQ(ffmpeg::unread_subtitle_format("\n00000000: 5745 4256 5454 0a0a 4e4f 5445 2061 2062  WEBVTT..NOTE a b\n"
                                           "00000010: 63                                       c\n"),
            "WebVTT");
  EXPECT_EQ(ffmpeg::unread_subtitle_format("\n00000000: 4142 43                                  ABC\n"), "");
  EXPECT_EQ(ffmpeg::unread_subtitle_format(""), "");
  EXPECT_EQ(ffmpeg::unread_subtitle_format("WEBVTT"), "") << "not a dump";
  // "unknown" is the codec name ffprobe reports for such a track; in the table above a track with
  // an empty codec name is left out in the same way.
  EXPECT_TRUE(ffmpeg::is_unreadable_subtitle_codec("unknown"));
  EXPECT_FALSE(ffmpeg::is_unreadable_subtitle_codec("webvtt")) << "WebM's WebVTT is read and copied";
}

// The audio presets' stream-tags map stays only for an Ogg source with no file tags of its own.
TEST(SourceAdapt, StreamTagsOnlyForOgg) {
  // 0:s:a:0 makes ffmpeg take the output's file tags from the first audio stream of the input. The
  // plain command is this one without that option and its value, so the cases check that both
  // words go together.
  const std::string mp3 = "-n -i in -vn -c:a libmp3lame -b:a 192k -map_metadata 0:s:a:0 out.mp3";
  const std::string plain = "-n -i in -vn -c:a libmp3lame -b:a 192k out.mp3";
  struct Case {
    const char* name;
    // No value means the source's format could not be read; the map is then dropped, as it is for
    // a source other than Ogg.
    std::optional<Json> format;
    std::string expected;
    size_t log_lines;
  };
  // Two conditions are told apart. An encoder tag does not count as a tag of the file's own, in
  // whatever case it is written: "ENCODER" alone keeps the map, a title removes it. The Matroska
  // row has just such an encoder tag and still loses the map, because the container is not Ogg. A
  // log line is expected only where the map stays.
  const std::vector<Case> cases = {
      {"Ogg Vorbis or Opus: the stream's tags", Json::parse(R"({"format_name": "ogg"})"), mp3, 1},
      {"Ogg with only what the muxer wrote", Json::parse(R"({"format_name": "ogg", "tags": {"ENCODER": "x"}})"), mp3,
       1},
      {"Ogg with file tags of its own", Json::parse(R"({"format_name": "ogg", "tags": {"title": "T"}})"), plain, 0},
      {"MP3 with ID3", Json::parse(R"({"format_name": "mp3", "tags": {"title": "T", "encoder": "LAME"}})"), plain, 0},
      {"Matroska: its audio track's title is no song title",
       Json::parse(R"({"format_name": "matroska,webm", "tags": {"encoder": "libebml"}})"), plain, 0},
      {"unread", std::nullopt, plain, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ffmpeg::tags_for_source(words(mp3), c.format);
    EXPECT_EQ(text(r.args), c.expected);
    EXPECT_EQ(r.log_lines.size(), c.log_lines);
  }
  // A command without the map has nothing to remove, so an unread source leaves it as it is.
  EXPECT_EQ(text(ffmpeg::tags_for_source(words(plain), std::nullopt).args), plain) << "nothing asked";
}

// The HDR10 boxes of an MP4's video sample entry renamed in place; the other boxes and the sizes stay; an audio
// track's entry (whose own fields are shorter than a visual entry's) is stepped over by its size, whatever it
// holds; a broken layout is refused without a read past its end.
TEST(SourceAdapt, Hdr10BoxesTakenOutOfTheSampleEntry) {
  // MP4 stores its numbers with the highest byte first, whatever the machine's own order.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The size field counts its own four bytes and the four of the type, so a body of one byte gives
  // 9 and an empty one 8. Since outer boxes are built from finished inner ones, all sizes up to
  // the top are right.
  auto box = [&](const std::string& type, const std::string& body) {
    return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
  };
  // Builds the path from the track down to its sample entry: mdia, minf, stbl, stsd. The
  // neighbours mdhd and stts are there so that boxes have to be stepped over by their size. The
  // zeros around the handler are the fixed fields of hdlr, and stsd has four bytes of version and
  // flags before its entry count of 1.
  auto trak = [&](const std::string& handler, const std::string& entry) {
    const std::string hdlr = box("hdlr", std::string(8, '\0') + handler + std::string(13, '\0'));
    const std::string stsd = box("stsd", std::string(4, '\0') + be32(1) + entry);
    return box("trak", box("mdia", box("mdhd", "m") + hdlr + box("minf", box("stbl", stsd + box("stts", "")))));
  };
  // A visual sample entry has 78 bytes of fixed fields after its box header, and its child boxes
  // start behind them. avcC comes first so that the two boxes under test are not the first
  // children.
  auto video = [&](const std::string& a, const std::string& b) {
    return trak("vide", box("avc1", std::string(78, '\0') + box("avcC", "x") + box(a, "md") + box(b, "cl")));
  };
  // An AAC entry as ffmpeg writes it: 28 bytes of its own, then "esds" (whose bytes, read 78 bytes in as a
  // visual entry's children, make no box), and a bit rate box.
  const std::string audio = trak("soun", box("mp4a", std::string(28, '\0') + box("esds", std::string(40, '\x05')) +
                                                         box("btrt", std::string(12, '\0'))));
  // Puts mvhd before the tracks, so the search cannot assume that a track comes first.
  auto moov_of = [&](const std::string& traks) { return box("moov", box("mvhd", "h") + traks); };
  struct Case {
    const char* name;
    std::string before, after;
    // The number of boxes changed, in either order of the two.
    int renamed;
  };
  // Expected results replace the type with "free", which players skip. It has four letters like
  // the old name, so no size and no offset in the file moves. The last row puts an mdcv exactly 78
  // bytes into an audio entry, where a visual entry would have its children: a count other than 0
  // would mean the audio entry was read as a video one.
  const std::vector<Case> cases = {
      {"video only", moov_of(video("mdcv", "clli")), moov_of(video("free", "free")), 2},
      {"video and AAC audio", moov_of(video("mdcv", "clli") + audio), moov_of(video("free", "free") + audio), 2},
      {"audio first", moov_of(audio + video("clli", "mdcv")), moov_of(audio + video("free", "free")), 2},
      {"no HDR10 boxes", moov_of(video("colr", "pasp") + audio), moov_of(video("colr", "pasp") + audio), 0},
      {"boxes of that name in an audio entry are not its",
       moov_of(trak("soun", box("mp4a", std::string(78, '\0') + box("mdcv", "x")))),
       moov_of(trak("soun", box("mp4a", std::string(78, '\0') + box("mdcv", "x")))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked on as a copy, because the function edits the string it is given and the rows are
    // const.
    std::string moov = c.before;
    // 0 says that the layout was read and held nothing to rename, which differs from the empty
    // optional of a refusal.
    EXPECT_EQ(ffmpeg::strip_hdr10_boxes_of_moov(moov), c.renamed);
    EXPECT_EQ(moov, c.after);
  }
  const std::string whole = moov_of(video("mdcv", "clli") + audio);
  // Cuts at each length from 0 up to one byte short. The outer box then states more bytes than are
  // there, so all of them have to be refused.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::string cut = whole.substr(0, n);
    EXPECT_FALSE(ffmpeg::strip_hdr10_boxes_of_moov(cut)) << n;
  }
}

// A Matroska track's mastering metadata and light levels become Void elements of the same bytes; its other
// colour elements stay; a start cut anywhere is refused or changed within its bytes, never read past.
TEST(SourceAdapt, Hdr10ElementsVoidedInMatroska) {
  // An ID, a one-byte size and the body. The high bit marks a size of one byte, so this holds for
  // bodies up to 126 bytes: 127 would give 0xFF, which EBML reserves for "size unknown". The whole
  // file built below stays under that; a larger one needs longer sizes.
  auto el = [](const std::string& id, const std::string& body) {
    return id + std::string(1, static_cast<char>(0x80 | body.size())) + body;
  };
  // Four elements, of which the first has to survive and the other three have to go. The second
  // contains an element of its own, which checks that a container is voided as a whole.
  const std::string colour = el("\x55\xB1", "\x01") + el("\x55\xD0", el("\x55\xD9", "\x44\x7A")) +
                             el(std::string("\x55\xBC", 2), std::string("\x03\xE8", 2)) +
                             el("\x55\xBD", std::string("\x01\x90", 2));
  // Nests the given colour bytes at their place in a track, behind the header and one other
  // element of the segment. Sizes are computed from the contents, so colour bytes of equal length
  // give files that differ in those bytes alone.
  auto file = [&](const std::string& col) {
    const std::string tracks = el("\x16\x54\xAE\x6B", el("\xAE", el("\xD7", "\x01") + el("\xE0", el("\x55\xB0", col))));
    return el("\x1A\x45\xDF\xA3", el("\x42\x82", "webm")) +
           el("\x18\x53\x80\x67", el("\x15\x49\xA9\x66", "i") + tracks);
  };
  std::string d = file(colour);
  const std::string before = d;
  EXPECT_EQ(ffmpeg::strip_hdr10_of_matroska_head(d), 3);
  // The length must not change, since positions stored elsewhere in a Matroska file would then
  // point to the wrong place.
  ASSERT_EQ(d.size(), before.size());
  // The old header has three bytes, a two-byte ID and a one-byte size. Void's ID EC is one byte,
  // so the size is written in two bytes to fill the gap: 55 D0 85 becomes EC 40 05, both stating a
  // body of 5. With a one-byte size, one byte would be left over and be read as the start of an
  // element. The bodies stay as they were.
  const std::string voided = el("\x55\xB1", "\x01") + "\xEC\x40\x05" + el("\x55\xD9", "\x44\x7A") + "\xEC\x40\x02" +
                             std::string("\x03\xE8", 2) + "\xEC\x40\x02" + std::string("\x01\x90", 2);
  EXPECT_EQ(d, file(voided));
  std::string plain = file(el("\x55\xB1", "\x01"));
  EXPECT_EQ(ffmpeg::strip_hdr10_of_matroska_head(plain), 0);
  // Less strict than the MP4 case: a cut start may be refused or partly changed. What has to hold
  // at each length is that the string neither grows nor shrinks and that no more than the three
  // elements are counted.
  for (size_t n = 0; n < before.size(); ++n) {
    std::string cut = before.substr(0, n);
    auto r = ffmpeg::strip_hdr10_of_matroska_head(cut);
    EXPECT_EQ(cut.size(), n);
    if (r) EXPECT_LE(*r, 3);
  }
  // Data that does not begin with the EBML header is refused, not reported as 0 elements.
  std::string not_ebml = "RIFF1234WEBP";
  EXPECT_FALSE(ffmpeg::strip_hdr10_of_matroska_head(not_ebml));
}

// Covers: what ffprobe says of a Matroska file's attachments, and the rewrite that attaches them again after
// the fonts, each by its own name and type.
TEST(SourceAdapt, CoversStayAttachments) {
  const Json probe = Json::parse(R"({"streams":[
    {"index":0,"codec_type":"audio","codec_name":"opus","disposition":{"attached_pic":0}},
    {"index":1,"codec_type":"attachment","codec_name":"ttf","tags":{"filename":"f.ttf","mimetype":"font/ttf"}},
    {"index":2,"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1},
     "tags":{"filename":"front \u00e9.jpg","mimetype":"image/jpeg"}},
    {"index":3,"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}},
    {"index":4,"codec_type":"video","codec_name":"h264","disposition":{"attached_pic":0}},
    {"index":5,"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1},
     "tags":{"FILENAME":"two\nlines.jpg","MIMETYPE":"image/jpeg; x=\"y\""}}]})");
  // Covers appear as video streams with attached_pic set, so the font is the one attachment
  // counted and the h264 stream is neither. Stream 3 has no tags and gets a name and type from its
  // codec: cover.png, image/png. Stream 5 has a line break in its name and a parameter after its
  // type, and comes out as cover.jpg and image/jpeg, not with that text in the command.
  const ffmpeg::SourceCovers covers = ffmpeg::source_covers_of(probe);
  EXPECT_EQ(covers.attachments, 1);
  EXPECT_EQ(covers.covers, (std::vector<ffmpeg::SourceCover>{{2, "front \xC3\xA9.jpg", "image/jpeg"},
                                                             {3, "cover.png", "image/png"},
                                                             {5, "cover.jpg", "image/jpeg"}}));
  EXPECT_TRUE(ffmpeg::source_covers_of(Json::parse(R"({"streams":[]})")).covers.empty());

  const std::string mkv_copy = "-n -i in.mka -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy out.mkv";
  // Three things must hold together, and each refusal below breaks one: the output is MP4, the map
  // takes audio only, or the video is encoded instead of copied.
  EXPECT_TRUE(ffmpeg::copies_covers_into_matroska(words(mkv_copy)));
  EXPECT_FALSE(ffmpeg::copies_covers_into_matroska(words("-i in.mka -map 0 -c:v copy out.mp4")));
  EXPECT_FALSE(ffmpeg::copies_covers_into_matroska(words("-i in.mka -map 0:a -c:v copy out.mkv")));
  EXPECT_FALSE(ffmpeg::copies_covers_into_matroska(words("-i in.mka -map 0 -c:v libx264 out.mkv")));

  // Two covers next to one existing attachment. New attachments are numbered after the ones that
  // are copied, so the font keeps place 0 and the covers get s:t:1 and s:t:2. Starting at 0 would
  // give the font the name and type of a picture.
  ffmpeg::SourceCovers two{{covers.covers[0], covers.covers[1]}, 1};
  auto r = ffmpeg::attach_covers(words(mkv_copy), two, {"/t/c0.bin", "/t/c1.bin"});
  // The covers' own streams are unmapped by input index first, or each picture would be in the
  // output twice. Every -attach is followed by the metadata for its place.
  ArgList expected = words(
      "-n -i in.mka -map 0 -map -0:d? -c:v copy -c:a copy -c:s copy -map -0:2 -map -0:3 "
      "-attach /t/c0.bin -metadata:s:t:1 mimetype=image/jpeg -metadata:s:t:1");
  // Added as ready arguments because the file name holds a blank, which words() would split in
  // two. For the same reason the comparison below is on the lists and not on joined text.
  expected.insert(expected.end(), {"filename=front \xC3\xA9.jpg", "-attach", "/t/c1.bin", "-metadata:s:t:2",
                                   "mimetype=image/png", "-metadata:s:t:2", "filename=cover.png", "out.mkv"});
  EXPECT_EQ(r.args, expected);
  // One line in all, not one for each picture.
  ASSERT_EQ(r.log_lines.size(), 1u);
  // Pictures that were not all written: nothing changes.
  EXPECT_EQ(ffmpeg::attach_covers(words(mkv_copy), two, {"/t/c0.bin"}).args, words(mkv_copy));
}
