// The page's server against another local user (uid 65534): four 1 GiB bodies and a chunked one, 1,100 idle
// connections, forty dripped request heads; the page's own request is answered all along and the server
// holds no more descriptors, threads or memory than its bounds give it.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/page_server.h"
#include "support/local_attacker.h"
#include "support/test_support.h"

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
