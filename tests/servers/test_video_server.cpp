// The local video server for real, driven with curl: bytes compared with the file's own slices, the range
// table (clamped, suffix, unsatisfiable, malformed), 404s, Host and Origin, OPTIONS, start/stop/restart.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "servers/video_server.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::servers;
using tarv::Json;
using tarv::testing::run_command;

namespace {
// A status of 0 means curl received no answer. Looking up an absent name with [] adds an empty
// entry, so tests for absence use count() instead.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
};
// Body and headers go to separate files in a folder of their own for each call, so an earlier
// answer cannot be mistaken for this one. The time limit keeps a stuck server from hanging the
// test, and the exit code is not used: a failure shows up as status 0 with an empty body.
Answer curl(const std::string& url, std::vector<std::string> extra = {}) {
  tarv::testing::TempDir d;
  std::vector<std::string> argv = {"curl",       "-s", "-o", (d / "body").string(), "-D", (d / "head").string(),
                                   "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  run_command(argv);
  Answer a;
  a.body = fs::exists(d / "body") ? tarv::testing::read_file(d / "body") : "";
  std::string head = fs::exists(d / "head") ? tarv::testing::read_file(d / "head") : "";
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    // Header lines end in CR LF and getline removes only the LF, so the CR would otherwise stay at
    // the end of every value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      a.status = std::stoi(line.substr(line.find(' ') + 1));
      // A status line begins a new block, and curl may write several, for example an interim 100
      // before the final answer. Clearing here leaves only the headers of the last one.
      a.headers.clear();
      continue;
    }
    size_t c = line.find(':');
    // This also skips the blank line that ends each block.
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c);
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[k] = line.substr(c + 2);
  }
  return a;
}
// Removes the first occurrence only and returns the URL unchanged when the part is not in it.
std::string url_without(const std::string& url, const std::string& part) {
  std::string u = url;
  size_t p = u.find(part);
  if (p != std::string::npos) u.erase(p, part.size());
  return u;
}
}  // namespace

