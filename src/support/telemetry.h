// Telemetry: the on-disk queue of posts and its sender, the install id, the report body and its machine
// and preference tokens, the per-run session (marker, counters, packet), the readers of log tails and
// failed jobs, and the crash reports of a previous run. Only short tokens about the machine leave it;
// every free text passes the scrubber. Any thread: the session record is behind one lock, one lock orders
// the end and every marker write, one flush pass runs at a time per process.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "account/account.h"
#include "foundation/json.h"
#include "foundation/settings.h"

namespace tarv::support {

namespace fs = std::filesystem;

// ---- Readers of logs and history ----

// The last max_bytes of a file, decoded as UTF-8 with replacement; none with `error` set when it can't be read.
std::optional<std::string> diag_read_tail(const fs::path& path, int64_t max_bytes, std::string* error = nullptr);
// The failed jobs of a history value as scrubbed records (newest first), at most `limit`.
Json diag_failures(const Json& history, const std::string& home, size_t limit);

// ---- Queue and sender ----

using TelemetryRequest = std::function<account::ServiceAnswer(const std::string& method, const std::string& path,
                                                              const Json& body, const std::string& token)>;

fs::path telemetry_dir(const fs::path& data_dir);  // creates telemetry/pending; throws on failure
void telemetry_queue(const fs::path& data_dir, const std::string& endpoint, const Json& body);
std::optional<std::string> telemetry_install_id(const fs::path& data_dir);
std::optional<std::string> telemetry_token();
// One pass: posts the queued items oldest first; stops at no answer or a 5xx; answers the 2xx count.
// `token` none: looked up once; "" means no token. File-system failures throw.
int telemetry_flush(const fs::path& data_dir, const TelemetryRequest& request = nullptr,
                    const std::optional<std::string>& token = std::nullopt);
void telemetry_safe_flush(const fs::path& data_dir);

// ---- Report body ----

std::string telemetry_os();
Json telemetry_machine();
// Throws std::invalid_argument when the stored value is neither null, empty nor an object.
Json telemetry_prefs(const foundation::StoredSettings& stored);
std::string telemetry_log_tail(const fs::path& data_dir, const std::string& home,
                               const std::optional<int64_t>& start = std::nullopt);
Json telemetry_report(const std::string& source, const std::string& kind, const Json& message, const Json& log,
                      const std::string& home, const std::optional<Json>& machine = std::nullopt,
                      const Json& error_code = nullptr);
// The text form of a code when it may travel as error_code; none otherwise.
std::optional<std::string> telemetry_error_code(const Json& code);

// ---- Session ----

bool telemetry_start(const fs::path& data_dir, const std::string& home);
void telemetry_mark_ready(const fs::path& data_dir);
bool telemetry_count(const fs::path& data_dir, const Json& key);
void telemetry_end(const fs::path& data_dir, bool flush = true, double timeout_s = 4.0);
void telemetry_crash_now(const fs::path& data_dir, const std::string& home, double timeout_s = 5.0);

// ---- Session files ----

Json telemetry_session_packet(const foundation::StoredSettings& stored = {}, bool clean_exit = true, double now = 0);
void telemetry_save_marker(const fs::path& data_dir);
void telemetry_mark_stopped(const fs::path& data_dir);

// ---- Crash reports of the previous session ----

int telemetry_collect_crashes(const fs::path& data_dir, const std::string& home,
                              const std::optional<Json>& machine = std::nullopt, bool marker = true);

// ---- Session record (for the report builders and tests) ----

struct TelemetrySnapshot {
  std::optional<std::string> id;
  double started = 0;
  Json counters = Json::object();
  bool ended = false;
  double saved = 0;
  std::string phase = "starting";
  std::optional<std::string> install_id;
  std::optional<int64_t> log_offset;
};
TelemetrySnapshot telemetry_snapshot();
// Tests: a fresh record; a replaced clock (seconds since the epoch) and request function for the session.
void telemetry_reset_for_tests();
void telemetry_set_clock_for_tests(std::function<double()> clock);
void telemetry_set_request_for_tests(TelemetryRequest request);

// The early guard's close, called by a clean end (set by the entry; none when the guard is absent).
void telemetry_set_guard_close(std::function<void()> close);

// Helpers shared by the report builders.
std::string first_chars(const std::string& text, size_t n);
std::string last_chars(const std::string& text, size_t n);
size_t char_count(const std::string& text);
std::string uuid4();

}  // namespace tarv::support
