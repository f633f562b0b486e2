// The real setup program (build-win/Tarv-Setup-<version>.exe) under wine as a user without administrator
// rights runs it, and the installed tarv.exe started as installed (packaged), so its registry steps run for
// real: a per-user install (HKCU entry, %LOCALAPPDATA%\Programs\Tarv, no loader library, stripped programs
// under 40 MB, the tested media tools); the installed program answers --version and --help on a pipe; with
// no web-view runtime, too old a one or a damaged one the program says so and writes nothing; with the
// stand-in runtime registered it opens its window and writes its entries; the uninstaller asks the running
// program to close, removes what was installed and registered (no key of ours left, not even an empty one)
// and the tools the program installed, and purges the data only when told; a file of the user's own in the
// install folder stays.
#include <gtest/gtest.h>

#include "wine_app_support.h"
// windows.h first
#include <algorithm>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::wine_app;

namespace {

const std::wstring UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarv";
const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring VERB_MP4 = L"Software\\Classes\\SystemFileAssociations\\.mp4\\shell\\TarvMediaInfo";
const std::wstring VERB_SRT = L"Software\\Classes\\SystemFileAssociations\\.srt\\shell\\TarvMediaInfo";
const std::wstring LEGACY_VERB_MKV =
    L"Software\\Classes\\SystemFileAssociations\\.mkv\\shell\\QUARNELDownloaderMediaInfo";
const std::wstring AUMID_KEY = L"Software\\Classes\\AppUserModelId\\Tarv.Tarv";
const std::wstring CHROME_BRIDGE = L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.tarvtools.tarv";
// Tarv's own files stay small; the media tools in bin/ carry every codec the jobs use, statically linked
// (ffmpeg.exe 55 MB; ffprobe.exe, without encoders and muxers, 19 MB), and the player library its own playback
// codecs (libmpv-2.dll 33 MB). Measured: 127.9 MB in all, 94.4 MB of it without the player library.
constexpr uintmax_t OWN_FILES_LIMIT_BYTES = 40u * 1024 * 1024;
constexpr uintmax_t INSTALL_LIMIT_BYTES = 130u * 1024 * 1024;

fs::path build_win() { return exe_dir().parent_path().parent_path(); }
fs::path setup_program() { return build_win() / ("Tarv-Setup-" TARV_VERSION_TEXT ".exe"); }
// The media tools the wine tests run (backend_wine.py's shipped_tools and the jobs): the stage's.
fs::path tested_tools() { return build_win() / "stage" / "bin"; }
fs::path default_install() { return known_folder(L"LOCALAPPDATA") / "Programs" / "Tarv"; }
fs::path start_menu_entry() {
  return known_folder(L"APPDATA") / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tarv.lnk";
}
fs::path desktop_shortcut() { return known_folder(L"USERPROFILE") / "Desktop" / "Tarv.lnk"; }
fs::path data_folder() { return known_folder(L"USERPROFILE") / "Documents" / "Tarv"; }
fs::path webview_folder() { return known_folder(L"LOCALAPPDATA") / "Tarv"; }

std::optional<DWORD> run(const fs::path& exe, const std::wstring& args, int ms = 120000) {
  Process p;
  if (!p.start(exe, args, exe.parent_path())) return std::nullopt;
  return p.wait(ms);
}

uintmax_t folder_bytes(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// The COFF header's symbol count of a PE program: 0 once stripped.
std::optional<uint32_t> coff_symbols(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  char dos[64];
  if (!in.read(dos, sizeof dos)) return std::nullopt;
  const uint32_t pe = *reinterpret_cast<const uint32_t*>(dos + 0x3c);
  char header[24];
  in.seekg(pe);
  if (!in.read(header, sizeof header) || std::string(header, 4) != std::string("PE\0\0", 4)) return std::nullopt;
  return *reinterpret_cast<const uint32_t*>(header + 4 + 12);
}

// What a program writes on its standard output and error, given a pipe as a script or a console gives one
// (its line ends read as "\n"), and its exit code.
struct Printed {
  std::optional<DWORD> code;
  std::string text;
};
Printed run_printing(const fs::path& exe, const std::wstring& args, int ms = 60000) {
  Printed out;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return out;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = write;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      exe.parent_path().wstring().c_str(), &si, &pi);
  CloseHandle(write);
  if (started) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read, chunk, sizeof chunk, &got, nullptr) && got > 0) out.text.append(chunk, got);
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      out.code = code;
    } else {
      TerminateProcess(pi.hProcess, 9);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(read);
  out.text.erase(std::remove(out.text.begin(), out.text.end(), '\r'), out.text.end());
  return out;
}

