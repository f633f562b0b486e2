/*
 * Writes Json values as text in the layout of Python's json.dumps, and parses JSON text with a
 * bound on its nesting. py_dumps settles the separators, then a Writer walks the value and appends
 * to one string; py_dumps_canonical takes the same path with fixed options. The Writer recurses
 * once per nesting level, so a value has to be within JSON_MAX_DEPTH before it gets there.
 * parse_json sees to that by scanning the text first, and json_value_within_depth tests a value
 * already built.
 */
#include "foundation/pyjson.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/pyfmt.h"
#include "foundation/utf8.h"

namespace tarv::foundation {
namespace {

// Takes one UTF-16 unit; bits above the low 16 would be dropped, so larger code points must be
// split by the caller.
void append_u_escape(std::string& out, uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xF];
  out += hex[(unit >> 8) & 0xF];
  out += hex[(unit >> 4) & 0xF];
  out += hex[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII but the quote and the backslash stands as it is: copied at once.
    size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      // DEL (0x7F) ends the run too, because with ensure_ascii it is written as an escape.
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    // utf8_next moves i past the character it decodes, which is what lets the cases below simply
    // continue.
    uint32_t cp = utf8_next(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (ensure_ascii && cp > 0x7E) {
      if (cp >= 0x10000) {
        // JSON escapes hold 16 bits, so a higher code point becomes a surrogate pair: U+1F600
        // leaves 0xF600, which splits into d83d and de00.
        uint32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

struct Writer {
  // Held by reference: the options must outlive the Writer, as they do within py_dumps.
  const PyDumpOptions& opt;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  // Call only when opt.indent is set, since it is dereferenced unchecked. An indent of 2 at depth
  // 3 gives six spaces.
  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(*opt.indent) * depth, ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
      // Kept apart from the signed case so that values above the int64_t maximum print unchanged.
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
      case Json::value_t::number_float: out += float_json(v.get<double>()); return;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); return;
      case Json::value_t::binary: out += "null"; return;
      case Json::value_t::discarded: out += "null"; return;
      case Json::value_t::array: {
        // An empty container stays on one line even with an indent, as Python prints it.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent) newline(depth + 1);
          write(e, depth + 1);
        }
        if (opt.indent) newline(depth);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        const auto& members = v.get_ref<const Json::object_t&>();
        auto member = [&](bool first, const std::string& key, const Json& value) {
          if (!first) out += item_sep;
          if (opt.indent) newline(depth + 1);
          write_string(out, key, opt.ensure_ascii);
          out += key_sep;
          write(value, depth + 1);
        };
        out += '{';
        if (opt.sort_keys) {
          std::vector<const Json::object_t::value_type*> sorted;
          sorted.reserve(members.size());
          for (const auto& m : members) sorted.push_back(&m);
          // Only pointers are sorted, so no member is copied. Keys compare byte by byte, which for
          // UTF-8 is also the order of code points that Python sorts by.
          std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
          for (size_t i = 0; i < sorted.size(); ++i) member(i == 0, sorted[i]->first, sorted[i]->second);
        } else {
          // In the object's own order, each member as it stands (no look-up of its key again).
          bool first = true;
          // exchange yields true for the first member and false afterwards, so the separator goes
          // only between members.
          for (const auto& m : members) member(std::exchange(first, false), m.first, m.second);
        }
        if (opt.indent) newline(depth);
        out += '}';
        return;
      }
    }
  }
};

}  // namespace

std::string py_dumps(const Json& value, const PyDumpOptions& options) {
  Writer w{
      options, options.item_separator.value_or(options.indent ? "," : ", "), options.key_separator.value_or(": "), {}};
  w.write(value, 0);
  return std::move(w.out);
}

std::string py_dumps_canonical(const Json& value) {
  PyDumpOptions o;
  o.sort_keys = true;
  o.item_separator = ",";
  o.key_separator = ":";
  return py_dumps(value, o);
}

// Counts brackets without judging the syntax: malformed text can pass here and is left to the
// parser.
bool json_text_within_depth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[1]]" passes and "[[[" is refused at its third bracket.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the unsigned depth below zero, where it would wrap
      // around.
      --depth;
    }
  }
  return true;
}

bool json_value_within_depth(const Json& value, size_t max_depth) {
  // Each entry pairs a value with the number of containers around it; the explicit stack grows on
  // the heap, however deep the value is.
  std::vector<std::pair<const Json*, size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (d + 1 > max_depth) return false;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, d + 1);
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text) {
  // Comes before the parse, so no value too deep for the recursive writer is ever built from text.
  if (!json_text_within_depth(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace tarv::foundation
