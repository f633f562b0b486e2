// Wraps PCRE2 in searching, replacing and splitting calls shaped like those of Python's re; the
// width macro must come before pcre2.h. The constructor compiles the pattern into a shared Impl,
// and a pattern error fills error_ and leaves impl_ empty, after which nothing matches. Matching
// goes through run, which copies spans and texts into a RegexMatch, so a result does not depend on
// the subject staying alive. Offsets count bytes, not characters. A match stopped by a work limit
// looks the same as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "foundation/regex.h"

#include <pcre2.h>

#include <cstring>

namespace tarv::foundation {

// Bounds on the work one match may do, so a hostile subject cannot hang a caller.
static constexpr uint32_t MATCH_LIMIT = 10'000'000;
// Bounds nested backtracking in PCRE2's interpreter; JIT matching does not use it and is held by
// the match limit.
static constexpr uint32_t DEPTH_LIMIT = 10'000;

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // The work bounds, made once: a context is only read by a match, so every thread may share it.
  pcre2_match_context* limits = nullptr;
  bool jit = false;
  // Shared with each RegexMatch, so group names can still be looked up after the Regex itself is
  // gone.
  std::shared_ptr<const std::vector<std::pair<std::string, size_t>>> names;
  ~Impl() {
    if (limits) pcre2_match_context_free(limits);
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) {
  // UCP gives \w, \d and \b their Unicode meaning, as in Python's text patterns. With
  // MATCH_INVALID_UTF a subject holding broken UTF-8 is still searched instead of failing with an
  // error.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &errcode, &erroff, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    error_ = std::string(reinterpret_cast<char*>(msg)) + " at offset " + std::to_string(erroff);
    return;
  }
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  // A failed JIT compile is no error: pcre2_match then uses the interpreter.
  impl->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  impl->limits = pcre2_match_context_create(nullptr);
  if (impl->limits) {
    pcre2_set_match_limit(impl->limits, MATCH_LIMIT);
    pcre2_set_depth_limit(impl->limits, DEPTH_LIMIT);
  }
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  auto names = std::make_shared<std::vector<std::pair<std::string, size_t>>>();
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR e = table + static_cast<size_t>(i) * entry_size;
    // Each table entry starts with the group number in two bytes, high byte first, followed by the
    // zero-terminated name.
    size_t n = (static_cast<size_t>(e[0]) << 8) | e[1];
    names->emplace_back(reinterpret_cast<const char*>(e + 2), n);
  }
  impl->names = std::move(names);
  impl_ = std::move(impl);
}

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t start, unsigned options) const {
  // A start equal to the size is allowed, since an empty match can still lie at the very end.
  if (!impl_ || start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  // Without the context that carries the work bounds no match is tried, rather than an unbounded
  // one.
  if (!md || !impl_->limits) {
    if (md) pcre2_match_data_free(md);
    return std::nullopt;
  }
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                       impl_->limits);
  std::optional<RegexMatch> out;
  // rc is one more than the highest group that took part; negative values cover both no match and
  // errors. Zero would mean too few pairs, which cannot happen with match data sized from the
  // pattern.
  if (rc > 0) {
    RegexMatch m;
    uint32_t pairs = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.spans_.resize(pairs);
    m.texts_.resize(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      // For (a)|(b) there are three pairs. On "a" rc is 2, so group 2 lies past it; on "b" rc is 3
      // and group 1 is marked unset.
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
        m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
        m.texts_[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      } else {
        m.spans_[i] = {RegexMatch::npos, RegexMatch::npos};
      }
    }
    m.names_ = impl_->names;
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const { return run(subject, start, 0); }

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, PCRE2_ANCHORED); }

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  // Anchoring the end inside the match makes the engine try other alternatives: a|ab on "ab"
  // matches both letters, where checking the length of a plain match would see only "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  // Includes the position after the last byte, where a pattern such as a* still matches emptily.
  while (pos <= subject.size()) {
    auto m = run(subject, pos, 0);
    if (!m) break;
    size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    // An empty match has to move the position on, or the same one would be found for ever. a* on
    // "baac" gives an empty match at 0, "aa" at 1, then empty ones at 3 and 4.
    if (e == s) {
      // Step over one whole UTF-8 character after an empty match.
      pos = e + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = e;
    }
  }
  return out;
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                       size_t count) const {
  std::string out;
  // Replacements rarely change the length much: one buffer of the subject's size saves the copies of
  // repeated growth on long texts (a scrubbed log is tens of MiB). Matches are taken one at a time, as
  // find_all finds them, without keeping them all.
  out.reserve(subject.size());
  size_t last = 0, n = 0, pos = 0;
  // A count of 0 means no limit.
  while (pos <= subject.size() && !(count && n >= count)) {
    auto m = run(subject, pos, 0);
    if (!m) break;
    const size_t s = m->start(), e = m->end();
    // Copies the text since the previous match. After an empty match last stays behind pos, so the
    // stepped-over character is copied here too: x* replaced by "-" turns "ab" into "-a-b-".
    out.append(subject.substr(last, s - last));
    out += repl(*m);
    last = e;
    ++n;
    if (e == s) {
      // Step over one whole UTF-8 character after an empty match.
      pos = e + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = e;
    }
  }
  out.append(subject.substr(last));
  return out;
}

