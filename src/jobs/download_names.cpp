#include "jobs/download_names.h"

#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/os_files.h"
#include "linkrules/file_names.h"
#include "linkrules/titles.h"
#include "jobs/job_support.h"
#include "mediainfo/image_readers.h"
#include "plateforme/child_process.h"
#include "tools/http_fetch.h"

namespace tarv::jobs {

namespace fs = std::filesystem;

namespace {

constexpr double PROBE_TIMEOUT_S = 30;
constexpr double HEAD_TIMEOUT_S = 10;

struct Probed {
  std::string format;
  std::vector<linkrules::ProbedStream> streams;
};

// The container and streams of a file as ffprobe reads them; none when it cannot.
std::optional<Probed> probe_container(const fs::path& file) {
  plateforme::ChildSpec spec;
  spec.argv = {tool_path("ffprobe"),
               "-v",
               "error",
               "-show_entries",
               "format=format_name:stream=codec_type,codec_name",
               "-of",
               "json",
               foundation::path_to_utf8(file)};
  spec.timeout_s = PROBE_TIMEOUT_S;
  spec.discard_stderr = true;
  auto r = plateforme::run_capture(std::move(spec));
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  auto j = foundation::parse_json(r.output);
  if (!j || !j->is_object() || !j->contains("format") || !(*j)["format"].is_object()) return std::nullopt;
  Probed p;
  p.format = (*j)["format"].value("format_name", "");
  if (j->contains("streams") && (*j)["streams"].is_array())
    for (const auto& s : (*j)["streams"])
      if (s.is_object()) p.streams.push_back({s.value("codec_type", ""), s.value("codec_name", "")});
  if (p.format.empty()) return std::nullopt;
  return p;
}

std::string extension_of(const fs::path& p) {
  std::string e = foundation::path_to_utf8(p.extension());
  return e.empty() ? e : e.substr(1);
}

}  // namespace

std::optional<std::string> served_file_name(const std::string& link) {
  tools::HttpOptions o;
  o.timeout_s = HEAD_TIMEOUT_S;
  o.total_timeout_s = HEAD_TIMEOUT_S * 2;
  o.allow_plain_http = true;  // the link the person asked for, http or https, as the tool fetched it
  o.headers = {"User-Agent: Mozilla/5.0"};
  auto r = tools::http_head(link, o);
  if (!r.ok || r.content_disposition.empty()) return std::nullopt;
  return linkrules::content_disposition_file_name(r.content_disposition);
}

std::optional<fs::path> give_runnable_file_harmless_name(const fs::path& file) {
  const auto harmless = linkrules::harmless_download_name(foundation::path_to_utf8(file.filename()));
  if (!harmless) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  const fs::path wanted = file.parent_path() / foundation::path_from_utf8(*harmless);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const fs::path target = foundation::free_output_path(wanted);
    if (foundation::rename_no_replace(file, target)) return target;
  }
  foundation::log_warning("A downloaded file with a runnable name could not be renamed: " +
                          foundation::path_to_utf8(file));
  return std::nullopt;
}

std::string runnable_rename_note(const std::string& old_name) {
  return ": a ." + linkrules::runnable_extension(old_name).value_or("") +
         " file would run when opened, so it keeps a .txt tail";
}

std::optional<std::string> unnumbered_stem(const std::string& stem) {
  static constexpr std::string_view one = " (1)";
  if (stem.size() <= one.size() || stem.compare(stem.size() - one.size(), one.size(), one) != 0) return std::nullopt;
  std::string title = stem.substr(0, stem.size() - one.size());
  if (linkrules::safe_file_title(title).empty()) return std::nullopt;
  return title;
}

DownloadName name_downloaded_file(const fs::path& file, const std::optional<std::string>& link, bool keep_stem,
                                  bool single_embed) {
  DownloadName out{file, false, std::nullopt};
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return out;
  const std::string current = extension_of(file);
  std::string stem = foundation::path_to_utf8(file.stem());
  const std::optional<std::string> page_title =
      single_embed && !keep_stem ? unnumbered_stem(stem) : std::optional<std::string>();
  if (page_title) stem = *page_title;
  std::optional<std::string> ext = current;
  // Most downloads are an MP4 or a Matroska file named as one: its first bytes tell so, and the name stays
  // without a start of ffprobe (what the probe would answer: the extension is already the container's).
  bool sniffed = false;
  if (auto head = mediainfo::read_file_head(foundation::path_to_utf8(file), 12))
    if (auto family = linkrules::sniffed_container(*head))
      sniffed = linkrules::container_extension(*family, {}, current) == current;
  if (!sniffed) {
    auto probed = probe_container(file);
    if (probed) ext = linkrules::container_extension(probed->format, probed->streams, current);
    if (!probed || !ext) ext = current;
    // A link whose name ends in no media extension said nothing of its file: the server may have named it.
    if (probed && !linkrules::is_known_media_extension(current) && link && !link->empty()) {
      if (auto served = served_file_name(*link)) {
        const fs::path name = foundation::path_from_utf8(*served);
        std::string title = linkrules::safe_file_title(foundation::path_to_utf8(name.stem()));
        if (!title.empty()) {
          out.served = title;
          if (!keep_stem) stem = title;
          // The server's own extension when it is one of the container's.
          const std::string given = extension_of(name);
          if (!given.empty() && linkrules::container_extension(probed->format, probed->streams, given) == given)
            ext = given;
        }
      }
    }
  }
  if (ext->empty()) return out;
  fs::path wanted = file.parent_path() / foundation::path_from_utf8(stem + "." + *ext);
  // The page's title already names a file there: the " (1)" it came with is then the free name it needs.
  if (page_title && stem == *page_title && fs::symlink_status(wanted, ec).type() != fs::file_type::not_found)
    wanted = file.parent_path() / foundation::path_from_utf8(*page_title + " (1)." + *ext);
  // A name that would run on a double-click keeps a harmless tail.
  const auto harmless = linkrules::harmless_download_name(foundation::path_to_utf8(wanted.filename()));
  if (harmless) wanted = file.parent_path() / foundation::path_from_utf8(*harmless);
  if (wanted == file) return out;
  // The first free name: a file already there, whoever made it, is never replaced.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const fs::path target = foundation::free_output_path(wanted);
    if (foundation::rename_no_replace(file, target)) {
      out.path = target;
      out.renamed = true;
      out.runnable = harmless.has_value();
      return out;
    }
  }
  foundation::log_warning("The downloaded file could not be renamed: " + foundation::path_to_utf8(file));
  return out;
}

}  // namespace tarv::jobs
