// The corpora of the reference tests, made at test time by the tools a user's files come from: one for the
// conversions (videos by ffmpeg, mkvmerge and mplex, animations by gifsicle, gif2webp and apngasm, photos
// tagged by exiftool) and one for the media report (lame, flac, opusenc, oggenc, cwebp, cjpeg, heif-enc, avifenc,
// mkvmerge, sox, ImageMagick, exiftool, ffmpeg). The Linux tests and the wine tests (through
// tests/make-reference-corpus) run on the same files.
#pragma once
#include <filesystem>
#include <string>

namespace tarv::testing {

// Each makes its corpus in `dir` (an existing folder) and returns what failed, one line each (empty when
// every file was made).
std::string make_conversion_corpus(const std::filesystem::path& dir);
std::string make_reader_corpus(const std::filesystem::path& dir);

}  // namespace tarv::testing
