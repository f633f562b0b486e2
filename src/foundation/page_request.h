// What a subsystem reads from one page call: its typed request, or the sentence the page shows the user
// when the call cannot be one. Each request type reads the page's JSON once, in its own `from_page`.
#pragma once
#include <string>
#include <variant>

namespace tarv::foundation {

template <class Request>
using PageRequest = std::variant<Request, std::string>;

}  // namespace tarv::foundation
