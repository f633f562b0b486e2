// The shared readers of the page's request values (page_request.h).
#include "foundation/page_request.h"

#include <cmath>

#include "foundation/pystr.h"

namespace tarv::foundation {

namespace {
// Reads the page's JSON arguments into typed values without throwing on a wrong type. A missing
// argument or member becomes one shared JSON null, static so that page_arg and page_member can
// return references to it, and the readers then treat absent and null alike.
const Json& null_json() {
  static const Json none = nullptr;
  return none;
}
}  // namespace

const Json& page_arg(const PageArgs& args, size_t i) { return i < args.size() ? args[i] : null_json(); }

const Json& page_member(const Json& page, std::string_view key) {
  if (!page.is_object()) return null_json();
  auto it = page.find(key);
  return it == page.end() ? null_json() : *it;
}

std::optional<std::string> page_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string page_path(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool page_truth(const Json& v) { return py_truth(v); }

std::optional<bool> page_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::optional<long long> page_count(const Json& v) {
  // Integers skip the double below, which would round 9007199254740993 to 9007199254740992.
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // Outside long long a cast is undefined: such a count is no count.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  // The cast cuts toward zero: 3.9 gives 3 and -3.9 gives -3. The bound above lies just under
  // 2^63, about 9.22e18.
  return static_cast<long long>(d);
}

std::optional<std::string> page_enum(const Json& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  for (std::string_view name : names)
    if (text == name) return text;
  return std::nullopt;
}

PageRequest<ProgressRange> page_range(const Json& v) {
  // No range given is valid and means the default one; only a malformed value is refused.
  if (v.is_null()) return ProgressRange{};
  if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
    const double start = v[0].get<double>(), end = v[1].get<double>();
    if (std::isfinite(start) && std::isfinite(end)) return ProgressRange{start, end};
  }
  return std::string(PROGRESS_RANGE_REFUSAL);
}

}  // namespace tarv::foundation
