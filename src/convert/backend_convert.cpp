// Backend's GIF page method and the converter the download dispatch runs inside its jobs.
#include "convert/backend_convert.h"

#include "convert/gif_conversion.h"
#include "convert/image_conversion.h"
#include "jobs/job_slot.h"
#include "jobs/backend.h"

namespace tarv::jobs {

Json Backend::run_gif_conversion(const Json& gif_params, const Json& progress_range) {
  Json r = convert::run_gif_conversion(*this, gif_params, progress_range, false);
  if (r.is_object() && r.value("refused", false)) {
    // Refused before it ran: no job end, but the slot is free again.
    _release_job_slot();
    r.erase("refused");
  }
  return r;
}

Json Backend::run_image_conversion(const Json& image_params, const Json& progress_range) {
  Json params = convert::image_params_from_page(image_params);
  JobSlot& slot = _job_slot();
  bool logged;
  {
    std::lock_guard l(slot.mu);
    logged = slot.job_started_at.has_value() && *slot.job_started_at != 0;
  }
  if (!logged) {
    std::string first;
    if (params.contains("input_paths") && params["input_paths"].is_array() && !params["input_paths"].empty() &&
        params["input_paths"][0].is_string())
      first = params["input_paths"][0].get<std::string>();
    _log_job_start("image " + first);
  }
  slot.cancelled_by_user = false;
  return convert::run_image_conversion(*this, params, progress_range);
}

}  // namespace tarv::jobs

namespace tarv::convert {

Json gif_converter_in_job(jobs::Backend& backend, const Json& params, const Json& progress_range) {
  return run_gif_conversion(backend, params, progress_range, true);
}

}  // namespace tarv::convert
