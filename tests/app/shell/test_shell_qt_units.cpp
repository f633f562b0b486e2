// Qt units that need no display: the page server's address rules, codings and caching, and the web-view
// permission answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/shell_common/page_server.h"
#include "foundation/log.h"
#include "plateforme/qt/plateforme_permissions_qt.h"
#include "test_support/test_support.h"

namespace perm = tarv::plateforme::permissions;

// secret.txt lies beside root and really exists, so a 404 for it shows the server refusing the
// path, not a missing file. The plain ".." and the percent-encoded "%2e%2e" are separate cases
// because the encoded form holds no literal dots to match until it is decoded.
TEST(PageServer, ServesOnlyThePageFolderUnderItsTokenAndHost) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/sub");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  tarv::testing::write_file(dir / "root/sub/app.js", "1;");
  tarv::testing::write_file(dir / "secret.txt", "secret");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  // The kernel or the server may pick any free port from 49152, the start of the dynamic port
  // range, so the test reads it back and never assumes a fixed one.
  EXPECT_GE(server.port(), 49152);
  server.start();
  httplib::Client cli("127.0.0.1", server.port());
  // A bare token path serves index.html, while a real folder such as /sub gets 404 instead of a
  // listing. A missing or wrong token gives the same 404 as an absent file, so the reply does not
  // tell the two apart.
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
    // The result is empty when no reply arrived at all, so it must be checked before res->status
    // is read.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto page = cli.Get(("/" + token + "/sub/app.js").c_str());
  EXPECT_EQ(page->body, "1;");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Another host name for the same address (DNS rebinding) is refused.
  auto rebound =
      cli.Get(("/" + token + "/index.html").c_str(), {{"Host", "evil.example:" + std::to_string(server.port())}});
  ASSERT_TRUE(rebound);
  // The path and token are valid here, so the 403 can only come from the Host header. It differs
  // from the 404 that bad paths get.
  EXPECT_EQ(rebound->status, 403);
  // The port stays bound: nobody else can take it.
  httplib::Server other;
  // This has to run before stop(), while the server still holds the port.
  EXPECT_FALSE(other.bind_to_port("127.0.0.1", server.port()));
  server.stop();
}

// The page goes out as the build made it: its Brotli or gzip copy when the view accepts that coding, the file
// itself otherwise, never compressed again on the way; content-named build files may be kept by the view.
TEST(PageServer, SendsTheBuildsCompressedCopiesAndCachesHashedNames) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root/assets");
  const std::string script(300000, 'x');  // big and compressible: the library would compress it on its own
  // The .br and .gz files hold plain marker text, not real compressed data, so the body received
  // names the file that was served. The script has only a .gz copy and boot.js has none, which
  // exercises the fallbacks.
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  tarv::testing::write_file(dir / "root/index.html.br", "BROTLI-OF-INDEX");
  tarv::testing::write_file(dir / "root/index.html.gz", "GZIP-OF-INDEX");
  tarv::testing::write_file(dir / "root/assets/index-DGM_tCPI.js", script);
  tarv::testing::write_file(dir / "root/assets/index-DGM_tCPI.js.gz", "GZIP-OF-SCRIPT");
  tarv::testing::write_file(dir / "root/boot.js", script);
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  httplib::Client cli("127.0.0.1", server.port());
  // Decoding would also fail here, since the marker texts are not valid Brotli or gzip.
  cli.set_decompress(false);  // the bytes as sent
  // Brotli wins over gzip even when listed last, and "br;q=0" rules it out. The hashed script has
  // no .br copy, so "deflate, br" falls back to the 300000 plain bytes but keeps its long cache
  // life of 31536000 seconds, which is 365 days of 86400. boot.js has no hash in its name, so the
  // view must revalidate it.
  struct Case {
    std::string path, accept, body, encoding, cache;
  } cases[] = {
      {"index.html", "gzip, deflate, br", "BROTLI-OF-INDEX", "br", "no-cache"},
      {"index.html", "gzip, deflate", "GZIP-OF-INDEX", "gzip", "no-cache"},
      {"index.html", "br;q=0, gzip", "GZIP-OF-INDEX", "gzip", "no-cache"},
      {"index.html", "", "<p>page</p>", "", "no-cache"},
      {"", "identity", "<p>page</p>", "", "no-cache"},
      {"assets/index-DGM_tCPI.js", "gzip, deflate, br", "GZIP-OF-SCRIPT", "gzip",
       "public, max-age=31536000, immutable"},
      {"assets/index-DGM_tCPI.js", "deflate, br", script, "", "public, max-age=31536000, immutable"},
      {"boot.js", "gzip, deflate, br", script, "", "no-cache"},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // With an empty accept value no such header is added by the test, which differs from sending
    // an explicit "identity".
    if (!c.accept.empty()) h.emplace("Accept-Encoding", c.accept);
    auto res = cli.Get(("/" + token + "/" + c.path).c_str(), h);
    ASSERT_TRUE(res) << c.path << " " << c.accept;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path << " " << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    // get_header_value gives an empty string both for an absent header and for an empty one, so
    // the count is what proves that plain replies carry no Content-Encoding and that compressed
    // ones carry it once.
    EXPECT_EQ(res->get_header_value_count("Content-Encoding"), c.encoding.empty() ? 0u : 1u) << c.path;
    // The length is that of the bytes sent: 13 for "GZIP-OF-INDEX", not the size of index.html.
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache) << c.path;
    // Plain replies need Vary as well, or a cache could hand a stored body to a request that
    // accepts other codings.
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.path;
    // The type follows the requested name, not the .br or .gz file read from disk. The empty path
    // counts as index.html.
    EXPECT_EQ(res->get_header_value("Content-Type"),
              tarv::app::shell::PageServer::content_type(c.path.empty() ? "index.html" : c.path))
        << c.path;
  }
  server.stop();
}

