// The desktop integration beside the outside tools: the web-view process snapshot against
// `ps -eo pid,ppid,comm,args` (same listing of every process), and one queue-done notification handed to the
// desktop's service against notify-send alone. Run under a session bus with a notification service:
//   xvfb-run -a dbus-run-session -- build/bench/bench_desktop
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "foundation/paths.h"
#include "plateforme/plateforme_bureau.h"
#include "test_support/test_support.h"

using tarv::testing::median_ms;

int main() {
  // The icon copy goes to a data folder of the bench's own.
  tarv::testing::TempDir data;
  auto paths = tarv::foundation::app_paths();
  paths.documents_dir = data.path();
  tarv::foundation::set_app_paths(paths);
  const int runs = 21;
  auto procs = tarv::testing::run_command({"sh", "-c", "ls -d /proc/[0-9]* | wc -l"});
  const double snap = median_ms(runs, [] { (void)tarv::desktop::_snapshot_webview_pids(); });
  const double ps = median_ms(runs, [] { tarv::testing::run_command({"ps", "-eo", "pid,ppid,comm,args"}); });
  std::printf("web-view snapshot (%d processes): tarv %.2f ms, ps %.2f ms, ratio %.2f\n",
              std::atoi(procs.output.c_str()), snap, ps, snap / ps);

  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    std::printf("notification: skipped (no session bus; run under dbus-run-session)\n");
    return 0;
  }
  (void)tarv::plateforme::notify("Warm-up", "the service starts on the first call");
  const int n = 11;
  const double ours = median_ms(n, [] { tarv::desktop::_envoyer("Done", "2 files", std::nullopt); });
  const double tool = median_ms(n, [] {
    tarv::testing::run_command({"notify-send", "--app-name=Tarv", "--", "Done", "2 files"});
  });
  std::printf("notification: tarv %.2f ms, notify-send %.2f ms, ratio %.2f\n", ours, tool, ours / tool);
  return 0;
}
