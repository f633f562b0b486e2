// TLS trust: a loopback HTTPS server whose root is only in the shipped CA list, and one whose name does not match.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/listening.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using tarv::testing::run_command;
using tarv::testing::TempDir;

namespace {
// A test CA and a server certificate for `name` (as DNS and IP subject alternative names), made by openssl.
void make_certs(const fs::path& dir, const std::string& san) {
  auto ok = [](const std::vector<std::string>& argv) {
    auto r = run_command(argv, "", true);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj", "/CN=Tarv Test Root"});
  ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=server"});
  tarv::testing::write_file(dir / "ext.cnf", "subjectAltName=" + san + "\n");
  ok({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
      (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2", "-extfile",
      (dir / "ext.cnf").string()});
}

class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/doc",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/doc"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};
}  // namespace

TEST(HttpsTrust, ShippedListAddsRootsAndNamesAreChecked) {
  TempDir good, wrong;
  make_certs(good.path(), "IP:127.0.0.1");
  make_certs(wrong.path(), "DNS:other.example");
  {
    TlsServer s(good / "server.pem", good / "server.key");
    // Shipped list absent: the system store alone does not know the test root.
    set_shipped_ca_file(good / "missing.pem");
    auto r = http_get(s.url());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cause, "server");
    // Root only in the shipped list: verified.
    set_shipped_ca_file(good / "ca.pem");
    r = http_get(s.url());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "secure");
    // The Linux tools download uses the library's default trust only.
    HttpOptions o;
    o.use_shipped_ca = false;
    EXPECT_FALSE(http_get(s.url(), o).ok);
  }
  {
    TlsServer s(wrong / "server.pem", wrong / "server.key");
    set_shipped_ca_file(wrong / "ca.pem");
    auto r = http_get(s.url());
    EXPECT_FALSE(r.ok);
  }
  set_shipped_ca_file({});
}
