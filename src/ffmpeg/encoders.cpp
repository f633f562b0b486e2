// Hardware encoder detection: adapters, probes, fingerprint, cache files, probe map, page check.
#include "ffmpeg/encoders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ffmpeg/tokenize.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "ffmpeg/tool_env.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/regex.h"
#include "plateforme/child_process.h"
#include "foundation/threads.h"
#include "foundation/text.h"

#ifdef _WIN32
#include <dxgi.h>
#include <windows.h>

#include "foundation/wide_text.h"
#endif

namespace tarv::ffmpeg {

namespace fs = std::filesystem;

namespace {

// Finds out which hardware encoders work on this machine and remembers the answers.
// probe_video_encoders settles each name from the in-process probe map, then from the adapter list
// and the cache file, and runs a test encode in a thread for what is left. The cache file counts
// only while its fingerprint of cards, drivers and ffmpeg size matches. Verdicts pass through the
// probe map, guarded by its mutex, and only lasting ones are written to disk. The fallback record
// and the diagnostic snapshot share the same helpers.
const std::vector<std::pair<uint32_t, std::string>>& vendor_ids() {
  static const std::vector<std::pair<uint32_t, std::string>> t = {
      {0x10DE, "NVIDIA"}, {0x1002, "AMD"}, {0x8086, "Intel"}};
  return t;
}

// None for an id outside the table; the vendor list and the fingerprint then leave that adapter
// out.
std::optional<std::string> vendor_of_id(uint32_t id) {
  for (const auto& [v, name] : vendor_ids()) {
    if (v == id) return name;
  }
  return std::nullopt;
}

// Pads to four upper-case digits, so 0x2C becomes "002C"; a larger id keeps all its digits.
std::string hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// Takes at most the first 4096 bytes, stripped of outer white space. A file that cannot be opened
// gives "", the same as an empty one.
std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::string s;
  char buf[4096];
  in.read(buf, sizeof buf);
  s.assign(buf, static_cast<size_t>(in.gcount()));
  return strip_unicode_space(s);
}

// Takes an optional 0x and one to eight hex digits, the most that fit in 32 bits, so the sum
// cannot overflow: "0x10de" gives 4318. Any other text, the empty one included, gives none.
std::optional<uint32_t> parse_hex_id(const std::string& text) {
  std::string s = text;
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The PCI name of a device from the system's pci.ids, when that file is installed.
std::string pci_device_name(uint32_t vendor, uint32_t device) {
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    char vhex[8], dhex[8];
    std::snprintf(vhex, sizeof vhex, "%04x", vendor);
    std::snprintf(dhex, sizeof dhex, "%04x", device);
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // Device rows follow their vendor's line, so the next unindented line after a match means
        // the device is not listed.
        if (in_vendor) break;
        in_vendor = line.rfind(vhex, 0) == 0;
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, dhex) == 0) {
        return strip_unicode_space(line.substr(5));
      }
    }
    // The first file that opens settles the answer; the next path is tried only when this one
    // cannot be opened.
    return "";
  }
  return "";
}

// Writes a whole file through a unique temp sibling, fsync and rename; the folder is made 0700.
bool write_file_atomic(const fs::path& path, const std::string& data, std::string& error) {
  std::error_code ec;
  // A folder made here holds state of this user only.
  if (fs::create_directories(path.parent_path(), ec) && !ec) {
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) {
    error = ec.message();
    return false;
  }
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The temp file sits in the target's own folder because a rename can replace a file in one step
  // only within one file system. Process id, counter and random number keep parallel writers
  // apart.
  const fs::path tmp =
      path.parent_path() / foundation::path_from_utf8("." + foundation::path_to_utf8(path.filename()) + "." +
                                                      std::to_string(foundation::process_id()) + "." +
                                                      std::to_string(counter++) + "." + std::to_string(rd()) + ".tmp");
  using namespace foundation;
  int fd = open_file(tmp, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::error_code gone;
  if (!write_all(fd, data)) {
    error = std::strerror(errno);
    close_file(fd);
    fs::remove(tmp, gone);
    return false;
  }
  if (!sync_file(fd) || close_file(fd) != 0) {
    error = std::strerror(errno);
    fs::remove(tmp, gone);
    return false;
  }
  // The rename comes last, once the data is written and synced, so a reader finds either the old
  // file or the whole new one under the real name.
  if (auto ec = rename_file(tmp, path)) {
    error = std::strerror(ec.value());
    fs::remove(tmp, gone);
    return false;
  }
  return true;
}

// The document may be of any JSON type, so callers test for an object or an array before using it.
std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return foundation::parse_json(ss.str());
}

