// How tarv-call settles folders and the log before its one call, as the program does before its window.
#pragma once
#include "jobs/backend.h"

namespace tarv::harness {
void prepare_headless_startup(const char* argv0);
void finish_headless(jobs::Backend& backend);
}  // namespace tarv::harness
