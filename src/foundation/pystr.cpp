/*
 * Gives JSON values their Python str and truth value by switching on the stored type, and quotes
 * plain text as Python's repr does. Floats go through float_repr and containers through py_dumps,
 * so a null inside a list reads "null" while a bare one reads "None".
 */
#include "foundation/pystr.h"

#include <cstdio>

#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"

namespace tarv::foundation {

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    default: return py_dumps(v);
  }
}

std::string py_repr(const std::string& s) {
  // The text it's is put in double quotes unescaped; a text holding both kinds of quote gets
  // single quotes with the inner single ones escaped.
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, so that bytes from 0x80 up do not compare as negative control characters; they pass
  // unchanged and UTF-8 stays whole.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + q;
}

bool py_truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN differs from 0.0 and therefore counts as true, as in Python.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

}  // namespace tarv::foundation
