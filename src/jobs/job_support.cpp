/*
 * Turns lower-layer services into the small calls the job runner makes, several of them plain
 * forwards. The command helpers work on a copy of the argument list, whose element 0 is the
 * program; the two that edit it here recognise the tool by its file name and insert right behind
 * that element, ahead of the caller's own arguments. Tool paths come from the settled set first
 * and from a search second, and the installing variant falls back on that same lookup. Event keeps
 * its flag under its own mutex, so threads can hand a job over through it.
 */
#include "foundation/os_files.h"
#include "jobs/job_support.h"

#include <algorithm>
#include <filesystem>

#include "linkrules/output_rules.h"
#include "ffmpeg/tokenize.h"
#include "foundation/log.h"
#include "foundation/masking.h"
#include "foundation/run_commands.h"
#include "foundation/text.h"
#include "plateforme/plateforme_process.h"
#include "tools/first_use.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"

namespace tarv::jobs {

// The flag changes under the mutex so that a waiter cannot miss it between testing it and going to
// sleep. Notifying after the unlock spares woken threads a wait for that mutex.
void Event::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
void Event::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}
bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}
// Returns the flag as it stands at the end: true at once when already set, false when the time
// runs out first. Waiting does not reset it, so an event used again needs clear() beforehand.
bool Event::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
}
void Event::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

std::vector<std::string> with_utf8_output(const std::vector<std::string>& cmd) {
  std::vector<std::string> out = cmd;
  if (out.empty()) return out;
  std::string name = foundation::ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(out[0]).filename()));
  if (name.find("yt-dlp") != std::string::npos) {
    if (std::find(out.begin(), out.end(), "--encoding") == out.end())
      out.insert(out.begin() + 1, {"--encoding", "utf-8"});
  } else if (name.find("gallery-dl") != std::string::npos) {
    // Each stream is checked separately, so a setting already present is not doubled. With neither
    // present, {"gallery-dl", "URL"} gains two "-o" pairs before "URL".
    std::vector<std::string> add;
    for (const char* v : {"output.stdout.encoding=utf-8", "output.stderr.encoding=utf-8"})
      if (std::find(out.begin(), out.end(), v) == out.end()) {
        add.push_back("-o");
        add.push_back(v);
      }
    out.insert(out.begin() + 1, add.begin(), add.end());
  }
  return out;
}

namespace {
const char* const PLAIN_TITLE_PATTERN = R"(^[\s.]+)";
}  // namespace

// Holds the pattern above as Python prints it, backslash doubled, so the two must change together.
const char* const PLAIN_TITLE_UNCHANGED_LINE = R"([MetadataParser] Did not find '^[\\s.]+' in title)";

std::vector<std::string> with_plain_titles(const std::vector<std::string>& cmd) {
  std::vector<std::string> out = cmd;
  if (out.empty()) return out;
  std::string name = foundation::ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(out[0]).filename()));
  if (name.find("yt-dlp") == std::string::npos) return out;
  // The option takes three values (field, pattern, replacement), so these four elements stay
  // together in this order. Nothing looks for an earlier copy: a second call adds them again.
  out.insert(out.begin() + 1, {"--replace-in-metadata", "title", PLAIN_TITLE_PATTERN, ""});
  return out;
}

std::vector<std::string> with_ignored_config(const std::vector<std::string>& cmd) {
  return plateforme::without_tool_configuration(cmd);
}

// Only the arguments are lowered, so with `lower` set `part` must already be in lower case.
bool any_arg_contains(const std::vector<std::string>& cmd, std::string_view part, bool lower) {
  for (const auto& a : cmd)
    if ((lower ? foundation::ascii_lower(a) : a).find(part) != std::string::npos) return true;
  return false;
}

std::string tool_path(std::string_view name) {
  auto paths = tools::tool_paths();
  std::filesystem::path p = name == "ffmpeg"       ? paths.ffmpeg
                            : name == "ffprobe"    ? paths.ffprobe
                            : name == "yt-dlp"     ? paths.ytdlp
                            : name == "gallery-dl" ? paths.gallery_dl
                                                   : std::filesystem::path();
  // Before start-up settled the paths (tests, the harness), the lookup runs at the time of use.
  if (p.empty()) p = tools::get_binary_path(std::string(name));
  return foundation::path_to_utf8(p);
}

InstalledTool tool_path_installed(std::string_view name) {
  const std::string n(name);
  if (tools::first_use_install_applies(n)) {
    auto r = tools::ensure_tool(n, [](const std::string& line) { foundation::log_info(line); });
    if (r.ok) return {foundation::path_to_utf8(r.path), ""};
    return {tool_path(name), r.error};
  }
  return {tool_path(name), ""};
}

// `error` may be null and is written only on failure. run_ytdlp treats a failed split as routes
// not kept and sends no session.
std::optional<std::vector<std::string>> split_command_args(std::string_view text, std::string* error) {
  auto r = ffmpeg::split_command_args(text);
  if (!r.ok) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  return r.args;
}

std::string command_for_log(std::string_view command, size_t max_len) {
  return foundation::command_for_log(command, max_len);
}

std::string format_run_argv(const std::vector<std::string>& argv) { return foundation::format_run_argv(argv); }

std::vector<std::string> collapse_retry_commands(const std::vector<std::string>& lines) {
  return foundation::collapse_retry_commands(lines);
}

std::optional<linkrules::YtdlpOptionTable> ytdlp_options(const std::string& path) {
  auto probe = tools::known_tool_options(tools::Tool::YtDlp, foundation::path_from_utf8(path));
  // A probe that lists no options counts as unknown, so callers use their built-in table instead
  // of an empty one.
  if (!probe || probe->forms.empty()) return std::nullopt;
  return linkrules::ytdlp_option_table(probe->forms);
}

}  // namespace tarv::jobs
