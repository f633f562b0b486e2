// The image preview server for real: conversions by the real ffmpeg, the server answered over loopback HTTP,
// local previews with their least-recently-used limit, remote previews fetched from loopback test servers
// (allowed only through the test switch), the 60 MiB bound, the address policy, park timer and generations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "foundation/listening.h"
#include "foundation/log.h"
#include "servers/image_convert.h"
#include "servers/image_server.h"
#include "servers/image_sniff.h"
#include "servers/page_methods.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarv::servers;
using tarv::Json;
using tarv::testing::run_command;

namespace {

// Runs ffmpeg with the common switches put in front and the output path put last. A file that
// already exists is returned without running anything, so two tests that use the same name in the
// shared folder must pass the same arguments, as both do for s.png. A failed run is recorded with
// EXPECT and the path still comes back, so callers may receive a path with no file behind it.
fs::path make(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
  const fs::path p = dir / name;
  if (!fs::exists(p)) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    args.push_back(p.string());
    EXPECT_EQ(run_command(args).exit_code, 0) << name;
  }
  return p;
}

// Pipes the bytes to ImageMagick through standard input, which the final "-" selects. The default
// format gives text such as "PNG 64 48", so one string comparison checks both the encoding and the
// size.
std::string identify(const std::string& bytes, const std::string& fmt = "%m %w %h") {
  return run_command({"identify", "-format", fmt, "-"}, bytes).output;
}

// A status of 0 means that no HTTP answer came back at all, which keeps a dead server distinct
// from a 404. Content-Length is counted rather than read, because a header sent twice would look
// normal if only its value were checked.
struct Get {
  int status = 0;
  std::string body, type, cache, cors;
  size_t length_headers = 0;
};
Get get(const std::string& url, const std::string& host = "") {
  // http://127.0.0.1:PORT/PATH
  const size_t p = url.find(':', 7);
  const size_t slash = url.find('/', p);
  httplib::Client cli("127.0.0.1", std::stoi(url.substr(p + 1, slash - p - 1)));
  httplib::Headers h;
  if (!host.empty()) h.emplace("Host", host);
  auto r = cli.Get(url.substr(slash).c_str(), h);
  Get g;
  // Returns the untouched defaults; status 0 matches none of the statuses expected in these tests,
  // so a lost connection fails the check instead of crashing on a null result.
  if (!r) return g;
  g.status = r->status;
  g.body = r->body;
  g.type = r->get_header_value("Content-Type");
  g.cache = r->get_header_value("Cache-Control");
  g.cors = r->get_header_value("Access-Control-Allow-Origin");
  g.length_headers = r->get_header_value_count("Content-Length");
  return g;
}

// One temporary folder serves the whole suite: gtest creates it before the first test and deletes
// it after the last. Pictures made by one test are therefore still there for the next, and file
// names must not clash between tests unless the content is meant to be shared.
class servers_images : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new tarv::testing::TempDir(); }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path dir() { return dir_->path(); }
  static tarv::testing::TempDir* dir_;
};
tarv::testing::TempDir* servers_images::dir_ = nullptr;

}  // namespace

