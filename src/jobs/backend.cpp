#include "foundation/os_files.h"
#include "jobs/backend.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/paths.h"
#include "foundation/chosen_folders.h"
#include "foundation/os_files.h"
#include "jobs/job_slot.h"
#include "jobs/run_files.h"
#include "plateforme/child_process.h"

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
  // What a job produced may later be deleted by the page (delete_file checks against this record).
  if (name == "onOutputDetected" && args.is_array() && !args.empty() && args[0].is_string())
    _record_job_output(args[0].get<std::string>());
  if (auto s = sink()) {
    try {
      s->deliver_callback(name, args);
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
      // The page may be gone (window closed); a callback that cannot be delivered is dropped.
    }
  }
}

void Backend::_record_job_output(const std::string& path) {
  JobSlot& s = *job_slot_;
  // Read as every tool line's path is: a ".." through a missing folder names no output of a job.
  const auto read = read_tool_path(path);
  if (!read) return;
  const std::string key = foundation::path_to_utf8(*read);
  std::lock_guard l(s.mu);
  if (s.job_outputs.size() >= 4096) s.job_outputs.clear();
  s.job_outputs.insert(key);
}

linkrules::PathRuleContext Backend::_page_path_context() {
  linkrules::PathRuleContext c;
  const auto& paths = foundation::app_paths();
  c.private_folders = {paths.documents_dir, paths.user_data_root, paths.base_dir};
  // The roots are what the program holds itself: the folders the user picked in its dialogs and the files its
  // jobs reported. The settings' output folder is the page's to write, so it is no root.
  c.chosen_folders = foundation::chosen_folders();
  c.recorded_output = [this](const std::string& p) { return _is_recorded_job_output(p); };
  return c;
}

bool Backend::_is_recorded_job_output(const std::string& path) {
  JobSlot& s = *job_slot_;
  const auto read = read_tool_path(path);
  if (!read) return false;
  std::lock_guard l(s.mu);
  return s.job_outputs.count(foundation::path_to_utf8(*read)) > 0;
}

}  // namespace tarv::jobs
