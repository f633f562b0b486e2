// Qt units that need no display: the page server's address rules and the web-view permission answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/shell/page_server.h"
#include "plateforme/qt/plateforme_permissions_qt.h"
#include "support/test_support.h"

namespace perm = tarv::plateforme::permissions;

TEST(PageServer, ServesOnlyThePageFolderUnderItsTokenAndHost) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/sub");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  tarv::testing::write_file(dir / "root/sub/app.js", "1;");
  tarv::testing::write_file(dir / "secret.txt", "secret");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  EXPECT_GE(server.port(), 49152);
  server.start();
  httplib::Client cli("127.0.0.1", server.port());
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/" + token + "/", 200},
      {"/" + token + "/index.html", 200},
      {"/" + token + "/sub/app.js", 200},
      {"/" + token + "/../secret.txt", 404},
      {"/" + token + "/%2e%2e/secret.txt", 404},
      {"/" + token + "/sub", 404},
      {"/index.html", 404},
      {"/wrongtoken/index.html", 404},
      {"/__test/eval", 404},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto page = cli.Get(("/" + token + "/sub/app.js").c_str());
  EXPECT_EQ(page->body, "1;");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Another host name for the same address (DNS rebinding) is refused.
  auto rebound = cli.Get(("/" + token + "/index.html").c_str(), {{"Host", "evil.example:" + std::to_string(server.port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // The port stays bound: nobody else can take it.
  httplib::Server other;
  EXPECT_FALSE(other.bind_to_port("127.0.0.1", server.port()));
  server.stop();
}

TEST(WebViewPermissions, OnlyMediaCaptureForTheOwnPage) {
  struct Case {
    QWebEnginePage::Feature feature;
    bool own;
    QWebEnginePage::PermissionPolicy want;
  } cases[] = {
      {QWebEnginePage::MediaAudioCapture, true, QWebEnginePage::PermissionGrantedByUser},
      {QWebEnginePage::MediaVideoCapture, true, QWebEnginePage::PermissionGrantedByUser},
      {QWebEnginePage::MediaAudioVideoCapture, true, QWebEnginePage::PermissionGrantedByUser},
      {QWebEnginePage::MediaAudioCapture, false, QWebEnginePage::PermissionDeniedByUser},
      {QWebEnginePage::Geolocation, true, QWebEnginePage::PermissionDeniedByUser},
      {QWebEnginePage::Notifications, true, QWebEnginePage::PermissionDeniedByUser},
      {QWebEnginePage::DesktopVideoCapture, true, QWebEnginePage::PermissionDeniedByUser},
      {QWebEnginePage::MouseLock, true, QWebEnginePage::PermissionDeniedByUser},
  };
  for (const auto& c : cases) EXPECT_EQ(perm::decide(c.feature, c.own), c.want) << int(c.feature) << c.own;
}
