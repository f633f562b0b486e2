// The start-up sequence every process of the program runs on its main thread before its mode is chosen:
// timing marks, the packaged-program marking, the standard streams, the Linux environment for Qt and TLS,
// the data folders (with the one-time takeover of the former product's folder), the working folder and
// the application log. The entry dispatch runs after it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/folders.h"
#include "foundation/paths.h"

namespace tarv::app {

struct StartupOptions {
  // Packaged program: migrates the former data folder and binds the standard streams to the null device
  // (but for --help and --version, which answer on them).
  // Unset: a run from a build tree (a CMakeCache.txt beside the stage folder) is a development run.
  std::optional<bool> frozen;
  // Development runs fold the error stream into the output stream, as a console program; tools that print
  // machine-read output on stdout (tarv-call) turn the streams step off.
  bool adjust_streams = true;
  // Stand-ins for tests: the user's home folder and the rename the migration uses.
  std::optional<std::filesystem::path> home;
  foundation::RenameFn rename = foundation::system_rename;
  // The install folder; unset means the executable's folder.
  std::optional<std::filesystem::path> base_dir;
};

struct StartupResult {
  bool ok = false;
  std::string error;  // why the start stopped (a folder or the log could not be made)
  foundation::AppPaths paths;
  std::filesystem::path log_file;
  bool migrated_from_legacy = false;  // the former folder became the data root in this run
  bool migration_failed = false;      // the takeover failed; the former folder serves this run
};

// Runs the sequence and publishes the folders through foundation::set_app_paths. Never throws; a failure
// to create the data folder, the tool folder or the log stops it with ok false.
StartupResult run_startup(int argc, char** argv, const StartupOptions& options = {});

// The development-run rule used when StartupOptions::frozen is unset.
bool is_packaged_program(const std::string& executable);

}  // namespace tarv::app
