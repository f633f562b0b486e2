// The one place where secrets are taken out of text before it reaches a log, a history entry, a report or
// the page. Every subsystem that writes a command line, a header or page text somewhere lasting calls it.
// Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarv::foundation {

// Options whose value is a secret, long and short forms (yt-dlp and gallery-dl spellings):
// "--password", "--username", "--video-password", "--ap-password", "--ap-username", "--twofactor",
// "--cookies-from-browser", "--cookies", "--client-certificate-password", "-p", "-u", "-2".
const std::vector<std::string>& secret_flags();

// Masks the secrets of a text (a whole command line, a log message):
// - a secret option followed by blanks or "=" and a value (a double- or single-quoted string, quotes
//   included, or a run of non-blank characters) keeps the option and the separator; the value becomes "***";
// - a Cookie or Authorization header (any case) keeps its name, colon and blanks; its value, up to the next
//   quotation mark or the end of the text, becomes "***".
// - a line of a Netscape cookie file (seven fields split by tabs, or by the "\t" of JSON text) keeps its six
//   first fields; its value becomes "***";
// - a bare JSON web token ("eyJ..." and two or more base64url parts after dots) becomes "***";
// - a GitHub token ("ghp_", "gho_", "ghs_", "ghu_", "ghr_", "github_pat_") keeps its prefix; the rest becomes "***".
// Options match whole words only, case-sensitively ("--password" never matches inside "--video-password").
std::string mask_secrets(std::string_view text);

// Masks an argument list token by token: the token after a secret option becomes "***", "--opt=value"
// keeps "--opt=", and a token holding a Cookie or Authorization header keeps the name. The list keeps its length.
std::vector<std::string> mask_secret_args(const std::vector<std::string>& args);

// The text logged for a job command: masked, then cut to max_len characters followed by "..." when longer.
std::string command_for_log(std::string_view command, size_t max_len = 2000);

}  // namespace tarv::foundation
