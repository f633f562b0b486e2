/*
 * Splits cookies.txt text into records and works on the cookie options of tool commands. The
 * parser cuts the text into lines, drops those that are not cookies and takes seven tab-separated
 * fields from the rest; cookie_header_for filters its records by host. The command helpers treat
 * an option and the word after it as a pair, so an option that ends the command is ignored.
 */
#include "cookies/jars.h"

#include <algorithm>
#include <fstream>

#include "config/config.h"
#include "foundation/utf8.h"
#include "foundation/text.h"

namespace tarv::cookies {
namespace {

using foundation::ascii_lower;

// The line without its leading white space.
std::string_view lstrip(std::string_view line) {
  // Decodes one code point at a time, since white space here may take several bytes; i moves on
  // only once the character is known to be space.
  size_t i = 0;
  while (i < line.size()) {
    size_t j = i;
    char32_t c = foundation::utf8_next(line, j);
    if (!foundation::is_python_space(c)) break;
    i = j;
  }
  return line.substr(i);
}

// The line breaks of Python's str.splitlines(): LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Passes on each line without its break. Text after the last break is passed too, but a break at
  // the very end adds no empty line: "a\nb\n" gives "a" and "b".
  size_t start = 0, i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t br = 0;
    // CR LF must be taken as one break, or an empty line would appear between the two.
    if (c == '\r') {
      br = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      br = 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      br = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      br = 3;
    }
    if (br) {
      f(text.substr(start, i - start));
      i += br;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) f(text.substr(start));
}

}  // namespace

std::vector<CookieRecord> _parse_netscape_cookies(std::string_view cookies_txt) {
  std::vector<CookieRecord> out;
  for_each_line(cookies_txt, [&](std::string_view line) {
    // The stripped view only decides whether the line is blank or a comment. The fields are cut
    // from the line as it stands, so a leading tab makes an empty first field instead of shifting
    // the others.
    std::string_view body = lstrip(line);
    if (body.empty() || body[0] == '#') return;
    std::string_view fields[7];
    size_t count = 0, pos = 0;
    // The seventh field ends at a further tab if there is one, and what follows is dropped. Fields
    // 0, 2, 5 and 6 are kept.
    while (count < 7) {
      size_t tab = line.find('\t', pos);
      fields[count++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    if (count < 7) return;
    out.push_back({ascii_lower(fields[0]), std::string(fields[2]), std::string(fields[5]), std::string(fields[6])});
  });
  return out;
}

std::string cookie_header_for(std::string_view cookies_txt, std::string_view host_in) {
  const std::string host = ascii_lower(host_in);
  std::string header;
  for (const auto& r : _parse_netscape_cookies(cookies_txt)) {
    std::string_view d = r.domain;
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    bool applies = host == d || (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                                 host[host.size() - d.size() - 1] == '.');
    if (!applies) continue;
    if (!header.empty()) header += "; ";
    header += r.name + "=" + r.value;
  }
  return header;
}

Argv cookie_args_of(const Argv& cmd) {
  Argv out;
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == "--cookies" || cmd[i] == "--cookies-from-browser") {
      out.push_back(cmd[i]);
      out.push_back(cmd[i + 1]);
    }
  }
  return out;
}

Argv with_original_cookies(const Argv& cmd, const Argv& original) {
  // Nothing is added when the command already has a cookie pair, so the two sets are never mixed.
  if (!cookie_args_of(cmd).empty() || original.empty()) return cmd;
  Argv out = cmd;
  // Options stay in front of the end-of-options marker that precedes the link.
  auto dd = std::find(out.begin(), out.end(), "--");
  out.insert(dd, original.begin(), original.end());
  return out;
}

std::optional<std::string> _cookies_file_text(const Argv& cmd) {
  // The first "--cookies" that has a value decides; if its file fails, a later one is not tried.
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] != "--cookies") continue;
    std::ifstream f(cmd[i + 1], std::ios::binary);
    if (!f) return std::nullopt;
    std::string text;
    char buf[65536];
    // The last read is usually short and sets the fail state, hence the test of gcount. The size
    // is checked after each block, so a huge file is given up early.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
      text.append(buf, static_cast<size_t>(f.gcount()));
      if (text.size() > config::SESSION_JAR_MAX_BYTES) return std::nullopt;
    }
    if (f.bad() || !foundation::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

}  // namespace tarv::cookies