// Every key under HKEY_CURRENT_USER, by its path, but wine's own (Software\Wine) and the stand-in runtime's
// registration, which the test writes itself (Software\Microsoft\EdgeUpdate).
void collect_keys(HKEY parent, const std::wstring& path, std::vector<std::wstring>& out) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(parent, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring child = path.empty() ? std::wstring(name) : path + L"\\" + name;
    if (_wcsicmp(child.c_str(), L"Software\\Wine") == 0 ||
        _wcsicmp(child.c_str(), L"Software\\Microsoft\\EdgeUpdate") == 0)
      continue;
    out.push_back(child);
    HKEY k = nullptr;
    if (RegOpenKeyExW(parent, name, 0, KEY_READ, &k) == ERROR_SUCCESS) {
      collect_keys(k, child, out);
      RegCloseKey(k);
    }
  }
}
std::vector<std::wstring> user_keys() {
  std::vector<std::wstring> out;
  collect_keys(HKEY_CURRENT_USER, L"", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The application manifest a program carries (its RT_MANIFEST resource, as Windows reads it before the
// program starts); "" when it has none.
std::string manifest_of(const fs::path& exe) {
  HMODULE m = LoadLibraryExW(exe.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) return "";
  std::string text;
  if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)))
    if (HGLOBAL g = LoadResource(m, r)) text.assign(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
  FreeLibrary(m);
  return text;
}

// A program asks for no elevation: its manifest asks to run as the user who starts it.
void expect_as_invoker(const fs::path& exe) {
  const std::string manifest = manifest_of(exe);
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos)
      << exe << ": " << manifest;
  for (const char* elevated : {"requireAdministrator", "highestAvailable"})
    EXPECT_EQ(manifest.find(elevated), std::string::npos) << exe << " asks for " << elevated;
}

// The version resource's text `name` of a program (what Explorer's properties show); "" when it has none.
std::string version_text(const fs::path& exe, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD n = GetFileVersionInfoSizeW(exe.wstring().c_str(), &ignored);
  if (n == 0) return "";
  std::vector<char> block(n);
  if (!GetFileVersionInfoW(exe.wstring().c_str(), 0, n, block.data())) return "";
  wchar_t* text = nullptr;
  UINT len = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &len) || !text) return "";
  return narrow(std::wstring(text, len && text[len - 1] == 0 ? len - 1 : len));
}

// The pixel sizes of the pictures in an icon file (an entry's 0 stands for 256).
std::vector<int> icon_sizes(const fs::path& ico) {
  const std::string b = file_bytes(ico);
  std::vector<int> out;
  if (b.size() < 6 || b[0] != 0 || b[1] != 0 || b[2] != 1) return out;
  const size_t count = static_cast<unsigned char>(b[4]) | (static_cast<unsigned char>(b[5]) << 8);
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= b.size(); ++i) {
    const int w = static_cast<unsigned char>(b[6 + 16 * i]);
    out.push_back(w == 0 ? 256 : w);
  }
  return out;
}

// What the program and the setup leave behind for the user, removed before and after each test (a user who
// never installed Tarv has none of it).
void clear_user_entries() {
  reg_delete_tree(HKEY_CURRENT_USER, UNINSTALL_KEY);
  reg_delete_value(HKEY_CURRENT_USER, RUN_KEY, L"Tarv");
  reg_delete_value(HKEY_CURRENT_USER, RUN_KEY, L"Quarnel Downloader");
  for (const auto& k : {VERB_MP4, VERB_SRT, LEGACY_VERB_MKV, AUMID_KEY, CHROME_BRIDGE})
    reg_delete_tree(HKEY_CURRENT_USER, k);
}