using foundation::ascii_lower;

// The first `n` code points of a UTF-8 text.
std::string first_code_points(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut never splits
    // one: for "éa" and n = 1 it falls after the two bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Whole seconds print without a fraction: 15.0 gives "15", while 2.5 goes through float_repr.
std::string timeout_text(double t) {
  if (t == static_cast<double>(static_cast<long long>(t))) return std::to_string(static_cast<long long>(t));
  return foundation::float_repr(t);
}

}  // namespace

// ---------------------------------------------------------------- adapters

AdapterListing enumerate_drm_adapters(const fs::path& drm_class_dir) {
  // Has three outcomes that callers tell apart: unsupported when the folder is missing, an error
  // text when reading it fails, and ok otherwise, even with no card found.
  AdapterListing r;
  std::error_code ec;
  if (!fs::is_directory(drm_class_dir, ec)) {
    r.unsupported = true;
    r.error = "no display adapter listing on this system (" + foundation::path_to_utf8(drm_class_dir) + " missing)";
    return r;
  }
  static const foundation::Regex kCard("card(\\d+)");
  std::vector<std::pair<int, fs::path>> cards;
  try {
    for (const auto& entry : fs::directory_iterator(drm_class_dir, ec)) {
      std::string name = foundation::path_to_utf8(entry.path().filename());
      // The whole name must match, which leaves out connector entries such as "card0-HDMI-A-1".
      if (auto m = kCard.fullmatch(name)) {
        std::string digits = m->group(1);
        // Six digits at most keep std::stoi within the range of int.
        if (digits.size() <= 6) cards.emplace_back(std::stoi(digits), entry.path());
      }
    }
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  }
  if (ec) {
    r.error = ec.message();
    return r;
  }
  // Directory order is not specified; sorting by number puts card2 before card10 and makes the
  // first card of a vendor a stable choice.
  std::sort(cards.begin(), cards.end());
  for (const auto& [num, card] : cards) {
    if (r.adapters.size() >= 32) break;
    const fs::path dev = card / "device";
    auto vendor = parse_hex_id(read_small_file(dev / "vendor"));
    if (!vendor) continue;  // not a PCI device (virtual or platform display): nothing to encode with
    DxgiAdapterInfo a;
    a.vendor_id = *vendor;
    // An unreadable id becomes 0, which also makes the dereference for the PCI name below valid.
    a.device_id = parse_hex_id(read_small_file(dev / "device")).value_or(0);
    // A module without a version file gives "", and the fingerprint then carries an empty last
    // field for this card.
    a.driver = read_small_file(dev / "driver" / "module" / "version");
    a.name = pci_device_name(a.vendor_id, *a.device_id);
    r.adapters.push_back(std::move(a));
  }
  r.ok = true;
  return r;
}

AdapterListing enumerate_dxgi_adapters() {
#ifdef _WIN32
  AdapterListing r;
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
  if (hr != 0 || factory == nullptr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "CreateDXGIFactory1 failed (0x%08X)", static_cast<unsigned>(hr));
    r.error = buf;
    return r;
  }
  for (UINT i = 0; i < 32; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    // Asking past the last adapter fails, which is the normal way out; 32 is only an upper bound.
    if (factory->EnumAdapters1(i, &adapter) != 0) break;
    DXGI_ADAPTER_DESC1 desc{};
    if (adapter->GetDesc1(&desc) == 0) {
      DxgiAdapterInfo a;
      // Description is an array of 128 wide characters, so the search for its end stops there even
      // when no terminator is found.
      size_t len = 0;
      while (len < 128 && desc.Description[len] != 0) ++len;
      a.name = foundation::wide_to_utf8({desc.Description, len});
      a.vendor_id = desc.VendorId;
      a.flags = desc.Flags;
      a.device_id = desc.DeviceId;
      LARGE_INTEGER version{};
      std::string driver;
      if (adapter->CheckInterfaceSupport(__uuidof(IDXGIDevice), &version) == 0 && version.QuadPart != 0) {
        // Four 16-bit parts are packed with the highest first: 0x001F0000000F1234 reads as
        // "31.0.15.4660".
        auto v = static_cast<unsigned long long>(version.QuadPart);
        driver = std::to_string((v >> 48) & 0xFFFF) + "." + std::to_string((v >> 32) & 0xFFFF) + "." +
                 std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
      }
      a.driver = driver;
      r.adapters.push_back(std::move(a));
    }
    // Stands outside the test on GetDesc1, so the reference is given back for an adapter that
    // could not be described too.
    adapter->Release();
  }
  factory->Release();
  r.ok = true;
  return r;
