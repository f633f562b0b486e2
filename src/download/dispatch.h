// The entry of every job of the page's queue: one JobCommand on the given Backend's job slot. Plain runs
// answer at once, local conversions and link pipelines (download, then convert what was downloaded) as
// their phases say, on the caller's thread. Every job ends with exactly one onComplete.
#pragma once
#include "foundation/json.h"
#include "jobs/backend.h"

namespace tarv::download {

Json start_download(jobs::Backend& b, const Json& command, const Json& cookies_txt = nullptr,
                    const Json& gallery_dl_range = nullptr, const Json& confirmed_image_gallery = false,
                    const Json& gallery_expected_count = nullptr, const Json& gallery_images_only = false);

}  // namespace tarv::download
