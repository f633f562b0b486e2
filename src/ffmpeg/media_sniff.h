// What a local file is by its first bytes, and whether the page may have it read: a file the page names for
// the player's server or as an ffmpeg input must be a media file by its content (a container, an audio or
// video stream, a picture), in no hidden folder and outside the program's own data. A name says nothing: a
// key, a cookie jar or a note is refused whatever it is called. Any thread.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::ffmpeg {

// The bytes read from a file's start to tell what it is.
inline constexpr std::size_t MEDIA_HEAD_BYTES = 512;

// Whether `head` (a file's first bytes, MEDIA_HEAD_BYTES of them when the file has that many) starts as a
// media file does: an allowlist of containers, elementary streams and pictures.
bool is_media_head(std::string_view head);

// Why the page may not have `path` read, or none. `private_folders`: the program's data and install folders.
// With `must_exist` false a missing file passes (the tool then fails to open it); one that is there must be a
// regular file (links resolved) whose content is media.
std::optional<std::string> page_media_input_problem(const std::filesystem::path& path,
                                                    const std::vector<std::filesystem::path>& private_folders,
                                                    bool must_exist = true);

}  // namespace tarv::ffmpeg
