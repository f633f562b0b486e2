// Windows branch of the desktop unit: the Win32 registry behind the Registry interface; the Linux
// desktop-entry functions answer that they are not available.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>

#include "plateforme/plateforme_bureau.h"

namespace tarv::plateforme {

namespace fs = std::filesystem;

namespace {

using detail::narrow;
using detail::widen;

// Turns a Windows error code into the code plus the system's text for it. Line ends and full stops
// are trimmed from the end, so the text can be placed inside a longer message.
RegError os_error(LSTATUS code) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  // The system has no text for some codes, and buf then stays null: code 5 would read "error 5".
  // Otherwise the system allocated buf, and LocalFree must release it after the copy.
  std::string msg = buf ? narrow(buf) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  return {static_cast<long>(code), msg};
}

HKEY root_key(RegRoot r) { return r == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// An open key, closed on every path.
struct Key {
  // Stays null when opening fails, so the destructor then has nothing to close.
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Keeps no handle between calls: a method that needs an open key opens it with just the access it
// needs and lets Key close it on return. Failures come back as RegError values, and in the methods
// without a result nullopt means success.
class Win32Registry : public Registry {
 public:
  // Only tests whether the key can be opened with the wanted access; the handle is closed again
  // before returning.
  std::optional<RegError> open_key(RegRoot root, const std::string& path, bool set_value_access) override {
    Key k;
    LSTATUS s =
        RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, set_value_access ? KEY_SET_VALUE : KEY_READ, &k.h);
    if (s != ERROR_SUCCESS) return os_error(s);
    return std::nullopt;
  }
  // Callers count index up from 0. Running past the last subkey comes back as an error like any
  // other, so the code in it tells the end of the list from a real failure.
  RegResult<std::string> enum_subkey(RegRoot root, const std::string& path, unsigned index) override {
    Key k;
    LSTATUS s = RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, KEY_READ, &k.h);
    if (s != ERROR_SUCCESS) return os_error(s);
    // A key name has at most 255 characters, so 256 leaves room for the terminator. On return len
    // excludes the terminator, which is why the string is built from name and len.
    wchar_t name[256];
    DWORD len = 256;
    s = RegEnumKeyExW(k.h, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (s != ERROR_SUCCESS) return os_error(s);
    return narrow(std::wstring(name, len));
  }
  // RegDeleteKeyW refuses a key that still has subkeys, so these have to be deleted first.
  std::optional<RegError> delete_key(RegRoot root, const std::string& path) override {
    LSTATUS s = RegDeleteKeyW(root_key(root), widen(path).c_str());
    if (s != ERROR_SUCCESS) return os_error(s);
    return std::nullopt;
  }
  // A missing key or value is reported as an error, not as success; s carries whichever step
  // failed first.
  std::optional<RegError> delete_value(RegRoot root, const std::string& path, const std::string& name) override {
    Key k;
    LSTATUS s = RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, KEY_SET_VALUE, &k.h);
    if (s == ERROR_SUCCESS) s = RegDeleteValueW(k.h, widen(name).c_str());
    if (s != ERROR_SUCCESS) return os_error(s);
    return std::nullopt;
  }
  RegResult<RegValue> query_value(RegRoot root, const std::string& path, const std::string& name) override {
    Key k;
    LSTATUS s = RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, KEY_READ, &k.h);
    if (s != ERROR_SUCCESS) return os_error(s);
    DWORD type = 0, size = 0;
    std::wstring wname = widen(name);
    // The first query passes no buffer and only learns the size in bytes; the second fetches the
    // data.
    s = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, &size);
    if (s != ERROR_SUCCESS) return os_error(s);
    // The 4 spare bytes keep the buffer non-empty for a value of size 0. size itself does not
    // include them, so a value that grew between the two queries gives an error instead of cut-off
    // data.
    std::vector<BYTE> data(size + 4, 0);
    s = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, data.data(), &size);
    if (s != ERROR_SUCCESS) return os_error(s);
    RegValue v;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      v.type = type == REG_SZ ? RegValue::Type::String : RegValue::Type::ExpandString;
      // size counts bytes, and stored strings may or may not end in a terminator. "ab" with one
      // takes 6 bytes, giving 3 characters, and the loop below strips the last. Variables in an
      // expandable string are left unexpanded.
      std::wstring w(reinterpret_cast<wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      v.text = narrow(w);
    } else if (type == REG_DWORD && size >= 4) {
      v.type = RegValue::Type::Dword;
      DWORD d;
      // Copied bytewise because the buffer is plain bytes with no promise of alignment for a
      // DWORD.
      std::memcpy(&d, data.data(), 4);
      v.number = d;
    } else if (type == REG_QWORD && size >= 8) {
      v.type = RegValue::Type::Qword;
      std::memcpy(&v.number, data.data(), 8);
    } else {
      // Also takes a DWORD or QWORD whose data is too short, so the raw bytes are kept and no
      // number is read from them.
      v.type = RegValue::Type::Other;
      v.raw.assign(reinterpret_cast<char*>(data.data()), size);
    }
    return v;
  }
  // Creates the key when it is missing, so callers need not do so first. The value is stored as
  // REG_SZ, replacing an existing value of that name whatever its type.
  std::optional<RegError> set_string(RegRoot root, const std::string& path, const std::string& name,
                                     const std::string& value) override {
    Key k;
    LSTATUS s =
        RegCreateKeyExW(root_key(root), widen(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h, nullptr);
    if (s != ERROR_SUCCESS) return os_error(s);
    std::wstring w = widen(value);
    // The length is in bytes and must include the terminator: "ab" is written as (2 + 1) * 2 = 6
    // bytes.
    s = RegSetValueExW(k.h, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (s != ERROR_SUCCESS) return os_error(s);
    return std::nullopt;
  }
};

OkError unavailable() { return {false, "not available on this system"}; }

}  // namespace

