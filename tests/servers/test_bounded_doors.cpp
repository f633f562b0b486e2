// Every local server against another local user (uid 65534): four 1 GiB bodies and a chunked one, 1,100
// idle connections, forty dripped request heads; and the video server against that user's slow bodies, its
// share of connections and a storm of connections opened and dropped. The owner's own requests are answered
// all along, and the server holds no more descriptors, threads or memory than its bounds give it. A granted
// file swapped for a FIFO, a link or another file is not served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "servers/image_server.h"
#include "servers/loopback/bounded_server.h"
#include "servers/video_server.h"
#include "test_support/local_attacker.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::servers;
using tarv::Json;
using tarv::testing::expect_door_holds;
using tarv::testing::LocalAttacker;
using tarv::testing::owner_get;

namespace {

fs::path make(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
  const fs::path p = dir / name;
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  args.push_back(p.string());
  EXPECT_EQ(tarv::testing::run_command(args).exit_code, 0) << name;
  return p;
}

std::string target_of(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }
int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':', url.find('/', 8)) + 1)); }

class BoundedDoors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarv::testing::TempDir();
    ::chmod(dir_->path().c_str(), 0755);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path dir() { return dir_->path(); }
  static tarv::testing::TempDir* dir_;
};
tarv::testing::TempDir* BoundedDoors::dir_ = nullptr;

}  // namespace

