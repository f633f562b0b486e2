/*
 * Finds, downloads and prepares a newer build of the application. run_app_update_check drives one
 * pass: a setup kept from an earlier run is restored if it still checks out, otherwise the signed
 * manifest is fetched, turned into an offer by app_update_offer, and the setup is downloaded and
 * compared with the offered size and SHA-256. Progress lives in one record, g_state, guarded by
 * g_mu; a pass edits it mostly through a callback that also hands the listener a JSON snapshot.
 * Installing is a separate step for the caller: a setup command line, or on Linux a file
 * replacement followed by a relaunch command. A small notice file carries the new version number
 * across the restart.
 */
#include "update/app_update.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/version.h"
#include "tools/http_fetch.h"
#include "update/extension_update.h"
#include "signing/signed_manifest.h"
#include "foundation/text.h"

namespace tarv::update {

namespace fs = std::filesystem;

namespace {

// Uppercase digits are refused, so callers lower the text first; digests are later compared as
// plain strings, where "AB" and "ab" would differ.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Missing and null both become the empty text, which the later checks on version, address and
// digest turn into "no offer". Booleans are spelled as Python does.
std::string text_form(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  return foundation::py_dumps(*v);
}

using foundation::ascii_lower;

// int(x) of a size: integers as they are, reals cut toward zero, texts of decimal digits (blanks around).
std::optional<int64_t> size_of(const Json* v) {
  // A boolean is refused outright rather than counted as 0 or 1.
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting NaN, an infinity or a value beyond the int64 range is undefined in C++, so these
    // are dropped first; 9e18 lies just under the int64 limit of about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    size_t a = s.find_first_not_of(" \t\r\n\f\v"), b = s.find_last_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return std::nullopt;
    s = s.substr(a, b - a + 1);
    // i skips one sign, so " +42 " is trimmed to "+42", its digits are checked from index 1, and
    // the result is 42. A lone "+" fails because i equals the length, and "12.5" fails on the dot.
    // The 18-character limit keeps std::stoll within int64, so it can't throw for range.
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() > 18 || s.find_first_not_of("0123456789", i) != std::string::npos)
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// The result points into obj, so it must not outlive obj or a change to it. Null covers both a
// missing key and an obj that isn't an object.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// ---- The state record ----
struct State {
  // Takes the values idle, checking, downloading, available, ready, uptodate and failed.
  // "checking" and "downloading" also keep a second pass from starting.
  std::string status = "idle";
  std::optional<std::string> version;
  std::vector<std::string> notes;
  // Bytes of the setup: received so far, and the size the offer announces.
  int64_t done = 0, total = 0;
  std::optional<std::string> error;
  // Seconds since the epoch, set just before the manifest is requested, so a check that fails
  // offline counts as well. A restored download leaves it alone.
  std::optional<double> checked_at;
  // UTF-8 path of the verified setup. It is absent from the JSON snapshot; app_update_view hands
  // it out.
  std::optional<std::string> path;
  bool pass_running = false;  // claimed at step 1, released when the pass ends
};
// Guards every field of g_state. It isn't recursive, so code that holds it must not call a
// function here that locks it again.
std::mutex g_mu;
State g_state;

// The caller must hold g_mu. Absent optional values are written as JSON null, so the listener
// finds the same keys in each snapshot.
Json snapshot_locked() {
  Json s = Json::object();
  s["status"] = g_state.status;
  auto cur = foundation::app_version();
  s["current"] = cur ? Json(*cur) : Json();
  s["version"] = g_state.version ? Json(*g_state.version) : Json();
  s["notes"] = g_state.notes;
  s["done"] = g_state.done;
  s["total"] = g_state.total;
  s["error"] = g_state.error ? Json(*g_state.error) : Json();
  return s;
}

bool regular_file(const std::string& p) {
  auto st = foundation::file_status(foundation::path_from_utf8(p));
  return st && st->regular();
}

}  // namespace

// restore_app_update feeds this object back through app_update_offer as a manifest entry, so the
// key names must stay the ones that function reads.
Json offer_json(const UpdateOffer& o) {
  Json j = Json::object();
  j["version"] = o.version;
  j["url"] = o.url;
  j["sha256"] = o.sha256;
  j["size"] = o.size;
  j["notes"] = o.notes;
  return j;
}

std::string offer_file_text(const Json& offer) { return foundation::py_dumps(offer); }

// Names the manifest entry for this platform. The key also decides in app_update_offer whether
// "notes_linux" is preferred over "notes".
std::string app_update_entry_key() {
#ifdef _WIN32
  return "setup";
#else
  return "appimage";
#endif
}

// Both forms must keep the "Tarv-Setup-" prefix, because download_app_update clears old setups by
// it and restore_app_update looks for this exact name.
std::string app_update_file_name(const std::string& version) {
#ifdef _WIN32
  return "Tarv-Setup-Win-" + version + ".exe";
#else
  return "Tarv-Setup-Linux-" + version + ".AppImage";
#endif
}

// Turns a manifest into an offer, or none when any part is missing, malformed, out of bounds or
// not newer than `current`. An unknown current version also gives none. Exceptions from odd JSON
// end as "no offer" too, so callers have a single failure case to handle.
std::optional<UpdateOffer> app_update_offer(const Json& payload, const std::optional<std::string>& current,
                                            const std::string& key_in) {
  try {
    if (!payload.is_object()) return std::nullopt;
    std::string version = text_form(member(payload, "version"));
    std::string key = key_in.empty() ? app_update_entry_key() : key_in;
    const Json* entry_p = member(payload, key.c_str());
    // An entry of the wrong type is treated as an empty object; its size is then missing and the
    // offer is refused below.
    Json entry = entry_p && entry_p->is_object() ? *entry_p : Json::object();
    if (!current || current->empty() || !foundation::is_app_version(version)) return std::nullopt;
    // Strictly greater: the installed version itself or an older one gives no offer, which also
    // stops a kept setup from being restored once it has been installed.
    if (!(foundation::version_tuple(version) > foundation::version_tuple(*current))) return std::nullopt;
    std::string url = text_form(member(entry, "url"));
    std::string sha = ascii_lower(text_form(member(entry, "sha256")));
    auto size = size_of(member(entry, "size"));
    if (!size) return std::nullopt;
    // rfind with position 0 tests only the start of the text, so the address must begin with the
    // update origin.
    if (url.rfind(signing::app_update_origin(), 0) != 0 || !is_hex64(sha)) return std::nullopt;
    if (*size <= 0 || *size > config::APP_UPDATE_MAX_SETUP_BYTES) return std::nullopt;
    const Json* notes = nullptr;
    // The member() test comes first, so the subscript is reached only for a key that exists. If
    // "notes_linux" is missing or not a list, the general "notes" are used.
    if (key == "appimage" && member(payload, "notes_linux") && payload["notes_linux"].is_array())
      notes = member(payload, "notes_linux");
    else if (member(payload, "notes") && payload["notes"].is_array()) notes = member(payload, "notes");
    UpdateOffer o{version, url, sha, *size, {}};
    if (notes)
      for (const Json& n : *notes) {
        std::string t = text_form(&n);
        // Blank notes are skipped before counting: of 15 notes with 2 blank, 13 remain and the
        // first 12 are kept.
        if (t.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        if (o.notes.size() < 12) o.notes.push_back(t);
      }
    return o;
  } catch (...) {
    return std::nullopt;
  }
}

// Hashes in blocks of 1 MiB, so a large setup isn't loaded whole. None means the file couldn't be
// opened or read; compared with an expected digest, none counts as different.
std::optional<std::string> _file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  foundation::Hasher h(foundation::DigestAlgo::sha256);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's fail state but still delivers bytes. A file of 2.5
    // MiB gives 1, 1 and 0.5 MiB, and the tail is hashed before the loop condition ends the loop.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // bad() rather than fail(), because reaching the end of the file sets the fail state on every
  // successful run.
  if (in.bad()) return std::nullopt;
  return foundation::to_hex(h.finish());
}

// Fetches into a ".part" file and renames it once size and digest match. `mismatch` in the outcome
// separates content that differs from the offer from ordinary transfer trouble, and download_offer
// picks its message by it.
DownloadOutcome download_app_update(const UpdateOffer& offer, const fs::path& dest_dir, const Progress& progress) {
  DownloadOutcome out;
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) {
    out.error = "cannot create " + foundation::path_to_utf8(dest_dir) + ": " + ec.message();
    return out;
  }
  fs::path dest = dest_dir / foundation::path_from_utf8(app_update_file_name(offer.version));
  // A setup that is already complete is reused without a transfer. The cheap size comparison comes
  // first, so only a file of the right length is hashed.
  if (regular_file(foundation::path_to_utf8(dest)) && static_cast<int64_t>(fs::file_size(dest, ec)) == offer.size &&
      _file_sha256(dest) == offer.sha256) {
    out.ok = true;
    out.path = dest;
    return out;
  }
  // One name rule for download, clearing and restore: everything "Tarv-Setup-*" goes.
  for (const auto& e : fs::directory_iterator(dest_dir, ec))
    if (foundation::path_to_utf8(e.path().filename()).rfind("Tarv-Setup-", 0) == 0) {
      // A separate error code keeps a file that can't be removed from ending the download.
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  // += appends to the name without a separator, as in "Tarv-Setup-Win-1.2.3.exe.part". The prefix
  // is unchanged, so a part left by an interrupted run is cleared by the loop above next time.
  fs::path part = dest;
  part += ".part";
  tools::HttpOptions o;
  o.timeout_s = config::UPDATE_HTTP_TIMEOUT_S;
  // The offered size is the transfer limit; going over it is reported with the cause "size",
  // handled below as a mismatch.
  o.max_bytes = static_cast<uint64_t>(offer.size);
  o.headers = {"User-Agent: Tarv-updater"};
  // The client reports each block's size; the progress is the running total.
  uint64_t done = 0;
  auto r = tools::http_download(offer.url, part, o, [&](uint64_t block) {
    done += block;
    if (progress)
      progress(static_cast<int64_t>(std::min<uint64_t>(done, static_cast<uint64_t>(offer.size))), offer.size);
  });
  auto drop_part = [&] {
    std::error_code rm;
    fs::remove(part, rm);
  };
  if (!r.ok) {
    drop_part();
    if (r.cause == "size") {
      out.mismatch = true;
      out.error = "bigger than announced";
    } else {
      out.error = r.error.empty() ? "download failed" : r.error;
    }
    return out;
  }
  // The limit above catches only a file that is too long, so a short one is caught here by its
  // byte count, and altered content of the right length by its digest.
  if (static_cast<int64_t>(r.bytes) != offer.size || r.sha256 != offer.sha256) {
    drop_part();
    out.mismatch = true;
    out.error = "doesn't match its signature";
    return out;
  }
  fs::rename(part, dest, ec);
  if (ec) {
    drop_part();
    out.error = "cannot rename the download: " + ec.message();
    return out;
  }
  out.ok = true;
  out.path = dest;
  return out;
}

// Recovers a setup downloaded by an earlier run without using the network. It needs the offer
// file, the manifest copy and the setup itself, and any doubt about one of them gives none, after
// which the pass fetches the manifest as usual.
std::optional<std::pair<UpdateOffer, fs::path>> restore_app_update(const fs::path& dest_dir) {
  try {
    auto read = [](const fs::path& p) -> std::optional<std::string> {
      std::ifstream in(p, std::ios::binary);
      if (!in) return std::nullopt;
      std::ostringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    auto saved_text = read(dest_dir / foundation::path_from_utf8(std::string(config::APP_UPDATE_OFFER_FILE)));
    auto manifest = read(dest_dir / foundation::path_from_utf8(APP_UPDATE_MANIFEST_COPY));
    if (!saved_text || !manifest) return std::nullopt;
    auto saved = foundation::parse_json(*saved_text);
    if (!saved || !saved->is_object() || !saved->contains("version")) return std::nullopt;
    auto cur = foundation::app_version();
    // The saved offer is flat, while app_update_offer expects a manifest with a platform entry.
    // Rebuilding that shape puts the saved data through the same checks as a fresh manifest,
    // including "newer than the running version".
    Json wrapped = Json::object();
    wrapped["version"] = (*saved)["version"];
    wrapped["notes"] = saved->contains("notes") ? (*saved)["notes"] : Json();
    wrapped[app_update_entry_key()] = *saved;
    auto offer = app_update_offer(wrapped, cur);
    if (!offer) return std::nullopt;
    // The kept signed manifest must still vouch for exactly this offer: a planted offer.json never restores.
    auto payload = signing::parse_signed_latest(*manifest);
    if (!payload) return std::nullopt;
    auto signed_offer = app_update_offer(*payload, cur);
    if (!signed_offer || !(*signed_offer == *offer)) return std::nullopt;
    fs::path path = dest_dir / foundation::path_from_utf8(app_update_file_name(offer->version));
    std::error_code ec;
    if (!regular_file(foundation::path_to_utf8(path)) || static_cast<int64_t>(fs::file_size(path, ec)) != offer->size)
      return std::nullopt;
    // The setup is hashed again at each restore, since the file may have changed on disk after its
    // download.
    if (_file_sha256(path) != offer->sha256) return std::nullopt;
    return std::make_pair(*offer, path);
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// The pass.

Json app_update_snapshot() {
  std::lock_guard l(g_mu);
  return snapshot_locked();
}

AppUpdateView app_update_view() {
  std::lock_guard l(g_mu);
  return AppUpdateView{g_state.status, g_state.version, g_state.path, g_state.checked_at};
}

// Only "failed" is touched, so a running pass or a ready setup keeps its state.
void app_update_reset_failed() {
  std::lock_guard l(g_mu);
  if (g_state.status == "failed") g_state.status = "idle";
}

// This also clears the pass-in-progress flag, so no pass may be running when it is called.
void app_update_reset_for_tests() {
  std::lock_guard l(g_mu);
  g_state = State{};
}

namespace {

// A change of the update record, told to the pass's listener.
using ChangeState = std::function<void(const std::function<void(State&)>&)>;

// The signed manifest's text, or none with why (`error`).
std::optional<std::string> fetch_manifest(const PassOptions& opt, std::string& error) {
  // A fetcher given in the options replaces the HTTP request and reports its failure through the
  // same error text.
  if (opt.fetch) return opt.fetch(signing::app_update_url(), &error);
  tools::HttpOptions o;
  o.timeout_s = 20;
  o.max_bytes = APP_UPDATE_MANIFEST_MAX_BYTES;
  auto r = tools::http_get(signing::app_update_url(), o);
  if (r.ok) return r.body;
  error = r.too_large ? "the manifest is larger than 1 MiB" : r.error;
  return std::nullopt;
}

// The offered setup downloaded with its progress told, then kept beside the offer and the manifest that
// vouches for it (for a restore at a later start). "ready" or "failed".
std::string download_offer(const UpdateOffer& offer, const std::string& raw, const fs::path& dest_dir,
                           const ChangeState& change) {
  change([&](State& s) {
    s.status = "downloading";
    s.version = offer.version;
    s.notes = offer.notes;
    s.done = 0;
    s.total = offer.size;
  });
  // Zero makes the first block pass the interval test. After that, updates are spaced by the
  // interval, except that done == total is reported regardless, so the listener sees the full
  // count.
  double last = 0;
  auto progress = [&](int64_t done, int64_t total) {
    double t = wall_now();
    if (t - last >= APP_UPDATE_PROGRESS_INTERVAL_S || done == total) {
      last = t;
      change([&](State& s) {
        s.done = done;
        s.total = total;
      });
    }
  };
  DownloadOutcome d = download_app_update(offer, dest_dir, progress);
  if (!d.ok) {
    foundation::log_info("app update: download failed: " + d.error);
    change([&](State& s) {
      s.status = "failed";
      s.error = d.mismatch ? "The download didn't match its signature, so it was deleted."
                           : "Couldn't download the update. Tarv tries again later.";
    });
    return "failed";
  }
  // Both files are needed by restore_app_update. The manifest is stored as received, because its
  // text goes through parse_signed_latest again.
  foundation::write_file_atomic(dest_dir / foundation::path_from_utf8(std::string(config::APP_UPDATE_OFFER_FILE)),
                                offer_file_text(offer_json(offer)), 0600, true);
  foundation::write_file_atomic(dest_dir / foundation::path_from_utf8(APP_UPDATE_MANIFEST_COPY), raw, 0600, true);
  {
    // The path is stored before the status becomes "ready", so a reader who sees "ready" from this
    // download also finds its path.
    std::lock_guard l(g_mu);
    g_state.path = foundation::path_to_utf8(d.path);
  }
  change([&](State& s) {
    s.status = "ready";
    s.done = offer.size;
  });
  return "ready";
}

// The pass once it holds the pass-in-progress flag: a kept download restored, else the manifest fetched
// and checked, the extension updated, and the offer made available or downloaded.
std::string check_and_fetch(const PassOptions& opt, const ChangeState& change) {
  // Returns the outcome of the pass, which can say more than the status: "offline" and "unsigned"
  // both leave the status at "idle".
  const auto& paths = foundation::app_paths();
  fs::path dest_dir = opt.dest_dir.empty()
                          ? paths.user_data_root / foundation::path_from_utf8(std::string(config::UPDATE_DIR_NAME))
                          : opt.dest_dir;
  fs::path ext_dir = opt.ext_dir.empty() ? paths.base_dir / "extension" : opt.ext_dir;
  bool ext_updates = opt.extension_updates.value_or(_extension_updates_enabled());
  if (ext_updates) restore_extension_update(dest_dir, ext_dir);

  // A restored setup ends the pass here, before any manifest request, so run_extension_update
  // isn't reached on this path.
  if (auto kept = restore_app_update(dest_dir)) {
    auto [offer, file] = *kept;
    {
      std::lock_guard l(g_mu);
      g_state.path = foundation::path_to_utf8(file);
    }
    change([&](State& s) {
      s.status = "ready";
      s.version = offer.version;
      s.notes = offer.notes;
      s.done = s.total = offer.size;
      s.error.reset();
    });
    return "ready";
  }

  double now = opt.now.value_or(wall_now());
  {
    // Written directly rather than through `change`, because the snapshot doesn't contain this
    // time and the listener would get nothing new.
    std::lock_guard l(g_mu);
    g_state.checked_at = now;
  }
  change([](State& s) {
    s.status = "checking";
    s.error.reset();
  });

  std::string fetch_error;
  std::optional<std::string> raw = fetch_manifest(opt, fetch_error);
  if (!raw) {
    foundation::log_info("app update: check failed: " + fetch_error);
    change([](State& s) { s.status = "idle"; });
    return "offline";
  }
  auto payload = signing::parse_signed_latest(*raw);
  if (!payload) {
    foundation::log_info("app update: latest.json ignored (bad signature)");
    change([](State& s) { s.status = "idle"; });
    return "unsigned";
  }
  // Runs before the application offer is judged, so the extension can be updated even when the
  // application itself is current.
  if (ext_updates) run_extension_update(*payload, *raw, dest_dir, ext_dir);

  auto offer = app_update_offer(*payload, foundation::app_version());
  if (!offer) {
    // Version and notes are cleared because an earlier pass may have left those of an offer that
    // no longer stands.
    change([](State& s) {
      s.status = "uptodate";
      s.version.reset();
      s.notes.clear();
    });
    return "uptodate";
  }
  // Without `download` the offer is announced only; "available" doesn't block a later pass, which
  // may then download it.
  if (!opt.download) {
    change([&](State& s) {
      s.status = "available";
      s.version = offer->version;
      s.notes = offer->notes;
      s.done = 0;
      s.total = offer->size;
    });
    return "available";
  }
  return download_offer(*offer, *raw, dest_dir, change);
}

}  // namespace

// Runs a whole pass on the calling thread and returns its outcome. Exceptions derived from
// std::exception end as "failed" with the status back at "idle".
std::string run_app_update_check(const PassOptions& opt) {
  // Step 1 (and the pass-in-progress flag): one pass at a time; a late pass answers the current status.
  {
    std::lock_guard l(g_mu);
    // The flag covers the time when the status doesn't yet show a pass, such as while a kept setup
    // is being hashed; a second caller then gets "idle" back and starts nothing.
    if (g_state.pass_running || g_state.status == "checking" || g_state.status == "downloading") return g_state.status;
    // If the ready setup has since disappeared from disk, the test fails and a new pass starts.
    if (g_state.status == "ready" && g_state.path && regular_file(*g_state.path)) return "ready";
    g_state.pass_running = true;
  }
  // `merge` runs with g_mu held, so it should only edit the record. The listener is called after
  // the lock is released and gets its own copy, so it may call app_update_snapshot without a
  // deadlock.
  const ChangeState change = [&](const std::function<void(State&)>& merge) {
    Json snap;
    {
      std::lock_guard l(g_mu);
      merge(g_state);
      snap = snapshot_locked();
    }
    if (opt.on_change) try {
        opt.on_change(snap);
      } catch (...) {
        // A listener's failure must not stop the update pass.
      }
  };
  // Its destructor frees the flag on each way out of the function, after the catch block below has
  // reset the status.
  struct Release {
    ~Release() {
      std::lock_guard l(g_mu);
      g_state.pass_running = false;
      // An unexpected failure never leaves the record "checking".
      if (g_state.status == "checking") g_state.status = "idle";
    }
  } release;
  try {
    return check_and_fetch(opt, change);
  } catch (const std::exception& e) {
    foundation::log_info(std::string("app update: pass failed: ") + e.what());
    change([](State& s) {
      if (s.status == "checking" || s.status == "downloading") s.status = "idle";
    });
    return "failed";
  }
}

// ---------------------------------------------------------------------------------------------
// Installing.

std::vector<std::string> app_update_install_command(const std::string& setup_path) {
  // Builds the command without starting it: the program first, then its switches.
  return {setup_path, "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/TARVUPDATE"};
}

// Replaces `target` with the new file and returns the command that relaunches it; none plus
// `error` on failure, with `target` left as it was if the rename didn't happen. The content is
// written to a sibling "<target>.new", so the final rename stays within one folder.
std::optional<std::vector<std::string>> install_appimage_update(const fs::path& new_path, const fs::path& target,
                                                                std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<std::string>> {
    if (error) *error = why;
    return std::nullopt;
  };
#ifdef _WIN32
  (void)new_path;
  (void)target;
  return fail("AppImage updates exist on Linux only");
#else
  using namespace foundation;
  fs::path tmp = target;
  tmp += ".new";
  std::error_code gone;
  fs::remove(tmp, gone);  // a leftover (or a link planted there) goes first
  int in = open_file(new_path, OPEN_READ);
  if (in < 0) return fail("cannot read " + foundation::path_to_utf8(new_path) + ": " + std::strerror(errno));
  // Exclusive creation fails if something has reappeared under this name since the removal. The
  // mode stays private to the owner until the content is complete.
  int out = open_file(tmp, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_NO_FOLLOW, 0700);
  if (out < 0) {
    // errno is saved first because close_file may overwrite it.
    int e = errno;
    close_file(in);
    return fail("cannot create " + foundation::path_to_utf8(tmp) + ": " + std::strerror(e));
  }
  std::string why;
  std::vector<char> buf(1 << 20);
  while (why.empty()) {
    long long n = read_some(in, buf.data(), buf.size());
    if (n < 0) {
      why = std::string("read failed: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))))
      why = std::string("write failed: ") + std::strerror(errno);
  }
  // The content is flushed to disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (why.empty() && !sync_file(out)) why = std::string("fsync failed: ") + std::strerror(errno);
  // Set explicitly because the process's umask can reduce the mode given at creation.
  if (why.empty() && !set_mode(out, 0755)) why = std::string("chmod failed: ") + std::strerror(errno);
  close_file(in);
  // The close stands first in the condition, so it runs even after an earlier error, while the
  // first error remains the one reported.
  if (close_file(out) != 0 && why.empty()) why = std::string("close failed: ") + std::strerror(errno);
  if (why.empty()) {
    if (auto ec = rename_file(tmp, target)) why = std::string("rename failed: ") + std::strerror(ec.value());
  }
  if (!why.empty()) {
    fs::remove(tmp, gone);
    return fail(why);
  }
  // Flushes the folder entry, so that the rename itself lasts through a power loss. A bare file
  // name has no parent path and means the current folder.
  sync_folder(target.parent_path().empty() ? foundation::path_from_utf8(".") : target.parent_path());
  // After the script, sh takes the next argument as $0 (the target) and the one after as $1 (this
  // process's number). It polls every 0.3 s until this process is gone and then becomes the new
  // program, so the caller must start it and exit. Passing the path as an argument spares quoting
  // it inside the script.
  return std::vector<std::string>{"sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.3; done; exec \"$0\"",
                                  foundation::path_to_utf8(target), std::to_string(process_id())};
#endif
}

fs::path _updated_notice_path() { return foundation::app_paths().documents_dir / ".tarv_updated"; }

// Gives the version once after an update: the notice is removed on reading whatever it holds, and
// returned only if it names the running version. If "1.4.0" was noted but 1.3.0 is still running,
// the result is none.
std::optional<std::string> take_updated_notice(const std::optional<std::string>& current) {
  std::ifstream in(_updated_notice_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Closed before the removal below, since Windows normally refuses to delete a file that is still
  // open.
  in.close();
  std::string text = ss.str();
  size_t a = text.find_first_not_of(" \t\r\n\f\v"), b = text.find_last_not_of(" \t\r\n\f\v");
  text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  std::error_code ec;
  fs::remove(_updated_notice_path(), ec);
  auto cur = current ? current : foundation::app_version();
  if (!text.empty() && cur && text == *cur) return text;
  return std::nullopt;
}

// To be written before the restart, with exactly the text the new build will report as its
// version, since take_updated_notice compares the two as strings.
bool write_updated_notice(const std::string& version) {
  return foundation::write_file_atomic(_updated_notice_path(), version, 0600, true).ok;
}

}  // namespace tarv::update
