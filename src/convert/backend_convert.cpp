// The conversions' page methods and the converters the download dispatch runs inside its jobs.
#include "convert/backend_convert.h"

#include "convert/gif_conversion.h"
#include "convert/image_conversion.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"

namespace tarv::convert {

Json start_gif_conversion(jobs::Backend& backend, const Json& gif_params, const Json& progress_range) {
  Json r = run_gif_conversion(backend, gif_params, progress_range, false);
  if (r.is_object() && r.value("refused", false)) {
    // Refused before it ran: no job end, but the slot is free again.
    backend._release_job_slot();
    r.erase("refused");
  }
  return r;
}

Json start_image_conversion(jobs::Backend& backend, const Json& image_params, const Json& progress_range) {
  Json params = image_params_from_page(image_params);
  jobs::JobSlot& slot = backend._job_slot();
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
    backend._log_job_start("image " + first);
  }
  slot.cancelled_by_user = false;
  return run_image_conversion(backend, params, progress_range);
}

Json gif_converter_in_job(jobs::Backend& backend, const Json& params, const Json& progress_range) {
  return run_gif_conversion(backend, params, progress_range, true);
}

}  // namespace tarv::convert
