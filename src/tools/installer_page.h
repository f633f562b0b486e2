// The Linux first-run tools window without its window shell: the page (HTML, style and script in one text),
// the logo's data address, the worker that installs the tools and talks to the page through two callbacks,
// the progress throttle, and the text shown when the Qt back end cannot be loaded. Qt-free; any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarv::tools {

// The page with "__LOGO__" replaced by `logo_address` (a data: address or empty).
std::string installer_page_html(const std::string& logo_address);
// "data:image/png;base64,..." of <install folder>/assets/tarv_icon_64.png, or empty when the file is missing.
std::string installer_logo_address(const std::filesystem::path& base_dir);

// Sends a progress update at most every 0.2 s of monotonic time, and always when done reaches the total.
class ProgressThrottle {
 public:
  bool should_send(unsigned long long fait, unsigned long long total, double now_s);

 private:
  double last_ = 0.0;
};

std::string progress_script(unsigned long long fait, unsigned long long total);
std::string fail_script(const std::string& message);

// One worker pass: manifest, installation with throttled progress; `close_window` on success, else
// `eval_js("fail(...)")` with the cause's message (the "server" message for a general error, which is logged).
void run_installer_worker(const std::function<void(const std::string&)>& eval_js,
                          const std::function<void()>& close_window);

// The user text for a Qt load failure; `chain` holds the error texts from the outermost inward,
// `type_name` names the innermost error's type (used when its text is empty).
std::string message_qt_indisponible(const std::vector<std::string>& chain, const std::string& type_name = "error");

// Shows `msg` on standard error, then with zenity or, failing that, notify-send (each waited at most 120 s).
void report_qt_unavailable(const std::string& msg, double wait_s = 120);

}  // namespace tarv::tools
