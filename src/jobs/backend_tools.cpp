// Backend's tool-update page methods: thin wrappers over the tools manager's plain functions.
#include "jobs/backend.h"
#include "tools/update_calls.h"

namespace tarv::jobs {

Json Backend::update_binaries() { return tools::update_binaries(); }
Json Backend::get_ytdlp_version() { return tools::get_ytdlp_version(); }
Json Backend::update_gallery_dl() { return tools::update_gallery_dl(); }
Json Backend::get_update_status() { return tools::get_update_status(); }
Json Backend::check_for_updates(const Json& components) { return tools::check_for_updates(components); }

}  // namespace tarv::jobs
