// The question a newer AppImage asks before it closes the running Tarv.
#include <QApplication>
#include <QMessageBox>

#include "app/shell_common/main_window.h"
#include "app/shell/shell_qt.h"
#include "foundation/version.h"

namespace tarv::app {

// Builds the question and shows it as a Yes/No box. With 1.2 running and 1.3 starting it reads
// "Tarv 1.2 is open. Close it to open Tarv 1.3?"; a missing or empty running version gives the
// general wording.
std::string ask_close_text(const std::optional<std::string>& running_version, const std::optional<std::string>& mine) {
  std::string text = running_version && !running_version->empty()
                         ? "Tarv " + *running_version + " is open. Close it to open Tarv " + mine.value_or("") + "?"
                         : std::string("Tarv is open. Close it to continue?");
  return text + "\n\nDownloads and conversions in progress will stop.";
}

bool ask_close_tarv_gui(const std::optional<std::string>& running_version, int* argc, char** argv) {
  try {
    // Qt widgets need a QApplication, so this comes before the message box.
    shell_application(argc, argv);
    const std::string text = ask_close_text(running_version, foundation::app_version());
    return QMessageBox::question(nullptr, QStringLiteral("Tarv"), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  } catch (...) {
    // An error counts as No, so nothing is closed without a clear Yes.
    return false;
  }
}

}  // namespace tarv::app
