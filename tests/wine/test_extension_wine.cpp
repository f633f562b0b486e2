// The extension channel's Windows halves, run for real under wine: the pipe client's process id and
// program path and the peer decision over them, a program's first icon drawn into pixels, the bridge's
// keys in the system registry, a start without a console window, and the browsers found in the folders their
// setups use (stand-in programs there), each with its icon, one started on the extension's page.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/extension_browsers.h"
#include "ipc/bridge_register.h"
#include "ipc/extension_browsers.h"
#include "ipc/extension_peer.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_extension.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"

namespace {
namespace pf = tarv::plateforme;
using pf::detail::narrow;
using pf::detail::widen;

std::string own_program() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return narrow(std::wstring(buf, n));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

TEST(WineExtension, PipePeerIsCheckedByItsProgram) {
  const std::string name = "\\\\.\\pipe\\Tarv.ExtensionPeerTest." + std::to_string(GetCurrentProcessId());
  auto h = pf::create_pipe_server(name, true, 255, 65536);
  ASSERT_TRUE(h.has_value());
  std::thread client([&] {
    for (int i = 0; i < 50; ++i) {
      HANDLE c = CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (c != INVALID_HANDLE_VALUE) {
        char byte = 0;
        DWORD got = 0;
        ReadFile(c, &byte, 1, &got, nullptr);  // until the server closes
        CloseHandle(c);
        return;
      }
      Sleep(50);
    }
  });
  ASSERT_TRUE(pf::wait_for_client(*h));
  auto pid = pf::peer_pid(*h);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(*pid, static_cast<pf::Pid>(GetCurrentProcessId()));
  auto image = pf::process_image_path(*pid);
  ASSERT_TRUE(image.has_value());
  const std::string self = own_program();
  EXPECT_EQ(tarv::ipc::normalized_image_path(*image, true), tarv::ipc::normalized_image_path(self, true));
  // The decision: this program is admitted when it is the allowed file, whatever the case of its name.
  EXPECT_TRUE(tarv::ipc::extension_peer_allowed(image, {upper(self)}, true));
  EXPECT_FALSE(tarv::ipc::extension_peer_allowed(image, {"C:\\Program Files\\Tarv\\bridge\\tarv-bridge.exe"}, true));
  pf::disconnect_and_close(*h);
  client.join();

  EXPECT_FALSE(pf::process_image_path(0).has_value());
  EXPECT_FALSE(pf::process_image_path(0x7FFFFFF0).has_value());  // no such process
}

TEST(WineExtension, FirstIconOfAProgramDrawnAsPixels) {
  wchar_t sysdir[MAX_PATH];
  GetSystemDirectoryW(sysdir, MAX_PATH);
  const std::string notepad = narrow(std::wstring(sysdir)) + "\\notepad.exe";
  auto pixels = pf::exe_icon_bgra(notepad, 48);
  ASSERT_TRUE(pixels.has_value()) << notepad;
  ASSERT_EQ(pixels->size(), 48u * 48u * 4u);
  size_t opaque = 0;
  for (size_t i = 3; i < pixels->size(); i += 4)
    if (static_cast<unsigned char>((*pixels)[i]) != 0) ++opaque;
  EXPECT_GT(opaque, 48u);  // something was drawn, with its alpha
  EXPECT_TRUE(pf::exe_icon_bgra(notepad, 32).has_value());

  // No icon: a missing file, a folder, a file that is not a program.
  EXPECT_FALSE(pf::exe_icon_bgra(narrow(std::wstring(sysdir)) + "\\no-such-program.exe").has_value());
  EXPECT_FALSE(pf::exe_icon_bgra(narrow(std::wstring(sysdir))).has_value());
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring text = std::wstring(tmp) + L"tarv-not-a-program.txt";
  HANDLE f = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  WriteFile(f, "hello", 5, &put, nullptr);
  CloseHandle(f);
  EXPECT_FALSE(pf::exe_icon_bgra(narrow(text)).has_value());
  DeleteFileW(text.c_str());
}

TEST(WineExtension, BridgeKeysInTheSystemRegistry) {
  auto& reg = pf::system_registry();
  const std::string manifest = "C:\\Program Files\\Tarv\\bridge\\com.tarvtools.tarv.json";
  auto done = tarv::ipc::register_bridge_keys(reg, manifest);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.browsers.size(), std::size(tarv::ipc::BRIDGE_REGISTRY_KEYS));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  wchar_t value[512];
  DWORD type = 0, bytes = sizeof value;
  ASSERT_EQ(RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(narrow(std::wstring(value)), manifest);

  auto removed = tarv::ipc::unregister_bridge_keys(reg);
  EXPECT_EQ(removed.size(), std::size(tarv::ipc::BRIDGE_REGISTRY_KEYS));
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Google\\Chrome\\NativeMessagingHosts", 0, KEY_READ, &k),
            ERROR_SUCCESS);  // the browser's own key stays
  RegCloseKey(k);
}

