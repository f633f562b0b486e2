// A tool's version read from its files, without running it. yt-dlp: the version.py of the Python package a
// script installation imports, the one inside a single-file (zipapp) build, or the version resource of a
// Windows build. ffmpeg and ffprobe: the version their banner prints, compiled into the program. A job asks what
// the installed tool knows before its options have been probed; this answers it without a start of the tool.
// Pure file reads, bounded; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::tools {

// The version ("2023.03.04") of the yt-dlp program at `program` (a real path), or none when its files do not
// tell it for certain.
std::optional<std::string> ytdlp_version_from_files(const std::filesystem::path& program);

// The version ("5.1.9-0+deb12u1") that the ffmpeg or ffprobe program at `program` prints in its banner, read
// from the program's bytes; none when they do not hold it (a program larger than a bound, a wrapper script).
std::optional<std::string> ffmpeg_version_from_files(const std::filesystem::path& program);

// The parsers behind them, on bytes already read (exposed for tests and the fuzz target):
// "__version__ = '...'" of a version.py.
std::optional<std::string> version_py_value(std::string_view text);
// The fixed version of a Windows program's version resource ("2025.11.12"), when it has one.
std::optional<std::string> pe_fixed_version(std::string_view image);
// The zip part of a file (a zip archive, possibly after a "#!" line or any other leading bytes): where the
// archive starts in the file, as its end record tells; none when there is no zip archive.
// The version after the banner's "%s version " in a program's bytes, when one that starts with a digit is there.
std::optional<std::string> banner_version(std::string_view image);
std::optional<unsigned long long> zip_start_offset(std::string_view tail, unsigned long long tail_offset);

}  // namespace tarv::tools
