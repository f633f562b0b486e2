// The bare side of bench_page_load: the smallest Qt WebEngine window that shows a page, as a user of the
// toolkit would write it. It loads URL and, when the page has loaded, writes MARKER and quits.
// Usage: webengine_page_loader URL MARKER
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1280, 800);
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
    QFile marker(QString::fromLocal8Bit(argv[2]));
    if (marker.open(QIODevice::WriteOnly)) marker.write(ok ? "loaded\n" : "failed\n");
    marker.close();
    QTimer::singleShot(0, &app, [&] { app.quit(); });
  });
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  QTimer::singleShot(60000, [&] { app.exit(3); });
  return app.exec();
}
