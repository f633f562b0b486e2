#include "jobs/seams.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <tuple>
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
#include "download/rules/links.h"
#include "foundation/json.h"
#include "tools/tools_support.h"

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

fs::path _info_json_dir() { return foundation::app_paths().documents_dir / "cache" / "info_json"; }

namespace {

std::string trim_ws(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::optional<Json> read_json_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

double number_or(const Json& obj, const char* key, double dflt) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return dflt;
  return it->get<double>();
}

}  // namespace

std::optional<std::string> reusable_info_json(const std::string& key, const std::string& auth_tag) {
  if (key.empty() || auth_tag == "other") return std::nullopt;
  fs::path dir = _info_json_dir();
  auto meta = read_json_file(dir / (key + ".meta.json"));
  if (!meta || !meta->is_object()) return std::nullopt;
  fs::path info = dir / (key + ".info.json");
  std::error_code ec;
  if (!fs::exists(info, ec)) return std::nullopt;
  auto auth = meta->find("auth");
  if (auth == meta->end() || !auth->is_string() || auth->get<std::string>() != auth_tag) return std::nullopt;
  bool universal = key.rfind("x-", 0) == 0 || key.rfind("u-", 0) == 0;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double age = now - number_or(*meta, "saved_at", 0);
  if (age > (universal ? 600 : 7200)) return std::nullopt;
  auto me = meta->find("min_expire");
  if (me != meta->end() && me->is_number()) {
    if (me->get<double>() - now < (universal ? 120 : 900)) return std::nullopt;
  }
  return info.string();
}

std::optional<std::string> url_info_json_key(const std::string& url, std::optional<long long> entry) {
  std::string t = trim_ws(url);
  if (t.empty() || download::youtube_video_id(t)) return std::nullopt;
  static const foundation::Regex x_re(
      R"(https?://(?:(?:www|mobile)\.)?(?:x\.com|twitter\.com)/[^/?#]+/status/(\d+)(?:/video/(\d+))?/?(?:[?#].*)?)",
      foundation::Regex::IGNORECASE | foundation::Regex::DOTALL);
  std::string base;
  if (auto m = x_re.fullmatch(t)) {
    base = "x-" + m->group(1);
    if (m->matched(2)) base += "-v" + m->group(2);
  } else {
    std::string cut = t.substr(0, t.find('#'));
    base = "u-" + tools::sha256_hex(cut).substr(0, 24);
  }
  if (entry && *entry != 0) base += "-e" + std::to_string(*entry);
  return base;
}

std::string info_json_auth_tag_for(const Argv& cmd_args) {
  if (cmd_args.size() == 2 && cmd_args[0] == "--cookies-from-browser") {
    if (download::ascii_lower(cmd_args[1]).find("authprofile") != std::string::npos) return "authprofile";
    return "browser:" + tools::sha256_hex(cmd_args[1]).substr(0, 16);
  }
  std::string joined;
  for (auto& a : cmd_args) joined += (joined.empty() ? "" : " ") + a;
  std::string l = download::ascii_lower(joined);
  if (l.find("--cookies") == std::string::npos) return "anon";
  return "other";
}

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

std::optional<std::string> _jar_account_fingerprint(const std::string& cookies_txt) {
  return sessions::_jar_account_fingerprint(cookies_txt);
}

std::string _mpv_kv_value(const std::string& value) { return sessions::_mpv_kv_value(value); }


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
