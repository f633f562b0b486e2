// Fills a real Qt WebEngine profile for the session benchmark: a named profile stored in the given folder
// with cookies kept on disk, one visit to each given page, then a clean exit (page deleted before the
// profile so the cookie store is flushed). Usage: webengine_profile_maker STORAGE_DIR URL...
#include <QApplication>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(QStringLiteral("BenchProfile"));
  profile->setPersistentStoragePath(QString::fromLocal8Bit(argv[1]));
  profile->setCachePath(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  auto* page = new QWebEnginePage(profile);
  int next = 2;
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) {
    if (++next < argc) {
      page->load(QUrl(QString::fromLocal8Bit(argv[next])));
      return;
    }
    // Give the cookie store a moment to reach the disk, then close in order.
    QTimer::singleShot(1500, [&] {
      delete page;
      delete profile;
      app.quit();
    });
  });
  page->load(QUrl(QString::fromLocal8Bit(argv[2])));
  QTimer::singleShot(60000, [&] { app.exit(3); });
  return app.exec();
}
