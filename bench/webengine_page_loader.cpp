// The bare side of the window-start benches: the smallest Qt WebEngine window that shows a page, loading it the
// fastest way the toolkit offers, from its own process: the built page's files are answered by a URL scheme
// handler reading them from FOLDER (no socket, no server, no compression). When the page has loaded it writes
// MARKER and quits. Its profile is private, as the program's own window's is.
// Usage: webengine_page_loader FOLDER MARKER
#include <QApplication>
#include <QFile>
#include <QMimeDatabase>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {
class Files : public QWebEngineUrlSchemeHandler {
 public:
  explicit Files(QString root) : root_(std::move(root)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QString path = root_ + job->requestUrl().path();
    auto* file = new QFile(path, job);
    if (!file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray type = path.endsWith(".js") ? "text/javascript" : mime_.mimeTypeForFile(path).name().toUtf8();
    job->reply(type, file);
  }

 private:
  QString root_;
  QMimeDatabase mime_;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QWebEngineUrlScheme scheme("bench");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  Files files(QString::fromLocal8Bit(argv[1]));
  // A private profile, as the program's own window uses: nothing read from or written to disk at start.
  QWebEngineProfile profile;
  profile.installUrlSchemeHandler("bench", &files);
  QWebEngineView view;
  view.setPage(new QWebEnginePage(&profile, &view));
  view.resize(1280, 800);
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
    QFile marker(QString::fromLocal8Bit(argv[2]));
    if (marker.open(QIODevice::WriteOnly)) marker.write(ok ? "loaded\n" : "failed\n");
    marker.close();
    QTimer::singleShot(0, &app, [&] { app.quit(); });
  });
  view.load(QUrl("bench:/index.html"));
  view.show();
  QTimer::singleShot(60000, [&] { app.exit(3); });
  return app.exec();
}
