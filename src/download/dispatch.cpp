// download::start_download: every job of the page's queue enters here, and the link pipelines (download,
// then convert what was downloaded) run on the page call's thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "download/dispatch.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "linkrules/jobcommand.h"
#include "linkrules/output_rules.h"
#include "linkrules/own_options.h"
#include "linkrules/page_paths.h"
#include "linkrules/titles.h"
#include "ffmpeg/output_prep.h"
#include "ffmpeg/tokenize.h"
#include "foundation/folders.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "jobs/download_names.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"

namespace tarv::download {

namespace fs = std::filesystem;
using jobs::Backend;
using jobs::JobSlot;
using linkrules::JobForm;

namespace {

const Json CANCELLED_RESULT = Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};

std::string trim(std::string_view s) { return ffmpeg::strip_unicode_space(s); }

// A private folder and file into which yt-dlp prints one value the pipeline needs (the real title, the
// final path of the download); made with mkdtemp, 0700, so that no other local user can plant a link at a
// predictable name. Only this process can register such a file with the option guard.
struct PrintFile {
  fs::path dir, file;
  ~PrintFile() { discard(); }
  void discard() {
    if (file.empty()) return;
    linkrules::forget_own_title_file(foundation::path_to_utf8(file));
    std::error_code ec;
    fs::remove_all(dir, ec);
    file.clear();
  }
};

std::unique_ptr<PrintFile> make_print_file(const std::string& what) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  fs::path tmpl = tmp / foundation::path_from_utf8("tarv_" + what + "_XXXXXX");
  if (!foundation::make_temp_folder(tmpl)) return nullptr;
  auto t = std::make_unique<PrintFile>();
  t->dir = tmpl;
  t->file = t->dir / foundation::path_from_utf8("tarv_" + what + "_" + std::to_string(foundation::process_id()) + "_" +
                                                std::to_string(++counter) + ".txt");
  linkrules::allow_own_title_file(foundation::path_to_utf8(t->file));
  return t;
}

