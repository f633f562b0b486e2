// The site sign-in window on Windows (the `--auth` process): one framed window "<Service> Login", 500 x 700
// where it is asked, showing the site's sign-in page in a web view of its own whose profile (cookies,
// storage) stays in the sign-in profile folder (AuthProfile) for the later downloads. The page has no door
// to the application and the window takes no part in the main window's bridge. Only https pages, or plain
// http to 127.0.0.1, are opened. Main thread only; returns when the window is closed (WM_CLOSE, from the
// person or from the main program at its shutdown).
#pragma once
#ifdef _WIN32
#include <string>
#include <vector>

namespace tarv::app::winshell {

// The window's class: the main program asks it to close through its windows.
inline constexpr const wchar_t* SIGNIN_WINDOW_CLASS = L"TarvSignInWindow";

// `popup_argv`: a label, then service, url and optionally x and y. Fewer than two: the usage line, no
// window. Throws on a refused page, a bad coordinate or a web view that could not start (after telling the
// person why); the entry logs it and the process still ends with 0.
void auth_popup_main(const std::vector<std::string>& popup_argv);

}  // namespace tarv::app::winshell
#endif
