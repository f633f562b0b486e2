// Readable records of the commands a job ran (shown in the history): cookie options taken out, secrets
// masked, and consecutive retries of one tool merged. Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarv::foundation {

inline constexpr size_t RUN_COMMANDS_MAX = 20;

// "--cookies-from-browser" and "--cookies": dropped with the token after them.
const std::vector<std::string>& command_scrub_flags();

// One line for an argument list: cookie options dropped, other secrets masked ("-p ***"), tokens joined by
// single spaces, a token that is empty or holds a blank or a double quote wrapped in double quotes.
std::string format_run_argv(const std::vector<std::string>& argv);
// The same for one text already formed: split at every single space first.
std::string format_run_argv(std::string_view text);

// Keeps, for each run of consecutive lines of one program, only the last line, at the run's place; empty
// lines are dropped. The program is the first token (the quoted text when the line starts with a quote).
std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& commands);

}  // namespace tarv::foundation
