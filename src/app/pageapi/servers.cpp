// Rows of the local media servers (process-wide servers, not Backend state).
#include "app/pageapi/rows.h"
#include "servers/page_methods.h"
#include "servers/video_server.h"

namespace tarv::app::pageapi {

// None of these calls gets the Backend. An exception thrown in one still reaches the page as an
// answer, such as "start_video_server failed: " and the exception's text.
void add_servers_rows(Rows& t) {
  // "file_path" has to be sent, but null or a number also counts as sent and arrives here as a[0].
  t.push_back(plain_row("image_preview_url", {{"file_path", std::nullopt}}, owner::servers,
                        [](Args a) { return servers::image_preview_url(a[0]); }));
  t.push_back(
      plain_row("release_image_previews", {}, owner::servers, [](Args) { return servers::release_image_previews(); }));
  t.push_back(plain_row("image_preview_remote_url", {{"url", std::nullopt}}, owner::servers,
                        [](Args a) { return servers::image_preview_remote_url(a[0]); }));
  // Declared without parameters, so a call that sends even one argument is refused with "takes at
  // most 0 arguments (1 given)."
  t.push_back(plain_row("park_remote_image_previews", {}, owner::servers,
                        [](Args) { return servers::park_remote_image_previews(); }));
  t.push_back(plain_row("release_remote_image_previews", {}, owner::servers,
                        [](Args) { return servers::release_remote_image_previews(); }));
  t.push_back(plain_row("start_video_server", {{"file_path", std::nullopt}}, owner::servers,
                        [](Args a) { return servers::start_video_server(a[0]); }));
  // Takes no argument, so the page cannot name a file to stop.
  t.push_back(plain_row("stop_video_server", {}, owner::servers, [](Args) { return servers::stop_video_server(); }));
}

}  // namespace tarv::app::pageapi
