#include "jobs/backend.h"

#include "jobs/job_slot.h"

namespace tarv::jobs {

Backend::Backend(std::shared_ptr<PageSink> sink) : job_slot_(std::make_shared<JobSlot>()), sink_(std::move(sink)) {
  // Cookie files of runs that a crash or a forced end left behind.
  sweep_temp_cookie_files();
}

Backend::~Backend() { _shutdown_job_slot(); }

void Backend::set_sink(std::shared_ptr<PageSink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<PageSink> Backend::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

void Backend::_call_react_callback(std::string_view name, const Json& args) {
  if (auto s = sink()) {
    try {
      s->deliver(name, args, react_callback_script(name, args));
    } catch (...) {
      // A page that cannot be reached must never stop the caller.
    }
  }
}

void Backend::_call_page_function(std::string_view name, const Json& args) {
  if (auto s = sink()) {
    try {
      s->deliver(name, args, page_function_script(name, args));
    } catch (...) {
    }
  }
}

}  // namespace tarv::jobs
