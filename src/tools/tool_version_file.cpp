#include "tools/tool_version_file.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/regex.h"
#include "plateforme/child_process.h"

namespace tarv::tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t HEAD_BYTES = 4096;
constexpr size_t VERSION_PY_MAX_BYTES = 64 * 1024;
constexpr size_t ZIP_TAIL_BYTES = 65536 + 22;  // the end record and the longest comment
constexpr size_t RESOURCE_MAX_BYTES = 16 * 1024 * 1024;
// A statically linked Windows ffmpeg is about 55 MiB; beyond this a program is not read for its banner.
constexpr unsigned long long BANNER_SCAN_MAX_BYTES = 160ull * 1024 * 1024;
constexpr size_t BANNER_CHUNK_BYTES = 4 * 1024 * 1024;
constexpr std::string_view BANNER_KEY = "%s version ";
constexpr size_t BANNER_VERSION_MAX = 64;

// Up to `n` bytes of `path` from `offset`; empty when unreadable.
std::string read_part(const fs::path& path, unsigned long long offset, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  f.seekg(static_cast<std::streamoff>(offset));
  if (!f) return {};
  std::string out(n, '\0');
  f.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

unsigned long long file_size_of(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<unsigned long long>(n);
}

uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// ---- single-file (zipapp) builds: a "#!" line followed by a zip archive holding yt_dlp/version.py

std::optional<std::string> version_in_zipapp(const fs::path& program) {
  const unsigned long long size = file_size_of(program);
  if (size < 22) return std::nullopt;
  const unsigned long long tail_at = size > ZIP_TAIL_BYTES ? size - ZIP_TAIL_BYTES : 0;
  auto start = zip_start_offset(read_part(program, tail_at, ZIP_TAIL_BYTES), tail_at);
  if (!start) return std::nullopt;
  // The archive is read where it begins: offsets in a concatenated archive count from there, not from the file.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_file_create(foundation::path_to_utf8(program).c_str(), *start, 0, &err);
  zip_error_fini(&err);
  if (!src) return std::nullopt;
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::optional<std::string> out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, "yt_dlp/version.py", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= VERSION_PY_MAX_BYTES) {
    if (zip_file_t* f = zip_fopen(za, "yt_dlp/version.py", 0)) {
      std::string text(static_cast<size_t>(st.size), '\0');
      zip_int64_t n = zip_fread(f, text.data(), text.size());
      zip_fclose(f);
      if (n == static_cast<zip_int64_t>(text.size())) out = version_py_value(text);
    }
  }
  zip_discard(za);
  return out;
}

// ---- script installations: "#!<python>" and `from yt_dlp import main`, the package found as Python would

struct Shebang {
  fs::path interpreter;  // as written (a venv's interpreter is a link: its folder tells the venv)
  bool isolated = false, no_user_site = false, ignore_env = false;
};

std::optional<Shebang> read_shebang(std::string_view head) {
  if (head.substr(0, 2) != "#!") return std::nullopt;
  size_t end = head.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string line(head.substr(2, end - 2));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return std::nullopt;
  Shebang s;
  size_t at = 0;
  if (foundation::path_from_utf8(words[0]).filename() == "env") {
    // "/usr/bin/env python3": the first python on PATH. Anything more elaborate is not read.
    if (words.size() < 2 || words[1].empty() || words[1][0] == '-') return std::nullopt;
    auto found = plateforme::find_executable(words[1]);
    if (!found) return std::nullopt;
    s.interpreter = *found;
    at = 2;
  } else {
    s.interpreter = foundation::path_from_utf8(words[0]);
    at = 1;
  }
  if (foundation::path_to_utf8(s.interpreter.filename()).rfind("python", 0) != 0) return std::nullopt;
  for (size_t k = at; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') return std::nullopt;  // an option this reader does not know
    for (size_t c = 1; c < w.size(); ++c) {
      if (w[c] == 'I') s.isolated = true;
      else if (w[c] == 's') s.no_user_site = true;
      else if (w[c] == 'E') s.ignore_env = true;
      else if (w[c] != 'u' && w[c] != 'B' && w[c] != 'O' && w[c] != 'q') return std::nullopt;
    }
  }
  return s;
}

