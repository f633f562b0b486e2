#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include "app/entry.h"
#include "foundation/linux_env.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/safe_json.h"
#include "foundation/startup_marks.h"
#include "foundation/version.h"

namespace tarv::app {

namespace fs = std::filesystem;
using namespace tarv::foundation;

bool is_packaged_program(const std::string& executable) {
  std::error_code ec;
  fs::path dir = foundation::path_from_utf8(executable).parent_path();
  return !fs::exists(dir.parent_path() / "CMakeCache.txt", ec);
}

namespace {

// A program without a console writes nowhere rather than failing on closed descriptors; a development run
// keeps one ordered console stream.
void adjust_standard_streams(bool frozen) {
  if (frozen) {
    foundation::silence_standard_streams();
    return;
  }
  foundation::merge_standard_error();
}

}  // namespace

StartupResult run_startup(int argc, char** argv, const StartupOptions& options) {
  StartupResult r;
  try {
    // 1. The early crash guard belongs to the diagnostics subsystem; it hooks in before this call.
    // 2. Timing marks.
    startup_clock_start();
    startup_mark("process_start");
    // 3. General facilities are linked in.
    startup_mark("imports_stdlib");
    // 4. Platform layer: linked in; nothing to load at run time.
    // 5. Packaged program and its own path.
    const char* argv0 = argc > 0 && argv ? argv[0] : "";
    AppPaths& p = r.paths;
    p.executable = foundation::path_from_utf8(real_process_path(argv0));
    p.frozen = options.frozen.value_or(is_packaged_program(foundation::path_to_utf8(p.executable)));
    // 6. Standard streams. --help and --version answer on the streams they were asked from, also in the
    // packaged program (a script or a pipe reads them), so those stay as the system gave them.
    const bool prints_and_ends = argc > 1 && argv && argv[1] && is_help_or_version(argv[1]);
    if (options.adjust_streams && !prints_and_ends) {
      try {
        adjust_standard_streams(p.frozen);
      } catch (...) {
        // Without a console the streams stay as the system gave them.
      }
    }
    // 7. Linux environment for Qt and TLS, before either loads.
#ifndef _WIN32
    apply_linux_env_before_qt();
#endif
    // 8. The window shell library is linked into the program.
    startup_mark("import_webview");

    // Data folders, legacy takeover, working folder and log.
    const fs::path home = options.home.value_or(home_folder());
    const fs::path legacy = legacy_data_root(home);
    p.user_data_root = default_data_root(home);
    if (p.frozen) {
      std::error_code ec;
      const bool pending = fs::is_directory(legacy, ec) &&
                           !fs::exists(p.user_data_root / foundation::path_from_utf8(LEGACY_MIGRATION_MARKER), ec);
      fs::path chosen = migrate_legacy_data_root(p.user_data_root, legacy, options.rename);
      r.migrated_from_legacy = pending && chosen == p.user_data_root;
      if (pending && chosen != p.user_data_root) r.migration_failed = true;
      p.user_data_root = chosen;
    }
    const auto data_env = foundation::get_env("TARV_DATA_DIR");
    p.documents_dir = (data_env && !data_env->empty()) ? path_from_utf8(*data_env) : p.user_data_root;
    std::string err;
    if (!create_private_dirs(p.documents_dir, &err)) {
      r.error = "Cannot create the data folder " + foundation::path_to_utf8(p.documents_dir) + ": " + err;
      return r;
    }
    p.persistent_bin_dir = p.user_data_root / "bin";
    if (!create_private_dirs(p.persistent_bin_dir, &err)) {
      r.error = "Cannot create the tool folder " + foundation::path_to_utf8(p.persistent_bin_dir) + ": " + err;
      return r;
    }
    p.auth_profile_dir = p.user_data_root / "AuthProfile";
    startup_mark("dirs_created");
    (void)ensure_writable_cwd(p.documents_dir);
    r.log_file = p.documents_dir / "app.log";
    if (!setup_app_logger(r.log_file, &err)) {
      r.error = "Cannot open the application log " + foundation::path_to_utf8(r.log_file) + ": " + err;
      return r;
    }
    p.base_dir = options.base_dir.value_or(get_base_dir(foundation::path_to_utf8(p.executable)));
    set_app_paths(p);

    auto version = app_version(p.base_dir);
    log_info("Tarv {} starting (pid {}, {} run)", version.value_or("(unknown version)"),
             static_cast<long>(foundation::process_id()), p.frozen ? "packaged" : "development");
    if (r.migrated_from_legacy) log_info("Data folder taken over from {}", foundation::path_to_utf8(legacy));
    if (r.migration_failed)
      log_warning("Could not take over {}; using it as the data folder for this run", foundation::path_to_utf8(legacy));
    log_info("Data folder: {}", foundation::path_to_utf8(p.documents_dir));
    log_info("User data root: {}", foundation::path_to_utf8(p.user_data_root));
    r.ok = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  } catch (...) {
    r.error = "unknown error during start-up";
  }
  return r;
}

}  // namespace tarv::app
