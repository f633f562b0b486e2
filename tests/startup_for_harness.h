// How tarv-call settles folders and the log before its one call, as the program does before its window.
#pragma once
#include "jobs/backend.h"

namespace tarv::harness {
// `packaged`: run as the packaged program (desktop registrations act only there).
void prepare_headless_startup(const char* argv0, bool packaged = false);
void finish_headless(jobs::Backend& backend);
}  // namespace tarv::harness
