// The conversions' page methods, and the conversions as the download dispatch calls them inside a job it has
// started (registered with the dispatch's pipeline services at start-up). Run on the page call's thread.
#pragma once
#include "convert/gif_values.h"
#include "convert/image_conversion.h"
#include "foundation/json.h"
#include "jobs/fwd.h"

namespace tarv::convert {

// The outputs these page calls name keep to the rule of the page's -o (linkrules/page_commands.h): a folder
// where jobs write, a plain stem, the extension of the job's container. Any other is refused before anything
// runs, with {ok:false, error} naming the value refused.
// One video file to an animated GIF, on the calling thread, within the running job (a job is started when
// none is). {ok:true} | {ok:false, error[, cancelled]}; never throws. A refusal holds no job.
Json start_gif_conversion(jobs::Backend& backend, const GifRequest& request, const ProgressRange& progress = {});
// Images converted in one job (started when none is), on the calling thread; the job's answer (a refusal ends
// its job once).
Json start_image_conversion(jobs::Backend& backend, const ImageConversionRequest& asked,
                            const jobs::ProgressRange& range = {});

// GIF: answers like start_gif_conversion; an option that does not convert gives {ok:false, error,
// refused:true} with the job still open (the dispatch ends or releases it).
// The dispatch's converter hook: its JSON fields are read into a GifRequest on entry.
Json gif_converter_in_job(jobs::Backend& backend, const Json& gif_fields, const ProgressRange& progress);

// Image conversion inside a download job: {ok:false, error:null, cancelled:true} when the job was already
// cancelled, otherwise the job's answer.
// `record` is the job's record the dispatch built (ImageConversionRequest::from_record).
Json image_converter_in_job(jobs::Backend& backend, const Json& record, const jobs::ProgressRange& range);

}  // namespace tarv::convert
