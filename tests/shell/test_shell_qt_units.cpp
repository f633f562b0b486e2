// Qt units that need no display: the page server's address rules and the web-view permission answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/shell/page_server.h"
#include "foundation/log.h"
#include "plateforme/qt/plateforme_permissions_qt.h"
#include "support/test_support.h"

namespace perm = tarv::plateforme::permissions;

// Real HTTP requests go to a server on a loopback port, and the table pairs each path with its
// status. A path is served when it starts with the token and names a file under root; a missing or
// wrong token and a bare folder such as /sub get 404.
TEST(PageServer, ServesOnlyThePageFolderUnderItsTokenAndHost) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/sub");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  tarv::testing::write_file(dir / "root/sub/app.js", "1;");
  // This file exists one level above root, so the two 404 answers for it come from the server's
  // path rule and not from a missing file.
  tarv::testing::write_file(dir / "secret.txt", "secret");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  // The constructor takes no port, so port() is read only after bind() has settled it. Ports from
  // 49152 up form the dynamic range, outside the registered service numbers.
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
    // The result is empty when the connection fails, so it must be checked before the status is
    // read through it.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto page = cli.Get(("/" + token + "/sub/app.js").c_str());
  EXPECT_EQ(page->body, "1;");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Another host name for the same address (DNS rebinding) is refused.
  auto rebound = cli.Get(("/" + token + "/index.html").c_str(), {{"Host", "evil.example:" + std::to_string(server.port())}});
  // The same path gave 200 in the table, so the Host header alone turns this answer into 403.
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // The port stays bound: nobody else can take it.
  httplib::Server other;
  // This has to run before stop(), while the page server still holds its socket.
  EXPECT_FALSE(other.bind_to_port("127.0.0.1", server.port()));
  server.stop();
}

// Slow connections of another local program (8 of them, sending a header byte now and then) never stall
// the page; the server's port is in the log.
TEST(PageServer, SlowClientsDoNotStallThePage) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  // The logger is pointed at this test's own file before the server is made, because the port line
  // must already be there when start() returns.
  tarv::foundation::reset_app_logger();
  ASSERT_TRUE(tarv::foundation::setup_app_logger(dir / "app.log"));
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  EXPECT_NE(tarv::testing::read_file(dir / "app.log").find("Page server listening on 127.0.0.1:" +
                                                           std::to_string(server.port())),
            std::string::npos);
  // The flag is shared by reference with all eight threads, hence atomic; they are joined before
  // it goes out of scope.
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The text ends inside a header, with no blank line after it, so the request stays
        // incomplete even if it is sent whole. It is 84 bytes long, and at 1.5 seconds a byte that
        // takes about two minutes.
        const std::string req = "GET /" + token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t k = 0; k < req.size() && !stop; ++k) {
          // Without MSG_NOSIGNAL, a write to a connection the server has closed would raise
          // SIGPIPE and end the test process; here it returns an error and the loop stops.
          if (::send(fd, &req[k], 1, MSG_NOSIGNAL) <= 0) break;
          // The 1.5 second pause is cut into 100 ms slices so that a thread notices stop quickly
          // and the join below is short.
          for (int w = 0; w < 15 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      ::close(fd);
    });
  }
  // The slow threads get time to connect first, so that the page's requests meet connections that
  // are already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client cli("127.0.0.1", server.port());
  // With these limits a stalled server gives an empty result after about three seconds, which the
  // assertion reports, instead of hanging the test.
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(3, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = cli.Get(("/" + token + "/index.html").c_str());
    ASSERT_TRUE(res) << "the page stalled behind slow connections (request " << i << ")";
    EXPECT_EQ(res->status, 200);
  }
  // Set before the joins, otherwise they would wait until each slow request had been dripped to
  // its end.
  stop = true;
  for (auto& t : slow) t.join();
  server.stop();
  tarv::foundation::reset_app_logger();
}

// The decision is called as a plain function, so no web view is created. Both conditions count:
// microphone capture is granted to the own page and denied to another, and desktop capture is
// denied even to the own page.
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
