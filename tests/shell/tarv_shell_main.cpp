// tarv-shell [--tray] [--history] [FILE]: the window shell alone, with folders settled as tarv-call does,
// for the end-to-end tests (the tarv program adds its entry dispatch around the same call).
#include <string>

#include "app/shell/main_window.h"
#include "startup_for_harness.h"

int main(int argc, char** argv) {
  tarv::harness::prepare_headless_startup(argv[0]);
  tarv::app::MainWindowOptions options;
  options.argc = argc;
  options.argv = argv;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tray") {
      options.tray_start = true;
    } else if (a == "--history") {
      options.history_tab = true;
    } else if (!a.empty() && a[0] != '-') {
      options.startup_file = a;
    }
  }
  return tarv::app::run_main_window(std::move(options));
}
