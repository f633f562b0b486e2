// Rows of the external tools manager: tool updates, each run to its end on the calling thread.
#include "app/pageapi/rows.h"
#include "tools/update_calls.h"

namespace tarv::app::pageapi {

void add_tools_rows(Rows& t) {
  t.push_back(plain_row("update_binaries", {}, owner::tools, [](Args) { return tools::update_binaries(); }));
  t.push_back(plain_row("get_ytdlp_version", {}, owner::tools, [](Args) { return tools::get_ytdlp_version(); }));
  t.push_back(plain_row("update_gallery_dl", {}, owner::tools, [](Args) { return tools::update_gallery_dl(); }));
  t.push_back(
      plain_row("get_gallery_dl_version", {}, owner::tools, [](Args) { return tools::get_gallery_dl_version(); }));
  t.push_back(plain_row("get_update_status", {}, owner::tools, [](Args) { return tools::get_update_status(); }));
  t.push_back(plain_row("check_for_updates", {{"components", Json(nullptr)}}, owner::tools,
                        [](Args a) { return tools::check_for_updates(a[0]); }));
}

}  // namespace tarv::app::pageapi
