// The Linux first-run tools window (the --setup-bin mode): a small Qt WebEngine window showing the installer
// page, whose "start" bridge call runs the installation on a worker thread. Construct and run on the GUI
// thread; the worker reaches the page and closes the window through queued calls.
#pragma once
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QWebEngineView;
class QWebChannel;

namespace tarv::app {

// The object the page reaches as window.tarvBridge.
class ToolsInstallerApi : public QObject {
  Q_OBJECT
 public:
  explicit ToolsInstallerApi(QWebEngineView* view);
  // Starts one installation worker and returns at once.
  Q_INVOKABLE void start();

 private:
  QWebEngineView* view_;
};

class ToolsInstallerWindow {
 public:
  ToolsInstallerWindow();
  ~ToolsInstallerWindow();
  void show();
  QWebEngineView* view() const { return view_; }

 private:
  QWebEngineView* view_;
  QWebChannel* channel_;
  ToolsInstallerApi* api_;
};

// Checks that the Qt web-view libraries load; on failure tells the user why and ends the process with status 1.
void charger_qt_linux();

// Runs the whole window (QApplication included) and returns 0 when it has closed. The app folders must be set.
int lancer_installation_bin(int argc, char** argv);

}  // namespace tarv::app
