/*
 * Keeps the cookie jars pushed by browsers as sealed files, one per service and browser, beside a
 * JSON index of labels, times, revoked marks and fingerprints. A push is checked, sealed, written
 * to its file and then entered in the index; a read goes from the index through the list of usable
 * sessions to the first file that opens. A session counts as usable only when its entry is not
 * revoked and its file exists. Changes hold the index lock from reading to writing, and account
 * changes are passed to the player through a release hook that has its own lock.
 */
#include "cookies/store.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "config/config.h"
#include "foundation/os_files.h"
#include "linkrules/links.h"
#include "foundation/folders.h"
#include "foundation/paths.h"
#include "foundation/pyfmt.h"
#include "foundation/safe_json.h"
#include "foundation/utf8.h"
#include "plateforme/plateforme_identite.h"
#include "cookies/jars.h"
#include "foundation/text.h"
#include "foundation/pystr.h"

namespace tarv::cookies {

namespace fs = std::filesystem;

namespace {

// Every read-change-write of the index holds this lock (two pushes at once must both remain).
std::recursive_mutex& index_mutex() {
  // Recursive because store_browser_session, mark_browser_session_revoked and
  // forget_browser_session hold it while calling _read_sessions_index, which takes it again; a
  // plain mutex would deadlock there.
  static std::recursive_mutex mu;
  return mu;
}

// Guards the hook variable only; it is not held while the hook runs.
std::mutex release_mu;
PlayerRelease& release_hook() {
  static PlayerRelease hook;
  return hook;
}

using foundation::ascii_lower;

// Python truth of a member (absent counts as false).
bool member_truth(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && foundation::py_truth(*it);
}

// A text value of an entry; none when absent or not text.
std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text value, "" when absent, not text or empty.
std::string text_or_empty(const Json& obj, const char* key) { return text_of(obj, key).value_or(""); }

// A folder of that name, or a path that cannot be examined, counts as missing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Returns the whole file or nothing: a file of exactly cap bytes is accepted, one byte more gives
// none, and so does a read error halfway.
std::optional<std::string> read_bytes(const fs::path& p, size_t cap) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out.append(buf, static_cast<size_t>(f.gcount()));
    if (out.size() > cap) return std::nullopt;
  }
  if (f.bad()) return std::nullopt;
  return out;
}

// These texts are later compared as plain strings to find the newest session, so keep one format
// for all of them.
std::string now_text() {
  return foundation::iso_format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The sealed snapshot is a little larger than its jar.
constexpr size_t SNAPSHOT_FILE_MAX_BYTES = config::SESSION_JAR_MAX_BYTES + 4096;

}  // namespace

fs::path sessions_dir() {
  return foundation::app_paths().user_data_root / foundation::path_from_utf8(std::string(config::SESSIONS_DIR_NAME));
}

bool is_session_service(std::string_view service) { return config::session_service(service) != nullptr; }

// Seals the data when protect is true and opens it when false; none means it could not be done.
std::optional<std::string> _dpapi_crypt(const std::string& data, bool protect) {
  return plateforme::protect_for_user(data, protect);
}

// Reduces a browser label to at most 32 lower-case ASCII letters and digits, so that it can stand
// in a file name and contains no dot. "Google Chrome" gives "googlechrome"; a missing label or one
// such as "--" gives "browser". Labels that differ only in case, spaces or signs share one key and
// so one snapshot.
std::string _browser_key(const std::optional<std::string>& label) {
  std::string key;
  if (label) {
    for (char c : *label) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) key += l;
      if (key.size() == 32) break;
    }
  }
  return key.empty() ? "browser" : key;
}

// For key "edge" the name is "<service>.edge.bin"; the legacy form "<service>.bin" has no key.
fs::path _session_file(const std::string& service, const std::string& key, bool legacy) {
  if (legacy) return sessions_dir() / foundation::path_from_utf8(service + ".bin");
  return sessions_dir() / foundation::path_from_utf8(service + "." + key + ".bin");
}

