// Services of other subsystems that the job runner calls, each forwarding to its owner: the ffmpeg policy
// (retry builders, GPU bookkeeping, empty outputs), the info JSON cache (infocache/), the cookie sources and
// sessions (cookies/), the start-up marks, and telemetry's ready mark (a hook the program installs, so the
// runner never links diagnostics). Small fixed rules of those subsystems that the worker needs (stale info
// JSON errors, player-error class, cookie pairs) are reached through here too.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cookies/cookie_source.h"

namespace tarv::jobs {
class Backend;
}

namespace tarv::jobs::seams {

using Argv = std::vector<std::string>;

// ---- Encoder and ffmpeg argument policy ----
// Retry builders: the argument list to retry with, or none. `cmd` begins with the program; the hardware
// encoder's software rerun takes an encoder that program holds.
std::optional<Argv> stream_copy_reencode_args(const Argv& cmd, const std::vector<std::string>& lines_lower);
std::optional<Argv> gpu_encoder_cpu_fallback_args(const Argv& cmd, const std::vector<std::string>& lines_lower);
std::optional<Argv> encoder_settings_fallback_args(const Argv& cmd, const std::vector<std::string>& lines_lower);
// (hardware encoder name, position) of the last -c:v / -vcodec naming a hardware encoder.
std::optional<std::pair<std::string, size_t>> gpu_encoder_of(const Argv& cmd);
std::optional<std::string> gpu_encoder_failure_line(const std::string& enc,
                                                    const std::vector<std::string>& lines_lower);
// The software encoder the ffmpeg of `cmd` (its program first) holds for a hardware encoder; "" when none.
std::string gpu_software_replacement(const Argv& cmd, const std::string& enc);
// The software encoders that would replace it, for a message ("libx265 or libx264").
std::string gpu_software_wanted(const std::string& enc);
void forget_cached_gpu_encoder(const std::string& name);
void record_gpu_fallback(const std::string& encoder, const std::string& replacement,
                         const std::optional<std::string>& error_line);
// The 0-byte output (last argument, a regular file) an ffmpeg run left; its path, or none.
std::optional<std::string> empty_ffmpeg_output(const Argv& cmd);

// ---- Remote media information (cached info JSON) ----
bool is_stale_info_json_error(const std::string& line);
void forget_info_json(const std::string& key);
std::optional<std::string> info_json_key_for_url(const std::string& url);
std::optional<std::string> reusable_info_json(const std::string& key, const std::string& auth_tag);
// The folder of the cached info JSON files: cache/info_json in the data folder (not created here).
std::filesystem::path _info_json_dir();
// Cache key of a link other than a YouTube video: the X key of an X status link, else "u-" + 24 hex digits
// of the SHA-256 of the trimmed link cut at "#"; "-e<entry>" appended for entry >= 1. None for an empty text
// and for a YouTube video link.
std::optional<std::string> url_info_json_key(const std::string& url, std::optional<long long> entry = std::nullopt);
// Authentication tag of a yt-dlp argument list (tokens or one command line) and the jar text it wrote:
// "jar:<account>", "browser:<16 hex>", "authprofile", "anon" or "other" (never reused).
std::string info_json_auth_tag_for(const Argv& cmd_args, const std::optional<std::string>& jar_txt = std::nullopt);

// ---- Site sessions and cookies ----
using CookieSource = cookies::CookieSource;
CookieSource select_cookie_source(const std::string& target, const std::optional<std::string>& cookies_txt,
                                  bool session, bool youtube_anonymous);
std::optional<std::string> browser_session_cookies_for(const std::string& url);
Argv cookie_args_of(const Argv& cmd);
Argv with_original_cookies(const Argv& cmd, const Argv& original_cookie_args);
std::optional<std::string> classify_ytdlp_player_error(const std::string& text);
// The account fingerprint of a Netscape cookie text: SHA-256 of its login cookies of any known service, else
// of all its cookies; none when the text holds no cookie record.
std::optional<std::string> _jar_account_fingerprint(const std::string& cookies_txt);
// A value for a libmpv key=value list: "%" + its UTF-8 byte length + "%" + the value.
std::string _mpv_kv_value(const std::string& value);
std::optional<std::string> cookies_file_text(const Argv& argv);

// ---- Start-up and diagnostics ----
void startup_mark(const std::string& label);
void write_startup_profile();
// Marks the telemetry session ready; the diagnostics subsystem sets what it does (nothing until then).
void telemetry_mark_ready();
void set_telemetry_mark_ready(std::function<void()> hook);

}  // namespace tarv::jobs::seams
