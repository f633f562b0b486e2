// Number texts must read exactly as Python prints them.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "foundation/pyfmt.h"
#include "test_support/test_support.h"

using namespace tarv::foundation;

// Sends a list of doubles to python3 and checks that each formatting function gives the same text,
// or for whole-number rounding the same number. Special values and ISO dates are compared with
// fixed strings instead.
TEST(PyFmt, FloatReprGAndRoundAgreeWithPython) {
  std::vector<double> values = {0.0,    -0.0,  8.0,    0.1,      1.0 / 3, 1e-5,  1e-4,  123456.789,
                                1e16,   1e15,  2.5,    3.5,      -2.5,    2.675, 0.125, 1234567890123.5,
                                5e-324, 1e308, 0.3333, 99.99999, 7.25,    1e22,  -1e-7, 42.0};
  std::ostringstream in;
  // Seventeen significant digits carry a double through text unchanged, so float(l) rebuilds
  // exactly the value tested here.
  in.precision(17);
  for (double v : values) in << v << "\n";
  std::string script =
      "import sys\n"
      "for l in sys.stdin.read().split():\n"
      "  v=float(l)\n"
      "  print(repr(v), '%g' % v, '%.3g' % v, repr(round(v)), repr(round(v, 2)), '%.2f' % v)\n";
  std::istringstream out(tarv::testing::python(script, in.str()));
  for (double v : values) {
    std::string r, g, g3, r0, r2, f2;
    // The script prints six fields per value, none containing a space, so this order must match
    // its print call.
    out >> r >> g >> g3 >> r0 >> r2 >> f2;
    EXPECT_EQ(float_repr(v), r);
    EXPECT_EQ(format_g(v), g);
    EXPECT_EQ(format_g(v, 3), g3);
    // round(v) is an int in Python; compare as numbers.
    EXPECT_EQ(py_round(v), std::stod(r0)) << v;
    // 2.675 is stored slightly below its decimal text, so Python gives 2.67, not 2.68.
    EXPECT_EQ(float_repr(py_round(v, 2)), r2) << v;
    EXPECT_EQ(format_f(v, 2), f2);
  }
}

TEST(PyFmt, SpecialValues) {
  EXPECT_EQ(float_repr(NAN), "nan");
  EXPECT_EQ(float_repr(-INFINITY), "-inf");
  EXPECT_EQ(float_json(INFINITY), "Infinity");
  EXPECT_STREQ(py_bool(true), "True");
}

TEST(PyFmt, IsoFormatLikeDatetime) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(iso_format(t, true), "2023-11-14T22:13:20+00:00");
  // The fraction appears only when it is not zero, padded to six digits: 5 becomes .000005.
  EXPECT_EQ(iso_format(t + microseconds(5), true), "2023-11-14T22:13:20.000005+00:00");
}
