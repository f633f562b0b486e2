// Opening a file with its application and showing a file in its folder, under wine on the route a PC takes:
// a stand-in program of ours registered as a file type's "open" handler, as a default application registers
// itself, and as the shell's folder view ("explore" of the Folder class). Wine's HKEY_CLASSES_ROOT shows the
// machine's classes only, so the registrations go there (a program set up for every user of a PC is registered
// so too). Wine's SHOpenFolderAndSelectItems hands the file's folder to the shell's "explore" of the Folder class
// (ShellExecuteEx by item list: the registered command is run as it stands, without the folder among its
// arguments, and with none registered it starts its own explorer.exe on the folder), then looks for an Explorer
// window to select the file in and, finding none, answers S_FALSE: what can be seen here is that the folder view
// registered was started. The stand-in writes the arguments it was started with (installer_standin.exe,
// TARV_STANDIN_RECORD).
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/plateforme_bureau.h"

namespace {
namespace fs = std::filesystem;
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

fs::path own_folder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return fs::path(std::wstring(buf, n)).parent_path();
}

bool set_default(const std::wstring& key, const std::wstring& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG r = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

// The classes this test registers, removed at its end.
struct Classes {
  std::vector<std::wstring> keys;
  bool add(const std::wstring& key, const std::wstring& value) {
    keys.push_back(key);
    return set_default(key, value);
  }
  ~Classes() {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) RegDeleteTreeW(HKEY_LOCAL_MACHINE, it->c_str());
  }
};

// The stand-in's arguments, once it has written them (it renames a finished record into place); none when it
// did not write within a minute.
std::vector<std::string> recorded(const fs::path& record) {
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(record, std::ios::binary);
    if (in) {
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

struct Work {
  fs::path dir;
  fs::path record;
  Work() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // A folder and file names outside ASCII, as a downloaded title gives them.
    dir = fs::path(tmp) / ("tarv-shell-" + std::to_string(GetCurrentProcessId())) /
          widen(
              "T\xC3\xA9l\xC3\xA9"
              "chargements \xE6\x97\xA5\xE6\x9C\xAC");
    fs::create_directories(dir);
    record = dir.parent_path() / "standin-args.txt";
    SetEnvironmentVariableW(L"TARV_STANDIN_RECORD", record.wstring().c_str());
  }
  ~Work() {
    SetEnvironmentVariableW(L"TARV_STANDIN_RECORD", nullptr);
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
  fs::path file(const std::string& utf8_name) const {
    const fs::path p = dir / widen(utf8_name);
    std::ofstream(p, std::ios::binary) << "clip";
    return p;
  }
};
}  // namespace

TEST(WineShellOpen, TheFileTypesHandlerIsStartedWithTheFile) {
  Work w;
  const std::wstring standin = (own_folder() / "installer_standin.exe").wstring();
  Classes classes;
  ASSERT_TRUE(classes.add(L"Software\\Classes\\Tarv.TestClip", L"Tarv test clip"));
  ASSERT_TRUE(classes.add(L"Software\\Classes\\Tarv.TestClip\\shell\\open\\command", L"\"" + standin + L"\" \"%1\""));
  ASSERT_TRUE(classes.add(L"Software\\Classes\\.tarvclip", L"Tarv.TestClip"));
  const fs::path clip = w.file("clip \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.tarvclip");
  EXPECT_EQ(tarv::plateforme::shell_open(narrow(clip.wstring())), "");
  const auto args = recorded(w.record);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_TRUE(fs::equivalent(fs::path(widen(args[0])), clip)) << args[0];

  // A type nothing opens: refused, saying which file.
  const std::string none = narrow(w.file("notes \xE6\x97\xA5.tarvnone").wstring());
  const std::string err = tarv::plateforme::shell_open(none);
  EXPECT_EQ(err.rfind("cannot open " + none + " (error ", 0), 0u) << err;
}

TEST(WineShellOpen, RevealStartsTheFolderViewOnTheFilesFolder) {
  Work w;
  const std::wstring standin = (own_folder() / "installer_standin.exe").wstring();
  Classes classes;
  // Wine reads the whole command as the program's path: no quotes, no "%1" (the test folder has no space).
  ASSERT_EQ(standin.find(L' '), std::wstring::npos);
  ASSERT_TRUE(classes.add(L"Software\\Classes\\Folder\\shell\\explore\\command", standin));
  const fs::path clip = w.file("clip \xE6\x97\xA5\xE6\x9C\xAC.mp4");
  EXPECT_EQ(tarv::plateforme::shell_reveal(narrow(clip.wstring())), "");
  EXPECT_TRUE(recorded(w.record).empty() && fs::exists(w.record)) << "the folder view was not started (as it stands)";

  // A file that is not there: nothing to show.
  const std::string missing = narrow((w.dir / L"gone.mp4").wstring());
  EXPECT_EQ(tarv::plateforme::shell_reveal(missing), "cannot find " + missing);
}
