#include "jobs/seams.h"

#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "download/rules/output_rules.h"
#include "jobs/backend.h"
#include "ffmpeg/encoders.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/retry.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/regex.h"
#include "sessions/core/jars.h"
#include "sessions/core/player_helpers.h"
#include "sessions/core/store.h"

namespace tarv::jobs::seams {

namespace fs = std::filesystem;

std::optional<Argv> stream_copy_reencode_args(const Argv& cmd, const std::vector<std::string>& lines) {
  return ffmpeg::stream_copy_reencode_args(cmd, lines);
}
std::optional<Argv> gpu_encoder_cpu_fallback_args(const Argv& cmd, const std::vector<std::string>& lines) {
  return ffmpeg::gpu_encoder_cpu_fallback_args(cmd, lines);
}
std::optional<Argv> encoder_settings_fallback_args(const Argv& cmd, const std::vector<std::string>& lines) {
  return ffmpeg::encoder_settings_fallback_args(cmd, lines);
}

std::optional<std::pair<std::string, size_t>> gpu_encoder_of(const Argv& cmd) {
  auto g = ffmpeg::gpu_encoder_of(cmd);
  if (!g.name) return std::nullopt;
  return std::make_pair(*g.name, g.position.value_or(0));
}

std::optional<std::string> gpu_encoder_failure_line(const std::string& enc, const std::vector<std::string>& lines) {
  return ffmpeg::gpu_encoder_failure_line(enc, lines);
}

std::string gpu_software_replacement(const std::string& enc) { return ffmpeg::gpu_software_replacement(enc); }

void forget_cached_gpu_encoder(const std::string& name) {
  ffmpeg::probe_map::erase(name);
  ffmpeg::forget_cached_gpu_encoder(name);
}

void record_gpu_fallback(const std::string& encoder, const std::string& replacement,
                         const std::optional<std::string>& error_line) {
  ffmpeg::record_gpu_fallback(encoder, replacement, error_line);
}

std::optional<std::string> remove_empty_ffmpeg_output(const Argv& cmd) { return ffmpeg::remove_empty_ffmpeg_output(cmd); }

bool is_stale_info_json_error(const std::string& line) {
  static const foundation::Regex re(
      "http error (?:403|404|410)|unable to download video data|requested format is not available|"
      "no video formats found|fragment");
  std::string l = download::ascii_lower(line);
  if (l.rfind("error:", 0) != 0 && l.find("http error") == std::string::npos) return false;
  if (download::ytdlp_block_reason(line)) return false;
  return re.search(l).has_value();
}

void forget_info_json(const std::string&) {}
std::optional<std::string> info_json_key_for_url(const std::string&) { return std::nullopt; }
std::optional<std::string> reusable_info_json(const std::string&, const std::string&) { return std::nullopt; }

CookieSource select_cookie_source(const std::string& target, const std::optional<std::string>& cookies_txt,
                                  bool session, bool youtube_anonymous) {
  return sessions::select_cookie_source(target, cookies_txt, session, youtube_anonymous);
}

std::optional<std::string> browser_session_cookies_for(const std::string& url) {
  return sessions::browser_session_cookies_for(url);
}

Argv cookie_args_of(const Argv& cmd) { return sessions::cookie_args_of(cmd); }

Argv with_original_cookies(const Argv& cmd, const Argv& original) { return sessions::with_original_cookies(cmd, original); }

std::optional<std::string> classify_ytdlp_player_error(const std::string& text) {
  return sessions::classify_ytdlp_player_error(text);
}

std::optional<std::string> cookies_file_text(const Argv& argv) { return sessions::_cookies_file_text(argv); }

void mark_session_invalid(Backend& backend, const std::string& service, const std::string& auth_source,
                          const std::optional<std::string>& cookies_txt) {
  backend._mark_session_invalid(service, auth_source, cookies_txt);
}

}  // namespace tarv::jobs::seams

namespace tarv::jobs {

void Backend::_mark_session_invalid(const std::string& service_name, const std::string& auth_source,
                                    const std::optional<std::string>& cookies_txt) {
  std::string service = service_name;
  for (auto& c : service)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (service.empty()) return;
  session_invalid_services_.with([&](auto& s) { s.insert(service); });
  sessions::_liberer_lecteur_en_attente("compte", service);
  if (auth_source == config::AUTH_SOURCE_BROWSER) sessions::mark_browser_session_revoked(service, cookies_txt);
}

}  // namespace tarv::jobs

namespace tarv::jobs::seams {

void startup_mark(const std::string& label) { foundation::startup_mark(label); }
void write_startup_profile() { foundation::write_startup_profile(foundation::app_paths().documents_dir); }
void telemetry_mark_ready() {}

}  // namespace tarv::jobs::seams
