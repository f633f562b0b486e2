// The page's server against another local user (uid 65534): four 1 GiB bodies and a chunked one, 1,100 idle
// connections, forty dripped request heads; the page's own request is answered all along and the server
// holds no more descriptors, threads or memory than its bounds give it. A second user made for the test floods
// it with connections dropped before they are read, and the page's requests are still answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/shell_common/page_server.h"
#include "test_support/local_attacker.h"
#include "test_support/test_support.h"

TEST(PageServerDoors, BoundedAgainstAnotherLocalUser) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  tarv::testing::expect_door_holds("page server", server.port(), "/" + token + "/index.html", 64);
  server.stop();
}

// Slow bodies of another local user (a POST, a GET with a body; sixteen, then sixty-four held) are refused from
// their heads, and its flood of connections holds no more than its share: sixteen of the page's own requests
// at once are all answered at once. With the test door on (the one place a body is taken), a slow body is
// read by the listener within a time its size earns and holds no worker.
TEST(PageServerDoors, SlowBodiesAndAnotherUsersFloodNeverHoldThePage) {
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string page = "/" + token + "/index.html";
  for (bool door : {false, true}) {
    SCOPED_TRACE(door ? "with the test door" : "as shipped");
    tarv::app::shell::PageServer server(dir / "root", token);
    ASSERT_TRUE(server.bind());
    if (door)
      server.enable_test_hooks("door-token", [](const std::string&, const tarv::Json&) { return tarv::Json{}; });
    server.start();
    tarv::testing::expect_slow_peers_held_off("page server", server.port(), page, 200, door ? "/__test/eval" : page,
                                              16);
    server.stop();
  }
}

namespace {

// A second user of this machine, made for the test (useradd, as root) and removed after it.
struct SecondUser {
  std::string name = "tarvflood" + std::to_string(::getpid());
  unsigned uid = 0, gid = 0;
  bool made = false;
  SecondUser() {
    if (tarv::testing::run_command(
            {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name})
            .exit_code != 0)
      return;
    const auto u = tarv::testing::run_command({"id", "-u", name}), g = tarv::testing::run_command({"id", "-g", name});
    if (u.exit_code != 0 || g.exit_code != 0) return;
    uid = static_cast<unsigned>(std::stoul(u.output));
    gid = static_cast<unsigned>(std::stoul(g.output));
    made = true;
  }
  ~SecondUser() { tarv::testing::run_command({"userdel", name}); }
};

}  // namespace

// Four processes of a second user start batches of 200 connections at once and close them before they are
// read, for 10 s; meanwhile the page asks 17 times, 0.4 s apart, each request given up after 3 s: at least 16
// of them are answered (a listening queue shorter than the bursts, full of peers already gone, dropped the
// owner's handshake).
TEST(PageServerDoors, AnotherUsersFloodOfDroppedConnectionsLeavesThePageAnswered) {
  if (::getuid() != 0) GTEST_SKIP() << "a second user is made with useradd, which needs root";
  SecondUser other;
  ASSERT_TRUE(other.made) << "useradd failed";
  tarv::testing::raise_descriptor_limit();
  tarv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  tarv::testing::write_file(dir / "root/index.html", "<p>page</p>");
  const std::string token = "0123456789abcdef0123456789abcdef";
  tarv::app::shell::PageServer server(dir / "root", token);
  ASSERT_TRUE(server.bind());
  server.start();
  std::vector<std::unique_ptr<tarv::testing::LocalAttacker>> flood;
  for (int i = 0; i < 4; ++i)
    flood.push_back(
        std::make_unique<tarv::testing::LocalAttacker>(server.port(), "batches", 200, 10, "/", other.uid, other.gid));
  for (auto& f : flood) ASSERT_FALSE(f->wait_line("ready", 60).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int answered = 0;
  for (int i = 0; i < 17; ++i) {
    httplib::Client cli("127.0.0.1", server.port());
    // Given up after 3 s in all, as `curl -m 3` would: half to connect, half for the answer.
    cli.set_connection_timeout(1, 500000);
    cli.set_read_timeout(1, 500000);
    cli.set_write_timeout(1, 500000);
    auto r = cli.Get(("/" + token + "/index.html").c_str());
    if (r && r->status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  size_t opened = 0;
  for (auto& f : flood) {
    const std::string line = f->wait_line("opened", 60);
    if (!line.empty()) opened += std::stoul(line.substr(7));
  }
  EXPECT_GE(answered, 16) << "of 17, while the other user opened " << opened << " connections";
  EXPECT_GT(opened, 800u) << "the flood never got going";
  server.stop();
}