#else
  // A non-empty TARV_DRM_SYSFS_DIR makes the listing read another folder of the same layout in
  // place of the system's.
  const char* override_dir = std::getenv("TARV_DRM_SYSFS_DIR");
  return enumerate_drm_adapters(override_dir && *override_dir ? foundation::path_from_utf8(override_dir)
                                                              : foundation::path_from_utf8("/sys/class/drm"));
#endif
}

// Gives one entry per known vendor, taken from its first hardware adapter: with two NVIDIA cards
// only the first is named. A blank name becomes, for example, "AMD GPU".
Json gpu_adapters_by_vendor(const std::vector<DxgiAdapterInfo>& raw) {
  Json out = Json::array();
  std::set<std::string> taken;
  for (const auto& a : raw) {
    auto vendor = vendor_of_id(a.vendor_id);
    if (!vendor || taken.count(*vendor) || (a.flags & DXGI_ADAPTER_FLAG_SOFTWARE)) continue;
    taken.insert(*vendor);
    std::string name = strip_unicode_space(a.name);
    if (name.empty()) name = *vendor + " GPU";
    Json e = Json::object();
    e["vendor"] = *vendor;
    e["name"] = name;
    e["vendorId"] = hex4(a.vendor_id);
    out.push_back(std::move(e));
  }
  return out;
}

// Goes by the ending alone: "h264_nvenc" gives NVIDIA. None, as for "libx264", means that the list
// of cards cannot rule the encoder out.
std::optional<std::string> gpu_encoder_vendor(const std::string& name) {
  static const std::pair<std::string_view, const char*> kSuffixes[] = {
      {"_nvenc", "NVIDIA"}, {"_amf", "AMD"}, {"_qsv", "Intel"}};
  for (const auto& [suffix, vendor] : kSuffixes) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return vendor;
    }
  }
  return std::nullopt;
}

// The set sorts the cards and merges equal ones, so neither listing order nor a second identical
// card changes the text. Vendor 0x10DE, device 0x2684, driver "31.0" and an ffmpeg of 1000 bytes
// give "10DE:2684:31.0#ffmpeg=1000". A file size that cannot be read counts as 0.
std::string gpu_hardware_fingerprint(const std::vector<DxgiAdapterInfo>& raw, const std::string& ffmpeg_path_arg) {
  std::set<std::string> cards;
  for (const auto& a : raw) {
    if (!vendor_of_id(a.vendor_id) || (a.flags & DXGI_ADAPTER_FLAG_SOFTWARE)) continue;
    cards.insert(hex4(a.vendor_id) + ":" + hex4(a.device_id.value_or(0)) + ":" + a.driver.value_or(""));
  }
  std::string out;
  for (const auto& c : cards) {
    if (!out.empty()) out.push_back('|');
    out += c;
  }
  const std::string program = ffmpeg_path_arg.empty() ? ffmpeg_path() : ffmpeg_path_arg;
  std::error_code ec;
  auto size = fs::file_size(foundation::path_from_utf8(program), ec);
  return out + "#ffmpeg=" + std::to_string(ec ? 0 : size);
}