TEST(video_server_rules, RangeTable) {
  // Three outcomes are kept apart: 206 for a range that can be served, 416 for a well-formed one
  // that selects nothing, and 500 for a header that is not a single byte range. Offsets are
  // inclusive, so 1000-1999 is 1000 bytes, and the last valid start in 5000 bytes is 4999.
  struct Case {
    std::string header;
    unsigned long long size;
    int status;
    unsigned long long start, length;
    std::string content_range;
  } cases[] = {
      {"", 5000, 200, 0, 5000, ""},
      {"bytes=0-", 5000, 206, 0, 5000, "bytes 0-4999/5000"},
      {"bytes=1000-1999", 5000, 206, 1000, 1000, "bytes 1000-1999/5000"},
      {"bytes=1000-99999", 5000, 206, 1000, 4000, "bytes 1000-4999/5000"},
      {"bytes=-500", 5000, 206, 4500, 500, "bytes 4500-4999/5000"},
      {"bytes=-500", 300, 206, 0, 300, "bytes 0-299/300"},
      {"bytes=-6000", 5000, 206, 0, 5000, "bytes 0-4999/5000"},
      {"bytes= 10 - 20 ", 5000, 206, 10, 11, "bytes 10-20/5000"},
      {"bytes=6000-", 5000, 416, 0, 0, "bytes */5000"},
      {"bytes=5000-", 5000, 416, 0, 0, "bytes */5000"},
      {"bytes=5-3", 5000, 416, 0, 0, "bytes */5000"},
      {"bytes=-0", 5000, 416, 0, 0, "bytes */5000"},
      {"bytes=0-", 0, 416, 0, 0, "bytes */0"},
      {"bytes=0-99,200-299", 5000, 500, 0, 0, ""},
      {"items=0-1", 5000, 500, 0, 0, ""},
      {"bytes=100", 5000, 500, 0, 0, ""},
      {"bytes=a-b", 5000, 500, 0, 0, ""},
      {"bytes=-", 5000, 500, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = answer_range(c.header, c.size);
    EXPECT_EQ(a.status, c.status) << c.header;
    // For errors the start and length carry no meaning, so they are compared only when something
    // is to be sent.
    if (c.status == 206 || c.status == 200) {
      EXPECT_EQ(a.start, c.start) << c.header;
      EXPECT_EQ(a.length, c.length) << c.header;
    }
    EXPECT_EQ(a.content_range, c.content_range) << c.header;
  }
  // The extension is matched without regard to case, and an unlisted one falls back to video/mp4.
  // In "/a.mp3/b" the dot belongs to the folder, so it must not count as an extension.
  EXPECT_EQ(video_content_type("/a/B.MKV"), "video/x-matroska");
  EXPECT_EQ(video_content_type("/a/b.ts"), "video/mp4");
  EXPECT_EQ(video_content_type("/a.mp3/b"), "video/mp4");
  EXPECT_EQ(video_content_type("x.opus"), "audio/ogg");
}

TEST(video_server, CurlTable) {
  tarv::testing::TempDir d;
  std::string data(5000, '\0');
  // Multiplying by 7 alone would repeat every 256 bytes; the slowly growing second term breaks
  // that. Byte 1000 is 91 while byte 1256 is 93, so a slice sent from the wrong offset does not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  // Media by their first bytes (an ISO media file's box, Matroska's header): the server grants nothing else.
  data.replace(0, 24,
               std::string("\0\0\0\x18"
                           "ftypisom\0\0\x02\0isomiso2",
                           24));
  const std::string second_bytes = std::string("\x1A\x45\xDF\xA3\x42\x82\x88", 7) + "matroska second file";
  tarv::testing::write_file(d / "clip.mp4", data);
  tarv::testing::write_file(d / "other.MKV", second_bytes);
  tarv::testing::write_file(d / "empty.mp4", "");
  // Set ahead of the requests, since the Origin checks below compare against this value.
  set_video_page_origin("http://127.0.0.1:4242");

  // Not-files first: nothing starts.
  ::mkfifo((d / "fifo.mp4").c_str(), 0600);
  // The complete answer is compared, including the empty url, so a failure cannot pass along a
  // usable address.
  const Json nf = Json{{"ok", false}, {"error", "File not found"}, {"url", ""}};
  for (const Json& bad : {Json((d / "missing.mp4").string()), Json(d.path().string()), Json(""), Json(5),
                          Json((d / "fifo.mp4").string())})
    EXPECT_EQ(start_video_server(bad), nf) << bad.dump();
  // An empty file is no media file.
  EXPECT_EQ(start_video_server((d / "empty.mp4").string())["ok"], false);
  // The port is still 0 after all these failures; this must be checked before the first successful
  // start.
  EXPECT_EQ(video_server_port(), 0);

  Json r = start_video_server((d / "clip.mp4").string());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  const std::string url = r["url"];
  // Port and token are kept for later: a second start must leave the port as it is, and a stop
  // followed by a start must change the token.
  const int port = video_server_port();
  const std::string token = video_server_token();
  EXPECT_EQ(token.size(), 32u);
  // Compares only the beginning, up to "t=", because the value after it is not predictable.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/video?k=" + token + "&t=", 0), 0u) << url;

  // Whole file and ranges, bytes compared with the file's own slices.
  Answer whole = curl(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers.count("content-range"), 0u);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["cache-control"], "no-cache");
  EXPECT_EQ(whole.headers.count("access-control-allow-origin"), 0u);  // no Origin, no grant
  struct R {
    std::string range;
    int status;
    size_t start, length;
  } ranges[] = {{"0-", 206, 0, 5000},
                {"1000-1999", 206, 1000, 1000},
                {"1000-99999", 206, 1000, 4000},
                {"-500", 206, 4500, 500},
                {"-6000", 206, 0, 5000},
                {"6000-", 416, 0, 0},
                {"5-3", 416, 0, 0},
                {"-0", 416, 0, 0}};
  for (const auto& c : ranges) {
    // Sent as a raw header instead of through curl's own range option, so the text reaches the
    // server exactly as written.
    Answer a = curl(url, {"-H", "Range: bytes=" + c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status == 206) {
      // The fixture's own slice is the reference, so both the offset and the length are proven by
      // content and not just by headers.
      EXPECT_EQ(a.body, data.substr(c.start, c.length)) << c.range;
      EXPECT_EQ(a.headers["content-length"], std::to_string(c.length)) << c.range;
    } else {
      // A 416 names the total size, from which a player can work out a valid range, and sends no
      // body.
      EXPECT_EQ(a.headers["content-range"], "bytes */5000") << c.range;
      EXPECT_EQ(a.body, "") << c.range;
    }
  }
  for (const char* bad : {"bytes=0-99,200-299", "items=0-1", "bytes=12"}) {
    Answer a = curl(url, {"-H", std::string("Range: ") + bad});
    EXPECT_EQ(a.status, 500) << bad;
    EXPECT_EQ(a.body, "Invalid Range header") << bad;
  }
  // 404s: other routes, missing or wrong token; Host must be this port's loopback name.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The first two differ from the real route only by a trailing slash or a capital letter and
  // carry the right token, so the path must match exactly.
  for (const std::string& u : {base + "/video/?k=" + token, base + "/Video?k=" + token, base + "/video",
                               base + "/video?k=nope", base + "/?k=" + token})
    EXPECT_EQ(curl(u).status, 404) << u;
  EXPECT_EQ(curl(url, {"-H", "Host: evil.example"}).status, 404);
  EXPECT_EQ(curl(url, {"-H", "Host: localhost:" + std::to_string(port)}).status, 200);
  EXPECT_EQ(curl(url, {"-X", "POST"}).status, 501);
  // Origin: only the page's own is granted, on GET and OPTIONS.
  EXPECT_EQ(curl(url, {"-H", "Origin: http://127.0.0.1:4242"}).headers["access-control-allow-origin"],
            "http://127.0.0.1:4242");
  EXPECT_EQ(curl(url, {"-H", "Origin: http://evil.example"}).headers.count("access-control-allow-origin"), 0u);
  // Uses an unrelated path and no token: preflight requests are answered everywhere, with the
  // grant still bound to the page's origin.
  Answer opt = curl(base + "/anything", {"-X", "OPTIONS", "-H", "Origin: http://127.0.0.1:4242"});
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.headers["access-control-allow-origin"], "http://127.0.0.1:4242");
  EXPECT_EQ(opt.headers["access-control-allow-methods"], "GET, OPTIONS");
  EXPECT_EQ(opt.headers["access-control-allow-headers"], "Range");
  EXPECT_EQ(opt.headers["content-length"], "0");

  // A second start keeps the port and serves the new file; a missing file keeps the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Json second = start_video_server((d / "other.MKV").string());
  EXPECT_EQ(video_server_port(), port);
  EXPECT_NE(second["url"], r["url"]);
  Answer o = curl(second["url"]);
  // The listener stayed up and only the served file changed, so no restart is needed to switch
  // videos.
  EXPECT_EQ(o.body, second_bytes);
  EXPECT_EQ(o.headers["content-type"], "video/x-matroska");
  // The lookup fails before anything is replaced, which the next line confirms. It uses the very
  // first URL and gets the second file, because a URL stands for whatever the server currently
  // serves.
  EXPECT_EQ(start_video_server((d / "missing.mp4").string()), nf);
  EXPECT_EQ(curl(url).body, second_bytes);
  // Stop, then start: a new port and token; the old URL is refused.
  EXPECT_EQ(stop_video_server(), (Json{{"ok", true}}));
  // Stopping a server that is already stopped gives the same answer, so callers need not track its
  // state.
  EXPECT_EQ(stop_video_server(), (Json{{"ok", true}}));
  Json again = start_video_server((d / "clip.mp4").string());
  ASSERT_EQ(again.value("ok", false), true);
  EXPECT_NE(video_server_token(), token);
  EXPECT_EQ(curl(url_without(again["url"], video_server_token()) + token).status, 404);
  EXPECT_EQ(curl(again["url"], {"-r", "1000-1999"}).body, data.substr(1000, 1000));
  stop_video_server();
}

