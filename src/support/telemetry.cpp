// Readers, queue, sender and report body of telemetry.
#include "foundation/os_files.h"
#include "support/telemetry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "config/service_defaults.h"
#include "ffmpeg/encoders.h"
#include "foundation/log.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/regex.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"
#include "foundation/version.h"
#include "support/crash_text.h"
#include "support/scrub.h"
#include "support/system_tokens.h"
#include "support/telemetry_internal.h"

namespace tarv::support {
namespace {

// Turns local app data into report bodies and moves finished posts through an on-disk queue to the
// service. telemetry_queue stores each post as its own JSON file under telemetry/pending, and
// telemetry_flush later takes those files in name order, posts them and removes the ones that got
// a final answer. The body builders cut values to short tokens or scrub free text before it
// reaches a report. Flush passes share one process-wide mutex; queueing does not take it, so files
// may appear or vanish while either side works. The mutex is never destroyed, so a detached thread
// can still lock it during exit.
std::mutex& flush_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The folder must exist, because the iterator throws otherwise; callers get the path through
// telemetry_dir, which creates it. Sorting compares names as text, which matches queue order as
// long as the leading millisecond stamps have the same number of digits.
std::vector<fs::path> queue_files(const fs::path& pending) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(pending)) {
    const auto name = foundation::path_to_utf8(e.path().filename());
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return foundation::path_to_utf8(a.filename()) < foundation::path_to_utf8(b.filename());
  });
  return out;
}

// The flag separates a failed read from an empty file, since both give an empty text.
std::string read_all(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    *ok = false;
    return "";
  }
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *ok = !in.bad();
  return s;
}

const foundation::Regex& key_re() {
  static const auto* r = new foundation::Regex(config::TELEMETRY_KEY_RE);
  return *r;
}
const foundation::Regex& pref_re() {
  static const auto* r = new foundation::Regex(config::TELEMETRY_PREF_RE);
  return *r;
}
const foundation::Regex& code_re() {
  static const auto* r = new foundation::Regex("^[A-Za-z0-9_.-]{1,64}$");
  return *r;
}

// An empty string matches as well, so telemetry_prefs reports it as "default".
bool is_blank(const std::string& s) {
  // Python's str.strip() blanks: ASCII ones and the Unicode spaces.
  static const auto* re = new foundation::Regex(R"(^\s*$)");
  return re->search(s).has_value();
}

std::string number_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return foundation::float_repr(v.get<double>());
}

}  // namespace

// ------------------------------------------------------------------ helpers

size_t char_count(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
  // counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(const std::string& text, size_t n) { return std::string(foundation::utf8_prefix(text, n)); }

// Walks back from the end and counts bytes that start a character, so the cut never splits one.
// With "aéb" and n = 2 it passes b, then A9, stops at C3 and gives "éb". A text with fewer than n
// characters comes back whole. n must be at least 1, because the count is compared after it is
// raised.
std::string last_chars(const std::string& text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (++count == n) return text.substr(i);
    }
  }
  return text;
}

