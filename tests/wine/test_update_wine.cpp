// The installer start of the self-update, run for real under wine: the detached start hands the installer
// its arguments exactly (spaces and quotes included), passes none of this process's handles, and does not
// wait for it; a missing installer is a clear failure.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/plateforme_process.h"

namespace {
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

std::wstring own_folder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::string read_all(const std::wstring& path) {
  std::ifstream f(narrow(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TEST(WineDetached, InstallerStartGetsItsArgumentsAndNoHandles) {
  // The installer sits in a folder whose name has a space, as the update folder under a user profile may.
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring folder = std::wstring(tmp) + L"tarv update " + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring setup = folder + L"\\Tarv-Setup-Win-2.0.0.exe";
  ASSERT_TRUE(CopyFileW((own_folder() + L"\\installer_standin.exe").c_str(), setup.c_str(), FALSE));
  std::wstring record = folder + L"\\args.txt";
  SetEnvironmentVariableW(L"TARV_STANDIN_RECORD", record.c_str());

  // An inheritable handle of this process: the installer must not receive it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string handle_arg = "--handle=" + std::to_string(reinterpret_cast<uintptr_t>(event));

  std::vector<std::string> argv = {
      narrow(setup), "/SILENT",    "/SUPPRESSMSGBOXES",   "/NORESTART", "/CLOSEAPPLICATIONS",
      "/TARVUPDATE", "with space", "quote \"inside\" \\", "",           handle_arg};
  auto started = tarv::plateforme::spawn_detached(argv);
  ASSERT_TRUE(started.ok) << started.error;
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = read_all(record);
  }
  std::string want;
  for (size_t i = 1; i < argv.size(); ++i) want += argv[i] + "\n";
  want += "handle open: no\n";
  EXPECT_EQ(got, want);
  CloseHandle(event);

  auto missing = tarv::plateforme::spawn_detached({narrow(folder + L"\\none.exe"), "/SILENT"});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("CreateProcessW failed"), std::string::npos) << missing.error;
  EXPECT_FALSE(tarv::plateforme::spawn_detached({}).ok);

  DeleteFileW(record.c_str());
  DeleteFileW(setup.c_str());
  RemoveDirectoryW(folder.c_str());
}
