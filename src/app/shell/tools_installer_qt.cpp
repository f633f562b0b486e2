/*
 * Shows the installer page in a small web window and lets that page start the installation. The
 * page receives a bridge object through a web channel and calls start() on it, which hands the
 * work to a detached thread. That thread never touches the widgets: it posts script and close
 * requests to the GUI thread, where a guarded pointer tells whether the view still exists. The web
 * libraries are probed before the Qt application is created, and closing the window ends the event
 * loop.
 */
#include "app/shell/tools_installer_qt.h"

#include <dlfcn.h>

#include <QApplication>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cstdlib>
#include <thread>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "tools/installer_page.h"
#include "tools/tools_support.h"
#include "foundation/threads.h"

namespace tarv::app {

// The view is also the QObject parent, so this object is destroyed with it.
ToolsInstallerApi::ToolsInstallerApi(QWebEngineView* view) : QObject(view), view_(view) {}

void ToolsInstallerApi::start() {
  // A QPointer turns null when the view is destroyed. The worker only carries copies of it; the
  // test and the use both happen on the GUI thread, so the view cannot vanish between them.
  QPointer<QWebEngineView> view(view_);
  // One worker per start; it never keeps the process alive (closing the window ends the process).
  foundation::start_thread("tools-installer", [view] {
    auto eval_js = [view](const std::string& code) {
      QString js = QString::fromStdString(code);
      // Queued, so the worker does not wait for the page, and scripts reach it in the order they
      // were posted.
      QMetaObject::invokeMethod(
          qApp,
          [view, js] {
            if (view) view->page()->runJavaScript(js);
          },
          Qt::QueuedConnection);
    };
    auto close_window = [view] {
      QMetaObject::invokeMethod(
          qApp,
          [view] {
            if (view) view->close();
          },
          Qt::QueuedConnection);
    };
    tools::run_installer_worker(eval_js, close_window);
  }).detach();
}

ToolsInstallerWindow::ToolsInstallerWindow() {
  view_ = new QWebEngineView();
  // The destructor deletes the view, so closing the window must not delete it first.
  view_->setAttribute(Qt::WA_DeleteOnClose, false);
  view_->setWindowTitle("Tarv");
  view_->setFixedSize(460, 172);
  channel_ = new QWebChannel(view_);
  api_ = new ToolsInstallerApi(view_);
  channel_->registerObject("api", api_);
  view_->page()->setWebChannel(channel_);
  // The bridge: Qt's channel script, then the hand-over that tells the page it may call start().
  QFile f(":/qtwebchannel/qwebchannel.js");
  QString channel_js;
  if (f.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(f.readAll());
  QWebEngineScript s;
  s.setName("tarv-bridge");
  // The main world is the page's own script world: only there can the page see window.tarvBridge
  // and hear the ready event.
  s.setInjectionPoint(QWebEngineScript::DocumentReady);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setSourceCode(channel_js +
                  "\nnew QWebChannel(qt.webChannelTransport, function(ch){window.tarvBridge=ch.objects.api;"
                  "document.dispatchEvent(new Event('tarvbridgeready'));});\n");
  // The script must be in the collection before setHtml starts the load it is injected into.
  view_->page()->scripts().insert(s);
  std::string html = tools::installer_page_html(tools::installer_logo_address(foundation::app_paths().base_dir));
  view_->setHtml(QString::fromStdString(html), QUrl("about:blank"));
}

// The channel and the bridge object are children of the view and go with it.
ToolsInstallerWindow::~ToolsInstallerWindow() { delete view_; }

void ToolsInstallerWindow::show() { view_->show(); }

void charger_qt_linux() {
  // The web-view libraries are linked, but probing them here turns a broken system into one readable sentence
  // (the loader's own message) when this check runs before any window.
  for (const char* lib : {"libQt6WebEngineCore.so.6", "libQt6WebEngineWidgets.so.6", "libQt6WebChannel.so.6"}) {
    // RTLD_NOLOAD finds a library already in the process without loading it; only when that fails
    // is a real load tried. RTLD_NOW resolves the symbols at once, so a missing one shows up here.
    // The handles stay open on purpose of keeping the libraries loaded.
    void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
    if (!h) h = ::dlopen(lib, RTLD_NOW);
    if (!h) {
      const char* e = ::dlerror();
      std::string err = e ? e : "";
      foundation::log_error("Qt unavailable: " + err);
      tools::report_qt_unavailable(tools::message_qt_indisponible({err}, "OSError"));
      // Ends at once, without running static destructors or exit handlers.
      std::_Exit(1);
    }
  }
}

int lancer_installation_bin(int argc, char** argv) {
  charger_qt_linux();
  QApplication app(argc, argv);
  // Declared after the application, so it is destroyed before it: a widget must not outlive its
  // QApplication.
  ToolsInstallerWindow w;
  w.show();
  app.exec();
  return 0;
}

}  // namespace tarv::app