// The folders a site folder's .pth files add (they come right after it, files in name order); false when one of
// their lines runs code that names yt-dlp (an editable installation's finder): what Python imports is then
// unsure.
bool pth_folders(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pth") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::istringstream lines(read_part(f, 0, VERSION_PY_MAX_BYTES));
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("import ", 0) == 0 || line.rfind("import\t", 0) == 0) {
        if (line.find("yt_dlp") != std::string::npos || line.find("yt-dlp") != std::string::npos) return false;
        continue;
      }
      fs::path p = foundation::path_from_utf8(line).is_absolute() ? foundation::path_from_utf8(line)
                                                                  : dir / foundation::path_from_utf8(line);
      if (fs::is_directory(p, ec)) out.push_back(p);
    }
  }
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<std::string> version_of_script(const fs::path& program, std::string_view head) {
  if (head.find("yt_dlp") == std::string_view::npos) return std::nullopt;
  auto sb = read_shebang(head);
  if (!sb) return std::nullopt;
  std::error_code ec;
  const fs::path real_interp = fs::canonical(sb->interpreter, ec);
  if (ec) return std::nullopt;
  // "python3.11" -> "3.11": the folders of the packages are named after it.
  const std::string name = foundation::path_to_utf8(real_interp.filename());
  if (name.rfind("python3.", 0) != 0) return std::nullopt;
  const std::string xy = name.substr(6);
  const std::string lib = "python" + xy;
  auto env = [&](const char* v) -> std::optional<std::string> {
    if (sb->ignore_env || sb->isolated) return std::nullopt;
    auto value = foundation::get_env(v);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  // A virtual environment: pyvenv.cfg one folder above the interpreter's own folder.
  const fs::path venv = sb->interpreter.parent_path().parent_path();
  const bool in_venv = !venv.empty() && fs::exists(venv / "pyvenv.cfg", ec);
  bool venv_system_site = false;
  if (in_venv) {
    std::ifstream cfg(venv / "pyvenv.cfg");
    std::string line;
    static const foundation::Regex sys_re(R"(^\s*include-system-site-packages\s*=\s*true\s*$)");
    while (std::getline(cfg, line))
      if (sys_re.search(line)) venv_system_site = true;
  }
  struct Dir {
    fs::path path;
    bool site = false;  // a site folder: its .pth files are read
  };
  std::vector<Dir> dirs;
  if (!sb->isolated) dirs.push_back({fs::canonical(program, ec).parent_path()});
  if (auto pp = env("PYTHONPATH")) {
    size_t start = 0;
    while (start <= pp->size()) {
      size_t end = pp->find(':', start);
      if (end == std::string::npos) end = pp->size();
      if (end > start) dirs.push_back({foundation::path_from_utf8(pp->substr(start, end - start))});
      start = end + 1;
    }
  }
  const bool user_site =
      !sb->isolated && !sb->no_user_site && !env("PYTHONNOUSERSITE") && (!in_venv || venv_system_site);
  if (user_site) {
    fs::path base;
    if (auto ub = env("PYTHONUSERBASE")) base = foundation::path_from_utf8(*ub);
    else if (auto home = foundation::get_env("HOME"); home && !home->empty())
      base = foundation::path_from_utf8(*home) / ".local";
    if (!base.empty()) dirs.push_back({base / "lib" / foundation::path_from_utf8(lib) / "site-packages", true});
  }
  std::vector<fs::path> prefixes;
  if (in_venv) prefixes.push_back(venv);
  if (!in_venv || venv_system_site) prefixes.push_back(real_interp.parent_path().parent_path());
  for (const auto& prefix : prefixes) {
    if (prefix == "/usr") dirs.push_back({"/usr/local/lib/" + lib + "/dist-packages", true});
    dirs.push_back({prefix / "lib" / "python3" / "dist-packages", true});
    dirs.push_back({prefix / "lib" / foundation::path_from_utf8(lib) / "dist-packages", true});
    dirs.push_back({prefix / "lib" / foundation::path_from_utf8(lib) / "site-packages", true});
  }
  // The first folder holding the package is the one imported, as Python searches them.
  for (size_t i = 0; i < dirs.size() && i < 256; ++i) {
    const fs::path d = dirs[i].path;
    if (is_dir(d / "yt_dlp")) return version_py_value(read_part(d / "yt_dlp" / "version.py", 0, VERSION_PY_MAX_BYTES));
    if (!dirs[i].site || !is_dir(d)) continue;
    std::vector<fs::path> added;
    if (!pth_folders(d, added)) return std::nullopt;
    std::vector<Dir> more;
    for (auto& a : added) more.push_back({std::move(a)});
    dirs.insert(dirs.begin() + static_cast<long>(i) + 1, more.begin(), more.end());
  }
  return std::nullopt;
}

// ---- Windows builds: the program's version resource

// The raw bytes of a section (".rsrc", ".rdata") as (offset, size) in the file, from its headers; at most `cap`
// bytes.
std::optional<std::pair<unsigned long long, size_t>> pe_section_range(std::string_view head, std::string_view section,
                                                                      size_t cap) {
  if (head.size() < 0x40 || head.substr(0, 2) != "MZ") return std::nullopt;
  const uint32_t pe = le32(head, 0x3C);
  if (pe > head.size() || head.size() - pe < 24 || head.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;
  const uint16_t sections = le16(head, pe + 6);
  const uint16_t optional_size = le16(head, pe + 20);
  const size_t table = static_cast<size_t>(pe) + 24 + optional_size;
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t at = table + static_cast<size_t>(i) * 40;
    if (at > head.size() || head.size() - at < 40) return std::nullopt;
    const std::string_view name = head.substr(at, 8);
    if (name.substr(0, section.size()) != section || (section.size() < 8 && name[section.size()] != '\0')) continue;
    const uint32_t raw_size = le32(head, at + 16);
    const uint32_t raw_at = le32(head, at + 20);
    if (raw_size == 0) return std::nullopt;
    return std::make_pair(static_cast<unsigned long long>(raw_at), std::min<size_t>(raw_size, cap));
  }
  return std::nullopt;
}

std::optional<std::pair<unsigned long long, size_t>> pe_resource_range(std::string_view head) {
  return pe_section_range(head, ".rsrc", RESOURCE_MAX_BYTES);
}

// VS_VERSION_INFO's fixed part, found by its key and signature in the resource bytes.
std::optional<std::string> fixed_version_in(std::string_view rsrc) {
  static const std::string key = [] {
    std::string k;
    for (char c : std::string("VS_VERSION_INFO")) k += {c, '\0'};
    k += std::string(2, '\0');
    return k;
  }();
  for (size_t at = rsrc.find(key); at != std::string_view::npos; at = rsrc.find(key, at + 1)) {
    if (at < 6) continue;
    const size_t start = at - 6;  // wLength, wValueLength, wType come first
    size_t value = at + key.size();
    value += (4 - (value - start) % 4) % 4;
    if (value > rsrc.size() || rsrc.size() - value < 16 || le32(rsrc, value) != 0xFEEF04BDu) continue;
    const uint32_t ms = le32(rsrc, value + 8), ls = le32(rsrc, value + 12);
    if ((ms >> 16) == 0) return std::nullopt;
    char buf[48];
    if ((ls & 0xFFFF) != 0)
      std::snprintf(buf, sizeof buf, "%u.%02u.%02u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    else std::snprintf(buf, sizeof buf, "%u.%02u.%02u", ms >> 16, ms & 0xFFFF, ls >> 16);
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> version_py_value(std::string_view text) {
  static const foundation::Regex re(R"re((?m)^__version__\s*=\s*(['"])([0-9][0-9A-Za-z.+\-]{0,40})\1\s*$)re");
  auto m = re.search(std::string(text));
  if (!m) return std::nullopt;
  return m->group(2);
}

std::optional<std::string> pe_fixed_version(std::string_view image) {
  auto range = pe_resource_range(image.substr(0, HEAD_BYTES));
  if (!range || range->first >= image.size()) return std::nullopt;
  return fixed_version_in(image.substr(static_cast<size_t>(range->first), range->second));
}

std::optional<std::string> banner_version(std::string_view image) {
  for (size_t at = image.find(BANNER_KEY); at != std::string_view::npos; at = image.find(BANNER_KEY, at + 1)) {
    const size_t v = at + BANNER_KEY.size();
    size_t end = v;
    auto version_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '~' || c == '_';
    };
    while (end < image.size() && end - v < BANNER_VERSION_MAX && version_char(image[end])) ++end;
    // The format string ends there, with its NUL; "LAME %s version %s" and the like are other banners.
    if (end > v && std::isdigit(static_cast<unsigned char>(image[v])) && end < image.size() && image[end] == '\0')
      return std::string(image.substr(v, end - v));
  }
  return std::nullopt;
}

std::optional<std::string> ffmpeg_version_from_files(const fs::path& program) {
  try {
    const unsigned long long size = file_size_of(program);
    // A Windows program holds the banner among its read-only data: only that section is read (a static build's
    // is some 8 MiB of its 55).
    if (auto rdata = pe_section_range(read_part(program, 0, HEAD_BYTES), ".rdata", BANNER_SCAN_MAX_BYTES))
      return banner_version(read_part(program, rdata->first, rdata->second));
    if (size == 0 || size > BANNER_SCAN_MAX_BYTES) return std::nullopt;
    std::ifstream f(program, std::ios::binary);
    if (!f) return std::nullopt;
    // Chunks that overlap by the longest banner: one cut at a chunk's end has no end yet and is found whole in
    // the next.
    constexpr size_t overlap = BANNER_KEY.size() + BANNER_VERSION_MAX + 1;
    std::string buf;
    std::string chunk(BANNER_CHUNK_BYTES, '\0');
    while (f) {
      f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const size_t got = static_cast<size_t>(f.gcount());
      if (got == 0) break;
      buf.append(chunk.data(), got);
      if (auto v = banner_version(buf)) return v;
      buf.erase(0, buf.size() > overlap ? buf.size() - overlap : 0);
    }
  } catch (...) {
    // A file that cannot be read as expected tells nothing: the version stays unknown.
  }
  return std::nullopt;
}

std::optional<unsigned long long> zip_start_offset(std::string_view tail, unsigned long long tail_offset) {
  if (tail.size() < 22) return std::nullopt;
  for (size_t at = tail.size() - 22 + 1; at-- > 0;) {
    if (tail.substr(at, 4) != std::string_view("PK\5\6", 4)) continue;
    if (le16(tail, at + 20) != tail.size() - at - 22) continue;  // the comment runs to the end of the file
    const unsigned long long cd_size = le32(tail, at + 12), cd_offset = le32(tail, at + 16);
    const unsigned long long end_at = tail_offset + at;
    if (cd_size + cd_offset > end_at) return std::nullopt;
    return end_at - cd_size - cd_offset;
  }
  return std::nullopt;
}

std::optional<std::string> ytdlp_version_from_files(const fs::path& program) {
  try {
    const std::string head = read_part(program, 0, HEAD_BYTES);
    if (head.rfind("#!", 0) == 0) {
      if (auto v = version_in_zipapp(program)) return v;
      return version_of_script(program, head);
    }
    if (auto range = pe_resource_range(head)) return fixed_version_in(read_part(program, range->first, range->second));
  } catch (...) {
    // A file that cannot be read as expected tells nothing: the version stays unknown.
  }
  return std::nullopt;
}

}  // namespace tarv::tools
