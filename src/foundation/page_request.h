// What a subsystem reads from one page call: its typed request, or the sentence the page shows the user
// when the call cannot be one. Each request type reads the call's argument list once, in its own
// `static PageRequest<T> from_page(const PageArgs&)`, with the shared readers below; the page-API rows unpack
// it only through `with_request` (app/pageapi/rows.h). Plain values, any thread.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json.h"

namespace tarv::foundation {

// A page call's arguments, in the order of its row's parameters (the table has filled the defaults).
using PageArgs = std::vector<Json>;

template <class Request>
using PageRequest = std::variant<Request, std::string>;

// The request read, or null when the page's JSON made none.
template <class Request>
const Request* request_of(const PageRequest<Request>& read) {
  return std::get_if<Request>(&read);
}

// The sentence of a refused read; "" when the read made its request.
template <class Request>
std::string sentence_of(const PageRequest<Request>& read) {
  const auto* sentence = std::get_if<std::string>(&read);
  return sentence ? *sentence : std::string();
}

// What a subsystem answers a page call: its typed result, or the sentence the page shows the user. The row
// file turns the result into the page's JSON (its `to_page`) and the sentence into its failure.
template <class Result>
using PageAnswer = std::variant<Result, std::string>;

// The `i`th argument, null past the end of the list.
const Json& page_arg(const PageArgs& args, size_t i);
// The member `key` of an object, null when `page` is no object or has no such member.
const Json& page_member(const Json& page, std::string_view key);

// Text: the value when it is text, none otherwise.
std::optional<std::string> page_text(const Json& v);
// A path the page names: its text, "" when the value is no text (a missing path, which the caller answers).
std::string page_path(const Json& v);
// Truth as the page's values have it: null, false, 0, "", [] and {} are false, the rest true.
bool page_truth(const Json& v);
// A switch that must be a JSON boolean: none for any other value.
std::optional<bool> page_bool(const Json& v);
// A whole count (a fraction dropped); none for what is not a finite number.
std::optional<long long> page_count(const Json& v);
// One of `names`, when the value is text equal to one of them; none otherwise.
std::optional<std::string> page_enum(const Json& v, std::initializer_list<std::string_view> names);

// Where a job's progress runs within the page's bar, in percent.
struct ProgressRange {
  double start = 0, end = 100;
  double scale(double raw) const { return start + (raw / 100.0) * (end - start); }
};
// The page's progress range: two finite numbers, or null for 0..100; anything else is refused.
PageRequest<ProgressRange> page_range(const Json& v);
inline constexpr const char* PROGRESS_RANGE_REFUSAL = "The progress range must be two numbers";

}  // namespace tarv::foundation
