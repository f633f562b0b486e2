#include "jobs/seams.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "download/rules/output_rules.h"
#include "ffmpeg/encoders.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/retry.h"
#include "foundation/paths.h"
#include "foundation/startup_marks.h"
#include "foundation/regex.h"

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

CookieSource select_cookie_source(const std::string&, const std::optional<std::string>& cookies_txt, bool, bool) {
  // Stored sessions, the sign-in profile and browser detection are not built yet: only the cookie text
  // given with the job is used.
  CookieSource s;
  if (cookies_txt && !cookies_txt->empty()) {
    s.kind = "explicit";
    s.cookies_txt = cookies_txt;
    s.auth_source = "explicit";
  }
  return s;
}

std::optional<std::string> browser_session_cookies_for(const std::string&) { return std::nullopt; }

Argv cookie_args_of(const Argv& cmd) {
  Argv out;
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == "--cookies" || cmd[i] == "--cookies-from-browser") {
      out.push_back(cmd[i]);
      out.push_back(cmd[i + 1]);
      ++i;
    }
  }
  return out;
}

Argv with_original_cookies(const Argv& cmd, const Argv& original) {
  for (const auto& a : cmd)
    if (a == "--cookies" || a == "--cookies-from-browser") return cmd;
  if (original.empty()) return cmd;
  Argv out = cmd;
  // Options stay in front of the end-of-options marker that precedes the link.
  auto dd = std::find(out.begin(), out.end(), "--");
  out.insert(dd, original.begin(), original.end());
  return out;
}

std::optional<std::string> classify_ytdlp_player_error(const std::string& text) {
  std::string l = download::ascii_lower(text);
  for (size_t p; (p = l.find("\xE2\x80\x99")) != std::string::npos;) l.replace(p, 3, "'");
  static const char* const blocks[] = {"not a bot", "rate-limit", "rate limit", "too many requests", "http error 429"};
  for (const char* b : blocks)
    if (l.find(b) != std::string::npos) return std::nullopt;
  static const char* const login[] = {"private video", "video is private", "sign in if you've been granted access",
                                      "requires authentication", "only available for registered users",
                                      "members-only content", "to provide account credentials", "protected tweet"};
  for (const char* k : login)
    if (l.find(k) != std::string::npos) return "login_required";
  return std::nullopt;
}

std::optional<std::string> cookies_file_text(const Argv& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--cookies") {
      std::ifstream f(argv[i + 1], std::ios::binary);
      if (!f) return std::nullopt;
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
  }
  return std::nullopt;
}

void mark_session_invalid(const std::string&, const std::string&, const std::optional<std::string>&) {}

void startup_mark(const std::string& label) { foundation::startup_mark(label); }
void write_startup_profile() { foundation::write_startup_profile(foundation::app_paths().documents_dir); }
void telemetry_mark_ready() {}

}  // namespace tarv::jobs::seams
