// What the page's Browser extension view needs: the packaged extension files of this installation and
// showing them, the installed browsers (by their icons) and starting one on the extension's install page,
// and the link state. Page-call threads; nothing is cached and nothing shared is written.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::ipc {

// (key, display name) of the running system's browsers, in the page's order.
std::vector<std::pair<std::string, std::string>> extension_browser_list();

// The Windows lookup: the first candidate of the key's row whose variable is set and non-empty (from
// `env`) and whose joined path `is_file` accepts. None for an unknown key or when nothing is found.
std::optional<std::string> windows_browser_exe(const std::string& key,
                                               const std::function<std::optional<std::string>(const std::string&)>& env,
                                               const std::function<bool(const std::string&)>& is_file);
// The installed program of a browser on the running system (Linux: the first command found on PATH).
std::optional<std::filesystem::path> extension_browser_exe(const std::string& key);

// A theme icon as "data:image/png;base64,...": the first regular file <root>/<size>/apps/<name>.png over
// the roots (`dirs`, else the hicolor roots) and sizes, then <pixmaps>/<name>.png. None when there is none.
std::optional<std::string> linux_icon_png(const std::string& name,
                                          const std::vector<std::filesystem::path>* dirs = nullptr,
                                          const std::filesystem::path& pixmaps = {});
// A browser's icon: on Windows the program's own first icon (exe_icon_png); on Linux the row's theme icon
// (none for a key no row holds).
std::optional<std::string> extension_browser_icon(const std::string& key, const std::filesystem::path& exe);

// The PNG file (8-bit RGBA, no interlace, one IDAT compressed by zlib at level 9) of a size x size picture
// given as rows top-down of B, G, R, A pixels with premultiplied colours: each colour is turned back into
// straight colour (min(255, c * 255 / A), rounded down; pixels of alpha 0 keep their bytes). Empty when
// `bgra` is not size * size * 4 bytes.
std::string png_from_premultiplied_bgra(int size, std::string_view bgra);
// The first icon of a program file as "data:image/png;base64,..." at size x size; none when `exe` is not a
// regular file, has no icon, or the system cannot draw it (always none on Linux).
std::optional<std::string> exe_icon_png(const std::filesystem::path& exe, int size = 48);

// What starts the Windows file manager on a family's packaged files: {"explorer", the folder} for the
// unpacked extension, {"explorer", "/select,", the file} for the add-on file.
std::vector<std::string> explorer_argv(const std::string& family, const std::filesystem::path& target);

// {"chromium": bool, "firefox": bool}: the family's packaged file exists as a regular file under
// `base_dir` (empty: the install folder).
Json extension_files_available(const std::filesystem::path& base_dir = {});
// Shows a family's packaged files in the file manager: {ok, path} or {ok: false, error}. On Windows
// (only there) `start` starts the file manager (empty: the platform's start without a console window) and returns
// the failure's text, or "" when it started; elsewhere the desktop's opener is used.
using ProgramStarter = std::function<std::string(const std::vector<std::string>& argv)>;
Json show_extension_files(const Json& browser, const std::filesystem::path& base_dir = {},
                          const ProgramStarter& start = {});

// The page methods.
Json extension_browsers();                // [{key, name, icon}] of the installed browsers
Json extension_install(const Json& key);  // {ok} or {ok: false, error}
Json extension_link_state_payload();      // {state}

}  // namespace tarv::ipc
