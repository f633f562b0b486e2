// Python's str() and truth value of JSON values from the page (ids, levels, settings read as booleans).
// Pure functions; any thread.
#pragma once
#include <string>

#include "foundation/json.h"

namespace tarv::foundation {

// str(value): text as itself, null "None", booleans "True"/"False", numbers as Python prints them,
// containers as compact JSON.
std::string py_str(const Json& value);

// repr(text) of a str as Python prints it in log lines: single quotes (double when the text holds a single
// quote and no double one), backslash escapes for the quote, backslash, \n, \r, \t and other control bytes.
std::string py_repr(const std::string& text);

// bool(value): false for null, false, 0, 0.0, "", [] and {}; true otherwise ("false" included).
bool py_truth(const Json& value);

}  // namespace tarv::foundation
