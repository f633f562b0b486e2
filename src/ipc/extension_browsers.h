// What the page's Browser extension view needs: the packaged extension files of this installation and
// showing them, the installed browsers (by their icons) and starting one on the extension's install page,
// and the link state. Page-call threads; nothing is cached and nothing shared is written.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
std::optional<std::string> linux_icon_png(const std::string& name, const std::vector<std::filesystem::path>* dirs = nullptr,
                                          const std::filesystem::path& pixmaps = {});
// A browser's icon: the Linux row's theme icon (none for a key no row holds); none on Windows for now.
std::optional<std::string> extension_browser_icon(const std::string& key, const std::filesystem::path& exe);

// {"chromium": bool, "firefox": bool}: the family's packaged file exists as a regular file under
// `base_dir` (empty: the install folder).
Json extension_files_available(const std::filesystem::path& base_dir = {});
// Shows a family's packaged files in the file manager: {ok, path} or {ok: false, error}.
Json show_extension_files(const Json& browser, const std::filesystem::path& base_dir = {});

// The page methods.
Json extension_browsers();                    // [{key, name, icon}] of the installed browsers
Json extension_install(const Json& key);      // {ok} or {ok: false, error}
Json extension_link_state_payload();          // {state}

}  // namespace tarv::ipc
