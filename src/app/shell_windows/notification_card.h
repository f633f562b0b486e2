// The app's own notification card on Windows, drawn when the system's toast cannot be shown: a small white
// pill at the bottom right of the primary screen with the program's icon, a bold main line and an optional
// grey meta line. It slides in from the right edge, starts to fade out 3 s after it appeared and closes
// itself; a click brings the main window up and closes the card at once. It never takes the focus and has
// no taskbar button. Each card is a Win32 window on a thread of its own (class "TarvNotificationCard",
// titled with its main line).
//
// Any thread: returns at once.
#pragma once
#ifdef _WIN32
#include <functional>
#include <string>

namespace tarv::app::winshell {

inline constexpr const wchar_t* NOTIFICATION_CARD_CLASS = L"TarvNotificationCard";

// `headline` ("Done" when empty) and `sub` (no meta line when empty); `on_click` runs on the card's thread
// when the card is clicked. True when the card's thread was started.
bool show_notification_card(const std::string& headline, const std::string& sub, std::function<void()> on_click);

}  // namespace tarv::app::winshell
#endif
