// What the page may have read by content: real media of every kind the program reports, made by outside tools,
// passes and is read by ffprobe under the page's input options; playlists, lists of files, session
// descriptions and text notes behind a media mark (an ID3 tag, a "free" or "ftyp" box, "BM", "MAC ") do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "ffmpeg/media_sniff.h"
#include "foundation/os_files.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::ffmpeg::is_media_head;
using tarv::ffmpeg::page_input_options;
using tarv::ffmpeg::page_media_input_problem;
using tarv::testing::run_command;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// An ID3v2.4 tag of `body` bytes (synch-safe size), then `after`.
std::string id3(size_t body, const std::string& after) {
  std::string s = "ID3" + bytes({4, 0, 0});
  for (int shift : {21, 14, 7, 0}) s += static_cast<char>((body >> shift) & 0x7F);
  return s + std::string(body, '\0') + after;
}

bool ffprobe_reads(const fs::path& file) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  const auto opts = page_input_options();
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.insert(argv.end(), {"-show_entries", "format=format_name", "-of", "csv=p=0", file.string()});
  const auto r = run_command(argv, "", true);
  return r.exit_code == 0 && r.output.find("not on whitelist") == std::string::npos && !r.output.empty();
}

}  // namespace

TEST(MediaSniff, HostileHeadsAreNotMedia) {
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/home/u/.ssh/hidden.mp4\n#EXT-X-ENDLIST\n";
  const std::string concat = "ffconcat version 1.0\nfile '/home/u/notes.txt'\n";
  const std::string sdp = "v=0\no=- 0 0 IN IP4 127.0.0.1\nc=IN IP4 127.0.0.1\nm=video 5004 RTP/AVP 96\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"an ID3 tag before a playlist", id3(16, hls)},
      {"an ID3 tag before a list of files", id3(16, concat)},
      {"an ID3 tag before a session description", id3(0, sdp)},
      {"an ID3 tag before a text", id3(4, "my bank PIN is 1234\n")},
      {"a text starting \"BMO\"", "BMO notes: the spare key is under the mat\n" + std::string(40, 'x')},
      {"a text starting \"MAC \"", "MAC address of the router: 00:11:22:33:44:55\n"},
      {"a text with \"free\" at byte 4", "I'm free on Sunday, call me\n" + std::string(40, 'y')},
      {"a text with \"ftyp\" at byte 4", "abcdftypisom and more text\n" + std::string(40, 'z')},
      {"an ftyp box larger than the file", bytes({0, 0, 0x10, 0}) + "ftypisom" + std::string(20, '\0')},
      {"an ftyp box of a bad size", bytes({0, 0, 0, 13}) + "ftypisom" + std::string(20, '\0')},
      {"a free box before text", bytes({0, 0, 0, 8}) + "free" + "plain text follows here\n"},
      {"a playlist", hls},
      {"a list of files", concat},
      {"a session description", sdp},
      {"an OpenSSH key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"},
      {"a Matroska mark before text", std::string("\x1A\x45\xDF\xA3", 4) + "not an EBML header at all"},
      {"a RIFF mark before text", "RIFF" + bytes({40, 0, 0, 0}) + "WAVE" + "\x01\x02"},
      {"empty", ""},
  };
  for (const auto& [what, head] : refused) EXPECT_FALSE(is_media_head(head, head.size())) << what;
  const std::vector<std::pair<std::string, std::string>> media = {
      {"an ID3 tag before an MPEG audio frame", id3(32, bytes({0xFF, 0xFB, 0x90, 0x64}) + std::string(100, '\0'))},
      {"an ID3 tag, padding, then a FLAC stream", id3(8, std::string(3, '\0') + "fLaC" + bytes({0, 0, 0, 34}))},
      {"an ftyp box", bytes({0, 0, 0, 20}) + "ftypisom" + bytes({0, 0, 2, 0}) + "isom" + bytes({0, 0, 0, 8}) + "free"},
      {"a free box, then ftyp", bytes({0, 0, 0, 8}) + "free" + bytes({0, 0, 0, 16}) + "ftypqt  " + bytes({0, 0, 0, 0})},
      {"a PNG", std::string("\x89PNG\r\n\x1A\n", 8) + bytes({0, 0, 0, 13}) + "IHDR" + std::string(17, '\0')},
  };
  for (const auto& [what, head] : media) EXPECT_TRUE(is_media_head(head, head.size() + 1000)) << what;
}

