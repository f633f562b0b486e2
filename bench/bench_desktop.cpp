// The desktop integration beside the outside tools, in interleaved pairs: the web-view process snapshot
// against `ps -eo pid,ppid,comm,args` (the same listing of every process: pid, parent, name and command line),
// and one queue-done notification handed to the desktop's service against notify-send with the same
// application name, icon, title and body (what ours runs). Run under a session bus with a notification
// service:
//   xvfb-run -a dbus-run-session -- build/bench/bench_desktop
// BENCH_PAIRS sets the pairs (default 21).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "desktop/desktop.h"
#include "foundation/paths.h"
#include "plateforme/plateforme_bureau.h"
#include "test_support/test_support.h"

using namespace tarv::bench;

int main() {
  const int pairs = pairs_from_env(21);
  print_start("bench_desktop", pairs);
  // The icon copy goes to a data folder of the bench's own.
  tarv::testing::TempDir data;
  auto paths = tarv::foundation::app_paths();
  paths.documents_dir = data.path();
  tarv::foundation::set_app_paths(paths);
  auto procs = tarv::testing::run_command({"sh", "-c", "ls -d /proc/[0-9]* | wc -l"});
  compare("web-view snapshot (" + std::to_string(std::atoi(procs.output.c_str())) + " processes)", pairs,
          Side{"_snapshot_webview_pids", [] { (void)tarv::desktop::_snapshot_webview_pids(); }},
          Side{"ps -eo pid,ppid,comm,args",
               [] {
                 tarv::testing::run_command({"ps", "-eo", "pid,ppid,comm,args"});
               }},
          {}, 1000, "ms");

  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    std::printf("notification: skipped (no session bus; run under dbus-run-session)\n");
    print_end();
    return 0;
  }
  (void)tarv::plateforme::notify("Warm-up", "the service starts on the first call");
  const std::string icon = tarv::desktop::_icone_linux().string();  // made once, as the program does
  std::vector<std::string> bare = {"notify-send", "--app-name=Tarv"};
  if (!icon.empty()) bare.push_back("--icon=" + icon);
  bare.insert(bare.end(), {"--", "Done", "2 files"});
  compare("a queue-done notification", pairs,
          Side{"desktop::_envoyer", [] { tarv::desktop::_envoyer("Done", "2 files", std::nullopt); }},
          Side{"notify-send (same name, icon, title, body)", [&] { tarv::testing::run_command(bare); }}, {}, 1000,
          "ms");
  print_end();
  return 0;
}
