/*
 * Gives the job runner plain functions over the ffmpeg, cookie, info JSON and start-up code, so
 * callers see strings, pairs and optionals instead of those subsystems' own result types. Wrappers
 * mostly pass their arguments straight through; a few convert a result, or first look up the
 * encoders of the program that heads the command. The one piece of state held here is the
 * telemetry hook, guarded by a mutex. It has to be installed before the ready mark is made, since
 * a mark without a hook does nothing and is not replayed later.
 */
#include "foundation/os_files.h"
#include "jobs/seams.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <tuple>
#include <filesystem>
#include <functional>
#include <mutex>

#include "config/config.h"
#include "linkrules/output_rules.h"
#include "jobs/backend.h"
#include "ffmpeg/encoders.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/retry.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/regex.h"
#include "cookies/jars.h"
#include "cookies/player_helpers.h"
#include "cookies/store.h"
#include "linkrules/links.h"
#include "infocache/infocache.h"
#include "foundation/json.h"
#include "tools/tools_support.h"

namespace tarv::jobs::seams {

namespace fs = std::filesystem;

std::optional<Argv> stream_copy_reencode_args(const Argv& cmd, const std::vector<std::string>& lines) {
  return ffmpeg::stream_copy_reencode_args(cmd, lines);
}
namespace {
// The program is the command's first element; an empty command gives a default BuildEncoders,
// because front() on an empty vector is undefined.
ffmpeg::BuildEncoders encoders_of_program(const Argv& cmd) {
  return cmd.empty() ? ffmpeg::BuildEncoders{} : ffmpeg::build_encoders(cmd.front());
}
}  // namespace

std::optional<Argv> gpu_encoder_cpu_fallback_args(const Argv& cmd, const std::vector<std::string>& lines) {
  // The build's encoder list costs a run of ffmpeg: read only for a hardware encoder that failed.
  const auto at = ffmpeg::gpu_encoder_of(cmd);
  // The name is tested first because the failure check dereferences it.
  if (!at.name || !ffmpeg::gpu_encoder_failure_line(*at.name, lines)) return std::nullopt;
  return ffmpeg::gpu_encoder_cpu_fallback_args_for(cmd, lines, encoders_of_program(cmd));
}
std::optional<Argv> encoder_settings_fallback_args(const Argv& cmd, const std::vector<std::string>& lines) {
  return ffmpeg::encoder_settings_fallback_args(cmd, lines);
}

std::optional<std::pair<std::string, size_t>> gpu_encoder_of(const Argv& cmd) {
  auto g = ffmpeg::gpu_encoder_of(cmd);
  if (!g.name) return std::nullopt;
  // A missing position is reported as 0, which in a command that begins with its program is the
  // program's own index.
  return std::make_pair(*g.name, g.position.value_or(0));
}

std::optional<std::string> gpu_encoder_failure_line(const std::string& enc, const std::vector<std::string>& lines) {
  return ffmpeg::gpu_encoder_failure_line(enc, lines);
}

std::string gpu_software_replacement(const Argv& cmd, const std::string& enc) {
  // Unlike the fallback builder above, this asks for the program's encoders without first checking
  // for a failure line.
  return ffmpeg::gpu_software_replacement(enc, encoders_of_program(cmd));
}
std::string gpu_software_wanted(const std::string& enc) { return ffmpeg::gpu_software_wanted(enc); }

void forget_cached_gpu_encoder(const std::string& name) {
  // The probe map entry is erased here as a separate step, so a caller going straight to the
  // ffmpeg function would skip it.
  ffmpeg::probe_map::erase(name);
  ffmpeg::forget_cached_gpu_encoder(name);
}

void record_gpu_fallback(const std::string& encoder, const std::string& replacement,
                         const std::optional<std::string>& error_line) {
  ffmpeg::record_gpu_fallback(encoder, replacement, error_line);
}

std::optional<std::string> empty_ffmpeg_output(const Argv& cmd) { return ffmpeg::empty_ffmpeg_output(cmd); }

bool is_stale_info_json_error(const std::string& line) { return infocache::is_stale_info_json_error(line); }

void forget_info_json(const std::string& key) { infocache::forget_info_json(key); }

std::optional<std::string> info_json_key_for_url(const std::string& url) {
  return infocache::info_json_key_for_url(url);
}

fs::path _info_json_dir() { return infocache::_info_json_dir(); }

std::optional<std::string> reusable_info_json(const std::string& key, const std::string& auth_tag) {
  auto p = infocache::reusable_info_json(key, auth_tag);
  if (!p) return std::nullopt;
  // Converted explicitly to UTF-8, since path::string() on Windows uses the narrow code page and
  // can lose characters.
  return foundation::path_to_utf8(*p);
}

std::optional<std::string> url_info_json_key(const std::string& url, std::optional<long long> entry) {
  // Presence is tested, not value: entry 0 is passed on as the number 0, and only an absent entry
  // becomes JSON null.
  return infocache::url_info_json_key(url, entry ? Json(*entry) : Json(nullptr));
}

std::string info_json_auth_tag_for(const Argv& cmd_args, const std::optional<std::string>& jar_txt) {
  return infocache::info_json_auth_tag_for(cmd_args, jar_txt);
}

CookieSource select_cookie_source(const std::string& target, const std::optional<std::string>& cookies_txt,
                                  bool session, bool youtube_anonymous) {
  return cookies::select_cookie_source(target, cookies_txt, session, youtube_anonymous);
}

std::optional<std::string> browser_session_cookies_for(const std::string& url) {
  return cookies::browser_session_cookies_for(url);
}

Argv cookie_args_of(const Argv& cmd) { return cookies::cookie_args_of(cmd); }

Argv with_original_cookies(const Argv& cmd, const Argv& original) {
  return cookies::with_original_cookies(cmd, original);
}

std::optional<std::string> classify_ytdlp_player_error(const std::string& text) {
  return cookies::classify_ytdlp_player_error(text);
}

std::optional<std::string> cookies_file_text(const Argv& argv) { return cookies::_cookies_file_text(argv); }

std::optional<std::string> _jar_account_fingerprint(const std::string& cookies_txt) {
  return cookies::_jar_account_fingerprint(cookies_txt);
}

std::string _mpv_kv_value(const std::string& value) { return cookies::_mpv_kv_value(value); }

}  // namespace tarv::jobs::seams

namespace tarv::jobs::seams {

void startup_mark(const std::string& label) { foundation::startup_mark(label); }
void write_startup_profile() { foundation::write_startup_profile(foundation::app_paths().documents_dir); }
namespace {
std::mutex g_ready_mu;
// Never deleted, so no static destructor removes the hook while a thread may still mark readiness
// during exit.
std::function<void()>* g_ready_hook = new std::function<void()>;
}  // namespace
void set_telemetry_mark_ready(std::function<void()> hook) {
  // The previous hook is destroyed under this lock, so destructors of its captures must not call
  // either hook function: the mutex is not recursive.
  std::lock_guard l(g_ready_mu);
  *g_ready_hook = std::move(hook);
}
void telemetry_mark_ready() {
  std::function<void()> hook;
  {
    std::lock_guard l(g_ready_mu);
    // Copied under the lock and run after its release, so a hook may install another one without
    // deadlock. A hook replaced in between can still run once more.
    hook = *g_ready_hook;
  }
  if (hook) hook();
}

}  // namespace tarv::jobs::seams
