// What a subsystem reads from one page call: its typed request, or the sentence the page shows the user
// when the call cannot be one. Each request type reads the page's JSON once, in its own `from_page`.
#pragma once
#include <string>
#include <variant>

namespace tarv::foundation {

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

}  // namespace tarv::foundation
