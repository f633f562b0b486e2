// The system's share of a report's machine data. Built into the Linux unit tests and into the Windows
// tests run under wine, where the same cases check the Windows branch.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <cctype>
#include <cstdlib>

#include "support/system_tokens.h"

namespace {

using tarv::plateforme::OsVersion;
using tarv::support::windows_version_token;

TEST(system_tokens, WindowsVersionToken) {
  struct Case {
    OsVersion in;
    const char* out;
  };
  const Case cases[] = {
      {{{"release", "23H2"}, {"build", "22631"}}, "Windows 23H2 22631"},
      {{{"release", std::nullopt}, {"build", std::nullopt}}, "Windows"},
      {{}, "Windows"},
      // A missing release keeps both inner spaces; a missing build leaves nothing at the end.
      {{{"release", std::nullopt}, {"build", "19045"}}, "Windows  19045"},
      {{{"release", "22H2"}, {"build", std::nullopt}}, "Windows 22H2"},
      // Blanks the registry holds at the ends go; the record's order does not matter.
      {{{"build", "22000 "}, {"release", "21H2"}}, "Windows 21H2 22000"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_version_token(c.in), c.out);
}

TEST(system_tokens, ThisMachine) {
  const auto t = tarv::support::system_tokens();
  std::string want;
#ifndef _WIN32
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  want = u.machine;
#else
  if (const char* a = std::getenv("PROCESSOR_ARCHITECTURE")) want = a;
#endif
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(t.arch, want.substr(0, 20));
#ifndef _WIN32
  // Gathered on Windows only.
  EXPECT_EQ(t.os_version, "");
  EXPECT_EQ(t.webview, "");
#else
  EXPECT_EQ(t.os_version, windows_version_token(tarv::plateforme::os_version()));
  EXPECT_EQ(t.os_version.rfind("Windows", 0), 0u) << t.os_version;
#endif
}

}  // namespace