// The user's data folder and the web view's folder of the prefix (other tests' files) set aside while a
// test may purge them, and given back afterwards.
class AsideUserFolders {
 public:
  AsideUserFolders() {
    for (const auto& f : {data_folder(), webview_folder()}) {
      std::error_code ec;
      const fs::path aside = fs::path(f.wstring() + L".aside-" + std::to_wstring(GetCurrentProcessId()));
      if (fs::exists(f, ec)) {
        fs::rename(f, aside, ec);
        if (!ec) moved_.emplace_back(f, aside);
      }
    }
  }
  ~AsideUserFolders() {
    std::error_code ec;
    fs::remove_all(data_folder(), ec);
    fs::remove_all(webview_folder(), ec);
    for (const auto& [f, aside] : moved_) fs::rename(aside, f, ec);
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> moved_;
};

struct Clean {
  Clean() { wipe(); }
  ~Clean() { wipe(); }
  static void wipe() {
    std::error_code ec;
    fs::remove_all(default_install(), ec);
    fs::remove(start_menu_entry(), ec);
    fs::remove(desktop_shortcut(), ec);
    clear_user_entries();
    unregister_runtimes();
  }
};

// The installed program started as a user starts it, with this test's data folder and the stand-in's pipe.
struct Installed {
  fs::path data = temp_folder("tarv-setup-data");
  std::wstring pipe = L"tarv-standin-setup-" + std::to_wstring(GetCurrentProcessId());
  Installed() {
    fs::remove_all(data);
    fs::create_directories(data);
    SetEnvironmentVariableW(L"TARV_DATA_DIR", data.wstring().c_str());
    SetEnvironmentVariableW(L"TARV_STANDIN_PIPE", pipe.c_str());
    SetEnvironmentVariableW(L"TARV_ACCOUNT_URL", L"http://127.0.0.1:9");
  }
  ~Installed() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

// A start that cannot open its window: the box says `expected`, is answered with `button`, and the program
// ends without a second box.
void refused_start(const fs::path& exe, const std::string& expected, int button = IDNO) {
  Process p;
  ASSERT_TRUE(p.start(exe, L"", exe.parent_path()));
  HWND box = nullptr;
  ASSERT_TRUE(wait_until([&] { return (box = first_window(p.pi.dwProcessId, L"#32770")) != nullptr; }, 60000))
      << "no box";
  ASSERT_TRUE(wait_until([&] { return !box_text(box).empty(); }));
  EXPECT_NE(box_text(box).find(expected), std::string::npos) << box_text(box);
  EXPECT_EQ(box_text(box).find("Reinstalling"), std::string::npos) << box_text(box);
  PostMessageW(box, WM_COMMAND, button, 0);
  bool second_box = false;
  ASSERT_TRUE(wait_until(
      [&] {
        if (HWND b = first_window(p.pi.dwProcessId, L"#32770"); b && b != box && IsWindowVisible(b)) second_box = true;
        return second_box || p.wait(0).has_value();
      },
      60000))
      << "the program went on after the box";
  EXPECT_FALSE(second_box) << "asked twice";
}

void expect_nothing_written() {
  EXPECT_FALSE(reg_get(HKEY_CURRENT_USER, RUN_KEY, L"Tarv")) << "a start that failed would start again at sign-in";
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, VERB_MP4));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, AUMID_KEY));
  EXPECT_TRUE(reg_get(HKEY_CURRENT_USER, RUN_KEY, L"Quarnel Downloader")) << "the former name's entries were touched";
}

}  // namespace

