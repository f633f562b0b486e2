// The browser whose cookies a download reads, detected under wine on the route a PC takes: the browsers'
// programs put where their setups put them (a copy of a system program in each place), in the test prefix's
// own folders: the user's local application data (the per-user setups of Opera and Vivaldi, their profiles
// beside them) and the programs folder (Firefox for everyone, its profile in the roaming application data).
// The first browser of the order of preference wins; a user name outside ASCII finds its own folder.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cookies/cookie_source.h"
#include "foundation/os_info.h"

namespace {
namespace fs = std::filesystem;

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &p)) || !p) return {};
  fs::path out(p);
  CoTaskMemFree(p);
  return out;
}

fs::path system_program() {
  wchar_t sysdir[MAX_PATH];
  GetSystemDirectoryW(sysdir, MAX_PATH);
  return fs::path(sysdir) / "notepad.exe";
}

// The folders a test made, removed at its end whatever happened.
struct Made {
  std::vector<fs::path> roots;
  void program(const fs::path& exe, const fs::path& root) {
    roots.push_back(root);
    fs::create_directories(exe.parent_path());
    fs::copy_file(system_program(), exe, fs::copy_options::overwrite_existing);
  }
  void folder(const fs::path& dir, const fs::path& root) {
    roots.push_back(root);
    fs::create_directories(dir);
  }
  void remove(const fs::path& root) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ~Made() {
    for (const auto& r : roots) remove(r);
  }
};
}  // namespace

TEST(WineCookieSource, BrowsersFoundWhereTheirSetupsPutThem) {
  const fs::path local = known_folder(FOLDERID_LocalAppData), roaming = known_folder(FOLDERID_RoamingAppData),
                 programs = known_folder(FOLDERID_ProgramFiles);
  ASSERT_FALSE(local.empty() || roaming.empty() || programs.empty());
  ASSERT_EQ(tarv::cookies::detect_browser_for_cookies(), std::nullopt) << "the prefix already has a browser";
  Made made;
  // Vivaldi for this user, its profile beside the program.
  made.program(local / "Vivaldi" / "Application" / "vivaldi.exe", local / "Vivaldi");
  made.folder(local / "Vivaldi" / "User Data" / "Default", local / "Vivaldi");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "vivaldi");
  // Opera for this user comes before it.
  made.program(local / "Programs" / "Opera" / "opera.exe", local / "Programs" / "Opera");
  made.folder(roaming / "Opera Software" / "Opera Stable", roaming / "Opera Software");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "opera");
  // A profile without its program is no browser: Firefox's profile alone, then its program for everyone.
  made.folder(roaming / "Mozilla" / "Firefox" / "Profiles" / "abcd1234.default-release", roaming / "Mozilla");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "opera");
  made.program(programs / "Mozilla Firefox" / "firefox.exe", programs / "Mozilla Firefox");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "firefox");
  made.remove(programs / "Mozilla Firefox");
  made.remove(local / "Programs" / "Opera");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "vivaldi");
  made.remove(local / "Vivaldi");
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), std::nullopt);
}

// A user name outside ASCII: the user's folder is found by the name as the system holds it (the ANSI code page
// cannot write it).
TEST(WineCookieSource, AUserNameOutsideAsciiFindsItsOwnFolder) {
  const std::optional<std::string> was = tarv::foundation::get_env("USERNAME");
  const std::string name = "Jos\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";  // José 日本
  const fs::path home = fs::path(L"C:\\Users") / tarv::plateforme::detail::widen(name);
  Made made;
  made.program(home / "AppData" / "Local" / "Programs" / "Opera" / "opera.exe", home);
  ASSERT_TRUE(tarv::foundation::set_env("USERNAME", name));
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), "opera");
  tarv::foundation::set_env("USERNAME", was);
  EXPECT_EQ(tarv::cookies::detect_browser_for_cookies(), std::nullopt);
}