TEST(WineExtension, StartWithoutAConsoleWindow) {
  // A bare name is found by the system's search, as "explorer" is.
  auto r = pf::start_without_window({"cmd", "/c", "exit 0"});
  EXPECT_TRUE(r.ok) << r.error;
  auto missing = pf::start_without_window({"tarv-no-such-program-here"});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("CreateProcessW failed"), std::string::npos) << missing.error;
  EXPECT_FALSE(pf::start_without_window({}).ok);
}

// The browsers of the extension view, found where their setups put them: the folders named by the user's and
// the system's variables (pointed here at folders of this test's own). A Chrome installed for the user (its
// third place), a Firefox installed for everyone; an Edge folder whose program is a folder is no browser, and
// a variable that is not set is passed over. Each listed browser has its program's icon; Firefox is started
// on the extension's page.
TEST(WineExtension, BrowsersFoundInTheirSetupsFoldersWithTheirIcons) {
  namespace fs = std::filesystem;
  wchar_t tmp[MAX_PATH], sysdir[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  GetSystemDirectoryW(sysdir, MAX_PATH);
  const fs::path root = fs::path(tmp) / ("tarv-browsers-" + std::to_string(GetCurrentProcessId()));
  const fs::path local = root / "Local", programs = root / "Program Files";
  fs::remove_all(root);
  fs::create_directories(local / "Google" / "Chrome" / "Application");
  fs::create_directories(programs / "Mozilla Firefox");
  fs::create_directories(programs / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  fs::copy_file(fs::path(sysdir) / "notepad.exe", local / "Google" / "Chrome" / "Application" / "chrome.exe");
  // Firefox writes what it was started with.
  const fs::path own = fs::path(widen(own_program())).parent_path();
  fs::copy_file(own / "installer_standin.exe", programs / "Mozilla Firefox" / "firefox.exe");
  const fs::path record = root / "firefox-args.txt";
  SetEnvironmentVariableW(L"TARV_STANDIN_RECORD", record.wstring().c_str());

  struct Kept {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Kept> kept;
  for (const char* v : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    const char* was = std::getenv(v);
    kept.push_back({v, was ? std::optional<std::string>(was) : std::nullopt});
  }
  _putenv_s("LOCALAPPDATA", narrow(local.wstring()).c_str());
  _putenv_s("PROGRAMFILES", narrow(programs.wstring()).c_str());
  _putenv_s("PROGRAMFILES(X86)", "");  // an empty value removes it

  const tarv::Json listed = tarv::ipc::extension_browsers();
  std::vector<std::string> keys;
  for (const auto& b : listed) keys.push_back(b.value("key", ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"chrome", "firefox"})) << listed.dump();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Chrome");
  EXPECT_EQ(listed[1]["name"], "Firefox");
  // Chrome's program has an icon (a PNG); the stand-in Firefox has none of its own and is listed all the same.
  ASSERT_TRUE(listed[0]["icon"].is_string()) << listed[0].dump();
  EXPECT_EQ(listed[0]["icon"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  auto chrome = tarv::ipc::extension_browser_exe("chrome");
  ASSERT_TRUE(chrome);
  EXPECT_TRUE(fs::equivalent(*chrome, local / "Google" / "Chrome" / "Application" / "chrome.exe"));
  EXPECT_FALSE(tarv::ipc::extension_browser_exe("edge"));

  // Started on the add-on's page (this installation ships no add-on file beside the test program).
  EXPECT_EQ(tarv::ipc::extension_install("firefox"), (tarv::Json{{"ok", true}}));
  std::string got;
  for (int i = 0; i < 600 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
  }
  EXPECT_EQ(got, std::string(tarv::config::EXTENSION_FALLBACK_URL) + "\n");
  EXPECT_EQ(tarv::ipc::extension_install("edge"), (tarv::Json{{"ok", false}, {"error", "Browser not found."}}));

  for (const auto& k : kept) _putenv_s(k.name.c_str(), k.value ? k.value->c_str() : "");
  std::error_code ec;
  fs::remove_all(root, ec);
}