// A kept connection's replies are not held back by Nagle's algorithm: the accepted socket has TCP_NODELAY.
TEST(PageServer, AcceptedConnectionsSendWithoutDelay) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  httplib::Client cli("127.0.0.1", server.port());
  // Without keep-alive the connection could be closed after the reply, leaving no accepted socket
  // to inspect below.
  cli.set_keep_alive(true);
  auto res = cli.Get(("/" + token + "/index.html").c_str());
  ASSERT_TRUE(res);
  // The server's end of the kept connection lives in this process: find it among the open descriptors.
  int accepted = 0, nodelay_on = 0;
  // Closed numbers and descriptors that are not sockets make getsockname fail and are passed over,
  // so the scan needs no list of what is open.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    // getsockname gives the local end. The client's own socket has the server's port only as its
    // peer, so it is dropped here although it is in the same process.
    if (ntohs(a.sin_port) != server.port()) continue;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    // The listening socket has the same local port as the accepted ones. SO_ACCEPTCONN tells them
    // apart, and only connections are counted.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) != 0 || listening) continue;
    ++accepted;
    int on = 0;
    socklen_t l3 = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &l3) == 0 && on) ++nodelay_on;
  }
  // If the scan found nothing, the comparison below would pass as 0 == 0, so at least one
  // connection is required.
  EXPECT_GE(accepted, 1);
  EXPECT_EQ(nodelay_on, accepted);
  cli.stop();
  server.stop();
}

// The staged page carries the compressed copies the server sends, and each one unpacks to its file.
TEST(PageServer, StagedPageHasValidCompressedCopies) {
  const std::filesystem::path dist = std::filesystem::path(TARV_STAGE_DIR) / "ui-react" / "dist";
  if (!std::filesystem::exists(dist / "index.html")) GTEST_SKIP() << "no staged page";
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    const std::string ext = e.path().extension().string();
    // The copies are skipped by this same filter: the extension of index.html.br is .br.
    if (ext != ".js" && ext != ".css" && ext != ".html") continue;
    for (const char* coding : {"br", "gz"}) {
      std::filesystem::path copy = e.path();
      // += appends to the name without a separator, giving index.html.br. /= would look for a file
      // inside index.html.
      copy += std::string(".") + coding;
      ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
      const std::string fn = std::string(coding) == "br" ? "brotliDecompressSync" : "gunzipSync";
      // With node -e there is no script path, so argv[1] is the copy and argv[2] the original. The
      // exit code is 0 for equal bytes and 3 for different ones, and an exception from corrupt
      // data also ends non-zero.
      auto r = tarv::testing::run_command(
          {"node", "-e",
           "const z=require('zlib'),fs=require('fs');"
           "process.exit(Buffer.compare(z." +
               fn + "(fs.readFileSync(process.argv[1])),fs.readFileSync(process.argv[2]))===0?0:3)",
           copy.string(), e.path().string()});
      EXPECT_EQ(r.exit_code, 0) << copy << " " << r.output;
      ++checked;
    }
  }
  EXPECT_GE(checked, 4);  // at least index.html and the script, both codings
}

// Slow connections of another local program (8 of them, sending a header byte now and then) never stall
// the page; the server's port is in the log.
TEST(PageServer, SlowClientsDoNotStallThePage) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  // The logger is shared by the process, so it is reset and pointed at this folder before the
  // server starts. Otherwise the listening line would not land in the file read below.
  tarv::foundation::reset_app_logger();
  ASSERT_TRUE(tarv::foundation::setup_app_logger(dir / "app.log"));
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  EXPECT_NE(tarv::testing::read_file(dir / "app.log")
                .find("Page server listening on 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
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
        // The request stops inside the X-Slow value, with no blank line to end the headers, so it
        // stays incomplete even once fully sent. Its 84 bytes at one per 1.5 seconds would take
        // about two minutes, far longer than the page requests need.
        const std::string req = "GET /" + token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t k = 0; k < req.size() && !stop; ++k) {
          // MSG_NOSIGNAL turns a connection closed by the server into an error return. A SIGPIPE
          // would end the whole test process.
          if (::send(fd, &req[k], 1, MSG_NOSIGNAL) <= 0) break;
          // The 1.5 second pause is cut into 100 ms slices so that each thread notices stop
          // quickly and the joins stay short.
          for (int w = 0; w < 15 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      ::close(fd);
    });
  }
  // This gives the slow connections time to open and send their first byte, so they are in place
  // before the page is requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_connection_timeout(3, 0);
  // The timeouts turn a stalled server into an empty result after 3 seconds instead of a test that
  // hangs.
  cli.set_read_timeout(3, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = cli.Get(("/" + token + "/index.html").c_str());
    ASSERT_TRUE(res) << "the page stalled behind slow connections (request " << i << ")";
    EXPECT_EQ(res->status, 200);
  }
  stop = true;
  for (auto& t : slow) t.join();
  server.stop();
  tarv::foundation::reset_app_logger();
}

// Media capture needs both a capture feature and the own page: audio capture is granted with own
// true and denied with own false. The other features listed are denied even to the own page,
// DesktopVideoCapture among them although it is a capture too.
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
