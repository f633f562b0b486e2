// tarv-shell [--tray] [--history] [--allow-loopback-http] [--shipped-ca FILE] [FILE]: the window shell alone,
// with folders settled as tarv-call does, for the end-to-end tests (the tarv program adds its entry dispatch
// around the same call). The two network switches are tarv-call's: a loopback stand-in of a remote service.
#include <string>

#include "app/shell_common/main_window.h"
#include "app/shell/test_door.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "startup_for_harness.h"
#include "tools/http_fetch.h"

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
    } else if (a == "--allow-loopback-http") {
      tarv::tools::set_allow_loopback_http(true);
    } else if (a == "--shipped-ca" && i + 1 < argc) {
      tarv::tools::set_shipped_ca_file(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      options.startup_file = a;
    }
  }
  tarv::app::install_test_door();
  // Ended as the tarv program ends, never by a return: detached workers may still run after the window's
  // shutdown, and exit would destroy the statics they use under them.
  tarv::app::end_process(tarv::app::run_main_window(std::move(options)));
}
