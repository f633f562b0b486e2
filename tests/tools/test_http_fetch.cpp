// HTTP(S) fetch against loopback servers: the address rule, statuses, redirects, size bounds, time-outs and
// streamed downloads.
#include <gtest/gtest.h>

#include <atomic>

#include "tools/http_fetch.h"
#include "tools/tools_support.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;

namespace {
struct AllowLoopback {
  AllowLoopback() { set_allow_loopback_http(true); }
  ~AllowLoopback() { set_allow_loopback_http(false); }
};
}  // namespace

TEST(HttpFetch, AddressRule) {
  EXPECT_TRUE(url_allowed("https://example.invalid/x"));
  EXPECT_FALSE(url_allowed("http://127.0.0.1:1/x"));
  EXPECT_FALSE(url_allowed("ftp://example.invalid/x"));
  EXPECT_FALSE(url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(url_allowed("not a url"));
  AllowLoopback allow;
  EXPECT_TRUE(url_allowed("http://127.0.0.1:1/x"));
  EXPECT_TRUE(url_allowed("http://localhost:1/x"));
  EXPECT_FALSE(url_allowed("http://example.invalid/x"));
  EXPECT_FALSE(url_allowed("http://10.0.0.1/x"));
}

TEST(HttpFetch, StatusRedirectsHeadersAndBounds) {
  LoopbackServer s;
  s.serve("/doc", "hello");
  s.serve("/gone", "no", "text/plain", 404);
  s.redirect("/hop", s.url("/doc"));
  s.redirect("/escape", "http://example.invalid/doc");
  std::string seen_agent, seen_accept;
  {
    // Refused before any connection while plain http is off.
    auto r = http_get(s.url("/doc"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(s.total_hits(), 0);
  }
  AllowLoopback allow;
  auto r = http_get(s.url("/doc"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.status, 200);

  auto g = http_get(s.url("/gone"));
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error, "HTTP Error 404: Not Found");
  EXPECT_EQ(g.cause, "server");
  EXPECT_TRUE(g.body.empty());

  auto h = http_get(s.url("/hop"));
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.body, "hello");
  // A redirect to an address outside the rule is not followed.
  auto e = http_get(s.url("/escape"));
  EXPECT_FALSE(e.ok);
  EXPECT_NE(e.error.find("refused address"), std::string::npos);

  HttpOptions small;
  small.max_bytes = 3;
  auto big = http_get(s.url("/doc"), small);
  EXPECT_FALSE(big.ok);
  EXPECT_TRUE(big.too_large);
}

TEST(HttpFetch, SendsItsHeadersAndTimesOutOnAStall) {
  LoopbackServer s;
  std::mutex m;
  std::string agent, accept;
  s.handle("/headers", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    agent = req.get_header_value("User-Agent");
    accept = req.get_header_value("Accept");
    res.set_content("ok", "text/plain");
  });
  s.handle("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("late", "text/plain");
  });
  AllowLoopback allow;
  ASSERT_TRUE(http_get(s.url("/headers")).ok);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(agent, "Tarv-updater");
    EXPECT_EQ(accept, "application/vnd.github+json");
  }
  HttpOptions o;
  o.timeout_s = 1;
  auto r = http_get(s.url("/slow"), o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_EQ(r.cause, "server");
}

TEST(HttpFetch, DownloadStreamsHashesAndStopsAtTheBound) {
  LoopbackServer s;
  std::string payload(200000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  s.serve("/file", payload);
  s.redirect("/moved", s.url("/file"));
  AllowLoopback allow;
  TempDir t;
  uint64_t progressed = 0;
  HttpOptions o;
  o.max_bytes = payload.size();
  auto d = http_download(s.url("/moved"), t / "f.part", o, [&](uint64_t n) { progressed += n; });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.bytes, payload.size());
  EXPECT_EQ(progressed, payload.size());
  EXPECT_EQ(d.sha256, sha256_hex(payload));
  EXPECT_EQ(read_file(t / "f.part"), payload);
  EXPECT_EQ(fs::status(t / "f.part").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  o.max_bytes = payload.size() - 1;
  auto over = http_download(s.url("/file"), t / "g.part", o);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.cause, "size");

  auto missing = http_download(s.url("/nothing"), t / "h.part", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "HTTP Error 404: Not Found");

  auto disk = http_download(s.url("/file"), t / "no" / "such" / "dir.part", {});
  EXPECT_FALSE(disk.ok);
  EXPECT_EQ(disk.cause, "disk");
}

// The total limit bounds the whole chain: a host that redirects from one slow hop to the next, each hop
// sending a byte now and then (never stalling long enough for the per-wait limit), is given up once the
// chain's time is spent, not once per hop.
TEST(HttpFetch, TotalLimitCoversEveryHop) {
  LoopbackServer s;
  std::atomic<bool> done{false};
  for (int i = 0; i < 6; ++i) {
    const std::string next = s.url("/drip/" + std::to_string(i + 1));
    s.handle("/drip/" + std::to_string(i), [&done, next](const httplib::Request&, httplib::Response& res) {
      // Half a second of headers held back, then a redirect.
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.status = 302;
      res.set_header("Location", next);
    });
  }
  s.handle("/drip/6", [&done](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&done](size_t, httplib::DataSink& sink) {
      for (int k = 0; k < 5 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done) return false;
      sink.write("x", 1);
      return true;
    });
  });
  AllowLoopback allow;
  HttpOptions o;
  o.timeout_s = 5;
  o.total_timeout_s = 2;
  o.max_redirects = 10;
  auto t0 = std::chrono::steady_clock::now();
  auto r = http_get(s.url("/drip/0"), o);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  // Per hop, the chain ran through every redirect and on into the endless body; as a whole it ends at 2 s.
  EXPECT_LT(took, 20.0);
  EXPECT_LT(s.hits("/drip/6"), 1) << "the chain reached its last hop: the limit was per hop";
}

// A HEAD that follows the link's redirects reads the final answer's Content-Disposition, and never its body.
TEST(HttpFetch, HeadReadsTheServedNameThroughRedirects) {
  LoopbackServer s;
  std::atomic<int> bodies{0};
  s.handle("/dl/clip", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "HEAD") ++bodies;
    res.set_header("Content-Disposition", "attachment; filename=\"Holiday Clip.mp4\"");
    res.set_content(std::string(100000, 'x'), "video/mp4");
  });
  s.redirect("/watch/1", s.url("/dl/clip"));
  s.serve("/plain", "body", "video/mp4");
  HttpOptions o;
  o.allow_plain_http = true;
  auto r = http_head(s.url("/watch/1"), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_disposition, "attachment; filename=\"Holiday Clip.mp4\"");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(s.hits("/watch/1"), 1);
  auto p = http_head(s.url("/plain"), o);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.content_disposition, "");
  auto missing = http_head(s.url("/nothing"), o);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  // The GET of the same link also tells it.
  auto g = http_get(s.url("/watch/1"), o);
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.content_disposition, "attachment; filename=\"Holiday Clip.mp4\"");
}
