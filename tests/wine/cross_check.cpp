// Links the platform layer's public functions into one Windows program (never run in CI; it runs under
// wine where wine is installed).
#include <cstdio>

#include "desktop/desktop_registry.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_identite.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_process.h"

using namespace tarv::plateforme;

int main() {
  auto r = run_capture({"cmd", "/c", "echo", "ok"}, 10);
  std::printf("%d %s", r.exit_code, r.output.c_str());
  auto split = run_capture_split({"cmd", "/c", "echo", "ok"}, 10, {.max_bytes = 1024});
  std::printf("%d %s|%s\n", split.exit_code, split.out.c_str(), split.err.c_str());
  std::printf("%d\n", suspend_pid(0) ? 1 : 0);
  auto m = create_mutex("Local\\Tarv.CrossCheck");
  std::printf("%d\n", m.already_taken ? 1 : 0);
  auto blob = protect_for_user("secret", true);
  auto back = blob ? protect_for_user(*blob, false) : std::nullopt;
  std::printf("%d\n", back && *back == "secret" ? 1 : 0);
  // The context-menu verbs on the real registry, written then removed.
  auto& reg = system_registry();
  auto w = tarv::desktop::register_context_menu_reg(reg, "C:\\Tarv\\Tarv.exe");
  bool listed = tarv::desktop::is_context_menu_registered_reg(reg).registered;
  auto u = tarv::desktop::unregister_context_menu_reg(reg);
  std::printf("%d %d %d %d\n", w.ok ? 1 : 0, listed ? 1 : 0, u.ok ? 1 : 0,
              tarv::desktop::is_context_menu_registered_reg(reg).registered ? 1 : 0);
  auto sid = current_user_sid();
  std::printf("%s\n", sid ? sid->c_str() : "-");
  if (auto h = create_pipe_server("\\\\.\\pipe\\Tarv.CrossCheck", true, PIPE_UNLIMITED_INSTANCES, 4096))
    close_handle(*h);
  return send_to_pipe("\\\\.\\pipe\\Tarv.CrossCheckNone", "x", 10) ? 1 : 0;
}
