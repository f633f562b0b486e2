#include "foundation/option_help.h"

#include <algorithm>
#include <cctype>

namespace tarv::foundation {

namespace {

size_t indent_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

void add_name(HelpOption& o, std::string_view name) {
  while (!name.empty() && (name.back() == ',' || name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() < 2 || name[0] != '-' || name == "--") return;
  std::string n(name);
  if (std::find(o.names.begin(), o.names.end(), n) == o.names.end()) o.names.push_back(std::move(n));
}

}  // namespace

std::vector<HelpOption> parse_option_help(std::string_view help) {
  // An option line starts a little indented with "-"; its description runs on, further indented, below it.
  constexpr size_t OPTION_INDENT_MAX = 12;
  struct Entry {
    std::string head;         // "-o, --output [TYPES:]TEMPLATE"
    std::string description;  // joined
  };
  std::vector<Entry> entries;
  bool in_entry = false;
  for (std::string_view line : split(help, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t indent = indent_of(line);
    if (indent == line.size()) {
      in_entry = false;
      continue;
    }
    std::string_view text = line.substr(indent);
    if (indent >= 1 && indent <= OPTION_INDENT_MAX && text[0] == '-') {
      size_t gap = text.find("  ");
      Entry e;
      e.head = std::string(text.substr(0, gap));
      if (gap != std::string_view::npos) {
        std::string_view rest = text.substr(gap);
        rest.remove_prefix(indent_of(rest));
        e.description = std::string(rest);
      }
      entries.push_back(std::move(e));
      in_entry = true;
    } else if (in_entry && indent > OPTION_INDENT_MAX) {
      std::string& d = entries.back().description;
      // A word cut after its hyphen ("--no-ignore-" / "errors)") joins without a space.
      const bool cut_word =
          d.size() >= 2 && d.back() == '-' && std::isalnum(static_cast<unsigned char>(d[d.size() - 2]));
      if (!d.empty() && !cut_word) d += ' ';
      d += text;
    } else {
      in_entry = false;
    }
  }
  std::vector<HelpOption> out;
  for (const auto& e : entries) {
    HelpOption o;
    for (std::string_view group : split(e.head, ", ")) {
      auto words = split(group, " ");
      if (words.empty() || words[0].empty() || words[0][0] != '-') continue;
      add_name(o, words[0]);
      int metavars = 0;
      for (size_t k = 1; k < words.size(); ++k)
        if (!words[k].empty()) ++metavars;
      o.values = std::max(o.values, metavars);
    }
    if (o.names.empty()) continue;
    for (std::string_view marker : {std::string_view("(Alias: "), std::string_view("(Aliases: ")}) {
      size_t at = e.description.find(marker);
      if (at == std::string::npos) continue;
      size_t end = e.description.find(')', at);
      std::string_view list =
          std::string_view(e.description)
              .substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
      for (std::string_view name : split(list, ",")) {
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        add_name(o, name);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tarv::foundation