// The lines of a print file, trimmed, blank ones left out; none on any failure.
std::vector<std::string> read_printed(const PrintFile& t) {
  std::vector<std::string> out;
  std::ifstream in(t.file, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    line = trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The title yt-dlp printed into the title file as a JSON string (`%(title)j`: a newline in a site's title
// stays inside it, never a second line); "" on any failure.
std::string read_title(const PrintFile& t) {
  auto lines = read_printed(t);
  if (lines.empty()) return "";
  auto j = foundation::parse_json(lines.front());
  return j && j->is_string() ? j->get<std::string>() : "";
}

// yt-dlp's options that print the final path of each file into `printed`, once it is in place.
std::string print_path_option(const PrintFile& printed) {
  return "--print-to-file after_move:filepath \"" + foundation::path_to_utf8(printed.file) + "\" ";
}

// yt-dlp's unfinished or intermediate files, never the job's result.
bool is_partial_name(const std::string& name) {
  static const char* const tails[] = {".part", ".ytdl", ".temp", ".tmp"};
  for (const char* t : tails) {
    std::string_view tv(t);
    if (name.size() >= tv.size() && name.compare(name.size() - tv.size(), tv.size(), tv) == 0) return true;
  }
  if (name.find(".part-Frag") != std::string::npos) return true;
  // Format pieces before the merge: "<stem>.f137.mp4".
  static const foundation::Regex piece(R"(\.f[0-9]+[a-z0-9-]*\.[A-Za-z0-9]+$)");
  return piece.search(name).has_value();
}

bool is_media_file_name(const std::string& name) {
  return !is_partial_name(name) && linkrules::is_ytdlp_media_destination(name);
}

// Picks the real media file among candidates: media names only, the largest first (a thumbnail or a side
// file never wins over the video), then the newest.
std::optional<fs::path> pick_media(const std::vector<fs::path>& candidates) {
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  fs::file_time_type best_time{};
  for (const auto& p : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || !is_media_file_name(foundation::path_to_utf8(p.filename()))) continue;
    auto size = fs::file_size(p, ec);
    auto time = fs::last_write_time(p, ec);
    if (!best || size > best_size || (size == best_size && time > best_time)) {
      best = p;
      best_size = size;
      best_time = time;
    }
  }
  return best;
}

// The names of `folder` beginning with `prefix`, before a download: a file already there is no file of the
// job's, whatever the tool says of it later, and never its temporary source to remove.
std::set<std::string> names_before(const fs::path& folder, const std::string& prefix) {
  std::set<std::string> out;
  if (prefix.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? foundation::path_from_utf8(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = foundation::path_to_utf8(it->path().filename());
    if (name.rfind(prefix, 0) == 0) out.insert(name);
  }
  return out;
}

bool made_by_this_job(const std::string& path, const std::set<std::string>& before) {
  return !before.count(foundation::path_to_utf8(foundation::path_from_utf8(path).filename()));
}

// Files of `folder` whose name begins with `prefix` (compared as written).
std::vector<fs::path> files_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? foundation::path_from_utf8(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = foundation::path_to_utf8(it->path().filename());
    if (name.rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  return out;
}

// The folder of a page's output template (where the page's allowlist let the job write).
fs::path job_folder_of(const std::string& output_template) {
  fs::path folder = foundation::path_from_utf8(output_template).parent_path();
  return folder.empty() ? foundation::path_from_utf8(".") : folder;
}

// A file of this job: a regular file in the job's folder (its links resolved), named as the job names its
// files (`stem` first when given), with nothing in its name that could end a quoted word of a command.
bool in_job(const std::string& path, const fs::path& job_folder, const std::string& stem = "") {
  const fs::path p = foundation::path_from_utf8(path);
  const std::string name = foundation::path_to_utf8(p.filename());
  if (name.empty() || name.find_first_of("\"\r\n") != std::string::npos) return false;
  if (!stem.empty() && name.rfind(stem, 0) != 0) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  const fs::path where = fs::weakly_canonical(fs::absolute(p.parent_path(), ec), ec);
  const fs::path folder = fs::weakly_canonical(fs::absolute(job_folder, ec), ec);
  return !ec && (where == folder);
}

// The file a download phase produced, as yt-dlp reported it: the final path it printed once every
// post-processor was done, else the last media file the run named (a merge, a conversion, a destination, a
// file kept from before). Never guessed from file dates: a site's Last-Modified becomes the file's date.
// Only a file in the job's own folder, named as the job names it, is ever taken.
std::optional<std::string> produced_file(Backend& b, const PrintFile* printed, const fs::path& job_folder,
                                         const std::string& stem) {
  if (printed) {
    auto lines = read_printed(*printed);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (in_job(*it, job_folder, stem)) return *it;
  }
  std::vector<std::string> reported;
  {
    JobSlot& s = b._job_slot();
    std::lock_guard l(s.mu);
    reported = s.last_run_outputs;
  }
  for (auto it = reported.rbegin(); it != reported.rend(); ++it)
    if (is_media_file_name(foundation::path_to_utf8(foundation::path_from_utf8(*it).filename())) &&
        in_job(*it, job_folder, stem))
      return *it;
  return std::nullopt;
}

// The server's name of what the download phase fetched, when the link's own name said nothing of it.
std::optional<std::string> served_title(Backend& b) {
  JobSlot& s = b._job_slot();
  std::lock_guard l(s.mu);
  return s.last_run_served_title;
}

// A title of the phase's download without the " (1)" yt-dlp gives a page's one embedded video.
std::string page_title(Backend& b, std::string title) {
  JobSlot& s = b._job_slot();
  std::lock_guard l(s.mu);
  if (s.last_run_single_embed)
    if (auto unnumbered = jobs::unnumbered_stem(title)) title = *unnumbered;
  return title;
}

// The stem every file of a temporary source starts with ("__temp_media_<tag>" of "__temp_media_<tag>.%(ext)s").
std::string template_stem(const std::string& output_template) {
  const std::string name = foundation::path_to_utf8(foundation::path_from_utf8(output_template).filename());
  return name.substr(0, name.find_first_of(".%"));
}

// What a failed or cancelled download phase left of a job's own temporary source ("__temp_" names only).
void remove_temporary_source(const std::string& output_arg) {
  jobs::remove_temp_job_files(jobs::temp_job_stems({output_arg}));
}

// A file the job made for itself goes only under the one path rule, with the job's folder as its root.
void remove_job_file(Backend& b, const std::string& path, const fs::path& job_folder, const std::string& tag) {
  if (auto kept =
          linkrules::remove_by_rule(foundation::path_from_utf8(path), linkrules::job_folder_context(job_folder)))
    foundation::log_warning(tag + "kept " + path + " (" + *kept + ")");
}

}  // namespace

// The job ends towards the page from a pipeline (a failed download phase, a missing phase): one job-end
// record and one onComplete(false, "", false), and only when the job has not ended already.
void end_pipeline_job(Backend& b, int code) {
  JobSlot& s = b._job_slot();
  if (!s.job_active.exchange(false)) return;
  std::optional<double> started;
  {
    std::lock_guard l(s.mu);
    started = s.job_started_at;
    s.job_started_at.reset();
    s.recent_job_lines.clear();
    s.cancel_temp_stems.clear();
    s.cancel_output.reset();
    s.cancel_partial.reset();
  }
  std::string elapsed = "?";
  if (started && *started != 0) {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", now - *started);
    elapsed = buf;
  }
  foundation::log_warning("job end: FAILED code=" + std::to_string(code) + " (" + elapsed + ")");
  b._call_react_callback("onComplete", Json::array({false, "", false}));
}

namespace {

struct PhaseEnd {
  bool started = false;  // the run started (false: refused before any process)
  int code = -1;
  bool cancelled = false;
};

// Runs a download phase and waits for its worker. A refused run starts no worker: the wait is skipped
// and the code is -1, never the previous job's.
PhaseEnd run_phase(Backend& b, const Json& args, double lo, double hi, const std::optional<std::string>& cookies,
                   const std::optional<std::string>& gallery_dl_range = std::nullopt,
                   bool confirmed_image_gallery = false, std::optional<long long> expected = std::nullopt,
                   bool images_only = false, bool convert_to_temp = false,
                   const std::optional<std::string>& gallery_title = std::nullopt) {
  PhaseEnd out;
  JobSlot& s = b._job_slot();
  // What the phase downloads is the job's temporary source: kept for the second phase, never announced.
  struct Hold {
    JobSlot& s;
    explicit Hold(JobSlot& slot) : s(slot) { s.hold_run_outputs = true; }
    ~Hold() { s.hold_run_outputs = false; }
  } hold{s};
  Json r = b.run_ytdlp(args, false, jobs::ProgressRange{lo, hi}, cookies, gallery_dl_range, confirmed_image_gallery,
                       expected, images_only, convert_to_temp, gallery_title);
  if (!r.value("ok", false)) return out;
  out.started = true;
  s.worker_done_event.wait();
  out.code = s.last_run_final_code.load();
  out.cancelled = s.last_run_cancelled.load();
  return out;
}

// The job was cancelled while no process ran (between the phases): the cancel already ended it.
bool cancelled_between_phases(Backend& b) { return !b._job_slot().job_active.load(); }

Json phase_failed(Backend& b, const std::string& tag, int code) {
  b._js_append_log(tag + "Download failed with code " + std::to_string(code));
  end_pipeline_job(b, code);
  return Json{{"ok", false}, {"error", "Download failed"}};
}

Json unavailable(Backend& b, const std::string& tag, const char* text) {
  b._js_append_log(tag + "ERROR: " + text);
  end_pipeline_job(b, -1);
  return Json{{"ok", false}, {"error", text}};
}

Json media_pipeline(Backend& b, const std::string& command, const std::optional<std::string>& cookies) {
  const std::string TAG = "[Media Pipeline] ";
  auto [dl_raw, enc_raw] = linkrules::cut_at_first(command, linkrules::URL_MEDIA_MARKER);
  std::string download_cmd = trim(dl_raw), encode_cmd = trim(enc_raw);
  auto split = ffmpeg::split_edit_safe_marker(encode_cmd);
  encode_cmd = split.command;
  b._js_append_log(TAG + "Phase 1: Downloading source...");
  std::string args = ffmpeg::strip_leading_binary_token(download_cmd, "yt-dlp");
  std::optional<std::string> source = linkrules::output_path_of(download_cmd);
  const fs::path job_folder = source ? job_folder_of(*source) : fs::path();
  const std::string stem = source ? template_stem(*source) : "";
  // The downloaded file is the one yt-dlp prints once it is in place (a merge or a format changes its name).
  std::unique_ptr<PrintFile> path_file = source ? make_print_file("path") : nullptr;
  if (path_file) args = print_path_option(*path_file) + args;
  std::unique_ptr<PrintFile> title_file;
  if (ffmpeg::is_fallback_output(encode_cmd)) {
    title_file = make_print_file("title");
    if (title_file) args = "--print-to-file %(title)j \"" + foundation::path_to_utf8(title_file->file) + "\" " + args;
  }
  const std::set<std::string> before = names_before(job_folder, stem);
  PhaseEnd ph = run_phase(b, Json(args), 0, 40, cookies);
  if (ph.started && ph.cancelled) return CANCELLED_RESULT;
  if (ph.code != 0) {
    if (source) remove_temporary_source(*source);
    return phase_failed(b, TAG, ph.code);
  }
  if (cancelled_between_phases(b)) return CANCELLED_RESULT;
  if (encode_cmd.empty()) {
    b._js_append_log(TAG + "Missing Phase 2 (encode) command");
    end_pipeline_job(b, -1);
    return Json{{"ok", false}, {"error", "Missing Phase 2 command"}};
  }
  std::string enc_args = ffmpeg::strip_leading_binary_token(encode_cmd, "ffmpeg");
  if (source) {
    // The encode reads the real file of the download.
    auto real = produced_file(b, path_file.get(), job_folder, stem);
    if (!real) {
      b._js_append_log(TAG + "ERROR: downloaded file not found, nothing to encode");
      remove_temporary_source(*source);
      end_pipeline_job(b, -1);
      return Json{{"ok", false}, {"error", "Downloaded file not found"}};
    }
    if (*real != *source) {
      std::string quoted = "\"" + *source + "\"";
      for (size_t at = 0; (at = enc_args.find(quoted, at)) != std::string::npos; at += real->size() + 2)
        enc_args.replace(at, quoted.size(), "\"" + *real + "\"");
      source = real;
    }
  }
  b._js_append_log(TAG + "Phase 2: Encoding with your settings...");
  if (title_file) {
    std::string title = served_title(b).value_or(linkrules::safe_file_title(page_title(b, read_title(*title_file))));
    title_file->discard();
    enc_args = ffmpeg::retitle_fallback_output(enc_args, title.empty() ? std::nullopt : std::optional(title));
  }
  if (split.edit_safe && source) {
    auto codecs = read_local_codecs(*source);
    auto v = codecs.ok ? std::optional(codecs.vcodec) : std::nullopt;
    auto a = codecs.ok ? std::optional(codecs.acodec) : std::nullopt;
    enc_args = ffmpeg::edit_safe_ffmpeg_args(enc_args, v, a, split.gpu_encoder);
  }
  // The downloaded source is removed after the encode, but never when the encode writes onto it.
  std::optional<std::string> cleanup = source;
  if (source && !made_by_this_job(*source, before)) cleanup.reset();
  if (source) {
    std::string out = ffmpeg::_last_arg(enc_args);
    std::error_code ec;
    if (out == *source || (fs::exists(foundation::path_from_utf8(out), ec) &&
                           fs::equivalent(foundation::path_from_utf8(out), foundation::path_from_utf8(*source), ec)))
      cleanup.reset();
  }
  // The download phase produced it: recorded as a job's file, the clean-up rule lets the run remove it.
  if (cleanup) b._record_job_output(*cleanup);
  Json started = b.run_ffmpeg(enc_args, true, jobs::ProgressRange{40, 100}, cleanup);
  // An encode refused before it ran (its end already sent) leaves no source behind either.
  if (!started.value("ok", false) && cleanup) remove_job_file(b, *cleanup, job_folder, TAG);
  return Json{{"ok", true}};
}

Json gif_pipeline(Backend& b, const std::string& command, const std::optional<std::string>& cookies) {
  const std::string TAG = "[GIF Pipeline] ";
  auto convert = gif_converter();
  // Without the converter the download would run for nothing: the job ends before it.
  if (!convert) return unavailable(b, TAG, GIF_UNAVAILABLE);
  auto pieces = linkrules::split_on(command, linkrules::GIF_URL_MARKER);
  std::string download_cmd = trim(pieces[0]);
  auto params = linkrules::parse_pairs(pieces.size() > 1 ? pieces[1] : "");
  std::string prefix = linkrules::param(params, "tempprefix").value_or("");
  std::string output = linkrules::param(params, "output").value_or("");
  auto cut = output.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? "" : output.substr(0, cut);
  if (folder.empty()) folder = ".";
  b._js_append_log(TAG + "Phase 1: Downloading video...");
  std::string args = ffmpeg::strip_leading_binary_token(download_cmd, "yt-dlp");
  auto out_arg = linkrules::output_path_of(download_cmd);
  const fs::path job_folder = out_arg ? job_folder_of(*out_arg) : foundation::path_from_utf8(folder);
  std::unique_ptr<PrintFile> path_file = make_print_file("path");
  if (path_file) args = print_path_option(*path_file) + args;
  const std::set<std::string> before = names_before(job_folder, prefix);
  PhaseEnd ph = run_phase(b, Json(args), 0, 30, cookies);
  if (ph.started && ph.cancelled) return CANCELLED_RESULT;
  if (ph.code != 0) {
    if (out_arg) remove_temporary_source(*out_arg);
    return phase_failed(b, TAG, ph.code);
  }
  if (cancelled_between_phases(b)) return CANCELLED_RESULT;

  std::optional<std::string> video = produced_file(b, path_file.get(), job_folder, prefix), title;
  if (!prefix.empty()) {
    // Without a report from yt-dlp, the video among "<prefix>_*": never a partial, thumbnail, subtitle or
    // info file.
    if (!video)
      if (auto best = pick_media(files_with_prefix(job_folder, prefix + "_"));
          best && in_job(foundation::path_to_utf8(*best), job_folder))
        video = foundation::path_to_utf8(*best);
    if (video) {
      std::string stem = foundation::path_to_utf8(foundation::path_from_utf8(*video).stem());
      if (stem.rfind(prefix + "_", 0) == 0) title = page_title(b, stem.substr(prefix.size() + 1));
    }
  }
  if (auto served = served_title(b)) title = served;
  std::error_code ec;
  if (!video || !fs::exists(foundation::path_from_utf8(*video), ec)) {
    b._js_append_log(TAG + "ERROR: downloaded video not found, nothing to convert");
    if (out_arg) remove_temporary_source(*out_arg);
    end_pipeline_job(b, -1);
    return Json{{"ok", false}, {"error", "Downloaded video not found"}};
  }
  b._js_append_log(TAG + "Phase 2: Converting to GIF...");
  if (auto t = linkrules::param(params, "title"); t && !t->empty()) {
    std::string decoded = linkrules::first_chars(linkrules::percent_decode(*t), 100);
    if (!decoded.empty()) title = decoded;
  }
  Json gp = linkrules::gif_params_from(params);
  gp["input_path"] = *video;
  gp["output_path"] = linkrules::gif_pipeline_output(params, folder, title, *video);
  // Named after the title, the GIF takes the size it was made at once the conversion knows it.
  if (title && !title->empty()) gp["name_title"] = *title;
  gp["clip_args"] = "";
  Json result;
  try {
    result = convert(b, gp, jobs::ProgressRange{30, 100});
  } catch (...) {
    result = nullptr;
  }
  // The downloaded video goes, whatever the result, but never when it is the GIF itself, and only under the
  // one path rule (a media file in the job's folder).
  if (fs::exists(foundation::path_from_utf8(*video), ec) && *video != gp["output_path"].get<std::string>() &&
      made_by_this_job(*video, before) &&
      !linkrules::remove_by_rule(foundation::path_from_utf8(*video), linkrules::job_folder_context(job_folder)))
    b._js_append_log(TAG + "Cleaned up temporary video");
  if (result.is_object() && result.value("ok", false)) {
    b._js_append_log(TAG + "GIF created successfully!");
    return Json{{"ok", true}};
  }
  // Options refused before the conversion ran: the job still gets its one end.
  bool refused = result.is_object() && result.value("refused", false);
  std::string error = result.is_object() && result.contains("error") && result["error"].is_string()
                          ? result["error"].get<std::string>()
                          : "unknown error";
  b._js_append_log(TAG + "GIF conversion failed: " + error);
  if (refused) end_pipeline_job(b, -1);
  return Json{{"ok", false}, {"error", error}};
}

Json image_pipeline(Backend& b, const std::string& command, const std::optional<std::string>& cookies,
                    const std::optional<std::string>& gallery_dl_range, std::optional<long long> expected,
                    bool images_only) {
  const std::string TAG = "[Image Pipeline] ";
  auto [dl_raw, rest] = linkrules::cut_at_first(command, linkrules::IMAGE_CONVERSION_MARKER);
  std::string download_cmd = trim(dl_raw);
  auto params = linkrules::parse_pairs(rest);
  auto out = linkrules::output_path_of(download_cmd);
  if (!out) {
    b._js_append_log(TAG + "Missing -o in Phase 1 command");
    end_pipeline_job(b, -1);
    return Json{{"ok", false}, {"error", "Missing output path"}};
  }
  auto convert = image_converter();
  if (!convert) return unavailable(b, TAG, IMAGE_UNAVAILABLE);
  std::string folder = foundation::path_to_utf8(foundation::path_from_utf8(*out).parent_path());
  if (folder.empty()) folder = ".";
  std::optional<std::string> gallery_title;
  if (auto t = linkrules::param(params, "gallery_title")) {
    std::string d = linkrules::percent_decode(*t);
    if (!d.empty()) gallery_title = d;
  }
  b._js_append_log(TAG + "Phase 1: Downloading original image(s)...");
  PhaseEnd ph = run_phase(b, Json(ffmpeg::strip_leading_binary_token(download_cmd, "yt-dlp")), 0, 50, cookies,
                          gallery_dl_range, true, expected, images_only, true, gallery_title);
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> temp_dir;
  {
    JobSlot& s = b._job_slot();
    std::lock_guard l(s.mu);
    if (ph.started) {
      files = std::move(s.last_temp_gallery_files);
      temp_dir = std::move(s.last_temp_gallery_dir);
    }
    s.last_temp_gallery_files.reset();
    s.last_temp_gallery_dir.reset();
  }
  // The job's own temporary folder ("__temp_img_" in the output folder): its files go under the one path rule
  // with the folder as their root, then the folder when nothing else is left in it.
  auto drop_temp = [&] {
    std::error_code ec;
    if (!temp_dir || !fs::is_directory(fs::symlink_status(foundation::path_from_utf8(*temp_dir), ec))) return;
    const fs::path dir = foundation::path_from_utf8(*temp_dir);
    if (foundation::path_to_utf8(dir.filename()).rfind("__temp_img_", 0) != 0) return;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    for (const auto& f : files) linkrules::remove_by_rule(f, linkrules::job_folder_context(dir));
    fs::remove(dir, ec);  // only when empty
  };
  if (ph.started && ph.cancelled) {
    drop_temp();
    return CANCELLED_RESULT;
  }
  if (ph.code != 0 || !files || files->empty()) {
    drop_temp();
    return phase_failed(b, TAG, ph.code);
  }
  if (cancelled_between_phases(b)) {
    drop_temp();
    return CANCELLED_RESULT;
  }
  b._js_append_log(TAG + "Phase 2: Converting with your settings...");
  Json ip = Json::object();
  for (const auto& [k, v] : params)
    if (linkrules::is_image_setting_key(k)) ip[k] = v;
  ip["input_paths"] = *files;
  ip["output_dir"] = folder;
  ip["cleanup_temp_dir"] = temp_dir ? Json(*temp_dir) : Json(nullptr);
  try {
    convert(b, ip, jobs::ProgressRange{50, 100});
  } catch (...) {
    drop_temp();
    throw;
  }
  return Json{{"ok", true}};
}

// One argument quoted as the page quotes it in a command text.
std::string page_quoted(const std::string& arg) {
#ifdef _WIN32
  return "\"" + arg + "\"";
#else
  std::string q = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') q += '\\';
    q += c;
  }
  return q + "\"";
#endif
}

// A conversion told never to write over a file ("-n") whose output is already there takes the first free
// "name (n)" beside it instead of failing, as Images and GIF do.
std::string with_free_conversion_output(const std::string& args) {
  std::string error;
  auto list = jobs::split_command_args(args, &error);
  if (!list || list->size() < 2 || std::find(list->begin(), list->end(), "-n") == list->end()) return args;
  const std::string out = list->back();
  std::error_code ec;
  if (out.empty() || out == "-" || !fs::exists(fs::symlink_status(foundation::path_from_utf8(out), ec))) return args;
  const std::string free = foundation::path_to_utf8(foundation::free_output_path(foundation::path_from_utf8(out)));
  const std::string old_text = page_quoted(out), new_text = page_quoted(free);
  std::string trimmed = trim(args);
  if (trimmed.size() < old_text.size() || trimmed.compare(trimmed.size() - old_text.size(), old_text.size(), old_text))
    return args;
  return trimmed.substr(0, trimmed.size() - old_text.size()) + new_text;
}

// A conversion that refused its options before running anything: reported like an error of the job
// command, which gives its slot back with its one job end.
Json refused_start(Backend& b, const std::string& error) {
  foundation::log_error("start_download failed: " + error);
  b._js_append_log("ERROR starting download: " + error);
  end_pipeline_job(b, -1);
  return Json{{"ok", false}, {"error", error}};
}

bool is_refusal(const Json& r) {
  return r.is_object() && r.value("refused", false) && r.value("error", Json()).is_string();
}

Json run_local(Backend& b, Converter convert, const char* unavailable_text, const char* failed_text,
               const Json& record) {
  if (!convert) return unavailable(b, "", unavailable_text);
  Json r = convert(b, record, jobs::ProgressRange{});
  if (is_refusal(r)) return refused_start(b, r["error"].get<std::string>());
  if (r.is_object() && r.value("ok", false)) return Json{{"ok", true}};
  std::string error =
      r.is_object() && r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : failed_text;
  return Json{{"ok", false}, {"error", error}};
}

}  // namespace

namespace {

Json start_download_on(Backend& b, const DownloadRequest& asked) {
  const std::string& command = asked.command;
  b._log_job_start(command);
  try {
    const auto& cookies = asked.cookies_txt;
    const auto& gallery_dl_range = asked.gallery_dl_range;
    const bool confirmed = asked.confirmed_image_gallery;
    const auto& expected = asked.gallery_expected_count;
    const bool images_only = asked.gallery_images_only;
    switch (linkrules::job_form(command)) {
      case JobForm::GifLocal: {
        auto params = linkrules::parse_pairs(linkrules::params_between_markers(command, linkrules::GIF_LOCAL_MARKER));
        return run_local(b, gif_converter(), GIF_UNAVAILABLE, "GIF conversion failed",
                         linkrules::gif_params_from(params));
      }
      case JobForm::ImageLocal: {
        auto params = linkrules::parse_pairs(linkrules::params_between_markers(command, linkrules::IMAGE_LOCAL_MARKER));
        return run_local(b, image_converter(), IMAGE_UNAVAILABLE, "Image conversion failed",
                         linkrules::image_params_local_from(params));
      }
      case JobForm::GifUrl: return gif_pipeline(b, command, cookies);
      case JobForm::UrlMedia: return media_pipeline(b, command, cookies);
      case JobForm::ImageFramesUrl: {
        auto frames = frames_pipeline();
        if (!frames) return unavailable(b, "[Image Pipeline] ", FRAMES_UNAVAILABLE);
        return frames(b, command, cookies);
      }
      case JobForm::ImageConversion:
        return image_pipeline(b, command, cookies, gallery_dl_range, expected, images_only);
      case JobForm::PlainYtdlp:
        b.run_ytdlp(Json(ffmpeg::strip_leading_binary_token(command, "yt-dlp")), true, jobs::ProgressRange{}, cookies,
                    gallery_dl_range, confirmed, expected, images_only);
        return Json{{"ok", true}};
      case JobForm::PlainFfmpeg:
        b.run_ffmpeg(with_free_conversion_output(ffmpeg::strip_leading_binary_token(command, "ffmpeg")));
        return Json{{"ok", true}};
    }
    throw std::logic_error("unknown job form");
  } catch (const std::exception& e) {
    foundation::log_error(std::string("start_download failed: ") + e.what());
    b._js_append_log(std::string("ERROR starting download: ") + e.what());
    end_pipeline_job(b, -1);  // the refused job gives its slot back, with its one job end
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (...) {
    foundation::log_error("start_download failed: unknown error");
    b._js_append_log("ERROR starting download: unknown error");
    end_pipeline_job(b, -1);
    return Json{{"ok", false}, {"error", "unknown error"}};
  }
}

}  // namespace

foundation::PageRequest<DownloadRequest> DownloadRequest::from_page(const foundation::PageArgs& args) {
  using foundation::page_arg;
  auto command = foundation::page_text(page_arg(args, 0));
  if (!command) return std::string("the job command must be text");
  DownloadRequest r(std::move(*command));
  r.cookies_txt = foundation::page_text(page_arg(args, 1));
  r.gallery_dl_range = foundation::page_text(page_arg(args, 2));
  r.confirmed_image_gallery = foundation::page_truth(page_arg(args, 3));
  r.gallery_expected_count = foundation::page_count(page_arg(args, 4));
  r.gallery_images_only = foundation::page_truth(page_arg(args, 5));
  return r;
}

Json start_download(jobs::Backend& b, const DownloadRequest& asked) { return start_download_on(b, asked); }

DownloadPhaseEnd run_download_phase(jobs::Backend& b, const std::string& ytdlp_args, double lo, double hi,
                                    const std::optional<std::string>& cookies_txt) {
  auto r = run_phase(b, Json(ytdlp_args), lo, hi, cookies_txt);
  return DownloadPhaseEnd{r.started, r.code, r.cancelled};
}

}  // namespace tarv::download