namespace {

// An index rebuilt from the snapshot files present ("<service>.<key>.bin"), once a damaged index was set
// aside: each snapshot that still opens is listed again as synced when its file was last written.
Json recovered_sessions_index() {
  Json index = Json::object();
  std::error_code ec;
  for (fs::directory_iterator it(sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = foundation::path_to_utf8(it->path().filename());
    const size_t dot = name.find('.');
    // The service name ends at the first dot. Names without a dot or without the ".bin" ending are
    // not snapshots.
    if (dot == std::string::npos || name.size() < 5 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    const std::string service = name.substr(0, dot);
    // For "abc.edge.bin" the dot is at 3 and the size is 12, so the key is the 12 - 3 - 5 = 4
    // characters from position 4, "edge". For "abc.bin" the key is empty, so a legacy file is not
    // listed again.
    const std::string key = dot + 4 < name.size() ? name.substr(dot + 1, name.size() - dot - 5) : "";
    // The key must come out of _browser_key unchanged, so only names that the store itself could
    // have written are accepted.
    if (!is_session_service(service) || key.empty() || key != _browser_key(key)) continue;
    auto bytes = read_bytes(it->path(), SNAPSHOT_FILE_MAX_BYTES);
    auto plain = bytes ? _dpapi_crypt(*bytes, false) : std::nullopt;
    // A snapshot that cannot be opened or is not text stays on disk but is left out of the index.
    if (!plain || plain->empty() || !foundation::is_valid_utf8(*plain)) continue;
    std::string synced = now_text();
    if (auto t = foundation::last_change_time(it->path()))
      synced = foundation::iso_format(std::chrono::floor<std::chrono::seconds>(*t));
    const auto fingerprint = _session_fingerprint(*plain);
    const auto login = _login_fingerprint(service, *plain);
    // The browser's label and the revoked mark lived only in the lost index, so the key serves as
    // the source and the entry starts as not revoked.
    index[service][key] = Json{{"source", key},
                               {"syncedAt", synced},
                               {"connectedAt", synced},
                               {"revoked", false},
                               {"fingerprint", fingerprint ? Json(*fingerprint) : Json(nullptr)},
                               {"login", login ? Json(*login) : Json(nullptr)}};
  }
  return index;
}

}  // namespace

Json _read_sessions_index() {
  // Read like every state file: a damaged, oversized or too deeply nested index is set aside, and the index
  // is rebuilt from the snapshots still present so that no stored session is orphaned.
  std::lock_guard lock(index_mutex());
  const fs::path path = sessions_dir() / foundation::path_from_utf8(std::string(config::SESSIONS_INDEX_NAME));
  std::error_code ec;
  // Noted before the read, because read_json_file_safe may move a damaged file away and answer
  // with the empty default. On an error file_size returns a huge number, hence the test of ec as
  // well.
  const bool present = fs::file_size(path, ec) > 0 && !ec;
  Json j = foundation::read_json_file_safe(path, Json::object());
  // A file that had content before the read and is gone after it was set aside as damaged. An
  // index that was missing or empty from the start is simply an empty one and is not rebuilt.
  if (j.is_object() && !(present && !fs::exists(path, ec))) return j;
  // Valid JSON that is not an object is set aside here. If that fails, nothing is rebuilt and the
  // file is left as it is.
  if (j.is_object() || foundation::set_aside_corrupt_file(path, "the sessions index is not an object")) {
    Json rebuilt = recovered_sessions_index();
    // Saved without releasing the player; an empty result is not saved.
    if (!rebuilt.empty()) _write_sessions_index(rebuilt, false, std::nullopt);
    return rebuilt;
  }
  return Json::object();
}

// Does not take the index lock itself: a caller that changes the index must hold it since its
// read. The player is told only after the write has succeeded, and a null service is passed on to
// the hook as it is.
bool _write_sessions_index(const Json& index, bool liberer_lecteur, const std::optional<std::string>& service) {
  if (!foundation::create_private_dirs(sessions_dir())) return false;
  if (!foundation::write_json_file_safe(
           sessions_dir() / foundation::path_from_utf8(std::string(config::SESSIONS_INDEX_NAME)), index)
           .ok)
    return false;
  if (liberer_lecteur) _liberer_lecteur_en_attente("compte", service);
  return true;
}

void _liberer_lecteur_en_attente(const std::string& motif, const std::optional<std::string>& service) {
  PlayerRelease hook;
  {
    std::lock_guard l(release_mu);
    // The hook is copied under the lock and run without it, so a listener may call
    // set_player_release. It can still run under the index lock, which store, revoke and forget
    // hold, so it must not wait for another thread that needs the index.
    hook = release_hook();
  }
  if (!hook) return;
  try {
    hook(motif, service);
  } catch (...) {
    // A release listener's failure must not stop the release.
  }
}

// Gives one shape to the two forms an index entry can have: a map from browser key to entry, or a
// single flat entry for the whole service. A flat {"source": "Edge", ...} comes back as {"edge":
// {..., "legacy": true}}. A missing service or one that is not an object gives an empty object.
Json _service_sessions(const Json& index, const std::string& service) {
  Json out = Json::object();
  if (!index.is_object()) return out;
  auto it = index.find(service);
  if (it == index.end() || !it->is_object()) return out;
  const Json& value = *it;
  bool any_object = false;
  // A flat entry holds only plain values, so one object among the members is enough to recognise
  // the keyed form.
  for (auto& [k, v] : value.items()) any_object = any_object || v.is_object();
  if (!value.empty() && !any_object) {
    Json copy = value;
    // The mark leads _session_file to the file without a key. It is saved when the view is written
    // back, so the entry keeps finding its file.
    copy["legacy"] = true;
    out[_browser_key(text_of(value, "source"))] = std::move(copy);
    return out;
  }
  // In the keyed form, members that are not objects are dropped.
  for (auto& [k, v] : value.items())
    if (v.is_object()) out[k] = v;
  return out;
}

// Returns why a pushed jar must not be stored, or none when nothing speaks against it. First the
// service's required cookie must be present by name; then the jar must not equal a snapshot
// already revoked, or a browser pushing the same refused cookies again would bring them back as
// valid.
std::optional<std::string> browser_session_refusal_reason(const std::string& service_in,
                                                          const std::string& cookies_txt) {
  const std::string service = ascii_lower(service_in);
  const auto records = _parse_netscape_cookies(cookies_txt);
  if (const auto* row = config::session_service(service); row && !row->required_cookie.empty()) {
    bool has = std::any_of(records.begin(), records.end(),
                           [&](const CookieRecord& r) { return r.name == row->required_cookie; });
    if (!has) return "missing_auth_cookie";
  }
  std::optional<std::string> fp;
  if (!records.empty()) fp = _records_digest(records);
  // A jar without any cookie line has no fingerprint to compare.
  if (!fp || !is_session_service(service)) return std::nullopt;
  Json view = _service_sessions(_read_sessions_index(), service);
  for (auto& [key, entry] : view.items()) {
    if (!member_truth(entry, "revoked")) continue;
    auto stored = text_of(entry, "fingerprint");
    // A revoked entry blocks its jar only as long as its snapshot file is still there.
    if (stored && !stored->empty() && file_exists(_session_file(service, key, member_truth(entry, "legacy"))) &&
        *stored == *fp)
      return "same_revoked_credential";
  }
  return std::nullopt;
}

// Stores a jar in a fixed order: checks, sealing, snapshot file, index. False means that nothing
// new is listed; when the index cannot be written, the snapshot file is put back as it was. An
// empty or oversized jar and an unknown service are turned away before anything is touched.
bool store_browser_session(const std::string& service_in, const std::string& cookies_txt,
                           const std::optional<std::string>& browser_label) {
  const std::string service = ascii_lower(service_in);
  if (!is_session_service(service) || cookies_txt.empty() || cookies_txt.size() > config::SESSION_JAR_MAX_BYTES)
    return false;
  // Held from the refusal check to the index write, so a revocation or another push cannot come in
  // between.
  std::lock_guard lock(index_mutex());
  if (browser_session_refusal_reason(service, cookies_txt)) return false;
  auto sealed = _dpapi_crypt(cookies_txt, true);
  if (!sealed) return false;
  const std::string key = _browser_key(browser_label);
  const fs::path file = _session_file(service, key);
  if (!foundation::create_private_dirs(sessions_dir())) return false;
  // Kept so that a failed index write can put the previous snapshot back.
  auto previous = read_bytes(file, SNAPSHOT_FILE_MAX_BYTES);
  // Written before the index, so that an entry does not appear ahead of its file.
  if (!foundation::write_file_atomic(file, *sealed, 0600, true).ok) return false;

  Json index = _read_sessions_index();
  Json view = _service_sessions(index, service);
  Json old = view.contains(key) ? view[key] : Json::object();
  const bool old_legacy = member_truth(old, "legacy");
  const auto login = _login_fingerprint(service, cookies_txt);
  const auto fingerprint = _session_fingerprint(cookies_txt);
  // Tells whether this push continues the sign-in already stored. If the jar has login cookies,
  // these alone are compared, so a push in which only other cookies changed is still the same one;
  // otherwise the whole jar must match. After a revocation it is always a new sign-in.
  bool same = false;
  if (!member_truth(old, "revoked")) {
    if (login) same = text_of(old, "login") == login;
    else same = text_of(old, "fingerprint") == fingerprint;
  }
  const std::string now = now_text();
  std::string connected = now;
  if (same) {
    // A continued sign-in keeps its first connection time; an entry without one uses its last sync
    // time.
    if (auto c = text_or_empty(old, "connectedAt"); !c.empty()) connected = c;
    else if (auto s = text_or_empty(old, "syncedAt"); !s.empty()) connected = s;
  }
  Json entry = Json::object();
  std::string source = browser_label ? std::string(foundation::utf8_prefix(*browser_label, 32)) : "";
  // A missing or empty label is shown as "Browser". The entry is built afresh, so an old "legacy"
  // or "revoked" mark does not survive.
  entry["source"] = source.empty() ? "Browser" : source;
  entry["syncedAt"] = now;
  entry["connectedAt"] = connected;
  entry["revoked"] = false;
  entry["fingerprint"] = fingerprint ? Json(*fingerprint) : Json(nullptr);
  entry["login"] = login ? Json(*login) : Json(nullptr);
  view[key] = std::move(entry);
  index[service] = std::move(view);
  // The player is released only when the sign-in changed (!same); a mere refresh leaves it alone.
  if (!_write_sessions_index(index, !same, service)) {
    std::error_code ec;
    // Puts back the earlier snapshot, or removes the new file if there was none to keep, so that
    // the file agrees with the index still on disk.
    if (previous) foundation::write_file_atomic(file, *previous, 0600, true);
    else fs::remove(file, ec);
    return false;
  }
  // The keyless file is deleted only now that the saved index points to the new one; earlier, a
  // failed write would have lost the session.
  if (old_legacy) {
    std::error_code ec;
    fs::remove(sessions_dir() / foundation::path_from_utf8(service + ".bin"), ec);
  }
  return true;
}

// Lists the keys of the sessions that can be tried, best first: latest connection, then latest
// sync. A session connected at 10:00 and synced at 12:00 comes after one connected and synced at
// 11:00, so a background refresh does not displace a newer sign-in.
std::vector<std::string> _usable_sessions(const std::string& service, const Json& sessions) {
  struct Item {
    std::string key, first, second;
  };
  std::vector<Item> items;
  if (!sessions.is_object()) return {};
  for (auto& [key, entry] : sessions.items()) {
    if (member_truth(entry, "revoked") || !file_exists(_session_file(service, key, member_truth(entry, "legacy"))))
      continue;
    std::string synced = text_or_empty(entry, "syncedAt");
    std::string connected = text_or_empty(entry, "connectedAt");
    // Without a connection time the sync time takes its place in the order.
    items.push_back({key, connected.empty() ? synced : connected, synced});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i.key);
  return out;
}

// Opens the usable sessions in turn and returns the first that yields a jar, with its browser
// label. A file that is unreadable, cannot be unsealed, is empty, too large or not UTF-8 is passed
// over for the next browser's, and its entry is not changed.
std::optional<ChosenSession> _load_chosen_browser_session(const std::string& service_in) {
  const std::string service = ascii_lower(service_in);
  if (!is_session_service(service)) return std::nullopt;
  Json view = _service_sessions(_read_sessions_index(), service);
  for (const auto& key : _usable_sessions(service, view)) {
    const Json& entry = view[key];
    // The index lock is no longer held here, so the file may have vanished since the list was
    // made; that too leads to the next key.
    auto bytes = read_bytes(_session_file(service, key, member_truth(entry, "legacy")), SNAPSHOT_FILE_MAX_BYTES);
    if (!bytes) continue;
    auto plain = _dpapi_crypt(*bytes, false);
    if (!plain || plain->empty() || plain->size() > config::SESSION_JAR_MAX_BYTES || !foundation::is_valid_utf8(*plain))
      continue;
    return ChosenSession{text_of(entry, "source"), std::move(*plain)};
  }
  return std::nullopt;
}

std::optional<std::string> load_browser_session(const std::string& service) {
  auto chosen = _load_chosen_browser_session(service);
  if (!chosen) return std::nullopt;
  return std::move(chosen->cookies_txt);
}

std::optional<std::string> browser_session_cookies_for(const std::string& url) {
  // A link that belongs to no known service has no session.
  auto service = linkrules::service_from_url(url);
  if (!service) return std::nullopt;
  return load_browser_session(*service);
}

// Builds one state per configured service from a single reading of the index. Entries whose file
// is gone are ignored, and a service with none left gets the default state.
BrowserSessionStates browser_session_states() {
  const Json index = _read_sessions_index();
  BrowserSessionStates states;
  for (const auto& row : config::SESSION_SERVICES) {
    const std::string service(row.key);
    Json all = _service_sessions(index, service);
    Json kept = Json::object();
    for (auto& [key, entry] : all.items())
      if (file_exists(_session_file(service, key, member_truth(entry, "legacy")))) kept[key] = entry;
    if (kept.empty()) {
      states.emplace_back(service, ServiceSessionState{});
      continue;
    }
    // Usable sessions come first in their order of use, then the others by latest sync. A single
    // usable one makes the service "synced"; otherwise it is "revoked".
    auto usable = _usable_sessions(service, kept);
    std::vector<std::pair<std::string, std::string>> refused;
    for (auto& [key, entry] : kept.items())
      if (std::find(usable.begin(), usable.end(), key) == usable.end())
        refused.emplace_back(key, text_or_empty(entry, "syncedAt"));
    std::stable_sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> order = usable;
    for (auto& r : refused) order.push_back(r.first);
    // Exists because kept is not empty and each of its keys is in one of the two lists.
    const Json& first = kept[order.front()];
    ServiceSessionState state;
    state.state = usable.empty() ? "revoked" : "synced";
    state.source = text_of(first, "source");
    state.synced_at = text_of(first, "syncedAt");
    for (size_t i = 0; i < order.size(); ++i) {
      const Json& e = kept[order[i]];
      // The last value is true for one snapshot at most: the first usable one, which
      // _load_chosen_browser_session tries first.
      state.browsers.push_back(BrowserSnapshotState{text_of(e, "source"), member_truth(e, "revoked"),
                                                    text_of(e, "syncedAt"), !usable.empty() && i == 0});
    }
    states.emplace_back(service, std::move(state));
  }
  return states;
}

// A service whose sessions are all revoked or without their file is listed like one that never had
// any. The result is in alphabetical order.
std::vector<std::string> services_needing_session() {
  const Json index = _read_sessions_index();
  std::vector<std::string> out;
  for (const auto& row : config::SESSION_SERVICES) {
    const std::string service(row.key);
    if (_usable_sessions(service, _service_sessions(index, service)).empty()) out.push_back(service);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

SnapshotLabels labels_of(const Json& entry) {
  return SnapshotLabels{text_of(entry, "source"), text_of(entry, "syncedAt")};
}

}  // namespace

std::optional<SnapshotLabels> browser_session_metadata(const std::string& service,
                                                       const std::optional<std::string>& browser_label) {
  // The label goes through _browser_key as it does when storing, so the same browser is found.
  // Neither the revoked mark nor the file is checked here.
  Json view = _service_sessions(_read_sessions_index(), ascii_lower(service));
  auto key = _browser_key(browser_label);
  if (!view.contains(key)) return std::nullopt;
  return labels_of(view[key]);
}

// Gives one pair of labels per service: those of the session that would be tried first, else those
// of the entry synced last, even if it is revoked.
std::vector<std::pair<std::string, SnapshotLabels>> browser_sessions_metadata() {
  const Json index = _read_sessions_index();
  std::vector<std::pair<std::string, SnapshotLabels>> out;
  for (auto& [service, unused] : index.items()) {
    // Only the twelve services: a key of the index never becomes a path otherwise.
    if (!is_session_service(service)) continue;
    Json view = _service_sessions(index, service);
    if (view.empty()) continue;
    auto usable = _usable_sessions(service, view);
    std::string chosen;
    if (!usable.empty()) {
      chosen = usable.front();
    } else {
      std::string best;
      bool have = false;
      for (auto& [key, entry] : view.items()) {
        std::string s = text_or_empty(entry, "syncedAt");
        // The flag makes sure that a key is chosen even when no entry has a sync time; an empty
        // chosen would look up an entry that does not exist.
        if (!have || s > best) {
          best = s;
          chosen = key;
          have = true;
        }
      }
    }
    out.emplace_back(service, labels_of(view[chosen]));
  }
  return out;
}

// Marks as revoked the snapshots that hold the refused credential. With a jar, these are all
// entries with the same fingerprint, so a newer jar pushed while the request was running stays
// valid. Without one, it is the session that would be chosen now.
void mark_browser_session_revoked(const std::string& service_in, const std::optional<std::string>& cookies_txt) {
  const std::string service = ascii_lower(service_in);
  if (!is_session_service(service)) return;
  std::lock_guard lock(index_mutex());
  Json index = _read_sessions_index();
  Json view = _service_sessions(index, service);
  std::vector<std::string> targets;
  if (cookies_txt && !cookies_txt->empty()) {
    auto fp = _session_fingerprint(*cookies_txt);
    // A jar with no cookie line has no fingerprint; without this test it would match entries that
    // have none either.
    if (fp)
      for (auto& [key, entry] : view.items())
        if (text_of(entry, "fingerprint") == fp) targets.push_back(key);
  } else {
    auto usable = _usable_sessions(service, view);
    if (!usable.empty()) targets.push_back(usable.front());
  }
  // With nothing to revoke, the index is not rewritten and the player is not released.
  if (targets.empty()) return;
  // The snapshot file stays: browser_session_refusal_reason needs it to recognise the same
  // credential when it is pushed again.
  for (const auto& key : targets) view[key]["revoked"] = true;
  index[service] = std::move(view);
  _write_sessions_index(index, true, service);
}

// Removes the files the index names, then sweeps the folder for others of this service that the
// index does not list, and last drops the index entry. The sweep matters because
// recovered_sessions_index would list a leftover file again.
void forget_browser_session(const std::string& service_in) {
  const std::string service = ascii_lower(service_in);
  // Only the twelve keys ever become part of a file name.
  if (!is_session_service(service)) return;
  std::lock_guard lock(index_mutex());
  Json index = _read_sessions_index();
  Json view = _service_sessions(index, service);
  std::error_code ec;
  for (auto& [key, entry] : view.items()) fs::remove(_session_file(service, key, member_truth(entry, "legacy")), ec);
  const fs::path dir = sessions_dir();
  if (fs::is_directory(dir, ec)) {
    fs::remove(dir / foundation::path_from_utf8(service + ".bin"), ec);
    // The dot belongs to the prefix, so forgetting "abc" leaves "abcd.edge.bin" alone.
    const std::string prefix = service + ".";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = foundation::path_to_utf8(it->path().filename());
      // The length test keeps prefix and ending from overlapping: "abc.bin" has 7 characters,
      // fewer than 4 + 4, and is dealt with above.
      if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - 4, 4, ".bin") == 0) {
        // A file that cannot be deleted must not set ec and so end the sweep.
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }
  // With no entry for the service, the index is not written and the player is not released.
  if (index.contains(service)) {
    index.erase(service);
    _write_sessions_index(index, true, service);
  }
}

// Replaces the previous hook; an empty one turns the release off. Since the hook runs on a copy,
// the previous one may still be running when this returns.
void set_player_release(PlayerRelease release) {
  std::lock_guard l(release_mu);
  release_hook() = std::move(release);
}

}  // namespace tarv::cookies