TEST(video_server, ASeekIsNotQueuedBehindAnOpenStream) {
  tarv::testing::TempDir d;
  // At the 2 MiB per second allowed below, 8 MiB would take about four seconds, longer than the
  // reader's limit of three. The stream is therefore still open while the range requests run.
  std::string big(8 << 20, 'x');
  // Only the first bytes have to look like an ISO media file for the server to accept it; the
  // length stays 8 MiB because 12 bytes replace 12.
  big.replace(0, 12,
              std::string("\0\0\0\x18"
                          "ftypisom",
                          12));
  tarv::testing::write_file(d / "big.mp4", big);
  Json r = start_video_server((d / "big.mp4").string());
  ASSERT_EQ(r.value("ok", false), true);
  // A slow reader holds one stream open while range requests come and go.
  std::thread slow([&] {
    run_command({"curl", "-s", "-o", "/dev/null", "--limit-rate", "2M", "--max-time", "3", r["url"]});
  });
  // Gives the slow reader time to connect and start receiving before the first range request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ten neighbouring blocks of 65,536 bytes, for example 65536-131071 when i is 1. The last ends
  // at 655,359, well inside the file, so none is shortened.
  for (int i = 0; i < 10; ++i) {
    Answer a = curl(r["url"], {"-r", std::to_string(i * 65536) + "-" + std::to_string(i * 65536 + 65535)});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.body.size(), 65536u);
  }
  // The thread uses r by reference, so it has to finish before r goes out of scope, and joining
  // ahead of the stop lets the slow download end on its own.
  slow.join();
  stop_video_server();
}
