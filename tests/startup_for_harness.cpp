#include "startup_for_harness.h"

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "tools/tool_paths.h"

namespace tarv::harness {

// The harness runs the program's own start-up (folders, working folder, log) as a development run that
// never takes over a former data folder, keeps its stdout for the JSON lines, and uses the build's stage as
// the install folder; then it settles the tool paths as the program does.
void prepare_headless_startup(const char* argv0) {
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  app::StartupOptions o;
  o.frozen = false;
  o.adjust_streams = false;
  o.base_dir = TARV_STAGE_DIR;
  auto r = app::run_startup(1, argv, o);
  if (!r.ok) std::fprintf(stderr, "tarv-call: start-up failed: %s\n", r.error.c_str());
  tools::resolve_tool_paths();
}

void finish_headless(jobs::Backend&) {}

}  // namespace tarv::harness
