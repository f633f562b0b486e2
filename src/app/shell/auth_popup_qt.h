// The site sign-in window on Linux, over Qt (the `--auth` process): one framed browser window on a site's sign-in page
// whose cookies stay in the sign-in profile. Main thread only; returns when the window is closed or on SIGTERM / SIGINT
// (cookies flushed first).
#pragma once
#include <string>
#include <vector>

namespace tarv::app {

// `popup_argv`: a label, then service, url and optionally x and y. Throws on a bad coordinate or a web-view
// failure (the entry logs it as a crash).
void auth_popup_main(const std::vector<std::string>& popup_argv);

}  // namespace tarv::app
