// Small media made by ffmpeg for the player tests, once per build (shared by parallel test processes:
// each file is written under a temporary name and renamed into place).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace tarv::testing {

// Each clip helper turns a fixed tool command into a path under the test build folder, and runs
// the tool only when the finished output is not there yet. Most go through player_media, which
// assembles the ffmpeg command line; the rotated clip starts from a file made that way and edits a
// copy, and the HLS stream builds a whole folder with its own command. The only state shared
// between calls and processes is that folder, where a file's presence under its final name means
// it is complete. A failed tool is reported through a gtest expectation, so the helpers belong
// inside a running test.
inline std::filesystem::path player_media_dir() {
  auto d = std::filesystem::path(TARV_TEST_BIN_DIR) / "player_media";
  std::filesystem::create_directories(d);
  return d;
}

// Makes `name` with the ffmpeg arguments `args` (output path appended) unless it exists; its path.
inline std::filesystem::path player_media(const std::string& name, std::vector<std::string> args) {
  // The name alone decides whether the file is reused: the arguments are not compared, so after
  // changing a clip's arguments the old file is still returned until it is deleted or the clip
  // gets a new name.
  auto out = player_media_dir() / name;
  if (std::filesystem::exists(out)) return out;
  // The process id keeps parallel processes off each other's output, and the name stays last
  // because ffmpeg picks the container from the extension: process 4242 writes clip.mkv as
  // ".tmp-4242-clip.mkv". Being in the same folder, it can be renamed without a copy.
  auto tmp = player_media_dir() / (".tmp-" + std::to_string(getpid()) + "-" + name);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  // ffmpeg applies options to the next file named, so the output has to follow all of `args` for
  // the codec and mapping options to reach it.
  argv.push_back(tmp.string());
  auto r = run_command(argv, "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // On POSIX this replaces a file that another process finished meanwhile, so a reader sees one
  // whole file or the other.
  std::filesystem::rename(tmp, out);
  return out;
}

// 20 s of 1080p with an English stereo track, a French "VF" 5.1 track and English subtitles.
inline std::filesystem::path clip_1080p() {
  auto srt = player_media_dir() / "subs.srt";
  if (!std::filesystem::exists(srt)) write_file(srt, "1\n00:00:00,500 --> 00:00:19,000\nHello there\n\n");
  // Inputs are numbered in order: 0 the picture, 1 the 440 Hz tone, 2 the 880 Hz tone, 3 the
  // subtitles. The specifiers a:0 and a:1 count output audio tracks, so swapping the maps of 1 and
  // 2 would swap which tone is English stereo and which is French 5.1. Five frames a second keep
  // it to 100 frames to encode.
  return player_media("clip.mkv", {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=s=1920x1080:r=5:d=20",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=f=440:d=20",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=f=880:d=20",
                                   "-i",
                                   srt.string(),
                                   "-map",
                                   "0",
                                   "-map",
                                   "1",
                                   "-map",
                                   "2",
                                   "-map",
                                   "3",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-c:a",
                                   "aac",
                                   "-ac:a:0",
                                   "2",
                                   "-ac:a:1",
                                   "6",
                                   "-c:s",
                                   "srt",
                                   "-metadata:s:a:0",
                                   "language=eng",
                                   "-metadata:s:a:1",
                                   "language=fre",
                                   "-metadata:s:a:1",
                                   "title=VF",
                                   "-metadata:s:s:0",
                                   "language=eng"});
}

// A quarter-turned mp4 (ffmpeg 5.1 writes no rotation of its own: exiftool sets the track matrix).
inline std::filesystem::path clip_rotated() {
  auto out = player_media_dir() / "rotated.mp4";
  if (std::filesystem::exists(out)) return out;
  auto plain = player_media(
      "plain.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=10:d=2", "-c:v", "libx264", "-preset", "ultrafast"});
  auto tmp = player_media_dir() / (".tmp-" + std::to_string(getpid()) + "-rotated.mp4");
  // exiftool edits in place, so it gets a copy; working on plain.mp4 itself would turn the cached
  // upright clip.
  std::filesystem::copy_file(plain, tmp, std::filesystem::copy_options::overwrite_existing);
  // Without -overwrite_original exiftool would leave a "_original" backup beside the temporary
  // file.
  auto r = run_command({"exiftool", "-q", "-Rotation=90", "-overwrite_original", tmp.string()}, "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::filesystem::rename(tmp, out);
  return out;
}

// A 3 s tone with a red 64x64 cover: -frames:v 1 cuts the one-second colour source to a single
// picture, and the attached_pic disposition marks it as cover art instead of a video track.
inline std::filesystem::path song_with_cover() {
  return player_media("song.mp3", {"-f",
                                   "lavfi",
                                   "-i",
                                   "sine=f=440:d=3:sample_rate=44100",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=red:s=64x64:d=1",
                                   "-map",
                                   "0",
                                   "-map",
                                   "1",
                                   "-frames:v",
                                   "1",
                                   "-c:a",
                                   "libmp3lame",
                                   "-b:a",
                                   "128k",
                                   "-c:v",
                                   "mjpeg",
                                   "-disposition:v",
                                   "attached_pic",
                                   "-id3v2_version",
                                   "3"});
}

// Four colour blocks, lossless, in bgr0.
inline std::filesystem::path colour_blocks() {
  // The stacks give a 160x120 picture: 0x123456 top left, 0xABCDEF top right, 0xFF8000 bottom
  // left, 0x00FF7F bottom right. Pixel (100, 80) is in the last one, as x is at least 80 and y at
  // least 60.
  return player_media("blocks.mkv", {"-filter_complex",
                                     "color=c=0x123456:s=80x60:d=1:r=10[a];color=c=0xABCDEF:s=80x60:d=1:r=10[b];"
                                     "color=c=0xFF8000:s=80x60:d=1:r=10[c];color=c=0x00FF7F:s=80x60:d=1:r=10[d];"
                                     "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack,format=bgr0",
                                     "-c:v", "ffv1"});
}

// An HLS stream of six 2 s segments (seg0.ts ... seg5.ts) with its playlist, in a folder of its own.
inline std::filesystem::path hls_stream() {
  auto dir = player_media_dir() / "hls";
  // The playlist stands for the whole stream, since the folder appears under this name only once
  // filled. Callers get the folder, not the playlist.
  if (std::filesystem::exists(dir / "index.m3u8")) return dir;
  auto tmp = player_media_dir() / (".tmp-" + std::to_string(getpid()) + "-hls");
  std::filesystem::create_directories(tmp);
  // Segments can only be cut at keyframes: -g 10 at 10 fps puts one at least every second, so the
  // 2 s cuts fall on time and 12 s gives six segments. A list size of 0 keeps them all in the
  // playlist, where ffmpeg's default would keep only the last five.
  auto r = run_command({"ffmpeg",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=160x120:r=10:d=12",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-g",
                        "10",
                        "-f",
                        "hls",
                        "-hls_time",
                        "2",
                        "-hls_list_size",
                        "0",
                        "-hls_segment_filename",
                        (tmp / "seg%d.ts").string(),
                        (tmp / "index.m3u8").string()},
                       "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Unlike a file, a folder that already has content cannot be replaced by a rename; the error
  // code turns that into a normal outcome instead of an exception, and the losing copy is then
  // removed.
  std::error_code ec;
  std::filesystem::rename(tmp, dir, ec);  // another process may have won the race: its folder is as good
  if (ec) std::filesystem::remove_all(tmp);
  return dir;
}

}  // namespace tarv::testing
