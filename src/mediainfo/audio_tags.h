// Tags of an MP3's ID3v2 block that ffmpeg drops: its comment frames ("COMM"), whose text ffmpeg gives up on
// when a UTF-16 string of the frame comes without its byte-order mark (a common writer's empty
// description). Untrusted bytes: every read is bounded. Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarv::mediainfo {

constexpr size_t ID3_HEAD_BYTES = 1048576;

// The texts of the comment frames whose description is empty or a person's (not a player's own data such as
// "iTunNORM"), in file order; empty when the bytes do not start with an ID3v2 block.
std::vector<std::string> id3v2_comments_bytes(std::string_view head);
std::vector<std::string> id3v2_comments(const std::string& path);

}  // namespace tarv::mediainfo
