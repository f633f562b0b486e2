// What a local file is by its first bytes, and whether the page may have it read: every file a page method
// opens (the player's server, an ffmpeg input, a thumbnail, a report, a conversion's source, the player) must
// be a media file by its content (a container, an audio or video stream, a picture), on this machine's own
// drives, in no hidden folder and outside the program's own data and install folders. A name says nothing: a
// key, a cookie jar or a note is refused whatever it is called. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::ffmpeg {

// The bytes read from a file's start to tell what it is.
inline constexpr std::size_t MEDIA_HEAD_BYTES = 512;

// Whether `head` (a file's first bytes, MEDIA_HEAD_BYTES of them when the file has that many, of a file of
// `file_size` bytes) starts as a media file does: an allowlist of containers, elementary streams and pictures,
// each mark checked with what must follow it (a box size that fits the file and a brand after "ftyp", audio
// at the end of an ID3 tag, a bitmap's header fields...). A playlist, a list of files or a text note is none,
// whatever mark it starts with.
bool is_media_head(std::string_view head, std::uint64_t file_size);

// Why the page may not have `path` read, or none. `private_folders`: the program's data and install folders.
// With `must_exist` false a missing file passes (the tool then fails to open it); one that is there must be a
// regular file (links resolved) whose content is media.
std::optional<std::string> page_media_input_problem(const std::filesystem::path& path,
                                                    const std::vector<std::filesystem::path>& private_folders,
                                                    bool must_exist = true);

// The rule of every page method that opens a local file: page_media_input_problem of the page's path text with
// the program's own folders. None when the file may be read.
std::optional<std::string> page_input_problem(const std::string& path_text);

// What is said of a file that is no media file by its content, whatever its name (a note called .mp4, random
// bytes): Media info, the file cards, the conversions and the player say it alike.
inline constexpr const char* NOT_MEDIA_FILE = "This file is not a media file Tarv can read.";
// The user's sentence for a problem page_input_problem found: NOT_MEDIA_FILE for the content's verdict, else
// the place's reason.
std::string page_input_refusal(const std::string& problem);

// The options ffmpeg and ffprobe take before a page's local input: its protocol the file alone and its
// format one of the demuxers of the media the rule above lets in, so that no playlist, list of files or
// session description has the tool open another file or an address.
std::vector<std::string> page_input_options();

}  // namespace tarv::ffmpeg
