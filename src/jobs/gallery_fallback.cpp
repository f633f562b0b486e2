#include "jobs/gallery_fallback.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "linkrules/page_commands.h"
#include "linkrules/page_paths.h"
#include "linkrules/titles.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/regex.h"
#include "cookies/invalid_sessions.h"
#include "jobs/backend.h"
#include "jobs/download_names.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"
#include "jobs/seams.h"
#include "plateforme/child_process.h"
#include "tools/first_use.h"

namespace tarv::jobs {

namespace fs = std::filesystem;
using foundation::Regex;

std::string find_program(const std::string& name) {
  if (plateforme::IS_WINDOWS) {
    // Names without ".exe" and ";" between the folders of PATH: the platform layer's search.
    auto found = plateforme::find_executable(name);
    return found ? foundation::path_to_utf8(*found) : "";
  }
  if (name.find('/') != std::string::npos)
    return foundation::is_executable_file(foundation::path_from_utf8(name)) ? name : "";
  std::string paths = foundation::get_env("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t end = paths.find(':', start);
    std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (foundation::is_executable_file(foundation::path_from_utf8(cand))) return cand;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

void cleanup_temp_dir_silent(const std::string& dir) {
  try {
    std::error_code ec;
    if (!dir.empty() && fs::is_directory(foundation::path_from_utf8(dir), ec))
      fs::remove_all(foundation::path_from_utf8(dir), ec);
  } catch (...) {
    // Silent by name: a temporary folder left behind is harmless.
  }
}

namespace {

// The gallery-dl run of a post: its command, the folder it writes into (a private temporary one when the
// pictures are converted afterwards) and where the job's output goes.
struct GalleryRun {
  std::vector<std::string> argv;
  std::string output_dir, temp_dir;
  fs::path files_folder;  // where a produced file must lie
};

// The run of `url` beside the yt-dlp command's output (-o), with its cookies; none, said in the job's log,
// when there is no gallery-dl, no output folder, or a page value the allowlist refuses.
std::optional<GalleryRun> gallery_run(Backend& b, const std::string& url, const std::vector<std::string>& cmd,
                                      const GalleryOptions& o) {
  std::string gdl = tool_path("gallery-dl");
  // Missing on Windows: installed now, on its first use.
  if (tools::first_use_install_applies("gallery-dl")) {
    auto ready = tools::ensure_tool("gallery-dl", [&b](const std::string& line) { b._js_append_log(line); });
    if (!ready.ok) {
      b._js_append_log("[Image Fallback] " + ready.error + " -- skipping.");
      return std::nullopt;
    }
    gdl = foundation::path_to_utf8(ready.path);
  }
  if (find_program(gdl).empty()) {
    b._js_append_log("[Image Fallback] gallery-dl.exe not found -- skipping.");
    return std::nullopt;
  }
  std::optional<std::string> output_path;
  for (size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == "-o") {
      output_path = cmd[i + 1];
      break;
    }
  if (!output_path) {
    b._js_append_log("[Image Fallback] No output directory known -- skipping.");
    return std::nullopt;
  }
  GalleryRun g;
  g.output_dir = foundation::path_to_utf8(foundation::path_from_utf8(*output_path).parent_path());
  if (g.output_dir.empty()) g.output_dir = ".";
  if (o.convert_to_temp) {
    g.temp_dir = foundation::path_to_utf8(foundation::path_from_utf8(g.output_dir) /
                                          foundation::path_from_utf8("__temp_img_" + uuid4_hex().substr(0, 10)));
    fs::create_directories(foundation::path_from_utf8(g.temp_dir));
  }
  bool une_seule =
      o.expected_count && *o.expected_count == 1 && (!o.range_limit || o.range_limit->empty()) && !o.images_only;
  std::optional<std::string> title =
      (o.title && !o.title->empty()) ? o.title : linkrules::gallery_title_from_output(*output_path);
  std::optional<std::string> tpl = linkrules::gallery_dl_filename(title, !une_seule);
  auto& argv = g.argv;
  argv = {gdl, "-D", g.temp_dir.empty() ? g.output_dir : g.temp_dir};
  if (o.quoted) argv.insert(argv.end(), {"-o", "quoted=true"});
  if (o.range_limit && !o.range_limit->empty()) argv.insert(argv.end(), {"--range", *o.range_limit});
  if (o.images_only) argv.insert(argv.end(), {"--filter", "extension not in ('mp4', 'mov', 'webm', 'mkv', 'm4v')"});
  if (tpl && !tpl->empty()) argv.insert(argv.end(), {"-f", *tpl});
  for (size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == "--cookies" || cmd[i] == "--cookies-from-browser") {
      argv.insert(argv.end(), {cmd[i], cmd[i + 1]});
      break;
    }
  // The link after the end-of-options marker: a link can never be read as an option.
  argv.insert(argv.end(), {"--", url});
  // Page values reach this run (the range, the title made a file name): only the application's own options,
  // each of its shape, ever run.
  if (auto bad = linkrules::gallery_dl_args_refusal(std::vector<std::string>(argv.begin() + 1, argv.end()))) {
    b._js_append_log("[Image Fallback] ERROR: " + bad->message());
    if (!g.temp_dir.empty()) cleanup_temp_dir_silent(g.temp_dir);
    return std::nullopt;
  }
  g.files_folder =
      fs::weakly_canonical(fs::absolute(foundation::path_from_utf8(g.temp_dir.empty() ? g.output_dir : g.temp_dir)));
  argv = with_ignored_config(with_utf8_output(argv));
  return g;
}

// The files a run named, new and already there.
struct GalleryFiles {
  std::vector<std::string> all;
  long long new_files = 0, already_present = 0;
};

// gallery-dl's lines: each shown; a login wall marks the session invalid; a path that exists in the run's
// folder is a produced file ("# path": one already there), counted against the expected number.
void read_gallery_lines(Backend& b, JobSlot& s, JobProcess& p, const std::string& url, const GalleryRun& g,
                        const GalleryOptions& o, GalleryFiles& f) {
  p.read_lines([&](const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) return true;
    b._js_append_log(line);
    if (line[0] == '[') {
      if (linkrules::is_login_wall_text(line)) {
        s.last_gallery_fallback_login_required = true;
        auto svc = linkrules::service_from_url(url);
        tarv::cookies::mark_session_invalid(
            svc.value_or(""), o.auth_source,
            o.auth_source == "browser" ? seams::cookies_file_text(g.argv) : std::nullopt);
      }
      return true;
    }
    bool present = line.rfind("# ", 0) == 0;
    std::string path = present ? line.substr(2) : line;
    // Only a path that really exists in the run's own folder is a produced file: a merged warning, a
    // traceback line or a name split by a line break is not.
    std::error_code ec;
    if (!fs::exists(foundation::path_from_utf8(path), ec)) return true;
    const fs::path abs = fs::absolute(foundation::path_from_utf8(path), ec);
    if (!linkrules::lies_inside_folder(fs::weakly_canonical(abs.parent_path(), ec) / abs.filename(), g.files_folder))
      return true;
    // A new file whose name would run on a double-click gets a harmless tail before anyone is told of it.
    if (!present)
      if (auto now = give_runnable_file_harmless_name(foundation::path_from_utf8(path))) {
        const std::string was = foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
        b._js_append_log("[Image Fallback] Saved as " + foundation::path_to_utf8(now->filename()) + " (was " + was +
                         ")" + runnable_rename_note(was));
        path = foundation::path_to_utf8(*now);
      }
    f.all.push_back(path);
    if (o.expected_count && *o.expected_count != 0) {
      long long seen = static_cast<long long>(f.all.size());
      long long pct =
          std::min<long long>(100, static_cast<long long>(static_cast<double>(seen) / *o.expected_count * 100));
      double v = o.progress_scale ? o.progress_scale(static_cast<double>(pct)) : static_cast<double>(pct);
      b._call_react_callback("onProgress", Json::array({v, "", ""}));
      b._js_append_log("[Image Fallback] Downloading image " + std::to_string(seen) + "/" +
                       std::to_string(*o.expected_count) + "...");
    }
    if (line[0] == '#') ++f.already_present;
    else ++f.new_files;
    return true;
  });
}

// A run that produced files: kept for the conversion that follows, or (turned into audio for an audio job)
// reported — the picture a link names by its index, the one file, or the list.
void report_gallery_files(Backend& b, JobSlot& s, const std::string& url, const std::vector<std::string>& cmd,
                          const GalleryOptions& o, const GalleryRun& g, GalleryFiles& f) {
  const long long total = f.new_files + f.already_present;
  if (o.convert_to_temp) {
    {
      std::lock_guard l(s.mu);
      s.last_temp_gallery_files = f.all;
      s.last_temp_gallery_dir = g.temp_dir;
    }
    b._js_append_log("[Image Fallback] Downloaded " + std::to_string(f.new_files) + " image(s) to convert.");
    return;
  }
  auto all_files = gallery_files_to_audio(b, s, f.all, cmd);
  std::optional<long long> index;
  if (!o.images_only) {
    static const Regex photo(R"(/photo/(\d+))");
    static const Regex img(R"([?&]img_index=(\d+))");
    if (auto m = photo.search(url)) index = std::atoll(m->group(1).c_str());
    else if (auto m2 = img.search(url)) index = std::atoll(m2->group(1).c_str());
  }
  if (index && !all_files.empty() && *index >= 1 && *index <= static_cast<long long>(all_files.size())) {
    b._call_react_callback("onOutputDetected", Json::array({all_files[static_cast<size_t>(*index - 1)]}));
  } else if (all_files.size() == 1) {
    b._call_react_callback("onOutputDetected", Json::array({all_files[0]}));
  } else if (all_files.size() > 1) {
    std::lock_guard l(s.mu);
    s.last_gallery_files = all_files;
  }
  if (f.already_present > 0)
    b._js_append_log("[Image Fallback] " + std::to_string(f.new_files) + " new image(s), " +
                     std::to_string(f.already_present) + " already present (" + std::to_string(total) + " total).");
  else b._js_append_log("[Image Fallback] Downloaded " + std::to_string(f.new_files) + " image(s).");
}

}  // namespace

bool try_gallery_dl_fallback(Backend& b, JobSlot& s, const std::string& url, const std::vector<std::string>& cmd,
                             const GalleryOptions& o) {
  s.last_gallery_fallback_login_required = false;
  auto g = gallery_run(b, url, cmd, o);
  if (!g) return false;
  b._js_append_log("[Image Fallback] No video track on this post -- retrying as an image gallery (gallery-dl)...");
  auto failed = [&](const std::string& why) {
    b._js_append_log("[Image Fallback] gallery-dl error: " + why);
    if (!g->temp_dir.empty()) cleanup_temp_dir_silent(g->temp_dir);
    return false;
  };
  try {  // the file system's own refusals while the files are read
    std::string error;
    auto p = JobProcess::start(g->argv, &error, s.proc_paused);
    if (!p) return failed(error);
    s.set_proc(p);
    b._record_run_command(g->argv);
    GalleryFiles f;
    read_gallery_lines(b, s, *p, url, *g, o, f);
    p->close_output();
    const int code = p->wait();
    const long long total = f.new_files + f.already_present;
    if (code == 0 && total > 0) {
      report_gallery_files(b, s, url, cmd, o, *g, f);
      return true;
    }
    b._js_append_log("[Image Fallback] gallery-dl found nothing to download (code " + std::to_string(code) + ").");
    if (!g->temp_dir.empty()) cleanup_temp_dir_silent(g->temp_dir);
    if (!o.quoted && total == 0 && linkrules::service_from_url(url) == "twitter" &&
        !s.last_gallery_fallback_login_required && !s.cancelled_by_user) {
      b._js_append_log("[Image Fallback] Nothing on the post itself -- trying its quoted post.");
      GalleryOptions q = o;
      q.quoted = true;
      return try_gallery_dl_fallback(b, s, url, cmd, q);
    }
    return false;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

std::vector<std::string> gallery_files_to_audio(Backend& b, JobSlot& s, const std::vector<std::string>& files,
                                                const std::vector<std::string>& cmd) {
  bool audio = std::find(cmd.begin(), cmd.end(), "-x") != cmd.end() ||
               std::find(cmd.begin(), cmd.end(), "--extract-audio") != cmd.end();
  if (!audio) return files;
  std::string fmt;
  auto it = std::find(cmd.begin(), cmd.end(), "--audio-format");
  if (it != cmd.end() && it + 1 != cmd.end()) fmt = foundation::ascii_lower(*(it + 1));
  if (fmt.empty() || fmt == "best") fmt = "m4a";
  std::vector<std::vector<std::string>> sets;
  std::string ext = fmt;
  if (fmt == "mp3") sets = {{"-c:a", "libmp3lame", "-q:a", "2"}};
  else if (fmt == "opus") sets = {{"-c:a", "libopus"}};
  else if (fmt == "flac") sets = {{"-c:a", "flac"}};
  else if (fmt == "wav") sets = {{"-c:a", "pcm_s16le"}};
  else if (fmt == "ogg" || fmt == "vorbis") {
    sets = {{"-c:a", "libvorbis"}};
    ext = "ogg";
  } else {
    sets = {{"-c:a", "copy"}, {"-c:a", "aac", "-b:a", "192k"}};
    // A codec name that is no container (alac) cannot be written as its own extension: use m4a.
    if (fmt == "alac") ext = "m4a";
  }
  static const std::vector<std::string> video_exts = {".mp4", ".mkv", ".webm", ".mov", ".m4v", ".flv", ".ts"};
  std::vector<std::string> out;
  bool stop = false;
  for (const auto& f : files) {
    std::string fe = foundation::ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(f).extension()));
    if (stop || std::find(video_exts.begin(), video_exts.end(), fe) == video_exts.end()) {
      out.push_back(f);
      continue;
    }
    if (s.cancelled_by_user) {
      stop = true;
      out.push_back(f);
      continue;
    }
    std::string target = foundation::path_to_utf8(foundation::path_from_utf8(f).replace_extension("." + ext));
    bool ok = false;
    for (const auto& set : sets) {
      std::vector<std::string> argv{tool_path("ffmpeg"), "-v", "error", "-y", "-i", f, "-vn"};
      argv.insert(argv.end(), set.begin(), set.end());
      argv.push_back(target);
      std::string err;
      auto p = JobProcess::start(argv, &err, s.proc_paused);
      if (!p) continue;
      s.set_proc(p);
      int code = p->wait();
      std::error_code ec;
      if (code == 0 && fs::exists(foundation::path_from_utf8(target), ec) &&
          fs::file_size(foundation::path_from_utf8(target), ec) > 0) {
        ok = true;
        break;
      }
      if (s.cancelled_by_user) break;
    }
    if (ok) {
      // The video the audio came from goes under the one path rule, its folder as the root.
      linkrules::remove_by_rule(foundation::path_from_utf8(f),
                                linkrules::job_folder_context(foundation::path_from_utf8(f).parent_path()));
      b._js_append_log("[Gallery Fallback] Audio extracted: " +
                       foundation::path_to_utf8(foundation::path_from_utf8(target).filename()));
      out.push_back(target);
    } else {
      b._js_append_log("[Gallery Fallback] Audio extraction failed, keeping " +
                       foundation::path_to_utf8(foundation::path_from_utf8(f).filename()));
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace tarv::jobs
