// Number, truth and date texts formatted the way Python formats them (log lines, reports, stored files).
// Pure functions; any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::foundation {

// repr(float): "8.0", "0.1", "1e-05", "1e+16", "nan", "inf".
std::string float_repr(double value);
// The same but with JSON's names for the specials ("NaN", "Infinity", "-Infinity").
std::string float_json(double value);
// "%g" % value, or "%.<precision>g".
std::string format_g(double value, int precision = 6);
// "%.<digits>f" % value (Python rounds the exact binary value, ties to even).
std::string format_f(double value, int digits);
// round(value, ndigits) with Python's semantics.
double py_round(double value, int ndigits = 0);
// "True" / "False"; "None" where an optional is empty.
inline const char* py_bool(bool value) { return value ? "True" : "False"; }

// datetime.isoformat(): "YYYY-MM-DDTHH:MM:SS[.ffffff]" in local time, or with "+00:00" when utc.
std::string iso_format(std::chrono::system_clock::time_point when, bool utc = false);
// time.strftime-style text of a point in local time, e.g. "%Y-%m-%d %H:%M:%S".
std::string strftime_local(std::chrono::system_clock::time_point when, const char* format);
// The same with English month and day names whatever the process's locale (%b, %B, %a, %A handled here);
// none when the time cannot be converted to local time.
std::optional<std::string> strftime_local_english(double unix_seconds, const char* format);

}  // namespace tarv::foundation
