// Qt classes of the Linux window shell (private to the shell target).
#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

class QApplication;

namespace tarv::app {
// The process's one Qt application: created on first use (a question at start-up, or the window) with the
// program's arguments, reused by the window, released when the window's run ends. Main thread only.
QApplication& shell_application(int* argc, char** argv);
void release_shell_application();
}  // namespace tarv::app

namespace tarv::app::shell {

// The one object the page sees through QWebChannel: calls come in as (id, method, argsJson) and run each on
// a thread of its own; answers go back through the queued signal `answered`.
class Bridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void call(const QString& id, const QString& method, const QString& args_json);
 signals:
  void answered(const QString& id, const QString& result_json);
};

// The page: stays on its own loopback origin; links elsewhere open in the system browser.
class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

// Catches the address of a page-opened window (target=_blank, window.open) and hands it to the system.
class ExternalLinkPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
};

// Takes file drops at the Qt level, where the full paths are known, before the web view sees them.
class DropFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void watch(QObject* object);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool dragging_ = false;  // the page was told a drag is over the window
};

}  // namespace tarv::app::shell
