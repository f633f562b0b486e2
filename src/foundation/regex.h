// Regular expressions on PCRE2 (UTF + Unicode properties, JIT, bounded work). Compiled patterns are
// immutable and may be shared by any number of threads.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::foundation {

class RegexMatch {
 public:
  // Group text; "" for a group that did not take part.
  std::string group(size_t index = 0) const;
  std::string group(std::string_view name) const;
  bool matched(size_t index) const;
  bool matched(std::string_view name) const;
  size_t start(size_t index = 0) const;  // byte offsets into the subject
  size_t end(size_t index = 0) const;
  size_t group_count() const { return spans_.empty() ? 0 : spans_.size() - 1; }

 private:
  friend class Regex;
  static constexpr size_t npos = static_cast<size_t>(-1);
  std::vector<std::pair<size_t, size_t>> spans_;  // npos when unset
  std::vector<std::string> texts_;
  std::shared_ptr<const std::vector<std::pair<std::string, size_t>>> names_;
};

class Regex {
 public:
  enum Flag : unsigned { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8 };

  Regex() = default;
  explicit Regex(std::string_view pattern, unsigned flags = NONE);

  bool valid() const { return static_cast<bool>(impl_); }
  const std::string& error() const { return error_; }

  // First match at or after `start` (re.search).
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  // Match anchored at the start (re.match).
  std::optional<RegexMatch> match(std::string_view subject) const;
  // Match of the whole subject (re.fullmatch).
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // Every non-overlapping match (re.finditer).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // re.sub with a function; count 0 = all.
  std::string sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl,
                  size_t count = 0) const;
  // re.sub with a template: \1..\99, \g<1>, \g<name>, \\ (other escapes kept as they are).
  std::string sub(std::string_view subject, std::string_view repl, size_t count = 0) const;
  // re.split without groups in the pattern.
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::optional<RegexMatch> run(std::string_view subject, size_t start, unsigned options) const;
  std::shared_ptr<const Impl> impl_;
  std::string error_;
};

}  // namespace tarv::foundation
