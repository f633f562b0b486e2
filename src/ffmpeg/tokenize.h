#pragma once
// Turns a tool command text (as a user would type it in a shell) into an argument list, without any shell.
// Pure functions: any thread may call them at any time.

#include <string>
#include <string_view>
#include <vector>

namespace tarv::ffmpeg {

using ArgList = std::vector<std::string>;

// Outcome of a split that may refuse the text: `ok` with the arguments, or `error` holding
// "No closing quotation" or "No escaped character" and no partial list.
struct SplitResult {
  bool ok = false;
  ArgList args;
  std::string error;
};

inline constexpr std::string_view NO_CLOSING_QUOTATION = "No closing quotation";
inline constexpr std::string_view NO_ESCAPED_CHARACTER = "No escaped character";

// Strips Unicode white space at both ends (the characters Python's str.strip() removes).
std::string strip_unicode_space(std::string_view text);

// Removes a leading tool name ("yt-dlp", "ffmpeg") followed by one space; never fails.
std::string strip_leading_binary_token(std::string_view command, std::string_view token);

// Windows rule: double quotes toggle grouping, backslashes are ordinary; never fails.
ArgList parse_args_windows(std::string_view cmd_string);

// POSIX shell word rule without expansion; refuses unterminated quotes and a trailing backslash.
SplitResult parse_args_posix(std::string_view cmd_string);

// The platform's rule: Windows rule on Windows, POSIX rule elsewhere.
SplitResult split_command_args(std::string_view cmd_string);

// Quotes an argument list so that parse_args_posix gives it back (for logs and round trips).
std::string quote_args_posix(const ArgList& args);

}  // namespace tarv::ffmpeg
