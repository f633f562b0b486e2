// The first-run window's Qt-free parts: the page text, the progress throttle and scripts, the worker against a
// loopback manifest server, and the text for a Qt load failure.
#include <gtest/gtest.h>

#include "manifest_server.h"
#include "tools/installer_page.h"
#include "tools/linux_bins.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;

TEST(InstallerPage, PageLogoAndScripts) {
  std::string page = installer_page_html("data:image/png;base64,AAAA");
  EXPECT_EQ(page.find("__LOGO__"), std::string::npos);
  EXPECT_NE(page.find("src=\"data:image/png;base64,AAAA\""), std::string::npos);
  EXPECT_NE(page.find("Getting Tarv ready"), std::string::npos);
  EXPECT_NE(page.find("Try again"), std::string::npos);
  TempDir t;
  // With no icon file in the folder the address is empty, not an error.
  EXPECT_EQ(installer_logo_address(t.path()), "");
  write_file(t / "assets" / "tarv_icon_64.png", "\x89PNG");
  fs::create_directories(t / "assets");
  write_file(t / "assets" / "tarv_icon_64.png", std::string("\x89PNG", 4));
  // Four bytes make one full base64 group of three plus a single byte, hence the two padding
  // signs.
  EXPECT_EQ(installer_logo_address(t.path()), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(progress_script(5, 10), "progress(5,10)");
  EXPECT_EQ(fail_script("Can't \"x\" \u00e9"), "fail(\"Can't \\\"x\\\" \\u00e9\")");
}

// The clock value is an argument, so the spacing is checked without sleeping.
TEST(InstallerPage, ProgressThrottle) {
  ProgressThrottle t;
  EXPECT_TRUE(t.should_send(1, 100, 10.0));
  // Only 0.1 after the last send, so it is dropped; the next call, 0.3 after that same send,
  // passes.
  EXPECT_FALSE(t.should_send(2, 100, 10.1));
  EXPECT_TRUE(t.should_send(3, 100, 10.3));
  EXPECT_TRUE(t.should_send(100, 100, 10.35));  // the last block always goes
  ProgressThrottle zero;
  // With a total of 0 the throttle holds nothing back, even 0.01 apart.
  EXPECT_TRUE(zero.should_send(5, 0, 1.0));
  EXPECT_TRUE(zero.should_send(6, 0, 1.01));
}

TEST(InstallerPage, WorkerReportsCausesAndClosesOnSuccess) {
  AppFolders f;
  ManifestServer ms;
  std::vector<std::string> js;
  int closed = 0;
  // Both callbacks only record what the worker asks for, so no window or Qt is needed.
  auto eval = [&](const std::string& c) { js.push_back(c); };
  auto close = [&] { ++closed; };
  // The false argument makes the server sign altered text, so the manifest's signature doesn't
  // match and the worker's only script is the failure.
  ms.publish({{"ffmpeg", "#!/bin/sh\necho ffmpeg\n"}}, false);
  run_installer_worker(eval, close);
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0], "fail(\"Can't reach the download server. Try again in a moment.\")");
  EXPECT_EQ(closed, 0);
  // Here the signature is good but the listed digest is 64 e's, which the file's real SHA-256
  // doesn't equal.
  ms.publish({{"ffmpeg", "#!/bin/sh\necho ffmpeg\n"}}, true, {{"ffmpeg", std::string(64, 'e')}});
  js.clear();
  run_installer_worker(eval, close);
  // Checks the last script only, since progress calls may come before the failure.
  EXPECT_EQ(js.back(), "fail(\"A downloaded file was damaged. Try again.\")");
  ms.publish({{"ffmpeg", "#!/bin/sh\necho ffmpeg\n"}});
  js.clear();
  run_installer_worker(eval, close);
  // closed is never reset, so 1 here also shows that the damaged download didn't close the window.
  EXPECT_EQ(closed, 1);
  ASSERT_FALSE(js.empty());
  // The served script is 22 bytes, 10 for its first line and 12 for its second, newlines included.
  EXPECT_EQ(js.back(), "progress(22,22)");
  EXPECT_FALSE(bins_installes().empty());
}

TEST(InstallerPage, QtLoadFailureTexts) {
  const std::string glibc = "/lib/libQt6Core.so.6: version `GLIBC_2.38' not found (required by x)";
  // The version in the sentence comes from the GLIBC_2.38 tag in the loader's error.
  EXPECT_EQ(message_qt_indisponible({glibc}),
            "Tarv can't start: this system's C library (glibc) is too old. Tarv needs glibc 2.38 or newer.\n\n"
            "Details: " +
                glibc);
  // The last message is the one explained: its outer spaces are trimmed and the library name is
  // the part before the colon.
  EXPECT_EQ(
      message_qt_indisponible({"window shell failed", "  libQt6WebEngineCore.so.6: cannot open shared object file  "}),
      "Tarv can't start: the system library libQt6WebEngineCore.so.6 is missing or can't be loaded.\n\n"
      "Details: libQt6WebEngineCore.so.6: cannot open shared object file");
  // Text that matches neither pattern gets the general sentence, again with the last message as
  // the detail.
  EXPECT_EQ(message_qt_indisponible({"outer", "inner problem"}),
            "Tarv can't start: the Qt interface can't be loaded.\n\nDetails: inner problem");
  // An empty message falls back to the second argument, so Details is never left blank here.
  EXPECT_EQ(message_qt_indisponible({""}, "ImportError"),
            "Tarv can't start: the Qt interface can't be loaded.\n\nDetails: ImportError");
}