// Encodes one black 256x256 frame and throws the result away. This tells more than ffmpeg's
// listing, since a build can name an encoder whose card or driver is absent. The name arrives as
// Json and is refused before any process starts unless it is a string of the allowed form.
EncoderProbeResult probe_video_encoder(const Json& name, const std::string& ffmpeg_path_arg, double timeout_s) {
  // ffmpeg's encoder names ("libvpx-vp9" has a hyphen), never one that reads as an option.
  static const foundation::Regex kNameRe("^[a-z0-9_][a-z0-9_-]{0,31}$");
  // fullmatch, and "$" never accepts a final line break here.
  if (!name.is_string() || !kNameRe.fullmatch(name.get<std::string>()) ||
      name.get<std::string>().find('\n') != std::string::npos) {
    return {false, "invalid encoder name"};
  }
  const std::string program = ffmpeg_path_arg.empty() ? ffmpeg_path() : ffmpeg_path_arg;
  // stdout and stderr apart: the reason is ffmpeg's first error line, alone on stderr.
  auto run = plateforme::run_capture_split(
      {program, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:d=0.1",
       "-frames:v", "1", "-pix_fmt", "yuv420p", "-c:v", name.get<std::string>(), "-f", "null", "-"},
      timeout_s);
  // The system's own text for a start that failed ("No such file or directory").
  if (!run.started) return {false, run.error_code ? std::strerror(run.error_code) : run.error};
  if (run.timed_out) return {false, "probe timed out after " + timeout_text(timeout_s) + "s"};
  if (run.exit_code == 0) return {true, ""};
  std::string err = utf8_replace_invalid(run.err);
  std::string reason;
  size_t start = 0;
  // With "<=" an empty text passes once, finds no line and leaves the loop. The empty piece
  // between "\r" and "\n" is skipped like a blank line.
  while (start <= err.size()) {
    size_t end = err.find_first_of("\r\n", start);
    if (end == std::string::npos) end = err.size();
    std::string line = strip_unicode_space(std::string_view(err).substr(start, end - start));
    if (!line.empty()) {
      reason = line;
      break;
    }
    start = end + 1;
  }
  // A run ended by a signal reads as the shell would report it: 128 + the signal's number.
  if (reason.empty()) reason = "exit code " + std::to_string(run.signal ? 128 + run.signal : run.exit_code);
  // The text goes to the log and perhaps to the cache file, so its length is capped, in code
  // points to keep the UTF-8 whole.
  return {false, first_code_points(reason, 300)};
}

// A system without a listing answers with the fixed word "unsupported" and logs no warning, while
// a failed listing is logged and returns its own text. Finding no adapter is still ok and is
// logged as "none".
Json list_gpu_adapters() {
  AdapterListing listing = enumerate_dxgi_adapters();
  if (listing.unsupported) return Json{{"ok", false}, {"error", "unsupported"}};
  if (!listing.ok) {
    foundation::log_warning("[GPU] adapter listing failed: " + listing.error);
    return Json{{"ok", false}, {"error", listing.error}};
  }
  Json entries = gpu_adapters_by_vendor(listing.adapters);
  std::string line;
  for (const auto& e : entries) {
    if (!line.empty()) line += ", ";
    line += e["name"].get<std::string>() + " (" + e["vendorId"].get<std::string>() + ")";
  }
  foundation::log_info("[GPU] adapters: " + (line.empty() ? std::string("none") : line));
  return Json{{"ok", true}, {"adapters", entries}};
}

// ---------------------------------------------------------------- probe map

