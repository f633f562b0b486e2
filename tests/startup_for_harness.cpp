#include "startup_for_harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/config_startup.h"
#include "app/startup.h"
#include "desktop/desktop.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "plateforme/plateforme_process.h"

namespace tarv::harness {

namespace {
// The build's stage: the Linux harness is told where it is; the Windows one finds it beside itself, so the
// build folder works wherever wine or Windows sees it.
std::filesystem::path stage_dir() {
#ifdef _WIN32
  return foundation::executable_file().parent_path() / "stage";
#else
  return TARV_STAGE_DIR;
#endif
}
}  // namespace

// The harness runs the program's own start-up (folders, working folder, log) as a development run that
// never takes over a former data folder, keeps its stdout for the JSON lines, and uses the build's stage as
// the install folder; then it settles the tool paths as the program does.
void prepare_headless_startup(const char* argv0, bool packaged) {
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  app::StartupOptions o;
  o.frozen = packaged;
  o.adjust_streams = false;
  o.base_dir = stage_dir();
  auto r = app::run_startup(1, argv, o);
  if (!r.ok) {
    std::fprintf(stderr, "tarv-call: start-up failed: %s\n", r.error.c_str());
    return;
  }
  // The harness stands in for the program: what relaunches "the program's own executable" (the sign-in
  // window) starts the staged program.
  std::error_code ec;
  const std::filesystem::path staged = stage_dir() / (std::string("tarv") + plateforme::EXE_SUFFIX);
  if (std::filesystem::is_regular_file(staged, ec)) {
    auto paths = foundation::app_paths();
    paths.executable = staged;
    foundation::set_app_paths(paths);
  }
  // Then the install folder's page, the tool paths and search path, as the program does.
  app::settle_install_and_tools({argv0}, nullptr, nullptr);
}

// A notification's sending thread outlives its page call: give it time to reach the desktop.
void finish_headless(jobs::Backend&) { desktop::wait_notifications_sent(25); }

}  // namespace tarv::harness