TEST_F(BoundedDoors, ImageServer) {
  const fs::path png = make(dir(), "door.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
  Json r = image_viewer().url_for(png.string());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  expect_door_holds("image server", image_viewer().port(), target_of(r["url"]), 64);
}

TEST_F(BoundedDoors, VideoServer) {
  const fs::path clip =
      make(dir(), "door.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "libx264", "-preset", "ultrafast"});
  Json r = start_video_server(clip.string());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  expect_door_holds("video server", video_server_port(), target_of(r["url"]), 64);
  stop_video_server();
}

// Another local user against the video server while the owner plays: its slow bodies refused from their heads,
// no more than its share of the connections held, and a storm of connections opened and dropped as fast as it
// can. Sixteen of the owner's requests at once are answered all along, in several rounds of the storm.
TEST_F(BoundedDoors, VideoServerKeepsAnsweringTheOwnerThroughAnotherUsersFlood) {
  const fs::path clip = make(dir(), "flood.mp4",
                             {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "libx264", "-preset", "ultrafast"});
  Json r = start_video_server(clip.string());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const int port = video_server_port();
  const std::string target = target_of(r["url"]);
  tarv::testing::expect_slow_peers_held_off("video server", port, target, 200, target, 16);
  {
    LocalAttacker storm(port, "flood", 32, 20);
    ASSERT_FALSE(storm.wait_line("ready").empty());
    for (int round = 0; round < 4; ++round)
      tarv::testing::expect_owner_requests_answered(port, target, 200, "a storm of another user's connections");
    const std::string opened = storm.wait_line("opened", 120);
    ASSERT_FALSE(opened.empty());
    // The storm was one: thousands of connections while the owner asked.
    EXPECT_GT(std::stol(opened.substr(7)), 2000) << opened;
  }
  EXPECT_EQ(owner_get(port, target).status, 200);
  stop_video_server();
}

// The listener's own rules: a method the server does not answer and a body it does not take are refused
// from the head (nothing else is read), a head too large is refused, a new client gets in when the cap is
// reached, a server stopped before it started ends at once.
TEST(BoundedListener, HeadRules) {
  ServerBounds get_only, takes_bodies;
  takes_bodies.methods = {"GET", "POST"};
  takes_bodies.payload_max_bytes = 1 << 20;
  struct Case {
    std::string head;
    const ServerBounds& bounds;
    bool ok;
    int status;
    size_t body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", get_only, true, 0, 0},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", get_only, true, 0, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", get_only, false, 501, 0},
      {"PUT / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", get_only, false, 501, 0},
      {"get / HTTP/1.1\r\n\r\n", get_only, false, 501, 0},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", get_only, false, 413, 0},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", get_only, true, 0, 0},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", get_only, false, 413, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", takes_bodies, false, 411, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", takes_bodies, false, 413, 0},
      {"POST / HTTP/1.1\r\ncontent-length:  512 \r\n\r\n", takes_bodies, true, 0, 512},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", takes_bodies, false, 400, 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", takes_bodies, false, 400, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", takes_bodies, true, 0, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", get_only, false, 431, 0},
  };
  for (const auto& c : cases) {
    int status = 0;
    size_t body = 99;
    EXPECT_EQ(request_head_acceptable(c.head, c.bounds, &status, &body), c.ok) << c.head;
    if (!c.ok) EXPECT_EQ(status, c.status) << c.head;
    if (c.ok) EXPECT_EQ(body, c.body) << c.head;
  }

  ServerBounds b;
  b.name = "rules";
  b.head_deadline_s = 1;
  b.max_connections = 4;
  b.workers = 2;
  BoundedHttpServer server(b);
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  const int port = server.bind();
  ASSERT_GT(port, 0);
  // Stopped before it ever started, then a fresh one started: nothing hangs.
  {
    BoundedHttpServer never(b);
    ASSERT_GT(never.bind(), 0);
    never.stop();
  }
  ASSERT_TRUE(server.start());
  // Four silent clients fill the cap: a fifth, real one still gets in (the longest waiting goes).
  LocalAttacker full(port, "idle", 4, 10);
  ASSERT_FALSE(full.wait_line("ready").empty());
  auto a = owner_get(port, "/x");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "x");
  // A head larger than the bound is refused.
  httplib::Client cli("127.0.0.1", port);
  auto big = cli.Get("/x", {{"X-Big", std::string(20000, 'a')}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  server.stop();
  EXPECT_EQ(owner_get(port, "/x").status, 0) << "the port is closed once stopped";
}

// A granted image or video swapped for a FIFO (the open must not wait), a link (its target is not served)
// or another file is answered 404 at once, more times than there are workers; the file itself put back is
// served again.
TEST_F(BoundedDoors, GrantedFilesAreOpenedOnlyAsGranted) {
  const fs::path png = make(dir(), "granted.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
  const fs::path clip = make(dir(), "granted.mp4",
                             {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "libx264", "-preset", "ultrafast"});
  tarv::testing::write_file(dir() / "secret.txt", "not for the page");
  tarv::testing::write_file(dir() / "other.png", tarv::testing::read_file(png));
  Json img = image_viewer().url_for(png.string());
  ASSERT_EQ(img.value("ok", false), true) << img.dump();
  ASSERT_EQ(img["converted"], false);
  Json vid = start_video_server(clip.string());
  ASSERT_EQ(vid.value("ok", false), true) << vid.dump();
  struct Granted {
    fs::path file;
    std::string url;
  } granted[] = {{png, img["url"]}, {clip, vid["url"]}};
  for (const auto& g : granted) {
    SCOPED_TRACE(g.file.string());
    const int port = port_of(g.url);
    const std::string target = target_of(g.url);
    const std::string bytes = tarv::testing::read_file(g.file);
    ASSERT_EQ(owner_get(port, target).body, bytes);
    fs::rename(g.file, g.file.string() + ".kept");
    ASSERT_EQ(::mkfifo(g.file.c_str(), 0644), 0);
    for (int i = 0; i < 12; ++i) {
      auto a = owner_get(port, target);
      EXPECT_EQ(a.status, 404) << "FIFO, request " << i;
      EXPECT_LT(a.seconds, 10.0) << "a worker waited on the FIFO";
    }
    fs::remove(g.file);
    fs::create_symlink(dir() / "secret.txt", g.file);
    auto link = owner_get(port, target);
    EXPECT_EQ(link.status, 404);
    EXPECT_EQ(link.body.find("not for the page"), std::string::npos);
    fs::remove(g.file);
    fs::copy_file(dir() / "other.png", g.file);
    EXPECT_EQ(owner_get(port, target).status, 404) << "another file under the granted name";
    fs::remove(g.file);
    fs::rename(g.file.string() + ".kept", g.file);
    auto back = owner_get(port, target);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, bytes);
  }
  stop_video_server();
}
