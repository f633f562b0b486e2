/*
 * Turns doubles and points in time into the texts Python would print. The number functions deal
 * with NaN and the infinities first and then mostly build on std::to_chars; float_json only
 * renames those specials before handing over to float_repr, and py_round reads back the text of
 * format_f. The date functions split the time with local_time or utc_time. When that conversion
 * fails, strftime_local and iso_format go on with a zeroed tm, while strftime_local_english
 * answers none.
 */
#include "foundation/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/os_info.h"

namespace tarv::foundation {

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then Python's layout: fixed for 1e-4 <= |x| < 1e16, else exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  // Scientific format always writes an exponent, "e+00" included, so this search finds one.
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // 1e16 has exponent 16 and gives "1e+16"; 0.00001 gives "1e-05", the exponent padded to two
  // digits.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  } else if (exp10 < 0) {
    // 0.00012 has the digits 12 and exponent -4, so three zeros follow the point before them.
    out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      // 1500.0 has the digits 15 and exponent 3: the integer part needs four digits, so two zeros
      // are added, and ".0" keeps it readable as a float.
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string float_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return float_repr(value);
}

std::string format_g(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // to_chars is printf in the C locale whatever the process's locale (no decimal comma).
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  return std::string(buf, res.ptr);
}

std::string format_f(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point; 330 holds them, the sign and the point
  // besides the decimals asked for.
  std::string buf(static_cast<size_t>(digits) + 330, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, digits);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits == 0) return std::nearbyint(value);  // default rounding mode: ties to even
  // 2.675 is stored slightly below its written value, so two digits give 2.67; multiplying by 100
  // first could lose that difference.
  if (ndigits > 0 && ndigits < 300) {
    // glibc's %f rounds the exact binary value correctly, as Python's round() does.
    std::string text = format_f(value, ndigits);
    double out = value;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
  }
  // Negative digits round to tens, hundreds and so on: 1250 with -2 is 12.5 hundreds, the tie goes
  // to the even 12, and the result is 1200.
  double p = std::pow(10.0, -ndigits);
  return std::nearbyint(value / p) * p;
}

std::string strftime_local(std::chrono::system_clock::time_point when, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm = local_time(t).value_or(std::tm{});
  char buf[256];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::optional<std::string> strftime_local_english(double unix_seconds, const char* format) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* months_long[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* days_long[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Checked before the cast, because converting a double that time_t cannot hold is undefined
  // behaviour.
  if (!std::isfinite(unix_seconds) || unix_seconds > 1e15 || unix_seconds < -1e15) return std::nullopt;
  // Floor, not truncation, so that -0.5 falls in second -1 and not in second 0.
  std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  auto local = local_time(t);
  if (!local) return std::nullopt;
  const std::tm& tm = *local;
  std::string out;
  for (const char* p = format; *p; ++p) {
    // A lone percent sign at the end of the format is copied as it stands, so p[1] is never
    // skipped past the terminator.
    if (*p != '%' || !p[1]) {
      out += *p;
      continue;
    }
    char c = *++p;
    switch (c) {
      case 'b': out += months[tm.tm_mon % 12]; break;
      case 'B': out += months_long[tm.tm_mon % 12]; break;
      case 'a': out += days[tm.tm_wday % 7]; break;
      case 'A': out += days_long[tm.tm_wday % 7]; break;
      default: {
        // Numeric fields do not depend on the locale.
        char spec[3] = {'%', c, 0};
        char buf[64];
        size_t n = std::strftime(buf, sizeof buf, spec, &tm);
        out.append(buf, n);
      }
    }
  }
  return out;
}

std::string iso_format(std::chrono::system_clock::time_point when, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast truncates towards zero, so a time before 1970 is moved back one second to keep the
  // fraction positive: -0.25 s becomes second -1 plus 750000 microseconds.
  if (secs > when) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm = (utc ? utc_time(t) : local_time(t)).value_or(std::tm{});
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A whole second gets no fraction at all, as in Python's isoformat.
  if (micros != 0) {
    char f[24];  // room for any long long, though micros is below a million
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(micros));
    out += f;
  }
  if (utc) out += "+00:00";
  return out;
}

}  // namespace tarv::foundation
