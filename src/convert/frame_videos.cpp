// Frames of linked videos: the video of a frame key is downloaded once, kept in a private folder (one
// sub-folder per key), reused by every frame of that key, and deleted when the page releases the key.

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "convert/backend_convert.h"
#include "convert/frames.h"
#include "convert/image_conversion.h"
#include "download/pipeline_services.h"
#include "linkrules/jobcommand.h"
#include "linkrules/titles.h"
#include "ffmpeg/tokenize.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"

namespace tarv::convert {

namespace fs = std::filesystem;

namespace {

// Extracts one frame of a linked video as a picture job. pipeline_frames_url reads the key from
// the command, looks it up in the registry, downloads the video on a miss, records the outcome and
// hands the file to run_image_conversion. An entry with a non-empty error marks a failed download;
// otherwise path and title describe the kept file. release_frame_video drops the entry and its
// files. The registry lock is held for single lookups or writes, not during a download or
// conversion, and it is not recursive.
struct FrameEntry {
  std::string path, title, error;
};

std::mutex g_registry_mu;
std::map<std::string, FrameEntry> g_registry;
std::mutex g_folder_mu;
bool g_purged = false;  // under g_folder_mu

// The suffixes catch unfinished yt-dlp files. The search for ".part-" is needed as well, because a
// fragment such as "k_clip.mp4.part-Frag12" does not end in ".part".
bool partial_name(const std::string& name) {
  auto ends = [&](const char* s) {
    std::string e(s);
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  return ends(".part") || ends(".ytdl") || ends(".temp") || name.find(".part-") != std::string::npos;
}

// Ends the job with -1 as well as building the answer, so it is used on paths where the job is
// still open. The cancel paths return their own answer without it.
Json failure(jobs::Backend& b, const std::string& message, const std::string& log) {
  b._js_append_log("[Frames] " + log);
  download::end_pipeline_job(b, -1);
  return Json{{"ok", false}, {"error", message}};
}

}  // namespace

// The key becomes a folder name, a file name prefix and part of a yt-dlp output template. Limiting
// it to 1 to 64 ASCII letters, digits, "_" and "-" keeps out separators, dots, quotes and "%".
bool is_frame_key(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::optional<fs::path> _dossier_videos_frames() {
  std::lock_guard l(g_folder_mu);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  fs::path dir = tmp / foundation::path_from_utf8(FRAME_VIDEOS_FOLDER);
  // The purge happens once per process. A later call must leave the folder alone, since it may
  // hold videos that the registry now points to.
  if (!g_purged) {
    // Whatever is there comes from an earlier run: the registry lives in memory only.
    g_purged = true;
    fs::remove_all(dir, ec);
  }
#ifndef _WIN32
  // The shared temporary folder: the folder must be ours and private, never someone else's or a link.
  if (foundation::make_folder(dir, 0700) != 0 && errno != EEXIST) return std::nullopt;
  auto st = foundation::file_status(dir, false);
  if (!st || !st->directory() || st->owner != foundation::current_user_id()) return std::nullopt;
  // A folder that already existed may have wider rights: one found at 0755 is narrowed to 0700,
  // and refused if that fails.
  if ((st->mode & 0777) != 0700 && !foundation::set_mode(dir, 0700)) return std::nullopt;
#else
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
#endif
  return dir;
}

fs::path frame_key_folder(const fs::path& root, const std::string& cle) {
  return root / foundation::path_from_utf8(cle);
}

// Builds the path itself instead of calling _dossier_videos_frames, so listing neither creates nor
// purges the folder. A key folder that is a symbolic link is not followed and gives an empty list.
// Partial downloads are listed too.
std::vector<std::string> _fichiers_video_frames(const std::string& cle) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return out;
  fs::path dir = frame_key_folder(tmp / foundation::path_from_utf8(FRAME_VIDEOS_FOLDER), cle);
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = foundation::path_to_utf8(it->path().filename());
    // A prefix test: key "ab" takes "ab_clip.mp4" but not "abc_clip.mp4".
    if (name.rfind(cle + "_", 0) == 0) out.push_back(foundation::path_to_utf8(it->path()));
  }
  return out;
}

std::string frame_output_stem(const std::string& encoded_title, const std::string& registry_title,
                              const std::string& suffix) {
  // The title is decoded before it is cut, so the limit of 100 counts real characters and cannot
  // split a percent escape.
  std::string title = linkrules::first_chars(linkrules::percent_decode(encoded_title), 100);
  std::string safe = linkrules::safe_file_title(title);
  if (safe.empty()) safe = linkrules::safe_file_title(registry_title);
  if (safe.empty()) safe = "video";
  // Other characters are dropped, not replaced: "_f-12.5" becomes "_f125".
  std::string suf;
  for (char c : suffix)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') suf += c;
  return safe + suf;
}

Json frame_video_entry(const std::string& cle) {
  std::lock_guard l(g_registry_mu);
  auto it = g_registry.find(cle);
  if (it == g_registry.end()) return nullptr;
  if (!it->second.error.empty()) return Json{{"error", it->second.error}};
  return Json{{"path", it->second.path}, {"title", it->second.title}};
}

// Erasing the entry also forgets a recorded failure, so the next frame of the key downloads again.
// A file that cannot be deleted is only logged, and the answer is still ok.
Json release_frame_video(const Json& cle) {
  if (!is_frame_key(cle)) return Json{{"ok", false}, {"error", "Invalid key"}};
  const std::string key = cle.get<std::string>();
  {
    std::lock_guard l(g_registry_mu);
    g_registry.erase(key);
  }
  for (const auto& f : _fichiers_video_frames(key)) {
    std::error_code ec;
    fs::remove_all(foundation::path_from_utf8(f), ec);
    if (ec)
      foundation::log_info(
          "release_frame_video : " + foundation::path_to_utf8(foundation::path_from_utf8(f).filename()) +
          " non supprime (" + ec.message() + ")");
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec)
    fs::remove(frame_key_folder(tmp / foundation::path_from_utf8(FRAME_VIDEOS_FOLDER), key), ec);  // only when empty
  return Json{{"ok", true}};
}

Json pipeline_frames_url(jobs::Backend& b, const std::string& command, const std::optional<std::string>& cookies_txt) {
  auto [ytdlp_cmd, rest] = linkrules::cut_at_first(command, linkrules::IMAGE_FRAMES_URL_MARKER);
  auto pairs = linkrules::parse_pairs(rest);
  // Returns the first value of a name, or an empty string, and removes that pair. What is left in
  // pairs is later offered to the image settings, so the job's own fields must be taken out first.
  auto take = [&](const char* key) {
    std::string v;
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
      if (it->first == key) {
        v = it->second;
        pairs.erase(it);
        break;
      }
    return v;
  };
  const std::string cle = take("share");
  if (!is_frame_key(Json(cle))) return failure(b, "Invalid frame job", "Invalid frame job (share key).");

  static const foundation::Regex output_re(R"re(-o\s+"([^"]+)")re");
  auto m = output_re.search(ytdlp_cmd);
  if (!m) return failure(b, "Missing output path", "Missing -o in the download command.");
  std::string output_dir = foundation::path_to_utf8(foundation::path_from_utf8(m->group(1)).parent_path());
  // A bare file name such as "clip.mp4" has no parent folder, so the current folder is used and
  // then made absolute.
  if (output_dir.empty()) output_dir = ".";
  output_dir = foundation::path_to_utf8(fs::absolute(foundation::path_from_utf8(output_dir)));

  std::optional<FrameEntry> entry;
  {
    std::lock_guard l(g_registry_mu);
    if (auto it = g_registry.find(cle); it != g_registry.end()) entry = it->second;
  }
  // A failure is remembered until the key is released, so a page asking for many frames of one
  // video does not repeat the same failing download.
  if (entry && !entry->error.empty())
    return failure(b, "Video download failed",
                   "The download of this video already failed for another frame - not retrying.");
  std::error_code ec;
  // A video that has vanished from the disk counts as a miss and is downloaded again.
  if (entry && !fs::is_regular_file(foundation::path_from_utf8(entry->path), ec)) entry.reset();

  // Progress already used by the download. A reused video gives the conversion the full 0 to 100;
  // a fresh download takes 0 to 80 and leaves 80 to 100.
  double start = 0;
  if (entry) {
    b._js_append_log("[Frames] Reusing the video already downloaded for this post.");
  } else {
    auto root = _dossier_videos_frames();
    fs::path key_dir;
    if (root) {
      key_dir = frame_key_folder(*root, cle);
      fs::create_directories(key_dir, ec);
      if (ec) root.reset();
    }
    if (!root) {
      b._js_append_log("[Frames] The private folder of frame videos cannot be made.");
      download::end_pipeline_job(b, -1);
      return Json{{"ok", false}, {"error", "Download failed"}};
    }
    // The key and "_" in front of the title are what _fichiers_video_frames looks for; changing
    // this prefix would hide the download from both reuse and deletion.
    std::string tmpl =
        foundation::path_to_utf8(key_dir / foundation::path_from_utf8(cle + "_%(playlist_title,title).100s.%(ext)s"));
    // Only the text between the quotes of -o is replaced, so the command's other options stay as
    // they were. The original path has already given output_dir.
    std::string dl = ytdlp_cmd.substr(0, m->start(1)) + tmpl + ytdlp_cmd.substr(m->end(1));
    dl = ffmpeg::strip_leading_binary_token(dl, "yt-dlp");
    b._js_append_log("[Frames] Phase 1: downloading the video (best quality)...");
    auto ph = download::run_download_phase(b, dl, 0, 80, cookies_txt);
    std::vector<std::string> kept;
    for (const auto& f : _fichiers_video_frames(cle))
      if (!partial_name(foundation::path_to_utf8(foundation::path_from_utf8(f).filename())) &&
          fs::is_regular_file(foundation::path_from_utf8(f), ec))
        kept.push_back(f);
    // A cancel deletes the partial files but records no error, so another frame of this key may
    // still try the download.
    if (ph.started && ph.cancelled) {
      release_frame_video(Json(cle));
      return Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};
    }
    // A run refused before it started has no end to wait for: it fails here like a failed download.
    int code = ph.started ? ph.code : -1;
    // An exit code of 0 with no finished file is a failure too, recorded as "code 0". The release
    // must come before the write below, because it erases the key's entry.
    if (code != 0 || kept.empty()) {
      release_frame_video(Json(cle));
      {
        std::lock_guard l(g_registry_mu);
        g_registry[cle] = FrameEntry{"", "", "code " + std::to_string(code)};
      }
      return failure(b, "Download failed", "Video download failed with code " + std::to_string(code));
    }
    // Cuts the key and its "_" off the stem: for key "abc", "abc_My clip" gives "My clip".
    std::string stem = foundation::path_to_utf8(foundation::path_from_utf8(kept[0]).stem());
    entry = FrameEntry{kept[0], stem.size() > cle.size() ? stem.substr(cle.size() + 1) : "", ""};
    {
      std::lock_guard l(g_registry_mu);
      g_registry[cle] = *entry;
    }
    start = 80;
  }
  // A cancel that came while no process ran has already ended the job.
  if (!b._job_slot().job_active) return Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};

  std::string stem = frame_output_stem(take("title"), entry->title, take("suffix"));
  // The value is not used here; taking it only removes the pair from the settings.
  take("frame");
  b._js_append_log("[Frames] Phase 2: extracting the frame...");
  Json params = Json::object();
  // Only known image settings pass. The paths and the stem are written after this loop, so a pair
  // with one of those names cannot replace them.
  for (const auto& [k, v] : pairs)
    if (linkrules::is_image_setting_key(k)) params[k] = v;
  params["input_paths"] = Json::array({entry->path});
  params["output_dir"] = output_dir;
  params["output_stem"] = stem;
  Json r = run_image_conversion(b, ImageConversionRequest::from_record(params), jobs::ProgressRange{start, 100});
  if (r.is_object() && r.value("ok", false)) return Json{{"ok", true}};
  std::string error =
      r.is_object() && r.contains("error") && r["error"].is_string() && !r["error"].get<std::string>().empty()
          ? r["error"].get<std::string>()
          : "Image conversion failed";
  return Json{{"ok", false}, {"error", error}};
}

}  // namespace tarv::convert