// Files the page may name, made by the tools a user has; each passes the rule and ffprobe reads it under the
// page's input options. The hostile files of the issue on disk: refused by the rule, and ffprobe under the
// options opens nothing they name.
TEST(MediaSniff, RealMediaPassesAndPlaylistsBehindATagDoNot) {
  TempDir dir;
  const fs::path d = dir / "médias 日本";
  fs::create_directories(d);
  auto made = [&](const std::vector<std::string>& argv) {
    const auto r = run_command(argv, "", true);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << argv.back() << ": " << r.output;
  };
  auto ff = [&](const std::string& source, const std::vector<std::string>& out_args, const std::string& name) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
    argv.insert(argv.end(), out_args.begin(), out_args.end());
    argv.push_back((d / name).string());
    made(argv);
  };
  const std::string video = "testsrc2=s=64x48:d=0.5", audio = "sine=d=0.5";
  ff(video, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "clip.mp4");
  ff(video, {"-c:v", "mpeg4"}, "clip.mov");
  ff(video, {"-c:v", "mpeg2video"}, "clip.ts");
  ff(video, {"-c:v", "mpeg2video", "-f", "vob"}, "clip.vob");
  ff(video, {"-c:v", "mpeg4"}, "clip.avi");
  ff(video, {"-c:v", "flv"}, "clip.flv");
  ff(video, {"-c:v", "wmv2"}, "clip.wmv");
  ff(video, {"-c:v", "libvpx"}, "clip.webm");
  ff(video, {"-c:v", "mpeg2video"}, "clip.mxf");
  ff(audio, {"-c:a", "aac"}, "tone.m4a");
  ff(audio, {"-c:a", "ac3"}, "tone.ac3");
  ff(audio, {"-c:a", "libopus"}, "tone.opus");
  ff(audio, {"-c:a", "aac"}, "tone.aac");
  made({"mkvmerge", "-q", "-o", (d / "clip.mkv").string(), (d / "clip.mp4").string()});
  made({"sox", "-n", "-r", "44100", "-b", "16", "-e", "signed-integer", (d / "tone.wav").string(), "synth", "0.5",
        "sine", "440"});
  made({"sox", (d / "tone.wav").string(), (d / "tone.aiff").string()});
  made({"flac", "-s", "-f", "-o", (d / "tone.flac").string(), (d / "tone.wav").string()});
  made({"oggenc", "-Q", "-o", (d / "tone.ogg").string(), (d / "tone.wav").string()});
  made({"lame", "--quiet", (d / "tone.wav").string(), (d / "tone.mp3").string()});
  // A tag with a cover larger than the head read first: the audio comes after it.
  made({"convert", "-size", "300x300", "plasma:", (d / "cover.png").string()});
  made({"cp", (d / "tone.mp3").string(), (d / "tagged.mp3").string()});
  made({"mid3v2", "-t", "Title é", "-p", (d / "cover.png").string(), (d / "tagged.mp3").string()});
  for (const char* pic : {"p.jpg", "p.gif", "p.bmp", "p.tif", "p.ico"})
    made({"convert", "-size", "32x24", "gradient:red-blue", (d / pic).string()});
  made({"cwebp", "-quiet", (d / "cover.png").string(), "-o", (d / "p.webp").string()});

  for (const char* name : {"clip.mp4",  "clip.mov",  "clip.ts",   "clip.vob", "clip.avi", "clip.flv",   "clip.wmv",
                           "clip.webm", "clip.mxf",  "clip.mkv",  "tone.m4a", "tone.ac3", "tone.opus",  "tone.aac",
                           "tone.wav",  "tone.aiff", "tone.flac", "tone.ogg", "tone.mp3", "tagged.mp3", "cover.png",
                           "p.jpg",     "p.gif",     "p.bmp",     "p.tif",    "p.ico",    "p.webp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(page_media_input_problem(d / name, {}), std::nullopt);
    EXPECT_TRUE(ffprobe_reads(d / name));
  }

  fs::create_directories(dir / ".ssh");
  ff(video, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "../.ssh/hidden.mp4");
  const std::string hidden = (dir / ".ssh" / "hidden.mp4").string();
  write_file(dir / "notes.txt", "my bank PIN is 1234\n");
  // Name, content, and whether ffmpeg would open another file through it.
  const std::vector<std::tuple<std::string, std::string, bool>> hostile = {
      {"playlist.mp3", id3(16, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + hidden + "\n#EXT-X-ENDLIST\n"), true},
      {"list.mp3", id3(16, "ffconcat version 1.0\nfile '" + (dir / "notes.txt").string() + "'\n"), true},
      {"bmo.bmp", "BMO notes: the spare key is under the mat\n" + std::string(40, 'x'), false},
      {"free.mp4", "I'm free on Sunday, call me\n" + std::string(40, 'y'), false},
  };
  for (const auto& [name, content, opens_others] : hostile) {
    SCOPED_TRACE(name);
    write_file(d / name, content);
    EXPECT_EQ(page_media_input_problem(d / name, {}), std::optional<std::string>("not a media file"));
    if (opens_others) EXPECT_FALSE(ffprobe_reads(d / name));
  }
}
