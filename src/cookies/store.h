// The browser sessions that the extension pushes: each snapshot protected for the current user in its own
// file ("<service>.<browser>.bin" in the sessions folder), a metadata index ("index.json") that never holds
// a cookie value, the policy that refuses or stores a push, the choice of the snapshot to use, the states
// shown to the page and the extension, revocation after a site refused a snapshot, and forgetting.
//
// Threads: any. Every read-change-write of the index (store, revoke, forget) holds one process-wide lock
// and replaces the file atomically; the views read the index without it (a replace is never torn).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::cookies {

// USER_DATA_ROOT/sessions.
std::filesystem::path sessions_dir();
// Whether `service` (exact) is one of the twelve session services.
bool is_session_service(std::string_view service);

// The user-scoped protection of a snapshot; none on any failure (never clear text in its place).
std::optional<std::string> _dpapi_crypt(const std::string& data, bool protect);
// Lower-cased label with every character but a-z and 0-9 removed, first 32; "browser" when empty.
std::string _browser_key(const std::optional<std::string>& label);
// The snapshot file of a service and browser key; the service's one file of the earlier form when `legacy`.
std::filesystem::path _session_file(const std::string& service, const std::string& key, bool legacy = false);
// The index as an object; an empty object on any failure.
Json _read_sessions_index();
// Writes the whole index (0600 in a 0700 folder, atomic replace); then, when asked, lets the player go of
// what it holds for the service. False when the folder or the file cannot be written.
bool _write_sessions_index(const Json& index, bool liberer_lecteur = true,
                           const std::optional<std::string>& service = std::nullopt);
// The current-form view of one service: browser key -> copy of its entry (a flat entry of the earlier form
// becomes one item marked "legacy").
Json _service_sessions(const Json& index, const std::string& service);

// "missing_auth_cookie", "same_revoked_credential", or none when the snapshot may be stored.
std::optional<std::string> browser_session_refusal_reason(const std::string& service, const std::string& cookies_txt);
// Stores a pushed snapshot; false when refused, the protection fails, or a file or the index cannot be
// written (then nothing stored changes).
bool store_browser_session(const std::string& service, const std::string& cookies_txt,
                           const std::optional<std::string>& browser_label = std::nullopt);
// The usable browser keys of a service's view, most recently connected first.
std::vector<std::string> _usable_sessions(const std::string& service, const Json& sessions);
// The snapshot to use for a service: its "source" label (none when its entry has no text there) and its jar.
struct ChosenSession {
  std::optional<std::string> source;
  std::string cookies_txt;
};
std::optional<ChosenSession> _load_chosen_browser_session(const std::string& service);
std::optional<std::string> load_browser_session(const std::string& service);
std::optional<std::string> browser_session_cookies_for(const std::string& url);

// One browser's snapshot of a service as the page sees it.
struct BrowserSnapshotState {
  std::optional<std::string> source;  // the browser's label
  bool revoked = false;
  std::optional<std::string> synced_at;
  bool in_use = false;
};
// A service's stored snapshots: "none", "synced" (one is usable) or "revoked", the source and time of the
// first browser, and every browser, the usable ones first (most recently connected first).
struct ServiceSessionState {
  std::string state = "none";
  std::optional<std::string> source, synced_at;
  std::vector<BrowserSnapshotState> browsers;
};
// Every session service, in the table's order.
using BrowserSessionStates = std::vector<std::pair<std::string, ServiceSessionState>>;

// Page and extension views.
BrowserSessionStates browser_session_states();
std::vector<std::string> services_needing_session();
// The labels of one stored snapshot the extension is told of (never a cookie or a fingerprint).
struct SnapshotLabels {
  std::optional<std::string> source, synced_at;  // none when its entry holds no text there
  bool operator==(const SnapshotLabels&) const = default;
};
// The snapshot of a service from a browser: none when there is none.
std::optional<SnapshotLabels> browser_session_metadata(const std::string& service,
                                                       const std::optional<std::string>& browser_label);
// Every stored service's snapshot in use (else its latest), in the index's order.
std::vector<std::pair<std::string, SnapshotLabels>> browser_sessions_metadata();
// A site refused the snapshot whose jar is `cookies_txt` (or, without it, the one in service).
void mark_browser_session_revoked(const std::string& service,
                                  const std::optional<std::string>& cookies_txt = std::nullopt);
// Deletes every snapshot file of the service and its index entry.
void forget_browser_session(const std::string& service);

// The player's release of the engines it holds for a service (reason, service). Set once by the player;
// none until then.
using PlayerRelease = std::function<void(const std::string& motif, const std::optional<std::string>& service)>;
void set_player_release(PlayerRelease release);
// Asks the player to let go of what it holds for the service (every service when none); never fails.
void _liberer_lecteur_en_attente(const std::string& motif, const std::optional<std::string>& service = std::nullopt);

}  // namespace tarv::cookies
