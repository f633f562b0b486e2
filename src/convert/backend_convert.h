// The conversions as the download dispatch calls them, inside a job it has started (registered with the
// dispatch's pipeline services at start-up). Run on the page call's thread of that job.
#pragma once
#include "foundation/json.h"

namespace tarv::jobs {
class Backend;
}

namespace tarv::convert {

// GIF: answers like Backend::run_gif_conversion; an option that does not convert gives
// {ok:false, error, refused:true} with the job still open (the dispatch ends or releases it).
Json gif_converter_in_job(jobs::Backend& backend, const Json& params, const Json& progress_range);

// Image conversion inside a download job: {ok:false, error:null, cancelled:true} when the job was already
// cancelled, otherwise the job's answer.
Json image_converter_in_job(jobs::Backend& backend, const Json& params, const Json& progress_range);

}  // namespace tarv::convert
