// The program entry's console question when the process has no console (the packaged Windows program): a
// small modal window holding the prompt as its label and a one-line text field; the typed text is the
// answer when the user presses Enter or closes the window. Main thread, before or after the main window.
#pragma once
#ifdef _WIN32
#include <optional>
#include <string>

namespace tarv::app::winshell {

// A console's line when the process has one (none at the end of its input), else the window's answer.
std::optional<std::string> ask_line(const std::string& prompt);
// The window alone (tests, and ask_line without a console).
std::string ask_line_window(const std::string& prompt, const std::string& title = "Tarv");

}  // namespace tarv::app::winshell
#endif
