// The extension page's back end: packaged files, browser tables and icons, one-click install.
#include "foundation/os_files.h"
#include "ipc/extension_browsers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/config.h"
#include "config/extension_browsers.h"
#include "desktop/open_files.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "ipc/extension_build.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_extension.h"

#include <zlib.h>

namespace tarv::ipc {
namespace fs = std::filesystem;

namespace {
// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file. A symbolic link is followed, so a link to a regular file passes.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

fs::path base_or_install(const fs::path& base_dir) {
  return base_dir.empty() ? foundation::app_paths().base_dir : base_dir;
}

// The pointer leads into the static table, so callers may keep it without owning it. Null means
// that no row has this family.
const config::ExtensionFiles* family_row(const std::string& family) {
  for (const auto& row : config::EXTENSION_FILES)
    if (row.family == family) return &row;
  return nullptr;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> extension_browser_list() {
  std::vector<std::pair<std::string, std::string>> out;
#ifdef _WIN32
  for (const auto& row : config::EXTENSION_BROWSERS) out.emplace_back(std::string(row.key), std::string(row.name));
#else
  for (const auto& row : config::EXTENSION_BROWSERS_LINUX)
    out.emplace_back(std::string(row.key), std::string(row.name));
#endif
  return out;
}

// The environment and the disk are reached only through `env` and `is_file`, so the lookup itself
// is plain string work. Candidates are tried in the row's order, and the first accepted path wins.
std::optional<std::string> windows_browser_exe(const std::string& key,
                                               const std::function<std::optional<std::string>(const std::string&)>& env,
                                               const std::function<bool(const std::string&)>& is_file) {
  for (const auto& row : config::EXTENSION_BROWSERS) {
    if (row.key != key) continue;
    for (const auto& c : row.paths) {
      // An empty variable name marks the end of a row's used entries, so an entry placed after one
      // would never be tried.
      if (c.var.empty()) break;
      auto folder = env(std::string(c.var));
      if (!folder || folder->empty()) continue;
      std::string joined = *folder;
      // The separator is added only when the variable's value lacks one: "C:\Apps" and "x\y.exe"
      // give "C:\Apps\x\y.exe", and "C:\Apps\" gives the same path.
      if (joined.back() != '\\' && joined.back() != '/') joined += '\\';
      joined += c.rel;
      if (is_file(joined)) return joined;
    }
    // The key's own row has been exhausted, so the search ends here without looking at later rows.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> extension_browser_exe(const std::string& key) {
#ifdef _WIN32
  auto found = windows_browser_exe(
      key,
      [](const std::string& var) -> std::optional<std::string> {
        // getenv answers null for an unset variable, which must become none before a std::string
        // is built from it.
        const char* v = std::getenv(var.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [](const std::string& p) { return regular_file(foundation::path_from_utf8(p)); });
  return found ? std::optional<fs::path>(foundation::path_from_utf8(*found)) : std::nullopt;
#else
  for (const auto& row : config::EXTENSION_BROWSERS_LINUX) {
    if (row.key != key) continue;
    for (auto command : row.commands) {
      // As in the Windows table, an empty entry ends the row's commands.
      if (command.empty()) break;
      if (auto p = plateforme::find_executable(std::string(command))) return p;
    }
    return std::nullopt;
  }
  return std::nullopt;
#endif
}

std::optional<std::string> linux_icon_png(const std::string& name, const std::vector<fs::path>* dirs,
                                          const fs::path& pixmaps) {
  // The name becomes one file name below each root. A slash would let it reach into other folders,
  // so such a name gets no icon, like an empty one.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::vector<fs::path> roots;
  if (dirs) {
    roots = *dirs;
  } else {
    for (auto d : config::LINUX_ICON_DIRS) roots.emplace_back(std::string(d));
  }
  // Candidates are listed root by root, with the sizes in table order inside each root. Any size
  // in the first root therefore comes before the preferred size in the second, and the pixmaps
  // folder is the last resort.
  std::vector<fs::path> candidates;
  for (const auto& root : roots)
    for (auto size : config::LINUX_ICON_SIZES)
      candidates.push_back(root / foundation::path_from_utf8(std::string(size)) / "apps" /
                           foundation::path_from_utf8(name + ".png"));
  candidates.push_back(
      (pixmaps.empty() ? foundation::path_from_utf8(std::string(config::LINUX_PIXMAPS_DIR)) : pixmaps) /
      foundation::path_from_utf8(name + ".png"));
  for (const auto& c : candidates) {
    if (!regular_file(c)) continue;
    std::ifstream in(c, std::ios::binary);
    // A file that exists but cannot be read raises an error instead of falling through to the next
    // candidate. extension_browsers catches it and lists the browser without an icon.
    if (!in) throw std::runtime_error("cannot read " + foundation::path_to_utf8(c));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + foundation::path_to_utf8(c));
    return "data:image/png;base64," + foundation::base64_encode(bytes);
  }
  return std::nullopt;
}

namespace {
// PNG stores its integers with the highest byte first, so the bytes are shifted out one by one
// whatever the machine's own order: 48 becomes 00 00 00 30 in hex.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// length, kind, body, CRC-32 over kind and body
void put_chunk(std::string& out, std::string_view kind, const std::string& body) {
  // The length counts the body alone, not the four kind bytes, so the empty IEND chunk has length
  // 0 while its CRC still covers its kind.
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  std::string typed(kind);
  typed += body;
  out += typed;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}
}  // namespace

std::string png_from_premultiplied_bgra(int size, std::string_view bgra) {
  // The size limit is tested before the multiplication and bounds the whole picture: at 4096 the
  // pixels take 67,108,864 bytes, which fits the 32-bit lengths used by zlib and the chunk header.
  // The exact length check is what makes the unchecked indexing below valid.
  if (size <= 0 || size > 4096 || bgra.size() != static_cast<size_t>(size) * static_cast<size_t>(size) * 4) return {};
  std::string raw;
  // Each row takes one filter byte and four bytes per pixel, so a 48 x 48 picture needs 48 * 193 =
  // 9264 bytes.
  raw.reserve(static_cast<size_t>(size) * (1 + 4 * static_cast<size_t>(size)));
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter type: none
    for (int x = 0; x < size; ++x) {
      const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)) * 4;
      unsigned b = static_cast<unsigned char>(bgra[at]), g = static_cast<unsigned char>(bgra[at + 1]),
               r = static_cast<unsigned char>(bgra[at + 2]);
      const unsigned a = static_cast<unsigned char>(bgra[at + 3]);
      // Alpha 0 would divide by zero. Otherwise a stored 64 at alpha 128 becomes 64 * 255 / 128 =
      // 127, and a colour larger than its alpha, such as 200 at alpha 100, would give 510 and is
      // held at 255.
      if (a != 0) {
        b = std::min(255u, b * 255u / a);
        g = std::min(255u, g * 255u / a);
        r = std::min(255u, r * 255u / a);
      }
      // The input order is B, G, R, A while PNG wants R, G, B, A, so red and blue change places
      // here.
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      raw += static_cast<char>(a);
    }
  }
  // packed_len goes into compress2 as the buffer's capacity and comes back as the bytes really
  // used. The resize afterwards cuts off the unused tail, which would otherwise end up inside
  // IDAT.
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return {};
  packed.resize(packed_len);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  // The explicit length 5 is needed because the literal holds zero bytes, at which a plain string
  // construction would stop.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

std::optional<std::string> exe_icon_png(const fs::path& exe, int size) {
  if (!regular_file(exe)) return std::nullopt;
  // The pixels must come back at exactly the requested size, because the encoder answers an empty
  // string for any other length and that is turned into none below.
  auto pixels = plateforme::exe_icon_bgra(foundation::path_to_utf8(exe), size);
  if (!pixels) return std::nullopt;
  const std::string png = png_from_premultiplied_bgra(size, *pixels);
  if (png.empty()) return std::nullopt;
  return "data:image/png;base64," + foundation::base64_encode(png);
}

std::vector<std::string> explorer_argv(const std::string& family, const fs::path& target) {
  // For the unpacked extension `target` is a file inside the folder to load, hence its parent. The
  // add-on is selected in its folder rather than opened.
  if (family == "chromium") return {"explorer", foundation::path_to_utf8(target.parent_path())};
  return {"explorer", "/select,", foundation::path_to_utf8(target)};
}

std::optional<std::string> extension_browser_icon(const std::string& key, const fs::path& exe) {
#ifdef _WIN32
  (void)key;
  return exe_icon_png(exe);
#else
  (void)exe;
  for (const auto& row : config::EXTENSION_BROWSERS_LINUX)
    if (row.key == key) return linux_icon_png(std::string(row.icon));
  return std::nullopt;
#endif
}

Json extension_files_available(const fs::path& base_dir) {
  const fs::path base = base_or_install(base_dir);
  Json out = Json::object();
  for (const auto& row : config::EXTENSION_FILES)
    out[std::string(row.family)] = regular_file(base / foundation::path_from_utf8(std::string(row.folder)) /
                                                foundation::path_from_utf8(std::string(row.file)));
  return out;
}

// The family is checked first, then the file, and only then is a file manager started. Both ways
// of starting one leave their failure in `error`, where empty text means success, so logging and
// the answer are shared.
Json show_extension_files(const Json& browser, const fs::path& base_dir, const ProgramStarter& start) {
  // A value that is not a string is treated like an unknown family, since get<std::string>() would
  // throw on it.
  const auto* row = browser.is_string() ? family_row(browser.get<std::string>()) : nullptr;
  if (!row) return Json{{"ok", false}, {"error", "unknown browser"}};
  const fs::path base = base_or_install(base_dir);
  const fs::path target =
      base / foundation::path_from_utf8(std::string(row->folder)) / foundation::path_from_utf8(std::string(row->file));
  if (!regular_file(target))
    return Json{{"ok", false}, {"error", "These files are not included in this version of Tarv."}};
  // The unpacked extension is its folder (what "Load unpacked" asks for); the add-on is the file itself.
  const bool folder = row->family == "chromium";
  const fs::path shown = folder ? target.parent_path() : target;
  std::string error;
  if (plateforme::IS_WINDOWS) {
    const auto argv = explorer_argv(std::string(row->family), target);
    if (start) {
      error = start(argv);
    } else {
      auto r = plateforme::start_without_window(argv);
      if (!r.ok) error = r.error.empty() ? std::string("could not start the file manager") : r.error;
    }
  } else {
    Json r = desktop::open_file_location(Json(foundation::path_to_utf8(shown)));
    if (r.value("ok", false) != true) error = r.value("error", std::string("could not start the file manager"));
  }
  if (!error.empty()) {
    foundation::log_error("show extension files failed: " + error);
    return Json{{"ok", false}, {"error", error}};
  }
  return Json{{"ok", true}, {"path", foundation::path_to_utf8(shown)}};
}

// The disk is searched again on each call, so a browser installed or removed meanwhile shows up at
// the next one. Browsers without a program found are skipped.
Json extension_browsers() {
  Json out = Json::array();
  for (const auto& [key, name] : extension_browser_list()) {
    auto exe = extension_browser_exe(key);
    if (!exe) continue;
    // Starts as JSON null and stays so when the browser has no icon, so the page finds the "icon"
    // field in each entry.
    Json icon;
    try {
      if (auto data = extension_browser_icon(key, *exe)) icon = *data;
    } catch (...) {
      icon = nullptr;  // the browser is still listed, without its icon
    }
    out.push_back(Json{{"key", key}, {"name", name}, {"icon", icon}});
  }
  return out;
}

// Starts the chosen browser with one argument: the store listing, or for the Firefox family the
// packaged add-on file if present and the fallback address if not. Success means that the browser
// was started, not that the extension was installed.
Json extension_install(const Json& key_value) {
  const std::string key = key_value.is_string() ? key_value.get<std::string>() : std::string();
  try {
    auto exe = extension_browser_exe(key);
    if (!exe) return Json{{"ok", false}, {"error", "Browser not found."}};
    std::string target(config::CHROME_WEB_STORE_LISTING);
    if (config::is_firefox_family(key)) {
      // The add-on row is taken by position, unlike in family_row, so reordering EXTENSION_FILES
      // would change what gets opened here.
      const auto& row = config::EXTENSION_FILES[1];
      const fs::path xpi = foundation::app_paths().base_dir / foundation::path_from_utf8(std::string(row.folder)) /
                           foundation::path_from_utf8(std::string(row.file));
      target = regular_file(xpi) ? foundation::path_to_utf8(xpi) : std::string(config::EXTENSION_FALLBACK_URL);
    }
    const std::string error = desktop::launch_program({foundation::path_to_utf8(*exe), target});
    // Thrown so that a failed start takes the same path as any other exception: logged once with
    // the key, then answered as {ok: false, error}.
    if (!error.empty()) throw std::runtime_error(error);
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    foundation::log_error("extension_install failed for " + key + ": " + e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

Json extension_link_state_payload() { return Json{{"state", extension_build_tracker().link_state()}}; }

}  // namespace tarv::ipc
