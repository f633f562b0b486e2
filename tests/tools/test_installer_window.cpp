// The first-run tools window under a display: a failure shows its cause and "Try again" installs the tools and
// closes the window. A screenshot of the failed state is kept under <test bin>/artifacts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/shell/tools_installer_qt.h"
#include "manifest_server.h"
#include "tools/linux_bins.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::testing;

namespace {
QVariant run_js(QWebEngineView* v, const QString& js) {
  QVariant out;
  bool done = false;
  v->page()->runJavaScript(js, [&](const QVariant& r) {
    out = r;
    done = true;
  });
  QElapsedTimer t;
  t.start();
  while (!done && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return out;
}

template <class Pred>
bool wait_for(Pred p, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!p() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return p();
}
}  // namespace

TEST(InstallerWindow, FailureShowsCauseThenTryAgainInstallsAndCloses) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  static int argc = 1;
  static char arg0[] = "test_installer_window";
  static char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  AppFolders f;
  ManifestServer ms;
  ms.publish({{"ffmpeg", "#!/bin/sh\necho ffmpeg\n"}}, false);

  tarv::app::ToolsInstallerWindow w;
  w.show();
  auto* v = w.view();
  const QString server_msg = "Can't reach the download server. Try again in a moment.";
  ASSERT_TRUE(
      wait_for([&] { return run_js(v, "document.getElementById('info').textContent").toString() == server_msg; }));
  EXPECT_EQ(run_js(v, "document.body.className").toString(), "erreur");
  EXPECT_EQ(run_js(v, "getComputedStyle(document.getElementById('retry')).display").toString(), "block");
  fs::create_directories(fs::path(TARV_TEST_BIN_DIR) / "artifacts");
  QApplication::processEvents(QEventLoop::AllEvents, 200);
  v->grab().save(
      QString::fromStdString((fs::path(TARV_TEST_BIN_DIR) / "artifacts" / "tools_installer_failed.png").string()));

  // The page's own progress text.
  struct Case {
    const char* call;
    const char* text;
  } cases[] = {{"progress(0,0)", "0 MB left"},
               {"progress(5*1048576,10*1048576)", "5 MB left"},
               {"progress(0,1572864)", "2 MB left"},
               {"progress(0,1048576)", "1 MB left"},
               {"progress(10,5)", "0 MB left"}};
  for (const auto& c : cases)
    EXPECT_EQ(run_js(v, QString(c.call) + "; document.getElementById('info').textContent").toString(), c.text);

  // The tile row part-filled, kept as an artefact for a look at the drawing.
  run_js(v, "document.body.className=''; progress(6*1048576,10*1048576)");
  QElapsedTimer pause;
  pause.start();
  while (pause.elapsed() < 800) QApplication::processEvents(QEventLoop::AllEvents, 20);
  v->grab().save(
      QString::fromStdString((fs::path(TARV_TEST_BIN_DIR) / "artifacts" / "tools_installer_progress.png").string()));

  // The server is fixed; "Try again" installs and the window closes itself.
  ms.publish({{"ffmpeg", "#!/bin/sh\necho ffmpeg\n"}, {"node", std::string(300000, '#')}});
  run_js(v, "document.getElementById('retry').click()");
  ASSERT_TRUE(wait_for([&] { return !v->isVisible(); }));
  EXPECT_EQ(tarv::tools::bins_installes().size(), 2u);
  EXPECT_TRUE(fs::exists(f.persistent_bin() / "node"));
}
