// The conversions' page methods and the converters the download dispatch runs inside its jobs.
#include "convert/backend_convert.h"

#include "convert/gif_conversion.h"
#include "convert/image_conversion.h"
#include "ffmpeg/media_sniff.h"
#include "foundation/log.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "jobs/job_support.h"
#include "linkrules/page_commands.h"

namespace tarv::convert {

namespace {

using linkrules::PageRefusal;

// A place the conversion writes to that the page sent as text, or none (null and "" count as none).
std::optional<std::string> named(const std::string& place) {
  if (place.empty()) return std::nullopt;
  return place;
}

// The image conversion writes what the page names under the rule of the page's -o: the file it names outright
// with the extension of the job's container, or a folder where jobs write and a plain stem.
std::optional<PageRefusal> image_outputs_refusal(const ImageConversionRequest& asked) {
  const auto rules = linkrules::page_command_rules();
  if (asked.place_not_text) return PageRefusal{*asked.place_not_text, "the value is not text"};
  if (const auto dir = named(asked.output_dir))
    if (auto r = linkrules::output_folder_problem(*dir, rules))
      return PageRefusal{"output_dir", "the output goes where no job writes: " + *r};
  if (const auto stem = named(asked.output_stem))
    if (auto r = linkrules::output_stem_refusal("output_stem", *stem, rules)) return r;
  const auto path = named(asked.output_path);
  if (!path) return std::nullopt;
  // The extension the job's container gives ("auto": the one the source's kind gives). A container the
  // converter does not know is its own refusal.
  std::string container = asked.container;
  if (container.empty() || container == "auto")
    container = asked.first_named ? conteneur_image_auto(*asked.first_named) : "";
  const auto spec = container.empty() ? std::nullopt : _spec_conteneur(container, asked.settings.container);
  return linkrules::output_file_refusal("output_path", *path, spec ? spec->ext : std::string(), rules);
}

std::string refusal_text(const PageRefusal& r) { return "Output refused (" + r.option + "): " + r.reason + "."; }

}  // namespace

Json start_gif_conversion(jobs::Backend& backend, const GifRequest& request, const ProgressRange& progress) {
  // The GIF the page names is written under the rule of the page's -o, as a .gif (the source is only read).
  std::optional<PageRefusal> bad;
  if (!request.output_path_is_text) bad = PageRefusal{"output_path", "the value is not text"};
  else if (!request.output_path.empty())
    bad = linkrules::output_file_refusal("output_path", request.output_path, ".gif", linkrules::page_command_rules());
  if (bad) {
    foundation::log_error("Blocked GIF conversion output: " + refusal_text(*bad));
    return Json{{"ok", false}, {"error", refusal_text(*bad)}};
  }
  // The source is only read, and only when the page may have it read (a media file, in no hidden place).
  if (!request.input_path.empty()) {
    if (auto why = ffmpeg::page_input_problem(request.input_path)) {
      foundation::log_error("Blocked GIF conversion input: " + *why);
      return Json{{"ok", false}, {"error", ffmpeg::page_input_refusal(*why)}};
    }
  }
  Json r = run_gif_conversion(backend, request, progress, false);
  if (r.is_object() && r.value("refused", false)) {
    // Refused before it ran: no job end, but the slot is free again.
    backend._release_job_slot();
    r.erase("refused");
  }
  return r;
}

Json start_image_conversion(jobs::Backend& backend, const ImageConversionRequest& asked,
                            const jobs::ProgressRange& range) {
  jobs::JobSlot& slot = backend._job_slot();
  bool logged;
  {
    std::lock_guard l(slot.mu);
    logged = slot.job_started_at.has_value() && *slot.job_started_at != 0;
  }
  if (!logged) backend._log_job_start("image " + asked.first_named.value_or(""));
  slot.cancelled_by_user = false;
  if (auto bad = image_outputs_refusal(asked)) {
    const std::string error = refusal_text(*bad);
    foundation::log_error("Blocked image conversion output: " + error);
    backend._js_append_log("[Image] ERROR: " + error);
    backend._js_download_finished_unless_cancelled(-1);
    return Json{{"ok", false}, {"error", error}};
  }
  for (const auto& source : asked.input_paths) {
    if (auto why = ffmpeg::page_input_problem(source)) {
      const std::string error = ffmpeg::page_input_refusal(*why);
      foundation::log_error("Blocked image conversion input: " + *why);
      backend._js_append_log("[Image] ERROR: " + error);
      backend._js_download_finished_unless_cancelled(-1);
      return Json{{"ok", false}, {"error", error}};
    }
  }
  return run_image_conversion(backend, asked, range);
}

Json gif_converter_in_job(jobs::Backend& backend, const Json& gif_fields, const ProgressRange& progress) {
  // The dispatch's converter hook hands the fields it built as JSON: read once here, as the page's row does.
  auto read = GifRequest::from_fields(gif_fields);
  const auto* request = foundation::request_of(read);
  if (!request) {
    // A job already ended by a cancel stays ended; otherwise the dispatch reports the refusal.
    if (!backend._job_slot().job_active.load())
      return Json{{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}};
    return Json{{"ok", false}, {"error", foundation::sentence_of(read)}, {"refused", true}};
  }
  return run_gif_conversion(backend, *request, progress, true);
}

}  // namespace tarv::convert