TEST(WineSetup, PerUserInstallStartsOnlyOnAUsableRuntimeAndUninstallsInOrder) {
  ASSERT_TRUE(fs::exists(setup_program())) << setup_program();
  AsideUserFolders aside;
  Clean clean;
  const std::vector<std::wstring> keys_before = user_keys();
  auto code = run(setup_program(), L"/S");
  ASSERT_TRUE(code) << "the silent setup did not end";
  ASSERT_EQ(*code, 0u);

  // Per user: the program under %LOCALAPPDATA%\Programs\Tarv, its entry under HKCU and none for the machine.
  const fs::path install = default_install();
  const fs::path exe = install / "tarv.exe";
  for (const char* file :
       {"tarv.exe", "packaged", "uninstall.exe", "uninstall.files", "bridge/tarv-bridge.exe",
        "bridge/com.tarvtools.tarv.json", "ui-react/dist/index.html", "bin/ffmpeg.exe", "bin/libmpv-2.dll"})
    EXPECT_TRUE(fs::is_regular_file(install / file)) << "not installed: " << file;
  EXPECT_FALSE(fs::exists(install / "WebView2Loader.dll"));
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayName"), L"Tarv");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayVersion"), widen(TARV_VERSION_TEXT));
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"Publisher"), L"Tarv");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayIcon"), exe.wstring() + L",0");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation"), install.wstring());
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"QuietUninstallString"),
            L"\"" + (install / "uninstall.exe").wstring() + L"\" /S");
  EXPECT_TRUE(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"EstimatedSize"));
  for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)})
    EXPECT_FALSE(
        reg_has_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarv", view));
  EXPECT_TRUE(fs::is_regular_file(start_menu_entry())) << start_menu_entry();
  EXPECT_TRUE(fs::is_regular_file(desktop_shortcut())) << "a silent install makes the Desktop shortcut";
  // The media tools and the player library installed are the ones the tests ran, byte for byte.
  for (const char* tool : {"ffmpeg.exe", "ffprobe.exe", "gifsicle.exe", "libmpv-2.dll"}) {
    ASSERT_TRUE(fs::is_regular_file(tested_tools() / tool)) << tested_tools() / tool;
    EXPECT_TRUE(file_bytes(install / "bin" / tool) == file_bytes(tested_tools() / tool))
        << tool << " differs from the tested " << tested_tools() / tool;
  }
  // The uninstaller the setup wrote asks for no elevation either.
  expect_as_invoker(install / "uninstall.exe");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, CHROME_BRIDGE, L""), (install / "bridge" / "com.tarvtools.tarv.json").wstring());
  // Stripped, and small.
  EXPECT_EQ(coff_symbols(exe), 0u) << "tarv.exe keeps its symbols";
  EXPECT_EQ(coff_symbols(install / "bridge" / "tarv-bridge.exe"), 0u);
  const uintmax_t size = folder_bytes(install);
  const uintmax_t tools = folder_bytes(install / "bin");
  std::printf("[ measured ] install folder %ju bytes (tools in bin %ju), tarv.exe %ju bytes\n", size, tools,
              fs::file_size(exe));
  EXPECT_LT(size - tools, OWN_FILES_LIMIT_BYTES);
  EXPECT_LT(size, INSTALL_LIMIT_BYTES);

  // The installed program answers --version and --help on a pipe, as a script reads them, and opens nothing.
  const Printed version = run_printing(exe, L"--version");
  EXPECT_EQ(version.code, 0u);
  EXPECT_EQ(version.text, "Tarv " TARV_VERSION_TEXT "\n");
  const Printed help = run_printing(exe, L"--help");
  EXPECT_EQ(help.code, 0u);
  EXPECT_EQ(help.text.rfind("Usage: tarv ", 0), 0u) << help.text;
  EXPECT_NE(help.text.find("--version    show the version and exit"), std::string::npos) << help.text;

  // The former product's entries on this PC, which a started program removes.
  reg_set(HKEY_CURRENT_USER, RUN_KEY, L"Quarnel Downloader", L"\"C:\\old\\Quarnel Downloader.exe\"");
  reg_set(HKEY_CURRENT_USER, LEGACY_VERB_MKV, L"", L"Quarnel Downloader");
  Installed env;

  // No runtime: the offer to install it, and nothing written.
  refused_start(exe, "Tarv needs Microsoft Edge WebView2 Runtime, which is not installed on this PC.");
  expect_nothing_written();
  // Too old a runtime: said so, and nothing written.
  register_runtime(HKEY_CURRENT_USER, OLD_RUNTIME_VERSION);
  refused_start(exe, "this PC has version 90.0.818.66, and Tarv needs 101.0.1210.39 or later");
  expect_nothing_written();
  // A runtime that is there but fails (damaged: its entry refuses): the runtime's own error, with its version
  // and code, not an offer to reinstall Tarv; nothing written.
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, BROKEN_RUNTIME_VERSION);
  refused_start(exe, "Microsoft Edge WebView2 Runtime 121.0.2277.83 failed (environment ", IDOK);
  expect_nothing_written();

  // A usable runtime for the user: the window opens, answers the page, and the entries are written.
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, RUNTIME_VERSION);
  Process tarv;
  ASSERT_TRUE(tarv.start(exe, L"", install));
  Page page(env.pipe);
  ASSERT_TRUE(page.connect()) << "the stand-in runtime's pipe never opened";
  ASSERT_TRUE(page.wait_for(
      [](const Json& r) {
        return is(r, "NavigationCompleted") &&
               r["args"]["uri"].get<std::string>().find("/index.html?v=") != std::string::npos;
      },
      60000))
      << page.journal().dump(1);
  HWND hwnd = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (hwnd = first_window(tarv.pi.dwProcessId, L"TarvMainWindow")) != nullptr; }, 60000));
  EXPECT_EQ(window_text(hwnd), L"Tarv");
  auto state = page.call("s1", "window_state", Json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["ok"], true);
  const std::wstring quoted = L"\"" + exe.wstring() + L"\"";
  ASSERT_TRUE(wait_until([&] { return reg_get(HKEY_CURRENT_USER, RUN_KEY, L"Tarv") == quoted + L" --tray"; }, 60000))
      << "no start with Windows";
  EXPECT_TRUE(wait_until([&] { return reg_get(HKEY_CURRENT_USER, VERB_SRT + L"\\command", L"").has_value(); }));
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, VERB_MP4 + L"\\command", L""), quoted + L" \"%1\"");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, VERB_MP4, L""), L"Tarv");
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, AUMID_KEY, L"DisplayName"), L"Tarv");
  EXPECT_TRUE(wait_until([&] { return !reg_get(HKEY_CURRENT_USER, RUN_KEY, L"Quarnel Downloader"); }));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, LEGACY_VERB_MKV));
  // The page's context-menu switch works on the registry.
  auto registered = page.call("s2", "is_context_menu_registered", Json::array());
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, (Json{{"ok", true}, {"registered", true}}));
  auto off = page.call("s3", "unregister_context_menu", Json::array());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (Json{{"ok", true}}));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, VERB_MP4));
  auto on = page.call("s4", "register_context_menu", Json::array());
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (Json{{"ok", true}}));
  EXPECT_TRUE(reg_has_key(HKEY_CURRENT_USER, VERB_MP4 + L"\\command"));
  EXPECT_EQ(first_window(tarv.pi.dwProcessId, L"#32770"), nullptr) << "an error box";
  EXPECT_TRUE(fs::is_directory(webview_folder())) << "the web view's own folder";

  // The user's data, and a tool the program installs on first use into its tool folder beside it (which the
  // program made at its start).
  ASSERT_TRUE(fs::is_directory(data_folder() / "bin"));
  std::ofstream(data_folder() / "app_settings.json") << "{\"appTheme\": \"dark\"}";
  std::ofstream(data_folder() / "bin" / "yt-dlp.exe") << "MZ";

  // The uninstaller with the program running: asked to close, it ends on its own (not killed), and what the
  // setup installed and the program registered goes; the data stays, and only the data.
  ASSERT_TRUE(run(install / "uninstall.exe", L"/S"));
  auto ended = tarv.wait(60000);
  ASSERT_TRUE(ended) << "the running program was not closed";
  EXPECT_EQ(*ended, 0u) << "the program was killed instead of closing";
  ASSERT_TRUE(wait_until([&] { return !fs::exists(install); }, 60000)) << "the uninstaller left " << install;
  EXPECT_TRUE(wait_until([&] { return !reg_has_key(HKEY_CURRENT_USER, UNINSTALL_KEY); }));
  EXPECT_FALSE(reg_get(HKEY_CURRENT_USER, RUN_KEY, L"Tarv"));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, VERB_MP4));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, AUMID_KEY));
  EXPECT_FALSE(reg_has_key(HKEY_CURRENT_USER, CHROME_BRIDGE));
  EXPECT_FALSE(fs::exists(start_menu_entry()));
  EXPECT_TRUE(fs::is_directory(webview_folder())) << "removed without being asked";
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "app_settings.json")) << "the user's data went";
  // The tools go last, after the install folder. (A Tarv program that starts meanwhile, as other tests' do,
  // makes its empty tool folder again: what the program had installed in it is what must go.)
  EXPECT_TRUE(wait_until([] { return !fs::exists(data_folder() / "bin" / "yt-dlp.exe"); }, 60000))
      << "the tools the program installed stayed";
  // No key of ours stays under HKCU, not even an empty one: the keys are those there before the install.
  unregister_runtimes();
  std::vector<std::wstring> left;
  const std::vector<std::wstring> keys_after = user_keys();
  std::set_difference(keys_after.begin(), keys_after.end(), keys_before.begin(), keys_before.end(),
                      std::back_inserter(left));
  std::printf("[ measured ] HKCU keys: %zu before the install, %zu after the uninstall\n", keys_before.size(),
              keys_after.size());
  std::string named;
  for (const auto& k : left) named += narrow(k) + "\n";
  EXPECT_TRUE(left.empty()) << left.size() << " keys left:\n" << named;

  // Installed again and removed with /PURGE: the user's data and the web view's folder go too.
  code = run(setup_program(), L"/S");
  ASSERT_TRUE(code && *code == 0u);
  ASSERT_TRUE(run(install / "uninstall.exe", L"/S /PURGE"));
  // (Any Tarv program that starts meanwhile, as other tests' do, makes the data folder again: what the user
  // had in it is what must go.)
  EXPECT_TRUE(wait_until(
      [&] {
        return !fs::exists(install) && !fs::exists(webview_folder()) &&
               !fs::exists(data_folder() / "app_settings.json");
      },
      60000))
      << "the purge left the data or the web view's folder";
}

