/*
 * Turns argument lists into single display lines and shortens lists of such lines. Text input is
 * cut into tokens and handed to the vector overload, which filters cookie options first, then
 * masks the remainder, then quotes. collapse_retry_commands works on finished lines and relies on
 * that quoting to find where a program name with blanks ends.
 */
#include "foundation/run_commands.h"

#include "foundation/masking.h"

namespace tarv::foundation {

const std::vector<std::string>& command_scrub_flags() {
  static const std::vector<std::string> v = {"--cookies-from-browser", "--cookies"};
  return v;
}

std::string format_run_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> kept;
  bool skip = false;
  for (const auto& t : argv) {
    if (skip) {
      skip = false;
      continue;
    }
    bool drop = false, joined = false;
    for (const auto& f : command_scrub_flags()) {
      // The '=' test keeps the two flags apart: "--cookies-from-browser=x" also starts with
      // "--cookies", but is followed there by '-'.
      if (t == f) drop = true;
      // The joined form "--cookies=<file>" goes too: its value is as private as the separate one.
      if (t.size() > f.size() && t.compare(0, f.size(), f) == 0 && t[f.size()] == '=') joined = true;
    }
    if (drop) {
      skip = true;
      continue;
    }
    if (joined) continue;
    kept.push_back(t);
  }
  std::string line;
  for (const auto& t : mask_secret_args(kept)) {
    if (!line.empty()) line += ' ';
    if (t.empty() || t.find(' ') != std::string::npos || t.find('"') != std::string::npos) {
      line += '"' + t + '"';
    } else {
      line += t;
    }
  }
  return line;
}

std::string format_run_argv(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    tokens.emplace_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return format_run_argv(tokens);
}

namespace {
std::string program_of(const std::string& line) {
  if (!line.empty() && line[0] == '"') {
    size_t q = line.find('"', 1);
    // `"my tool" -v` has its closing quote at 8, so 7 characters from 1 give `my tool`; an
    // unclosed quote takes the rest of the line.
    return line.substr(1, q == std::string::npos ? std::string::npos : q - 1);
  }
  return line.substr(0, line.find(' '));
}
}  // namespace

std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& line : commands) {
    if (line.empty()) continue;
    std::string prog = program_of(line);
    // Only the last kept line is compared, so runs of a, a, b, a leave three lines. Lines with an
    // empty program name are never merged.
    if (!out.empty() && !prog.empty() && prog == program_of(out.back())) {
      out.back() = line;
    } else {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace tarv::foundation
