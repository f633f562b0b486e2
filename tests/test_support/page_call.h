// A page request as a test builds it: the call's arguments read by the type's own `from_page`; a call that
// does not read throws (std::bad_variant_access), which fails the test.
#pragma once
#include <variant>

#include "foundation/page_request.h"

namespace tarv::testing {

template <class Request>
Request page_call(const foundation::PageArgs& args) {
  return std::get<Request>(Request::from_page(args));
}

}  // namespace tarv::testing