// Wine has no UAC, so no run here can show a prompt: the manifests say what a PC would do. The setup and the
// program each ask to run as the user who starts them (the setup installs per user, and the self-update
// starts it with CreateProcess, which fails with "elevation required" for a setup that asks for more).
TEST(WineSetup, TheSetupAndItsProgramsAskForNoElevation) {
  ASSERT_TRUE(fs::exists(setup_program())) << setup_program();
  ASSERT_FALSE(manifest_of(setup_program()).empty()) << "the setup carries no manifest";
  expect_as_invoker(setup_program());
  expect_as_invoker(build_win() / "stage" / "tarv.exe");
  // The program takes paths longer than 260 characters where the system allows them.
  EXPECT_NE(
      manifest_of(build_win() / "stage" / "tarv.exe")
          .find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
      std::string::npos);
  // The bridge a browser starts carries its own manifest and version, as tarv.exe does.
  const fs::path bridge = build_win() / "stage" / "bridge" / "tarv-bridge.exe";
  expect_as_invoker(bridge);
  for (const fs::path& exe : {build_win() / "stage" / "tarv.exe", bridge}) {
    EXPECT_EQ(version_text(exe, L"ProductVersion"), TARV_VERSION_TEXT) << exe;
    EXPECT_EQ(version_text(exe, L"ProductName"), "Tarv") << exe;
  }
  EXPECT_EQ(version_text(bridge, L"OriginalFilename"), "tarv-bridge.exe");
  // The icon the program, its shortcuts and the setup show: every size from 16 to 256 pixels.
  const std::vector<int> sizes = icon_sizes(build_win() / "stage" / "assets" / "tarv.ico");
  for (int want : {16, 24, 32, 48, 64, 128, 256})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), want), sizes.end()) << want << " px missing";
}