namespace probe_map {
namespace {
struct Map {
  std::mutex mutex;
  // Each name occurs once, since put replaces the verdict of a name already there; entries stay in
  // the order of their first put.
  std::vector<std::pair<std::string, Json>> entries;
};
// Never destroyed: probe threads that outlive their call may still store into it at process exit.
Map& the_map() {
  static Map* m = new Map();
  return *m;
}
}  // namespace

// Hands out a copy, so the verdict stays usable after the lock is released, even when a probe
// thread replaces the entry.
std::optional<Json> get(const std::string& name) {
  Map& m = the_map();
  std::lock_guard lock(m.mutex);
  for (const auto& [k, v] : m.entries) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void put(const std::string& name, const Json& verdict) {
  Map& m = the_map();
  std::lock_guard lock(m.mutex);
  for (auto& [k, v] : m.entries) {
    if (k == name) {
      v = verdict;
      return;
    }
  }
  m.entries.emplace_back(name, verdict);
}

void erase(const std::string& name) {
  Map& m = the_map();
  std::lock_guard lock(m.mutex);
  for (auto it = m.entries.begin(); it != m.entries.end(); ++it) {
    if (it->first == name) {
      m.entries.erase(it);
      return;
    }
  }
}

// Copies the entries under the lock, so the snapshot can walk them while probe threads go on
// storing.
std::vector<std::pair<std::string, Json>> copy() {
  Map& m = the_map();
  std::lock_guard lock(m.mutex);
  return m.entries;
}

void clear() {
  Map& m = the_map();
  std::lock_guard lock(m.mutex);
  m.entries.clear();
}
}  // namespace probe_map

// ---------------------------------------------------------------- files

fs::path _gpu_probe_cache_file() { return foundation::app_paths().documents_dir / "cache" / "gpu_encoders.json"; }
fs::path _gpu_fallbacks_file() { return foundation::app_paths().documents_dir / "cache" / "gpu_fallbacks.json"; }

// Decides what may be written to disk: a working encoder, or a refusal whose reason holds
// GPU_PROBE_DEFINITIVE_REFUSAL. Other failures may pass, and storing them would keep an encoder
// switched off on later starts. The reason is lower-cased before the search, so the constant has
// to be lower case to match.
bool gpu_probe_result_is_lasting(const Json& result) {
  if (!result.is_object()) return false;
  auto a = result.find("available");
  if (a != result.end() && foundation::py_truth(*a)) return true;
  auto r = result.find("reason");
  std::string reason = r == result.end() ? "" : ascii_lower(foundation::py_str(*r));
  return reason.find(GPU_PROBE_DEFINITIVE_REFUSAL) != std::string::npos;
}

// A missing file, a wrong type or another fingerprint all give an empty object, which the caller
// takes as nothing cached and probes instead.
Json load_cached_gpu_encoders(const std::string& fingerprint) {
  Json out = Json::object();
  auto doc = read_json_file(_gpu_probe_cache_file());
  if (!doc || !doc->is_object()) return out;
  auto fp = doc->find("fingerprint");
  if (fp == doc->end() || !fp->is_string() || fp->get<std::string>() != fingerprint) return out;
  auto enc = doc->find("encoders");
  if (enc == doc->end() || !enc->is_object()) return out;
  for (auto it = enc->begin(); it != enc->end(); ++it) {
    const Json& v = it.value();
    // The lasting test is applied on loading as well, so an entry in the file that does not pass
    // it is probed afresh.
    if (!v.is_object() || !gpu_probe_result_is_lasting(v)) continue;
    auto a = v.find("available");
    auto r = v.find("reason");
    // Rebuilds the entry from these two fields as a plain bool and a text, whatever types or extra
    // keys the file holds.
    out[it.key()] = Json{{"available", a != v.end() && foundation::py_truth(*a)},
                         {"reason", r == v.end() ? "" : foundation::py_str(*r)}};
  }
  return out;
}

// Replaces the whole file, so callers must pass every verdict they want to keep. A failed write is
// only logged; the verdicts in the probe map are not affected.
void save_cached_gpu_encoders(const Json& fingerprint, const Json& encoders) {
  Json doc = Json::object();
  doc["fingerprint"] = fingerprint;
  doc["encoders"] = encoders.is_object() ? encoders : Json::object();
  foundation::PyDumpOptions opt;
  opt.sort_keys = true;
  std::string error;
  if (!write_file_atomic(_gpu_probe_cache_file(), foundation::py_dumps(doc, opt), error)) {
    foundation::log_warning("[GPU] probe cache not saved: " + error);
  }
}

// Changes the file alone; an entry in the probe map stays until probe_map::erase or clear takes it
// out. When the name is not in the file, nothing is written.
void forget_cached_gpu_encoder(const std::string& name) {
  auto doc = read_json_file(_gpu_probe_cache_file());
  if (!doc || !doc->is_object()) return;
  auto enc = doc->find("encoders");
  if (enc == doc->end() || !enc->is_object() || !enc->contains(name)) return;
  Json encoders = *enc;
  encoders.erase(name);
  auto fp = doc->find("fingerprint");
  // The stored fingerprint goes back unchanged, so the remaining verdicts stay valid. A missing
  // one is written as null, which load_cached_gpu_encoders does not accept.
  save_cached_gpu_encoders(fp == doc->end() ? Json() : *fp, encoders);
}

// Adds one record at the end of a JSON array and drops the oldest from the front beyond
// GPU_FALLBACKS_KEPT. A file that is missing or holds no array starts a new list.
void record_gpu_fallback(const std::string& encoder, const std::string& replacement,
                         const std::optional<std::string>& error_line) {
  auto doc = read_json_file(_gpu_fallbacks_file());
  Json list = doc && doc->is_array() ? *doc : Json::array();
  Json rec = Json::object();
  rec["date"] = foundation::strftime_local(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
  rec["encoder"] = encoder;
  rec["replacement"] = replacement;
  rec["error"] = error_line ? first_code_points(*error_line, 300) : "";
  list.push_back(std::move(rec));
  while (list.size() > GPU_FALLBACKS_KEPT) list.erase(list.begin());
  foundation::PyDumpOptions opt;
  opt.indent = 1;
  std::string error;
  if (!write_file_atomic(_gpu_fallbacks_file(), foundation::py_dumps(list, opt), error)) {
    foundation::log_warning("[GPU] fallback not recorded: " + error);
  }
}

// Reports what is known without starting a probe. Unlike gpu_adapters_by_vendor it keeps software
// adapters, unknown vendors and second cards of one vendor.
Json gpu_diagnostic_snapshot() {
  Json snap = Json::object();
  AdapterListing listing = enumerate_dxgi_adapters();
  if (listing.ok) {
    Json adapters = Json::array();
    for (const auto& a : listing.adapters) {
      Json e = Json::object();
      e["name"] = strip_unicode_space(a.name);
      e["vendorId"] = hex4(a.vendor_id);
      e["deviceId"] = hex4(a.device_id.value_or(0));
      e["driver"] = a.driver.value_or("");
      e["software"] = (a.flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
      adapters.push_back(std::move(e));
    }
    snap["adapters"] = adapters;
  } else {
    snap["adapters_error"] = listing.error;
  }
  Json probed = Json::object();
  for (const auto& [name, entry] : probe_map::copy()) {
    Json e = Json::object();
    bool cached = false;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() == "cached") {
        // The map's "cached" mark is taken out here and comes back as "from_disk_cache", present
        // only when true.
        cached = foundation::py_truth(it.value());
      } else {
        e[it.key()] = it.value();
      }
    }
    if (cached) e["from_disk_cache"] = true;
    probed[name] = e;
  }
  snap["probed_this_session"] = probed;
  return snap;
}

// ---------------------------------------------------------------- page check

namespace {

// Completion of one probe thread, shared with the thread so it may outlive the call.
struct ProbeSlot {
  std::mutex mutex;
  std::condition_variable cv;
  // Set and tested under the mutex, so the notification cannot slip in between the waiter's test
  // and its sleep.
  bool done = false;
};

}  // namespace

// Works in a fixed order: known verdicts, adapters and disk, probe threads, then the answers read
// back from the map, where all of these steps leave them. A value in the list that is not a string
// is dropped without an error, and an empty list gives an empty "encoders" object without listing
// adapters.
Json probe_video_encoders(const Json& names, const ProbeCallOptions& options) {
  if (!names.is_array()) return Json{{"ok", false}, {"error", "names must be a list"}};
  std::vector<std::string> wanted;
  {
    std::vector<Json> distinct;
    for (const auto& n : names) {
      // Duplicates go first, so the limit of 16 counts distinct names and no encoder is probed by
      // two threads of one call.
      if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
    }
    for (const auto& n : distinct) {
      if (n.is_string() && wanted.size() < 16) wanted.push_back(n.get<std::string>());
    }
  }
  std::vector<std::string> unsettled;
  for (const auto& n : wanted) {
    if (!probe_map::get(n)) unsettled.push_back(n);
  }
  // Stays unset when every name was already settled or the listing was not ok; the cache file is
  // then neither read nor written.
  std::optional<std::string> fingerprint;
  Json on_disk = Json::object();
  // Starts as all unsettled names and is narrowed only after a successful listing, so a failed one
  // never makes an encoder count as absent.
  std::vector<std::string> to_probe = unsettled;
  if (!unsettled.empty()) {
    AdapterListing listing = options.list_adapters ? options.list_adapters() : enumerate_dxgi_adapters();
    if (!listing.ok && !listing.unsupported) {
      foundation::log_warning("[GPU] adapter listing failed, probing every encoder: " + listing.error);
    }
    if (listing.ok) {
      std::set<std::string> present;
      for (const auto& e : gpu_adapters_by_vendor(listing.adapters)) present.insert(e["vendor"].get<std::string>());
      fingerprint = gpu_hardware_fingerprint(listing.adapters, options.ffmpeg_path);
      on_disk = load_cached_gpu_encoders(*fingerprint);
      to_probe.clear();
      for (const auto& n : unsettled) {
        auto vendor = gpu_encoder_vendor(n);
        // With only an NVIDIA card present, "h264_amf" is refused here without running ffmpeg,
        // while "libx264" has no vendor and goes on to the cache test.
        if (vendor && !present.count(*vendor)) {
          probe_map::put(n, Json{{"available", false}, {"reason", "no " + *vendor + " GPU detected"}});
        } else if (on_disk.contains(n)) {
          Json v = on_disk[n];
          // The mark stays in the map, so later calls in this process also log the verdict as
          // cached.
          v["cached"] = true;
          probe_map::put(n, v);
        } else {
          to_probe.push_back(n);
        }
      }
    }
  }
  std::vector<std::shared_ptr<ProbeSlot>> slots;
  for (const auto& n : to_probe) {
    auto slot = std::make_shared<ProbeSlot>();
    slots.push_back(slot);
    // Copied out of options, since the thread may still run after the caller's object is gone.
    const std::string program = options.ffmpeg_path;
    const double timeout = options.probe_timeout_s;
    // Detached: a thread that outlives its join still stores its verdict later, and never holds up exit.
    foundation::start_thread("encoder-probe", [n, program, timeout, slot] {
      try {
        EncoderProbeResult r = probe_video_encoder(Json(n), program, timeout);
        probe_map::put(n, Json{{"available", r.usable}, {"reason", r.reason}});
      } catch (...) {
        // An error instead of a verdict: the call reports "probe did not finish".
      }
      // Reached after an exception as well, so the waiter wakes at once instead of sitting out its
      // limit. The verdict is stored before done is set, so a woken caller finds it in the map.
      std::lock_guard lock(slot->mutex);
      slot->done = true;
      slot->cv.notify_all();
    }).detach();
  }
  // join_extra_s comes on top of the probe's own time-out, which leaves a timed-out probe room to
  // hand in its reason. A negative sum counts as 0 and only checks whether the thread is done.
  const auto join_limit = std::chrono::duration<double>(std::max(0.0, options.probe_timeout_s + options.join_extra_s));
  for (auto& slot : slots) {
    std::unique_lock lock(slot->mutex);
    // The predicate covers a thread that finished before this wait began, and wake-ups without a
    // notification.
    slot->cv.wait_for(lock, join_limit, [&] { return slot->done; });
  }
  Json result = Json::object();
  for (const auto& n : wanted) {
    auto v = probe_map::get(n);
    if (!v) {
      // This answer is not put in the map, so a verdict that arrives late counts on the next call;
      // if none arrives, the name is probed again.
      result[n] = Json{{"available", false}, {"reason", "probe did not finish"}};
    } else {
      result[n] = Json{{"available", v->value("available", false)}, {"reason", v->value("reason", "")}};
    }
  }
  if (fingerprint) {
    Json lasting = Json::object();
    // Goes through the names probed by this call only: cached ones are in on_disk already, and
    // refusals for an absent vendor follow from the adapter list each time.
    for (const auto& n : to_probe) {
      if (gpu_probe_result_is_lasting(result[n])) lasting[n] = result[n];
    }
    if (!lasting.empty()) {
      // Begins with the stored verdicts because saving replaces the whole file; without them,
      // encoders not asked for this time would be lost from the cache.
      Json merged = on_disk;
      for (auto it = lasting.begin(); it != lasting.end(); ++it) merged[it.key()] = it.value();
      save_cached_gpu_encoders(*fingerprint, merged);
    }
  }
  for (const auto& n : wanted) {
    const Json& v = result[n];
    std::string line = "[GPU] " + n + ": " +
                       (v["available"].get<bool>() ? std::string("available")
                                                   : "unavailable (" + v["reason"].get<std::string>() + ")");
    // The result holds only "available" and "reason", so the cached mark has to be read from the
    // map again. A probe that did not finish in time may have no entry there.
    auto entry = probe_map::get(n);
    if (entry && entry->is_object() && entry->value("cached", false)) line += " [cached]";
    foundation::log_info(line);
    if (options.job_log) options.job_log(line);
  }
  return Json{{"ok", true}, {"encoders", result}};
}

}  // namespace tarv::ffmpeg
