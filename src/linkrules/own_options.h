// Options the application itself adds to a yt-dlp run that the injected-option guard would otherwise refuse:
// the link pipelines' `--print-to-file %(title)j <file>` and `--print-to-file after_move:filepath <file>` into a
// private folder they made. Only paths registered here by this process pass; text from the page can never
// register one. Thread-safe.
#pragma once
#include <string>
#include <vector>

namespace tarv::linkrules {

void allow_own_title_file(const std::string& path);
void forget_own_title_file(const std::string& path);
bool is_own_title_file(const std::string& path);

// The argument list with the application's own `--print-to-file %(title)j|after_move:filepath <registered path>`
// triples removed (what the guard then inspects).
std::vector<std::string> without_own_print_to_file(const std::vector<std::string>& args);

}  // namespace tarv::linkrules