// Never deleted, so the reference stays valid until the process ends.
Registry& system_registry() {
  static auto* reg = new Win32Registry();
  return *reg;
}

fs::path home_dir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return fs::path(std::wstring_view(h));
  return fs::path(L"C:\\");
}

OkError _write_text(const fs::path&, const std::string&) { return unavailable(); }

bool get_autostart(const std::string& value_name) { return get_autostart_reg(system_registry(), value_name); }
std::optional<std::string> get_autostart_command(const std::string& value_name) {
  return get_autostart_command_reg(system_registry(), value_name);
}
// The registry takes a single string, so command_line is used here and argv is not. A missing
// command is passed on as nullopt.
OkError set_autostart(const std::string& value_name, const std::optional<AutostartCommand>& command) {
  return set_autostart_reg(system_registry(), value_name,
                           command ? std::optional<std::string>(command->command_line) : std::nullopt);
}

// Fails in the same form as a failed write on Linux, no path plus an error text, so callers need
// no special case.
PathOrError write_window_entry(const std::vector<std::string>&, const std::string&, const std::string&) {
  return {std::nullopt, unavailable().error};
}
PathOrError write_open_with(const std::vector<std::string>&, const std::string&, const std::vector<std::string>&) {
  return {std::nullopt, unavailable().error};
}
OkError remove_open_with() { return unavailable(); }
bool open_with_registered() { return false; }
void _update_desktop_database(const fs::path&) {}
std::optional<DefaultApplication> default_application(const std::string&, const std::vector<std::string>&) {
  return std::nullopt;
}
OkError pin_default_applications(const MimeDefaults&, MimeDefaults*) { return unavailable(); }
OkError unpin_default_applications(const MimeDefaults&) { return unavailable(); }
void forget_in_user_mime_cache(const std::string&) {}
OkError add_associations(const MimeDefaults&, MimeDefaults*) { return unavailable(); }
OkError remove_associations(const MimeDefaults&) { return unavailable(); }
std::optional<std::string> gio_default_application(const std::string&) { return std::nullopt; }

// A fixed answer; the real theme on Windows comes from the registry through system_theme().
std::string _system_theme_posix() { return "light"; }
std::string system_theme() { return system_theme_reg(system_registry()); }

std::optional<RegError> register_toast_aumid(const std::string& aumid, const std::string& display_name,
                                             const std::string& icon_uri, const std::string& background) {
  return register_toast_aumid(system_registry(), aumid, display_name, icon_uri, background);
}

bool toasts_enabled() { return toasts_enabled_reg(system_registry()); }

// The callback is dropped: ShellExecuteW's result is the only outcome known here, and open_url
// returns it directly.
bool open_url_reporting(const std::string& url, std::function<void()>) { return open_url(url); }

// The scheme test matters because the "open" verb would also start programs and open files, not
// just web addresses.
bool open_url(const std::string& url) {
  std::string lower = url.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) return false;
  auto r =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success by a value above 32; lower values are error codes.
  return r > 32;
}

// Returns "" on success and otherwise a message with the error number. Unlike open_url it does not
// restrict what is opened.
std::string shell_open(const std::string& path) {
  auto r =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return "";
  return "cannot open " + path + " (error " + std::to_string(r) + ")";
}

std::string shell_reveal(const std::string& path) {
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(widen(path).c_str());
  if (!item) return "cannot find " + path;
  // The shell's own apartment on this thread, left as found.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  // Only a successful CoInitializeEx may be undone. That includes the case where COM was already
  // set up on this thread in the same mode; if the thread uses another mode the call fails, and
  // uninitialising would take away someone else's setup.
  if (SUCCEEDED(init)) CoUninitialize();
  ILFree(item);
  if (SUCCEEDED(hr)) return "";
  return "cannot show " + path + " (error " + std::to_string(static_cast<long>(hr)) + ")";
}

bool set_process_app_id(const std::string& aumid) {
  return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(widen(aumid).c_str()));
}

// A process that never set an id gets a failure from the system, returned here as nullopt. The
// string belongs to the caller of the API, so it is copied and then released with CoTaskMemFree.
std::optional<std::string> process_app_id() {
  PWSTR id = nullptr;
  if (FAILED(GetCurrentProcessExplicitAppUserModelID(&id)) || !id) return std::nullopt;
  std::string out = narrow(id);
  CoTaskMemFree(id);
  return out;
}

}  // namespace tarv::plateforme
#endif