TEST_F(servers_images, ConversionsWithTheRealFfmpeg) {
  // 10000 x 5000 fits in 4096 x 2048; a small picture is not enlarged; JPEG on request.
  auto big = make(dir(), "big.png", {"-f", "lavfi", "-i", "color=c=red:s=10000x5000", "-frames:v", "1"});
  // Both edges shrink by the same factor, 4096 / 10000 = 0.4096, so the height becomes 5000 x
  // 0.4096 = 2048.
  auto png = image_viewer_convert(ImageSource::file(big.string()));
  // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
  // it is empty. The same pairing is used for the other conversions here.
  ASSERT_TRUE(png);
  EXPECT_EQ(identify(*png), "PNG 4096 2048");
  auto small = make(dir(), "small.bmp", {"-f", "lavfi", "-i", "testsrc2=s=300x200", "-frames:v", "1"});
  auto jpg = image_viewer_convert(ImageSource::file(small.string()), "jpeg");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(identify(*jpg), "JPEG 300 200");
  // The same bytes through standard input.
  auto from_bytes = image_viewer_convert(ImageSource::bytes(tarv::testing::read_file(small)), "webp");
  ASSERT_TRUE(from_bytes);
  // The caller asked for "webp" and still gets PNG: the format argument only selects JPEG when it
  // says so.
  EXPECT_EQ(identify(*from_bytes), "PNG 300 200");
  // Orientation 6 is applied: 400 x 200 comes out 200 x 400.
  auto rotated = make(dir(), "rot.jpg", {"-f", "lavfi", "-i", "testsrc2=s=400x200", "-frames:v", "1"});
  // The "#" makes exiftool take 6 as the raw tag value. Only the tag changes and the stored pixels
  // stay 400 x 200, so swapped edges in the result can only come from the tag being applied.
  ASSERT_EQ(run_command({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", rotated.string()}).exit_code, 0);
  auto upright = image_viewer_convert(ImageSource::file(rotated.string()));
  ASSERT_TRUE(upright);
  EXPECT_EQ(identify(*upright), "PNG 200 400");
  // TIFF (first page only), JPEG 2000 and EXR decode; HEIC does not here.
  auto tif = dir() / "pages.tif";
  // ImageMagick writes both pictures into one TIFF as two pages. Their sizes differ on purpose of
  // the check below: 64 x 32 means the first page was decoded, 16 x 16 would mean the second.
  ASSERT_EQ(run_command({"convert", "-size", "64x32", "xc:blue", "-size", "16x16", "xc:red", tif.string()}).exit_code,
            0);
  auto page1 = image_viewer_convert(ImageSource::file(tif.string()));
  ASSERT_TRUE(page1);
  EXPECT_EQ(identify(*page1), "PNG 64 32");
  auto jp2 = make(dir(), "a.jp2", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
  ASSERT_TRUE(image_viewer_convert(ImageSource::file(jp2.string())));
  auto exr = make(dir(), "a.exr", {"-f", "lavfi", "-i", "testsrc2=s=48x32", "-frames:v", "1", "-pix_fmt", "gbrpf32le"});
  // The decode check applies only if the EXR was really written, since an absent file would make
  // the conversion fail for an unrelated reason.
  if (fs::exists(exr)) {
    auto e = image_viewer_convert(ImageSource::file(exr.string()));
    ASSERT_TRUE(e);
    EXPECT_EQ(identify(*e), "PNG 48 32");
  }
  auto heic = dir() / "a.heic";
  // The exit code is ignored, because ImageMagick may have been built without a HEIC writer. The
  // refusal is then checked only if a file came out.
  run_command({"convert", small.string(), heic.string()});
  if (fs::exists(heic)) EXPECT_FALSE(image_viewer_convert(ImageSource::file(heic.string())));
  // A playlist named .tif that points at a local video: refused (only image demuxers may open it).
  auto ts = make(dir(), "secret.ts", {"-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "mpeg2video"});
  // The segment path points at a real, playable video made just above, so a refusal cannot be
  // explained by a missing segment. The content starts with the HLS playlist tag, while the name
  // claims to be a TIFF.
  tarv::testing::write_file(dir() / "evil.tif",
                            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + ts.string() + "\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(image_viewer_convert(ImageSource::file((dir() / "evil.tif").string())));
  // The same playlist through standard input, where there is no file name to go by, so this path
  // has to refuse it on its own.
  EXPECT_FALSE(image_viewer_convert(ImageSource::bytes(tarv::testing::read_file(dir() / "evil.tif"))));
  // A name that looks like a sequence pattern is that one file.
  fs::copy_file(small, dir() / "shot%d.bmp", fs::copy_options::overwrite_existing);
  // With pattern expansion, ffmpeg would look for numbered files such as shot0.bmp and shot1.bmp,
  // which do not exist here. Success therefore shows that "%d" was taken literally.
  auto one = image_viewer_convert(ImageSource::file((dir() / "shot%d.bmp").string()));
  ASSERT_TRUE(one);
  EXPECT_EQ(identify(*one), "PNG 300 200");
  // Nothing decodable: nothing.
  EXPECT_FALSE(image_viewer_convert(ImageSource::bytes("not an image")));
  EXPECT_FALSE(image_viewer_convert(ImageSource::file((dir() / "missing.png").string())));
  // The larger edge of a WebP comes from ffprobe; of a PNG from its header.
  auto webp = make(dir(), "wide.webp", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1"});
  EXPECT_EQ(image_viewer_max_edge(webp.string()), 1920);
  EXPECT_EQ(image_viewer_max_edge(big.string()), 10000);
  // An unreadable file yields 0 rather than an error, so a caller must treat 0 as "size unknown"
  // and not as a real edge.
  EXPECT_EQ(image_viewer_max_edge((dir() / "missing.webp").string()), 0);
}

TEST_F(servers_images, LocalPreviewsServedOverLoopback) {
  // A fresh server with nothing started. The order of the steps below matters: the port check
  // needs every failure to come before the first success, and the eviction check depends on how
  // many conversions came before it.
  ImageViewerServer server;
  auto small_png = make(dir(), "s.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
  auto tif = dir() / "t.tif";
  ASSERT_EQ(run_command({"convert", "-size", "40x30", "xc:green", tif.string()}).exit_code, 0);
  // Failures first: nothing is started for them.
  struct Bad {
    // Each row pairs a path with the exact error text. The folder and the empty string get the
    // same answer as a missing file.
    std::string path, error;
  } bad[] = {{(dir() / "missing.png").string(), "File not found"},
             {dir().string(), "File not found"},
             {"", "File not found"},
             {(dir() / "x.heif").string(), "Unsupported image format"}};
  // The table above holds only the path; the file has to exist by the time the loop asks, so that
  // the answer concerns its format and not its absence.
  tarv::testing::write_file(dir() / "x.heif", "x");
  // value("error", "") gives an empty string when there is no error key, so a row that wrongly
  // succeeds fails the comparison with a readable message instead of throwing.
  for (const auto& b : bad) EXPECT_EQ(server.url_for(b.path).value("error", ""), b.error) << b.path;
  ::mkfifo((dir() / "fifo.png").c_str(), 0600);
  // The name ends in .png, so the refusal comes from the kind of file and not from the extension.
  // Opening a FIFO for reading would normally block until a writer appears.
  EXPECT_EQ(server.url_for((dir() / "fifo.png").string()).value("error", ""), "File not found");
  tarv::testing::write_file(dir() / "empty.tif", "");
  // An empty TIFF exists and has an accepted extension, so it gets as far as the conversion and
  // fails there, hence the different message.
  EXPECT_EQ(server.url_for((dir() / "empty.tif").string()).value("error", ""), "This image couldn't be decoded.");
  // Port 0 means not listening. This has to stay ahead of the first successful url_for, after
  // which the port is a real one.
  EXPECT_EQ(server.port(), 0);

  Json a = server.url_for(small_png.string());
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_EQ(a["converted"], false);
  const std::string url = a["url"];
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(server.port()) + "/img/", 0), 0u);
  // Counts the characters after the last slash; 32 characters of 4 bits each make up the 128 bits.
  EXPECT_EQ(url.size() - url.rfind('/') - 1, 32u);  // 128-bit token
  Get g = get(url);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.type, "image/png");
  EXPECT_EQ(g.cache, "private, max-age=3600");
  // httplib returns an empty string for an absent header, so this checks that no cross-origin
  // grant is sent.
  EXPECT_EQ(g.cors, "");
  // Exactly one: a length set by hand in addition to the one the HTTP library writes would be
  // counted as two.
  EXPECT_EQ(g.length_headers, 1u);
  EXPECT_EQ(g.body, tarv::testing::read_file(small_png));
  EXPECT_EQ(get(url + "?v=2").status, 200);  // the query is ignored
  const std::string token = url.substr(url.rfind('/') + 1);
  const std::string base = url.substr(0, url.find("/img/"));
  EXPECT_EQ(get(base + "/img/extra/" + token).status, 200);  // only the last segment counts
  // Three of these targets carry the valid token under a wrong prefix, including one that differs
  // only in case, so knowing the token is not enough without the exact route.
  for (const std::string& bad_target :
       std::vector<std::string>{"/img/", "/img/nope", "/other/" + token, "/" + token, "/IMG/" + token}) {
    Get b = get(base + bad_target);
    EXPECT_EQ(b.status, 404) << bad_target;
    EXPECT_EQ(b.body, "") << bad_target;
  }
  // Another Host name (DNS rebinding) and other methods.
  EXPECT_EQ(get(url, "evil.example:" + std::to_string(server.port())).status, 404);
  // Even localhost, which normally names the same machine, is turned away: the Host header must
  // use the numeric address found in the URLs handed out.
  EXPECT_EQ(get(url, "localhost:" + std::to_string(server.port())).status, 404);
  {
    httplib::Client cli("127.0.0.1", server.port());
    EXPECT_EQ(cli.Head(url.substr(url.find("/img/")).c_str())->status, 501);
    EXPECT_EQ(cli.Post(url.substr(url.find("/img/")).c_str(), "x", "text/plain")->status, 501);
  }
  // Same unchanged file: same URL; a touched file: a new URL.
  EXPECT_EQ(server.url_for(small_png.string())["url"], url);
  // A converted TIFF.
  Json t = server.url_for(tif.string());
  EXPECT_EQ(t["converted"], true);
  Get tg = get(t["url"]);
  EXPECT_EQ(tg.type, "image/png");
  EXPECT_EQ(identify(tg.body), "PNG 40 30");
  // A HEIC (which this ffmpeg cannot read), decoded by libheif; a damaged one cannot be decoded.
  auto heic_src = dir() / "h.png";
  ASSERT_EQ(run_command({"convert", "-size", "64x48", "xc:orange", heic_src.string()}).exit_code, 0);
  auto heic = dir() / "h.heic";
  ASSERT_EQ(run_command({"heif-enc", "-q", "80", heic_src.string(), "-o", heic.string()}).exit_code, 0);
  Json h = server.url_for(heic.string());
  EXPECT_EQ(h["converted"], true) << h.dump();
  Get hg = get(h["url"]);
  EXPECT_EQ(hg.type, "image/png");
  EXPECT_EQ(identify(hg.body), "PNG 64 48");
  // Keeps the beginning of a real HEIC and drops the rest, so the file looks genuine at its start
  // but holds no complete picture.
  tarv::testing::write_file(dir() / "broken.heic", tarv::testing::read_file(heic).substr(0, 200));
  EXPECT_EQ(server.url_for((dir() / "broken.heic").string()).value("error", ""), "This image couldn't be decoded.");
  // The ninth conversion forgets the least recently used; file-served entries are not counted.
  std::vector<std::string> urls;
  // The TIFF and the HEIC above were converted first, so these nine bring the total to eleven.
  // With room for eight, three go: the TIFF, the HEIC and number 0. Number 1 is then the oldest
  // survivor, which the checks below rely on.
  for (int i = 0; i < 9; ++i) {
    fs::path f = dir() / ("c" + std::to_string(i) + ".tif");
    run_command({"convert", "-size", std::to_string(10 + i) + "x10", "xc:white", f.string()});
    urls.push_back(server.url_for(f.string())["url"]);
  }
  EXPECT_EQ(server.converted_count(), IMAGE_VIEWER_CACHE_MAX);
  EXPECT_EQ(get(t["url"]).status, 404);  // t and the first of the nine were the oldest
  EXPECT_EQ(get(urls[0]).status, 404);
  EXPECT_EQ(get(urls[1]).status, 200);
  // The PNG was last used before all nine conversions and still answers, because it is served from
  // its file and takes no place in the converted cache.
  EXPECT_EQ(get(url).status, 200);
  // A deleted file answers 404, not 500.
  fs::path gone = dir() / "gone.png";
  // A copy is deleted instead of the shared s.png, which is needed again below and by the next
  // test.
  fs::copy_file(small_png, gone);
  Json gj = server.url_for(gone.string());
  fs::remove(gone);
  EXPECT_EQ(get(gj["url"]).status, 404);
  // release: every local URL answers 404, and the same file gets a new URL.
  server.release();
  EXPECT_EQ(get(url).status, 404);
  // This was the newest conversion, so its 404 comes from the release and not from eviction. A 404
  // instead of status 0 also shows that the server keeps listening after a release.
  EXPECT_EQ(get(urls[8]).status, 404);
  EXPECT_EQ(server.converted_count(), 0u);
  EXPECT_NE(server.url_for(small_png.string())["url"], url);
}

TEST_F(servers_images, LargeNativePicturesAreReducedSmallOnesServedAsTheyAre) {
  ImageViewerServer server;
  // A JPEG of 2 MiB or more and above 4096 px: reduced JPEG; a large-in-pixels but small file: served as is.
  auto big_jpg =
      make(dir(), "big.jpg",
           {"-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-vf", "noise=alls=60:allf=t", "-frames:v", "1", "-q:v", "1"});
  // Guards the fixture itself: the added noise and the high quality setting keep the JPEG from
  // compressing below the size at which its edges are examined. If it were smaller, the check
  // below would test the wrong path.
  ASSERT_GE(fs::file_size(big_jpg), IMAGE_VIEWER_PROBE_MIN_BYTES);
  Json r = server.url_for(big_jpg.string());
  EXPECT_EQ(r["converted"], true);
  Get g = get(r["url"]);
  EXPECT_EQ(g.type, "image/jpeg");
  // The factor is 4096 / 6000, so the height is 4000 x 4096 / 6000 = 2730.67, rounded to 2731.
  EXPECT_EQ(identify(g.body), "JPEG 4096 2731");
  auto flat = make(dir(), "flat.png", {"-f", "lavfi", "-i", "color=c=blue:s=8000x8000", "-frames:v", "1"});
  // A single flat colour compresses to very little, so this picture stays under the byte threshold
  // although its 8000-pixel edges exceed 4096. Both conditions are needed for a reduction.
  ASSERT_LT(fs::file_size(flat), IMAGE_VIEWER_PROBE_MIN_BYTES);
  EXPECT_EQ(server.url_for(flat.string())["converted"], false);
  // Extension in capitals.
  auto small_png = make(dir(), "s.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"});
  fs::copy_file(small_png, dir() / "UP.PNG", fs::copy_options::overwrite_existing);
  Json up = server.url_for((dir() / "UP.PNG").string());
  EXPECT_EQ(get(up["url"]).type, "image/png");
}

namespace {
// A loopback image host standing in for a remote one; counts requests.
struct Host {
  httplib::Server svr;
  std::thread t;
  int port = 0;
  // Atomic because the handlers raise it on the server's threads while the test reads it on its
  // own.
  std::atomic<int> hits{0};
  std::string png;
  Host() {
    // Filled before listening starts, so the handlers never see it half written; afterwards it is
    // only read.
    png = run_command({"convert", "-size", "30x20", "xc:red", "png:-"}).output;
    svr.Get("/a.png", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(png, "image/png");
    });
    svr.Get("/forbidden", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 403;
    });
    svr.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      // /hop/n costs n + 1 redirects before the picture: /hop/4 goes to 3, 2, 1, 0 and then
      // /a.png, which is five. /hop/5 needs six. Each step is also counted as a hit.
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/a.png");
    });
    svr.Get(R"(/size/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      size_t n = std::stoull(req.matches[1]);
      // Shared ownership, because httplib calls the content provider after this handler has
      // returned; a local string would be gone by then.
      auto body = std::make_shared<std::string>(png);
      // Pads the real PNG with zero bytes up to the wanted size, so the answer still begins like
      // an image while its length is exactly n.
      body->resize(n, '\0');
      res.set_content_provider(n, "image/png", [body](size_t off, size_t len, httplib::DataSink& sink) {
        // Hands over at most 1 MiB per call; httplib calls again with a higher offset until all n
        // bytes are sent.
        return sink.write(body->data() + off, std::min<size_t>(len, 1 << 20));
      });
    });
    svr.Get("/j2k", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=30x20", "-frames:v", "1",
                                   "-c:v", "jpeg2000", "-f", "image2pipe", "-"})
                          .output,
                      "image/jp2");
    });
    // Binding comes before the thread starts, so the port is already known when the constructor
    // returns and url() can be used at once.
    port = svr.bind_to_any_port("127.0.0.1");
    t = tarv::foundation::start_listening("test-server", svr);
  }
  ~Host() {
    // Stopping has to come before joining: the thread ends only when the listening loop does, so
    // the other order would wait forever.
    svr.stop();
    t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A timer the test fires by hand.
struct ManualTimers {
  // Cancelling only sets a flag and leaves fire callable. A test can so run the callback of a
  // cancelled timer, as if it had gone off just as it was being cancelled.
  struct T : OneShotTimer {
    std::function<void()> fire;
    double seconds = 0;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  // Keeps every timer alive in order of creation, even after the server has let go of it, so an
  // index such as made[0] stays valid for the whole test.
  std::vector<std::shared_ptr<T>> made;
  // The returned function captures this object by address. It must therefore outlive the server,
  // which holds because the tests declare the timers first and locals are destroyed in reverse
  // order.
  TimerFactory factory() {
    return [this](double s, std::function<void()> f) {
      auto t = std::make_shared<T>();
      t->fire = std::move(f);
      t->seconds = s;
      made.push_back(t);
      return t;
    };
  }
};
}  // namespace

TEST(servers_image_remote, AddressPolicyRefusesLoopbackWithoutARequest) {
  Host host;
  // The switch is not tied to any server object, so it is set explicitly here instead of relying
  // on what another test left behind.
  set_allow_loopback_fetch(false);
  for (const std::string& u : {host.url("/a.png"), "http://localhost:" + std::to_string(host.port) + "/a.png",
                               "http://127.1:" + std::to_string(host.port) + "/a.png",
                               "http://2130706433:" + std::to_string(host.port) + "/a.png",
                               "http://[::1]:" + std::to_string(host.port) + "/a.png",
                               "http://[::ffff:127.0.0.1]:" + std::to_string(host.port) + "/a.png"}) {
    auto r = image_viewer_fetch(u);
    EXPECT_FALSE(r.data) << u;
    EXPECT_EQ(r.error, "This image is on a local or private address: such addresses are not fetched.") << u;
  }
  // The host was listening all along, so zero hits show that the refusals came before any request
  // was sent.
  EXPECT_EQ(host.hits.load(), 0);
  struct A {
    const char* ip;
    bool refused;
  } table[] = {{"127.0.0.1", true},
               {"10.1.2.3", true},
               {"172.16.0.1", true},
               {"172.32.0.1", false},
               {"192.168.1.1", true},
               {"169.254.169.254", true},
               {"100.64.0.1", true},
               {"100.128.0.1", false},
               {"0.0.0.0", true},
               {"224.0.0.1", true},
               {"255.255.255.255", true},
               {"8.8.8.8", false},
               {"::1", true},
               {"::", true},
               {"fe80::1", true},
               {"fc00::1", true},
               {"ff02::1", true},
               {"::ffff:10.0.0.1", true},
               {"::ffff:8.8.8.8", false},
               {"2001:db8::1", false},
               {"[::1]", true},
               {"not-an-ip", true}};
  for (const auto& a : table) EXPECT_EQ(tarv::tools::address_refused(a.ip), a.refused) << a.ip;
  // The second argument lets loopback through; the test switch has to have this effect for the
  // remote tests below to reach their host.
  EXPECT_FALSE(tarv::tools::address_refused("127.0.0.1", true));
  EXPECT_FALSE(tarv::tools::address_refused("::1", true));
}

TEST(servers_image_remote, FetchRulesAndRemotePreviewsWithTheTestSwitch) {
  Host host;
  set_allow_loopback_fetch(true);
  // Fetch answers.
  EXPECT_EQ(image_viewer_fetch(host.url("/forbidden")).error, "The image server answered 403.");
  // Together with the next line this pins the limit from both sides, as does the pair of size
  // checks after it: exactly the maximum passes, one byte more does not.
  EXPECT_TRUE(image_viewer_fetch(host.url("/hop/4")).data);  // five redirects at most
  EXPECT_EQ(image_viewer_fetch(host.url("/hop/5")).error, "Unable to reach the image server.");
  EXPECT_TRUE(image_viewer_fetch(host.url("/size/" + std::to_string(IMAGE_VIEWER_REMOTE_MAX_ONE))).data);
  EXPECT_EQ(image_viewer_fetch(host.url("/size/" + std::to_string(IMAGE_VIEWER_REMOTE_MAX_ONE + 1))).error,
            "Image too large to preview.");
  EXPECT_EQ(image_viewer_fetch("http://127.0.0.1:1/a.png").error, "Unable to reach the image server.");

  ManualTimers timers;
  ImageViewerServer server(timers.factory());
  EXPECT_EQ(server.url_for_remote("ftp://x/a.png").value("error", ""), "Invalid image URL");
  EXPECT_EQ(server.url_for_remote("file:///etc/passwd").value("error", ""), "Invalid image URL");
  // The fetches above have already raised the counter, so only the difference from here is
  // meaningful.
  const int before = host.hits;
  Json a = server.url_for_remote(host.url("/a.png"));
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_FALSE(a.contains("converted"));
  EXPECT_EQ(server.url_for_remote(host.url("/a.png"))["url"], a["url"]);  // fetched once
  EXPECT_EQ(host.hits - before, 1);
  std::string upper = host.url("/a.png");
  // Only the case of the scheme changes, so the request reaches the same picture while the text
  // used to look up held images is different.
  upper.replace(0, 4, "HTTP");
  Json up = server.url_for_remote(upper);
  ASSERT_EQ(up.value("ok", false), true) << up.dump();
  EXPECT_NE(up["url"], a["url"]);  // another URL text: fetched again
  Get g = get(a["url"]);
  EXPECT_EQ(g.type, "image/png");
  EXPECT_EQ(g.body, host.png);
  // A type the page cannot show: converted from memory. (ffmpeg 5.1 cannot decode a TIFF from a pipe, so a
  // remote TIFF answers "This image couldn't be decoded." here; JPEG 2000 can.)
  Json j2k = server.url_for_remote(host.url("/j2k"));
  ASSERT_EQ(j2k.value("ok", false), true) << j2k.dump();
  Get jg = get(j2k["url"]);
  EXPECT_EQ(jg.type, "image/png");
  EXPECT_EQ(identify(jg.body), "PNG 30 20");
  // The three are /a.png, its HTTP spelling and the converted JPEG 2000. The repeated request and
  // the two refused schemes added nothing.
  EXPECT_EQ(server.remote_count(), 3u);
  // Local release leaves remote images alone.
  server.release();
  EXPECT_EQ(get(a["url"]).status, 200);

  // Park, then a stale timer does nothing; a fresh one releases with its line.
  server.park_remote();
  ASSERT_EQ(timers.made.size(), 1u);
  EXPECT_EQ(timers.made[0]->seconds, IMAGE_VIEWER_REMOTE_KEEP_S);
  server.park_remote();  // a second park: only its timer can release
  ASSERT_EQ(timers.made.size(), 2u);
  EXPECT_TRUE(timers.made[0]->cancelled);
  // Fires a timer that was already cancelled. The count must stay at 3, so the server cannot rely
  // on cancel() alone and has to recognise an outdated callback.
  timers.made[0]->fire();
  EXPECT_EQ(server.remote_count(), 3u);
  // Showing a remote image again calls the pending release off, even when the fetch fails.
  EXPECT_FALSE(server.url_for_remote(host.url("/forbidden")).value("ok", true));
  // The cancellation does not wait for the outcome of the fetch; otherwise the failed request
  // would leave the release pending while the user is looking at remote images.
  EXPECT_TRUE(timers.made[1]->cancelled);
  EXPECT_FALSE(server.timer_pending());
  timers.made[1]->fire();
  EXPECT_EQ(server.remote_count(), 3u);
  server.park_remote();
  timers.made.back()->fire();
  EXPECT_EQ(server.remote_count(), 0u);
  EXPECT_EQ(get(a["url"]).status, 404);
  // Park with nothing held starts no timer; a release with nothing held says false.
  const size_t n = timers.made.size();
  server.park_remote();
  EXPECT_EQ(timers.made.size(), n);
  EXPECT_FALSE(server.release_remote("input change"));
  // The query makes three separate entries, although the host answers each from the same route.
  server.url_for_remote(host.url("/a.png"));
  server.url_for_remote(host.url("/a.png?x=1"));
  server.url_for_remote(host.url("/a.png?x=2"));
  EXPECT_TRUE(server.release_remote("input change"));
  EXPECT_EQ(server.remote_count(), 0u);
  set_allow_loopback_fetch(false);
}

TEST(servers_image_remote, MemoryCapForgetsTheOldestButNeverTheNewest) {
  Host host;
  set_allow_loopback_fetch(true);
  ManualTimers timers;
  ImageViewerServer server(timers.factory());
  // 50 MiB, or 52,428,800 bytes, stays below the 60 MiB bound for one image, so only the total can
  // cause a loss here.
  const std::string fifty = std::to_string(50u << 20);
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i)
    urls.push_back(server.url_for_remote(host.url("/size/" + fifty + "?i=" + std::to_string(i)))["url"]);
  // Five images make 250 MiB and fit; the sixth would make 300 MiB, so one has to go and five
  // remain.
  EXPECT_EQ(server.remote_count(), 5u);  // 6 x 50 MiB > 256 MiB: the oldest went
  EXPECT_EQ(get(urls[0]).status, 404);
  EXPECT_EQ(get(urls[5]).status, 200);
  server.release_remote("test");
  set_allow_loopback_fetch(false);
}

TEST(servers_image_remote, PageMethodsNeverThrow) {
  // A page can send any JSON value, so a number, an array and null must each come back as an
  // ordinary error object instead of raising a type error.
  EXPECT_EQ(image_preview_url(Json(3)), (Json{{"ok", false}, {"error", "File not found"}}));
  EXPECT_EQ(image_preview_url(Json::array()), (Json{{"ok", false}, {"error", "File not found"}}));
  EXPECT_EQ(image_preview_remote_url(Json(nullptr)), (Json{{"ok", false}, {"error", "Invalid image URL"}}));
  EXPECT_EQ(release_image_previews(), (Json{{"ok", true}}));
  EXPECT_EQ(park_remote_image_previews(), (Json{{"ok", true}}));
  // Nothing remote is held at this point, so the call succeeds while reporting that it released
  // nothing.
  EXPECT_EQ(release_remote_image_previews(), (Json{{"ok", true}, {"released", false}}));
}