// Expands the template anew for each match and leaves the walk over the subject to the other
// overload.
std::string Regex::sub(std::string_view subject, std::string_view tmpl, size_t count) const {
  return sub(
      subject,
      [&](const RegexMatch& m) {
        std::string r;
        for (size_t i = 0; i < tmpl.size(); ++i) {
          char c = tmpl[i];
          if (c != '\\' || i + 1 >= tmpl.size()) {
            r += c;
            continue;
          }
          char d = tmpl[i + 1];
          if (d >= '0' && d <= '9') {
            size_t g = static_cast<size_t>(d - '0');
            ++i;
            // At most two digits are read, so \12 is group 12 and a third digit is plain text. \0
            // is the whole match, and a group that took no part adds nothing.
            if (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
              g = g * 10 + static_cast<size_t>(tmpl[i + 1] - '0');
              ++i;
            }
            r += m.group(g);
          } else if (d == 'g' && i + 2 < tmpl.size() && tmpl[i + 2] == '<') {
            size_t close = tmpl.find('>', i + 3);
            // With no closing bracket only the backslash is taken here, and the following turns
            // copy the rest as plain text.
            if (close == std::string_view::npos) {
              r += c;
              continue;
            }
            std::string_view name = tmpl.substr(i + 3, close - i - 3);
            // \g<2> goes by number and \g<word> by the name table; an unknown name adds nothing.
            bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
            r += numeric ? m.group(static_cast<size_t>(std::stoul(std::string(name)))) : m.group(name);
            i = close;
          } else if (d == '\\') {
            r += '\\';
            ++i;
          } else if (d == 'n') {
            r += '\n';
            ++i;
          } else if (d == 't') {
            r += '\t';
            ++i;
          } else {
            // An unknown escape keeps its backslash, and the next turn copies the character after
            // it, so \d stays \d.
            r += c;
          }
        }
        return r;
      },
      count);
}

// Returns only the text between matches; captured groups are not added to the pieces.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // Passes over an empty match right where the previous one ended: ,* on "a,b" gives "", "a",
    // "b" and "", with no extra piece after the comma.
    if (m.end() == m.start() && m.start() == last && m.start() != 0) continue;
    out.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  // The rest is added even when empty, so a subject without a match comes back as one piece.
  out.emplace_back(subject.substr(last));
  return out;
}

// An index out of range and a group that took no part both give ""; matched() tells them from a
// group that matched emptily.
std::string RegexMatch::group(size_t index) const { return index < texts_.size() ? texts_[index] : std::string(); }

bool RegexMatch::matched(size_t index) const { return index < spans_.size() && spans_[index].first != npos; }

static size_t name_index(const std::shared_ptr<const std::vector<std::pair<std::string, size_t>>>& names,
                         std::string_view name) {
  if (names)
    for (const auto& [n, i] : *names)
      if (n == name) return i;
  // The largest size_t lies past any group, so the index overloads treat an unknown name as a
  // group that is not there.
  return static_cast<size_t>(-1);
}

std::string RegexMatch::group(std::string_view name) const { return group(name_index(names_, name)); }

bool RegexMatch::matched(std::string_view name) const { return matched(name_index(names_, name)); }

// A byte offset into the whole subject, even when the search began further on.
size_t RegexMatch::start(size_t index) const { return matched(index) ? spans_[index].first : npos; }

size_t RegexMatch::end(size_t index) const { return matched(index) ? spans_[index].second : npos; }

}  // namespace tarv::foundation
