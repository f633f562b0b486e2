// Backend's GIF page method and the converter the download dispatch runs inside its jobs.
#include "convert/backend_convert.h"

#include "convert/gif_conversion.h"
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

}  // namespace tarv::jobs

namespace tarv::convert {

Json gif_converter_in_job(jobs::Backend& backend, const Json& params, const Json& progress_range) {
  return run_gif_conversion(backend, params, progress_range, true);
}

}  // namespace tarv::convert
