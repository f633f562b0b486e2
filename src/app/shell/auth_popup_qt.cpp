#include "app/shell/auth_popup_qt.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QSocketNotifier>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <iostream>
#include <stdexcept>

#include "cookies/cookie_source.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "sessions/sign_in.h"
#include "sessions/signin.h"

namespace tarv::app {

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  ssize_t n = ::write(signal_pipe[1], &c, 1);
  (void)n;
}

// The profile writes its cookies to disk after it is released, on the web engine's own threads: the process
// stays (its loop running, the window already gone) until the database shows what the window's cookie store
// reported, so a login made just before the close is never lost to the exit. Bounded: a store that never
// agrees (a cookie that expired meanwhile) ends the wait.
void wait_for_cookies_written(QApplication& app, const sessions::CookieReports& reports) {
  if (reports.empty()) return;
  constexpr int LIMIT_MS = 15000;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < LIMIT_MS) {
    app.processEvents(QEventLoop::AllEvents, 50);
    if (auto db = cookies::auth_profile_cookies_file()) {
      auto rows = sessions::read_profile_cookie_rows(*db, nullptr);
      if (rows && sessions::cookie_rows_show(*rows, reports)) return;
    }
    ::usleep(50 * 1000);
  }
  foundation::log_warning("Sign-in window: the profile's cookies were not all written " +
                          std::to_string(LIMIT_MS / 1000) + " s after it closed");
}

}  // namespace

void auth_popup_main(const std::vector<std::string>& popup_argv) {
  std::string error;
  auto parsed = sessions::popup_args_from_entry(popup_argv, &error);
  if (!parsed) {
    if (!error.empty()) throw std::runtime_error(error);
    std::cout << sessions::POPUP_USAGE << std::endl;
    return;
  }
  // The readers look where the program keeps the profile: AUTH_PROFILE_DIR, private (cookies lie there in
  // clear on Linux).
  const auto profile_dir = foundation::app_paths().auth_profile_dir;
  if (!foundation::create_private_dirs(profile_dir, &error)) throw std::runtime_error(error);
  const std::string storage = foundation::path_to_utf8(profile_dir / "EBWebView");

  static int argc = 1;
  static char arg0[] = "tarv-auth";
  static char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  // SIGTERM and SIGINT close the window in order (page, then profile) so the cookie store is flushed.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  auto* notifier = signal_pipe[0] >= 0 ? new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read) : nullptr;

  auto* profile = new QWebEngineProfile(QStringLiteral("TarvSignIn"));
  profile->setPersistentStoragePath(QString::fromStdString(storage));
  profile->setCachePath(QString::fromStdString(storage + "/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  sessions::CookieReports reports;
  auto report = [&reports](const QNetworkCookie& c, bool held) {
    reports[{c.domain().toStdString(), c.name().toStdString()}] = held;
  };
  QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded,
                   [&report](const QNetworkCookie& c) { report(c, true); });
  QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved,
                   [&report](const QNetworkCookie& c) { report(c, false); });
  auto* view = new QWebEngineView();
  auto* page = new QWebEnginePage(profile, view);
  view->setPage(page);
  view->setWindowTitle(QString::fromStdString(sessions::popup_title(parsed->service)));
  view->resize(sessions::POPUP_WIDTH, sessions::POPUP_HEIGHT);
  if (parsed->x && parsed->y) view->move(*parsed->x, *parsed->y);
  view->setAttribute(Qt::WA_DeleteOnClose, false);
  if (notifier)
    QObject::connect(notifier, &QSocketNotifier::activated, [&] {
      char buf[16];
      ssize_t n = ::read(signal_pipe[0], buf, sizeof buf);
      (void)n;
      view->close();
      app.quit();
    });
  QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
  page->load(QUrl(QString::fromStdString(parsed->url)));
  view->show();
  app.exec();
  // Reports already on their way to this thread are taken in before the store goes.
  app.processEvents();
  // The page goes before its profile, else the profile is not released (and its cookies not flushed).
  delete view;
  delete profile;
  wait_for_cookies_written(app, reports);
  delete notifier;
}

}  // namespace tarv::app
