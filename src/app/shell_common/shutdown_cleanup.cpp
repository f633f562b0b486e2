#include "app/shell_common/shutdown_cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/shell_common/window_host.h"
#include "foundation/log.h"
#include "plateforme/child_process.h"

namespace tarv::app {
namespace {
void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

ShutdownSteps& shutdown_hooks() {
  static ShutdownSteps steps;
  return steps;
}

void run_shutdown_cleanup(const ShutdownSteps& steps) {
  foundation::log_info("Main window closed, starting shutdown cleanup");
  if (steps.telemetry_end) steps.telemetry_end();
  try {
    if (steps.stop_running_job) {
      if (auto children = steps.stop_running_job()) {
        out("[Cleanup] Active download/conversion process terminated (" + std::to_string(*children) + " child(ren)).");
      }
    }
  } catch (...) {
    out("[Cleanup] Error terminating active process: " + what(std::current_exception()));
  }
  try {
    if (steps.stop_auth_popup && steps.stop_auth_popup()) out("[Cleanup] Auth popup process terminated.");
  } catch (...) {
    out("[Cleanup] Error terminating auth popup: " + what(std::current_exception()));
  }
  try {
    if (steps.close_player) steps.close_player();
    out("[Cleanup] Native player window destroyed.");
  } catch (...) {
    out("[Cleanup] Error destroying native player window: " + what(std::current_exception()));
  }
  try {
    if (steps.stop_video_server) steps.stop_video_server();
  } catch (...) {
    // Shutdown goes on with the next step whatever this one did.
  }
  try {
    if (steps.remove_tray_icon) steps.remove_tray_icon();
  } catch (...) {
    // Shutdown goes on with the next step whatever this one did.
  }
  if (steps.cleanup_webviews) steps.cleanup_webviews();
}

void end_process(int code) {
  // What exit would have done that still matters: the tool runs' trees (its atexit hook) and the buffers.
  try {
    plateforme::kill_all_children();
  } catch (...) {
    // The process ends either way; its direct children then die with it.
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarv::app
