// Small helpers shared by the encoder-policy tests.
#pragma once
#include <optional>
#include <string>

#include "ffmpeg/retry.h"
#include "ffmpeg/tokenize.h"

namespace tarv::ffmpeg::testing_support {

// An argument list written as one POSIX command text (tables stay readable).
inline ArgList A(const std::string& text) {
  auto r = parse_args_posix(text);
  return r.args;
}

// Output lines written as one text, lower-cased the way the job runner hands them over.
inline Lines L(const std::string& text) { return lines_lower_of(text); }

inline std::string show(const std::optional<ArgList>& v) { return v ? quote_args_posix(*v) : std::string("<none>"); }

}  // namespace tarv::ffmpeg::testing_support
