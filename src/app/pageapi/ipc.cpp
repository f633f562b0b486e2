// Rows of the local IPC and browser-extension bridge (process-wide, not Backend state).
#include "app/pageapi/rows.h"
#include "ipc/extension_browsers.h"

namespace tarv::app::pageapi {

void add_ipc_rows(Rows& t) {
  t.push_back(
      plain_row("extension_files_available", {}, owner::ipc, [](Args) { return ipc::extension_files_available(); }));
  // With no default for "browser", a call that sends [] is answered "show_extension_files is
  // missing its argument 'browser'." before the lambda runs, so a[0] exists without a size check
  // here.
  t.push_back(plain_row("show_extension_files", {{"browser", std::nullopt}}, owner::ipc,
                        [](Args a) { return ipc::show_extension_files(a[0]); }));
  t.push_back(
      plain_row("extension_link_state", {}, owner::ipc, [](Args) { return ipc::extension_link_state_payload(); }));
  t.push_back(plain_row("extension_browsers", {}, owner::ipc, [](Args) { return ipc::extension_browsers(); }));
  // The page's value goes on as raw JSON, of whatever type was sent.
  t.push_back(plain_row("extension_install", {{"key", std::nullopt}}, owner::ipc,
                        [](Args a) { return ipc::extension_install(a[0]); }));
}

}  // namespace tarv::app::pageapi