std::string uuid4() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a, b;
  {
    // The generator's state is shared by all threads; both draws stay under one lock and the
    // formatting runs outside it.
    std::lock_guard l(m);
    a = rng();
    b = rng();
  }
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(a >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  // Sets the version and variant bits of a random UUID: 0xF7 becomes 0x47 in byte 6 and 0xB7 in
  // byte 8. The third group therefore starts with 4 and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, the 36 characters that
    // telemetry_install_id accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// ------------------------------------------------------------------ readers

std::optional<std::string> diag_read_tail(const fs::path& path, int64_t max_bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "[Errno 2] No such file or directory: '" + foundation::path_to_utf8(path) + "'";
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(in.tellg());
  // tellg answers -1 on failure, which must not reach the buffer size below.
  if (size < 0) {
    if (error) *error = "cannot read " + foundation::path_to_utf8(path.filename());
    return std::nullopt;
  }
  // A file of 50 bytes with a limit of 20 is read from offset 30; a file within the limit is read
  // from its start.
  int64_t from = size > max_bytes ? size - max_bytes : 0;
  in.seekg(from);
  std::string bytes(static_cast<size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    if (error) *error = "cannot read " + foundation::path_to_utf8(path.filename());
    return std::nullopt;
  }
  // The file can shrink after it was measured, so only the bytes really read are kept.
  bytes.resize(static_cast<size_t>(in.gcount()));
  // The start is a byte offset and may fall inside a multi-byte character; the leftover bytes are
  // replaced so the result is valid UTF-8.
  return foundation::utf8_replace_invalid(bytes);
}

Json diag_failures(const Json& history, const std::string& home, size_t limit) {
  Json out = Json::array();
  if (!history.is_array()) return out;
  for (const auto& item : history) {
    // The limit counts records kept, not entries looked at, so successful jobs do not use it up.
    if (out.size() >= limit) break;
    if (!item.is_object()) continue;
    // An entry with neither flag counts as a failure.
    if ((item.contains("success") && foundation::py_truth(item["success"])) ||
        (item.contains("cancelled") && foundation::py_truth(item["cancelled"])))
      continue;
    const Json detail =
        item.contains("errorDetail") && item["errorDetail"].is_object() ? item["errorDetail"] : Json::object();
    auto get = [](const Json& o, const char* k) { return o.contains(k) ? o[k] : Json(); };
    Json rec = Json::object();
    // Drops null and empty text so a record holds just what is known; 0 and false are kept.
    auto put = [&rec](const char* k, const Json& v) {
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return;
      rec[k] = v;
    };
    put("date", get(item, "date"));
    put("type", get(item, "type"));
    put("platform", get(item, "platform"));
    put("preset", get(item, "presetName"));
    put("origin", foundation::py_truth(get(item, "origin")) ? item["origin"] : Json("app"));
    put("input", get(item, "input"));
    put("title", get(item, "title"));
    put("message", get(item, "error"));
    put("code", get(detail, "code"));
    put("suggestion", get(detail, "suggestion"));
    put("attempts", get(detail, "attempts"));
    put("raw_error", get(detail, "lastError"));
    put("command", get(item, "command"));
    // The finished record is scrubbed as a whole, so a field added above is covered too.
    out.push_back(diag_scrub_obj(rec, home));
  }
  return out;
}

// ------------------------------------------------------------------ queue

fs::path telemetry_dir(const fs::path& data_dir) {
  fs::path t = data_dir / "telemetry";
  std::string err;
  // Creating pending also creates its parent. Callers go through here on each use, so a folder
  // deleted during the run comes back.
  if (!foundation::create_private_dirs(t / "pending", &err)) throw std::runtime_error(err);
  return t;
}

void telemetry_queue(const fs::path& data_dir, const std::string& endpoint, const Json& body) {
  fs::path pending = telemetry_dir(data_dir) / "pending";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Names sort in queue order: two items queued within one millisecond would
  // otherwise be ordered by their random part, and the trim could drop the newer.
  static std::atomic<int64_t> last_ms{0};
  // A failed exchange reloads prev, so the stamp is worked out again from the newest value. With a
  // last stamp of 1000, a clock showing 1000 or even 990 gives 1001, so a clock set back cannot
  // reorder items queued by this run.
  int64_t prev = last_ms.load();
  int64_t stamp;
  do stamp = std::max<int64_t>(ms, prev + 1);
  while (!last_ms.compare_exchange_weak(prev, stamp));
  ms = stamp;
  std::string id = uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  // The random part keeps names apart when another process picks the same stamp.
  fs::path file = pending / foundation::path_from_utf8(std::to_string(ms) + "-" + id.substr(0, 8) + ".json");
  Json item = Json::object();
  item["endpoint"] = endpoint;
  item["body"] = body;
  foundation::write_json_file_safe(file, item);
  auto files = queue_files(pending);
  const size_t keep = static_cast<size_t>(config::TELEMETRY_PENDING_MAX);
  // Removes from the oldest end. With 5 files and a keep of 3, i takes 0 and 1. Adding keep to i,
  // rather than subtracting it from the size, avoids unsigned wrap-around when there are fewer
  // files than keep.
  for (size_t i = 0; i + keep < files.size(); ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
    // A flush pass may have removed the file in the meantime, which is no failure here.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("trim", files[i], ec);
  }
}

std::optional<std::string> telemetry_install_id(const fs::path& data_dir) {
  try {
    fs::path state_path = telemetry_dir(data_dir) / "state.json";
    Json state = foundation::read_json_file_safe(state_path, Json::object());
    // A falsy value such as null or an empty list is replaced by a fresh object. Any other
    // non-object is left untouched on disk and no id is given.
    if (!state.is_object()) {
      if (foundation::py_truth(state)) return std::nullopt;
      state = Json::object();
    }
    std::string id;
    if (state.contains("install_id")) {
      const Json& v = state["install_id"];
      if (v.is_string()) id = v.get<std::string>();
      else if (foundation::py_truth(v)) id = v.dump();
    }
    static const foundation::Regex id_re("^[0-9a-f-]{36}$");
    // Checks length and alphabet only, not where the dashes stand. A missing or malformed id is
    // replaced, and the other keys of the state, such as crash_log_size, are written back with it.
    if (!id_re.search(id)) {
      id = uuid4();
      state["install_id"] = id;
      foundation::write_json_file_safe(state_path, state);
    }
    // telemetry_report reads the id from the session record, so it must be recorded before a
    // report is built. This takes the record's lock, so callers must not hold it.
    detail::record_install_id(id);
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> telemetry_token() {
  try {
    return account::current_access_token();
  } catch (...) {
    return std::nullopt;
  }
}

int telemetry_flush(const fs::path& data_dir, const TelemetryRequest& request_in,
                    const std::optional<std::string>& token_in) {
  // One pass at a time in this process, so overlapping passes never post an item twice.
  std::lock_guard pass(flush_mutex());
  TelemetryRequest request = request_in;
  if (!request) request = detail::default_request();
  fs::path pending = telemetry_dir(data_dir) / "pending";
  auto files = queue_files(pending);
  // Leaves before the token lookup, so an empty queue costs no account access.
  if (files.empty()) return 0;
  std::string token = token_in ? *token_in : telemetry_token().value_or("");
  int count = 0;
  for (const auto& f : files) {
    bool ok = false;
    std::string text = read_all(f, &ok);
    if (!ok && !fs::exists(f)) continue;  // another pass took it
    auto item = ok ? parse_queue_item(text) : std::nullopt;
    // An item that cannot be read or parsed would fail the same way on each pass, so it is
    // dropped.
    if (!item) {
      std::error_code ec;
      fs::remove(f, ec);
      continue;
    }
    auto answer = request("POST", "/functions/v1/" + item->endpoint, item->body, token);
    // No answer or a server error ends the pass with this item and the later ones still queued in
    // order. Answers of 200, 404 and 503 remove the first two files, give a count of 1 and keep
    // the third.
    if (answer.status == 0 || answer.status >= 500) break;
    std::error_code ec;
    // Removal follows the answer, so an exit between the two leads to a second post rather than a
    // lost item.
    fs::remove(f, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("remove", f, ec);
    if (answer.status >= 200 && answer.status <= 299) ++count;
  }
  return count;
}

// The form used as a background thread's body: failures end in the log and the items left in the
// queue wait for the next pass.
void telemetry_safe_flush(const fs::path& data_dir) {
  try {
    telemetry_flush(data_dir);
  } catch (const std::exception& e) {
    foundation::log_warning(std::string("telemetry flush: ") + e.what());
  } catch (...) {
    foundation::log_warning("telemetry flush: unknown error");
  }
}

// ------------------------------------------------------------------ report body

std::string telemetry_os() { return std::string(config::service::TELEMETRY_OS_TAG); }

Json telemetry_machine() {
  Json m = Json::object();
  const SystemTokens sys = system_tokens();
  const std::string& arch = sys.arch;
  const std::string& os_version = sys.os_version;
  const std::string& webview = sys.webview;
  std::string gpu;
  try {
    Json snap = ffmpeg::gpu_diagnostic_snapshot();
    if (snap.is_object() && snap.contains("adapters") && snap["adapters"].is_array()) {
      for (const auto& a : snap["adapters"]) {
        if (!a.is_object()) continue;
        // The first adapter not marked as software decides the value, even when its name is
        // missing.
        if (a.contains("software") && foundation::py_truth(a["software"])) continue;
        std::string name = a.contains("name") && a["name"].is_string() ? a["name"].get<std::string>() : "";
        std::string clean;
        for (char c : name) {
          unsigned char u8 = static_cast<unsigned char>(c);
          // Keeps ASCII letters, digits and a little punctuation. The unsigned value matters
          // because isalnum is undefined for negative ones. Each byte of a non-ASCII character is
          // dropped, so "Intel(R) UHD™" gives "Intel(R) UHD".
          if (u8 < 0x80 && (std::isalnum(u8) || std::string_view(" _.,:()+-/").find(c) != std::string_view::npos))
            clean += c;
        }
        gpu = first_chars(clean, 80);
        break;
      }
    }
  } catch (...) {
    // The report leaves the graphics adapter out.
  }
  if (!arch.empty()) m["arch"] = arch;
  if (!os_version.empty()) m["os_version"] = os_version;
  if (!webview.empty()) m["webview"] = webview;
  if (!gpu.empty()) m["gpu"] = gpu;
  return m;
}

Json telemetry_prefs(const foundation::StoredSettings& stored) {
  const Json& object = stored.value;
  Json out = Json::object();
  if (object.is_null() || (object.is_object() && object.empty())) return out;
  if (!object.is_object()) {
    // false, 0 and empty text count as no settings; any other non-object throws, which also stops
    // the session packet being built.
    if (!foundation::py_truth(object)) return out;
    throw std::invalid_argument("settings is not an object");
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    std::string name;
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      // Turns camel case into snake case: "outputDir" gives "output_dir", "useGPU" gives
      // "use_g_p_u". A leading capital gets no underscore.
      if (i > 0 && c >= 'A' && c <= 'Z') name += '_';
      name += c;
    }
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The secret check sees the converted name, the same one that would be sent.
    if (!key_re().search(name) || diag_secret_key(name)) continue;
    const Json& v = it.value();
    if (v.is_boolean()) out[name] = v.get<bool>();
    else if (v.is_number()) out[name] = first_chars(number_text(v), 24);
    else if (v.is_string()) {
      const std::string s = v.get<std::string>();
      // Text leaves as written only when it fits the pattern; otherwise just whether it is blank
      // is told. Null, lists and nested objects match no branch and are left out.
      if (pref_re().search(s)) out[name] = s;
      else out[name] = is_blank(s) ? "default" : "custom";
    }
    if (out.size() >= 80) break;
  }
  return out;
}

std::string telemetry_log_tail(const fs::path& data_dir, const std::string& home, const std::optional<int64_t>& start) {
  const fs::path log = data_dir / "app.log";
  const int64_t max = config::TELEMETRY_LOG_MAX;
  try {
    if (start && *start > 0) {
      std::error_code ec;
      auto size = static_cast<int64_t>(fs::file_size(log, ec));
      // A start beyond the end means the log was cut or replaced since, so the offset no longer
      // fits and the plain tail below is used.
      if (!ec && *start <= size) {
        std::ifstream in(log, std::ios::binary);
        if (in) {
          // Reads up to twice the limit in bytes, since a character can take more than one. With
          // max 30000, start 1000 and size 100000, reading begins at 40000.
          int64_t from = std::max(*start, size - 2 * max);
          in.seekg(from);
          std::string bytes(static_cast<size_t>(size - from), '\0');
          in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          if (!in.bad()) {
            bytes.resize(static_cast<size_t>(in.gcount()));
            // Scrubbing comes before the character cut, so the scrubber does not see a text split
            // by that cut.
            return last_chars(diag_scrub(foundation::utf8_replace_invalid(bytes), home), max);
          }
        }
      }
    }
    auto tail = diag_read_tail(log, max);
    if (!tail) return "";
    return last_chars(diag_scrub(*tail, home), max);
  } catch (...) {
    return "";
  }
}

std::optional<std::string> telemetry_error_code(const Json& code) {
  // Falsy codes, 0 among them, are not sent. 404 travels as "404", while "disk full" fails the
  // pattern because of its space.
  if (!foundation::py_truth(code)) return std::nullopt;
  std::string text;
  if (code.is_string()) text = code.get<std::string>();
  else if (code.is_boolean()) text = code.get<bool>() ? "True" : "False";
  else if (code.is_number()) text = number_text(code);
  else return std::nullopt;
  if (!code_re().search(text)) return std::nullopt;
  return text;
}

Json telemetry_report(const std::string& source, const std::string& kind, const Json& message, const Json& log,
                      const std::string& home, const std::optional<Json>& machine_in, const Json& error_code) {
  Json machine = machine_in ? *machine_in : telemetry_machine();
  if (!machine.is_object()) machine = Json::object();
  // The recorded id replaces one already present in a supplied machine object. The snapshot locks
  // the session record, so the caller must not hold that lock.
  if (auto id = telemetry_snapshot().install_id; id && !id->empty()) machine["install_id"] = *id;
  std::string msg = message.is_string() ? message.get<std::string>() : "";
  auto version = foundation::app_version();
  Json r = Json::object();
  r["source"] = source;
  r["kind"] = kind;
  r["app_version"] = version && !version->empty() ? *version : std::string("0.0.0");
  r["os"] = telemetry_os();
  r["machine"] = machine;
  r["message"] = first_chars(diag_scrub(msg, home), 4000);
  // The log goes in as given; the caller has to scrub and shorten it first.
  r["log"] = log;
  if (auto code = telemetry_error_code(error_code)) r["error_code"] = *code;
  return r;
}

}  // namespace tarv::support