// Installed into a folder that already held a file of the user's: the uninstaller removes what it installed
// and leaves that file, and the folder with it.
TEST(WineSetup, UninstallLeavesTheUsersOwnFile) {
  ASSERT_TRUE(fs::exists(setup_program())) << setup_program();
  AsideUserFolders aside;
  Clean clean;
  const fs::path mine = temp_folder("My Tools");
  fs::remove_all(mine);
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "mine";
  auto code = run(setup_program(), L"/S /NODESKTOP /D=" + mine.wstring());
  ASSERT_TRUE(code && *code == 0u);
  ASSERT_TRUE(fs::is_regular_file(mine / "tarv.exe"));
  EXPECT_FALSE(fs::exists(desktop_shortcut())) << "/NODESKTOP made the Desktop shortcut";
  EXPECT_EQ(reg_get(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation"), mine.wstring());
  ASSERT_TRUE(run(mine / "uninstall.exe", L"/S"));
  ASSERT_TRUE(wait_until(
      [&] { return !reg_has_key(HKEY_CURRENT_USER, UNINSTALL_KEY) && !fs::exists(mine / "uninstall.exe"); }, 60000));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(mine))
    left.push_back(narrow(fs::relative(e.path(), mine).wstring()));
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  std::error_code ec;
  fs::remove_all(mine, ec);
}
