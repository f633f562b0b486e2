#include "app/shell/auth_popup_qt.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <iostream>
#include <stdexcept>

#include "foundation/paths.h"
#include "foundation/safe_json.h"
#include "sessions/signin.h"

namespace tarv::app {

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  ssize_t n = ::write(signal_pipe[1], &c, 1);
  (void)n;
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
  const std::string storage = (profile_dir / "EBWebView").string();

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
  // The page goes before its profile, else the profile is not released (and its cookies not flushed).
  delete view;
  delete profile;
  delete notifier;
}

}  // namespace tarv::app
