/*
 * Turns loosely typed JSON values into text, members and emptiness tests without throwing on a
 * missing or wrongly typed member. The lookups build on member(), which returns a pointer into the
 * caller's document, so that document must outlive the result.
 */
#include "mediainfo/json_util.h"

#include "foundation/pyfmt.h"
#include "mediainfo/text_util.h"

namespace tarv::mediainfo {

std::optional<std::string> json_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "True" : "False");
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) return foundation::float_repr(v->get<double>());
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& object_or_empty(const Json& obj, const char* key) {
  // The fallback is static because a reference to it is returned; a local object would be gone by
  // then.
  static const Json empty = Json::object();
  const Json* m = member(obj, key);
  return m && m->is_object() ? *m : empty;
}

const Json& array_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const Json* m = member(obj, key);
  return m && m->is_array() ? *m : empty;
}

bool json_empty(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_number_integer()) return v->get<int64_t>() == 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  return false;
}

}  // namespace tarv::mediainfo
