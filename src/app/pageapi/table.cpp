// The page-API table in its order: each subsystem's rows come from its own file in this folder.
#include "app/pageapi/rows.h"

namespace tarv::app {

std::vector<PageMethod> build_page_api_table() {
  using namespace pageapi;
  Rows t;
  add_foundation_rows(t);
  add_tools_rows(t);
  add_jobs_rows(t);
  add_ffmpeg_rows(t);
  add_download_rows(t);
  add_link_info_rows(t);
  add_sessions_rows(t);
  add_convert_rows(t);
  add_mediainfo_rows(t);
  add_contactsheet_rows(t);
  add_shell_rows(t);
  add_servers_rows(t);
  add_ipc_rows(t);
  add_desktop_rows(t);
  add_account_rows(t);
  add_support_rows(t);
  add_player_rows(t);
  add_update_rows(t);
  return t;
}

}  // namespace tarv::app
