// Backend page methods of download dispatch: thin wrappers over the subsystem's functions.
#include "download/open_files.h"
#include "jobs/backend.h"

namespace tarv::jobs {

Json Backend::open_file(const Json& path, const Json& alternates) {
  return download::_open_with_default_app(path, alternates);
}

Json Backend::open_file_location(const Json& path) { return download::open_file_location(path); }

}  // namespace tarv::jobs
