// The page's server against another local user (uid 65534): four 1 GiB bodies and a chunked one, 1,100 idle
// connections, forty dripped request heads; the page's own request is answered all along and the server
// holds no more descriptors, threads or memory than its bounds give it.
#include <gtest/gtest.h>

#include <filesystem>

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
