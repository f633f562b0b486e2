// Link probes with the real yt-dlp and gallery-dl against a loopback host started here: the card of a JSON-LD
// page and its info JSON reused by the download that follows (no second page request), shared identical
// probes, cancel with the process killed, a jar's cookie reaching the host with no jar left behind, the
// batch from one process, playlists, gallery previews and count probes compared with the tools' own answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "test_support/child.h"
#include "infocache/infocache.h"
#include "download/link_probe.h"
#include "foundation/listening.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "download/link_probes.h"
#include "jobs/backend.h"
#include "jobs/temp_job_files.h"
#include "plateforme/child_process.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/test_support.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use and then shared, so every LinkHost in the process
// draws its clip and picture from the same object.
MadeMedia& media() {
  static MadeMedia m;
  return m;
}

// The 640x360 size matters beyond this function: the tests expect a card with the specs "360p",
// and the JSON-LD page states the same width, height and two-second length.
fs::path clip360() {
  return media().make("clip360.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:d=2", "-f", "lavfi", "-i", "sine=d=2",
                                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// A small site: a JSON-LD page of a 640x360 clip, a page with three <video> tags, pictures, a page that
// answers slowly; it counts requests per path and keeps the Cookie headers it was sent.
class LinkHost {
 public:
  LinkHost() {
    // Both files are read into memory before the server starts. Handlers only read these strings
    // afterwards, so they serve them without taking the lock.
    clip_ = read_file(clip360());
    pic_ = read_file(media().pic());
    // One pattern catches each GET path, so unknown paths are counted too before they get their
    // 404.
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the bookkeeping and is released before the answer is built. A
        // request held on /slow.html would otherwise block hits(), which the cancel tests poll
        // while that page is still waiting.
        std::lock_guard l(mu_);
        ++hits_[req.path];
        if (req.has_header("Cookie")) cookies_.push_back(req.get_header_value("Cookie"));
      }
      const std::string& p = req.path;
      if (p == "/page.html" || p == "/page2.html" || p == "/slow.html") {
        if (p == "/slow.html") {
          // Holds the answer for at most 600 x 50 ms = 30 s, and ends early once slow_ is cleared.
          // The page is then served like the others.
          for (int i = 0; i < 600 && slow_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Only /page.html honours delay_ms_, which lets a test keep one probe running long enough
        // for a second to overlap it.
        if (p == "/page.html" && delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        // /slow.html shares the title "A test clip" with /page.html; only /page2.html differs, so
        // the batch test can tell two results apart.
        res.set_content(ld_page(p == "/page2.html" ? "Second clip" : "A test clip"), "text/html");
      } else if (p == "/three.html") {
        // This page carries no JSON-LD. Its three video tags are what make the tool list it as a
        // playlist of three entries.
        res.set_content(
            "<html><head><title>Three</title></head><body><video src=\"/clip360.mp4\"></video>"
            "<video src=\"/a.mp4\"></video><video src=\"/b.mp4\"></video></body></html>",
            "text/html");
      } else if (p == "/clip360.mp4" || p == "/a.mp4" || p == "/b.mp4") {
        res.set_content(clip_, "video/mp4");
      } else if (p == "/thumb.jpg" || p == "/img1.png") {
        res.set_content(pic_, "image/png");
      } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
      }
    });
    // The port is bound before the listening thread starts, so url() gives a usable address as
    // soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~LinkHost() {
    // Cleared first so that a handler still waiting on /slow.html finishes. Without this, stopping
    // and joining could take up to the full 30 s.
    slow_ = false;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Indexing the map inserts 0 for a path not yet requested. That gives the right count, but it is
  // a write, so the lock is needed and the method cannot be const.
  int hits(const std::string& path) {
    std::lock_guard l(mu_);
    return hits_[path];
  }
  // Returns a copy made under the lock, so a test can search it while requests are still arriving.
  std::vector<std::string> cookies() {
    std::lock_guard l(mu_);
    return cookies_;
  }
  std::atomic<bool> slow_{true};
  int delay_ms_ = 0;

 private:
  // The links inside the page are built from the bound port at request time, so the clip and
  // thumbnail lead back to this same host and their requests are counted as well.
  std::string ld_page(const std::string& title) const {
    return "<html><head><title>Clip page</title><script type=\"application/ld+json\">"
           "{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"" +
           title +
           "\","
           "\"thumbnailUrl\":\"" +
           url("/thumb.jpg") +
           "\",\"uploadDate\":\"2024-05-01\",\"duration\":\"PT2S\","
           "\"contentUrl\":\"" +
           url("/clip360.mp4") +
           "\",\"width\":640,\"height\":360}</script></head>"
           "<body><p>clip</p></body></html>";
  }
  httplib::Server server_;
  std::string clip_, pic_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::string> cookies_;
  int port_ = 0;
  std::thread thread_;
};

// yt-dlp behind a wrapper that counts the probe runs (those that print info JSON) before running it.
fs::path counting_ytdlp(const fs::path& dir) {
  fs::path w = dir / "yt-dlp";
  // The script joins its arguments and appends one line to "runs" when a probe flag is among them;
  // runs without those flags pass through uncounted. exec replaces the shell, so the process id
  // the probes hold is that of yt-dlp itself and killing it leaves no child behind.
  write_file(w, "#!/bin/sh\ncase \"$*\" in *--dump-json*|*--flat-playlist*) echo run >> \"" + (dir / "runs").string() +
                    "\";; esac\nexec /usr/bin/yt-dlp \"$@\"\n");
  // The file must be executable, since it is started directly as the yt-dlp program.
  fs::permissions(w, fs::perms::owner_all);
  return w;
}

// Each counted start adds one line, so the newlines are the number of probe runs. The file first
// appears with the first such run, hence a missing file means 0.
int runs(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "runs", ec)) return 0;
  std::string t = read_file(dir / "runs");
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

class LinkInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder and tool paths are set before the Backend and the probes are built, so
    // neither can pick up settings from outside this test. A fresh folder per test also keeps one
    // test's cached info JSON from answering another's probe.
    use_data_folder(data.path());
    use_system_tools(counting_ytdlp(tools.path()).string());
    backend = std::make_unique<jobs::Backend>(rec);
    probes = std::make_unique<download::LinkProbes>();
  }
  void TearDown() override {
    probes.reset();  // its probes stop before the Backend they call back goes
    backend.reset();
    foundation::reset_app_logger();
  }
  // Walks the whole data folder for names that start with "temp_cookies_". Errors go to ec and end
  // the walk instead of throwing, for example when an entry vanishes meanwhile.
  std::vector<std::string> jars_left() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("temp_cookies_", 0) == 0) out.push_back(it->path().string());
    return out;
  }
  TempDir data, tools, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
  std::unique_ptr<download::LinkProbes> probes;
  // Declared last, so it is destroyed first among the members, after TearDown has already dropped
  // the probes and the Backend.
  LinkHost host;
};

TEST_F(LinkInfo, CardAgreesWithYtdlpAndTheDownloadReusesIt) {
  const std::string link = host.url("/page.html");
  Json card = probes->get_video_info(*backend, link);
  ASSERT_EQ(card["ok"], true) << card.dump();
  // Pins the number of keys in a successful card, so adding or dropping a field shows up here. A
  // refused link gives a card of 9 keys instead.
  EXPECT_EQ(card.size(), 24u) << card.dump();
  EXPECT_TRUE(card.contains("upload_date") && card.contains("description")) << card.dump();
  EXPECT_EQ(card["specs"], Json::array({"360p"}));
  // The tool's own answer for the same page.
  auto oracle = run_command({"/usr/bin/yt-dlp", "-j", "--no-warnings", "--", link});
  // Parsing starts at the first brace, which skips anything printed ahead of the JSON object.
  auto rec_j = foundation::parse_json(oracle.output.substr(oracle.output.find('{')));
  ASSERT_TRUE(rec_j);
  EXPECT_EQ(card["title"], (*rec_j)["title"]);
  EXPECT_EQ(card["duration"], (*rec_j)["duration"]);
  EXPECT_EQ(card["width"], (*rec_j)["width"]);
  EXPECT_EQ(card["thumbnail"], (*rec_j)["thumbnail"]);
  // Taken after the direct yt-dlp run, so the later comparison shows only what the download adds.
  // That run calls /usr/bin/yt-dlp without the wrapper, so it counts as a page hit but not in
  // runs().
  const int pages_after_probe = host.hits("/page.html");
  EXPECT_EQ(pages_after_probe, 2);  // the probe and the oracle
  auto key = infocache::url_info_json_key(link);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 26u);
  fs::path dir = infocache::_info_json_dir();
  // The key names a pair of files: the info JSON itself and a meta file that records, among other
  // things, which account it was fetched with.
  ASSERT_TRUE(fs::exists(dir / (*key + ".info.json")));
  Json meta = Json::parse(read_file(dir / (*key + ".meta.json")));
  // No jar was passed to the probe, so the entry is marked "anon" and a download without cookies
  // may use it.
  EXPECT_EQ(meta["auth"], "anon");

  // The download right after loads the stored info JSON: the page is not fetched again.
  Json started = backend->run_ytdlp(Json::array({"-o", (out.path() / "%(title)s.%(ext)s").string(), link}));
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(rec->wait_for("onComplete", 1, 240));
  EXPECT_EQ(rec->last("onComplete")[0], true) << rec->last("onComplete").dump();
  EXPECT_EQ(host.hits("/page.html"), pages_after_probe);
  EXPECT_TRUE(fs::exists(out.path() / "A test clip.mp4"));

  // A second identical probe within 600 s reuses the kept run: no process, no request.
  int before = runs(tools.path());
  EXPECT_EQ(probes->get_video_info(*backend, link)["title"], "A test clip");
  // The count before was read after the download, so it already includes any probe run the
  // download might have made; only the repeated probe could raise it.
  EXPECT_EQ(runs(tools.path()), before);
}

TEST_F(LinkInfo, StaleReusedMetadataIsFetchedOnceMore) {
  const std::string link = host.url("/page2.html");
  ASSERT_EQ(probes->get_video_info(*backend, link)["ok"], true);
  auto key = *infocache::url_info_json_key(link);
  // The stored formats point at a file the host no longer has.
  fs::path info = infocache::_info_json_dir() / (key + ".info.json");
  std::string text = read_file(info);
  // Replaces each occurrence of the 12-character name. The new name does not contain the old one,
  // so the search runs out and the loop ends. The file keeps its name, so the download still finds
  // it under the same key.
  for (size_t p; (p = text.find("/clip360.mp4")) != std::string::npos;) text.replace(p, 12, "/gone.mp4");
  write_file(info, text);
  Json started = backend->run_ytdlp(Json::array({"-o", (out.path() / "%(title)s.%(ext)s").string(), link}));
  ASSERT_EQ(started["ok"], true);
  ASSERT_TRUE(rec->wait_for("onComplete", 1, 240));
  EXPECT_EQ(rec->last("onComplete")[0], true);
  // The stored formats lead to a 404, which makes the download read the page again: one hit from
  // the probe plus one from the retry gives 2.
  EXPECT_EQ(host.hits("/page2.html"), 2);  // the probe, then one fresh extraction
  EXPECT_TRUE(rec->logged("[Info cache]"));
  // The failed entry's meta file must be gone, so a later download does not pick up the same stale
  // formats.
  EXPECT_FALSE(fs::exists(infocache::_info_json_dir() / (key + ".meta.json")));
}

TEST_F(LinkInfo, AnotherAccountsMetadataIsNeverReused) {
  const std::string link = host.url("/page2.html");
  // A cookie file line holds tab-separated domain, subdomain flag, path, secure flag, expiry, name
  // and value. The domain has to match the loopback host for the cookie to be sent, here as
  // "sid=abc123".
  const std::string jar = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc123\n";
  Json card = probes->get_video_info(*backend, link, false, nullptr, jar);
  ASSERT_EQ(card["ok"], true) << card.dump();
  auto cookies = host.cookies();
  EXPECT_NE(std::find(cookies.begin(), cookies.end(), "sid=abc123"), cookies.end());
  EXPECT_TRUE(jars_left().empty());
  auto key = *infocache::url_info_json_key(link);
  Json meta = Json::parse(read_file(infocache::_info_json_dir() / (key + ".meta.json")));
  // The mark starts with "jar:" rather than "anon", and this difference is what keeps the
  // anonymous download below from using the entry.
  EXPECT_EQ(meta["auth"].get<std::string>().rfind("jar:", 0), 0u);
  // A download without that account extracts the page itself.
  Json started = backend->run_ytdlp(Json::array({"-o", (out.path() / "%(title)s.%(ext)s").string(), link}));
  ASSERT_EQ(started["ok"], true);
  ASSERT_TRUE(rec->wait_for("onComplete", 1, 240));
  // One hit comes from the probe with the jar and one from the download without it. A count of 1
  // would mean the other account's metadata had been reused.
  EXPECT_EQ(host.hits("/page2.html"), 2);
  EXPECT_TRUE(jars_left().empty());
}

TEST_F(LinkInfo, TwoIdenticalProbesStartOneProcess) {
  // Holds the page for 1.5 s so the second call arrives while the first one's process is still
  // running.
  host.delay_ms_ = 1500;
  const std::string link = host.url("/page.html");
  auto a = std::async(std::launch::async, [&] { return probes->get_video_info(*backend, link); });
  auto b = std::async(std::launch::async, [&] { return probes->get_video_info(*backend, link); });
  Json ca = a.get(), cb = b.get();
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca["ok"], true);
  // Equal cards alone would not prove sharing, since two separate runs could give the same answer.
  // One counted run and one page request do.
  EXPECT_EQ(runs(tools.path()), 1);
  EXPECT_EQ(host.hits("/page.html"), 1);
}

TEST_F(LinkInfo, CancelKillsTheProbeAndTheNextOneRunsAgain) {
  const std::string link = host.url("/slow.html");
  auto probe = std::async(std::launch::async, [&] { return probes->get_video_info(*backend, link); });
  // Waits up to 1200 x 50 ms = 60 s for the page request, so the cancel meets a process in the
  // middle of its work and not one still starting.
  for (int i = 0; i < 1200 && host.hits("/slow.html") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(host.hits("/slow.html"), 1);
  auto procs = probes->_live_processes();
  ASSERT_EQ(procs.size(), 1u);
  // The pid is noted before the handles are dropped, because it is needed after the process has
  // gone.
  const long pid = static_cast<long>(procs[0]->pid());
  procs.clear();
  Json answer = probes->cancel_video_info();
  EXPECT_EQ(answer, Json::parse(R"({"ok": true, "killed": 1})"));
  Json card = probe.get();
  EXPECT_EQ(card["error"], "Cancelled");
  EXPECT_EQ(card["cancelled"], true);
  // "cancelled" and "error" sort before "ok", so finding "ok" first shows that the card keeps its
  // keys in insertion order.
  EXPECT_EQ(card.begin().key(), "ok");
  // A killed process that nobody has waited for still has its /proc entry, so this checks that it
  // was reaped as well as killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(probes->cancel_video_info(), Json::parse(R"({"ok": true, "killed": 0})"));
  host.slow_ = false;
  Json again = probes->get_video_info(*backend, link);
  EXPECT_EQ(again["ok"], true) << again.dump();
  // The second request shows that a cancelled answer is not kept and handed to the next caller.
  EXPECT_EQ(host.hits("/slow.html"), 2);
}

TEST_F(LinkInfo, BatchFillsCardsFromOneProcess) {
  // Of these six entries four count: the object without a url and the bare number 7 are dropped,
  // while the text that looks like an option is accepted and gets a failed result of its own.
  Json targets = Json::array({Json{{"id", "a"}, {"url", host.url("/page.html")}},
                              Json{{"id", 2}, {"url", host.url("/page2.html")}},
                              Json{{"id", "dead"}, {"url", host.url("/missing.html")}},
                              Json{{"id", "opt"}, {"url", "--exec=touch /tmp/x"}}, Json{{"id", "no-url"}}, 7});
  Json answer = probes->start_video_info_batch(*backend, "B1", targets);
  EXPECT_EQ(answer, Json::parse(R"({"ok": true, "count": 4})"));
  ASSERT_TRUE(rec->wait_for("onVideoInfoBatchDone", 1, 240));
  // A short pause after the done event gives a surplus result or a second done event time to be
  // recorded before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto results = rec->all("onVideoInfoResult");
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, Json> by_id;
  // Keys are the ids as JSON text, so the string id becomes "a" with its quotes and the number
  // stays a plain 2. This shows that ids come back with their type unchanged.
  for (auto& r : results) by_id[r[1].dump()] = r[2];
  EXPECT_EQ(by_id["\"a\""]["title"], "A test clip");
  EXPECT_EQ(by_id["\"a\""]["specs"], Json::array({"360p"}));
  EXPECT_EQ(by_id["2"]["title"], "Second clip");
  EXPECT_EQ(by_id["\"dead\""]["ok"], false);
  EXPECT_EQ(by_id["\"opt\""]["ok"], false);
  EXPECT_EQ(rec->all("onVideoInfoBatchDone").size(), 1u);
  EXPECT_EQ(rec->last("onVideoInfoBatchDone"), Json::parse(R"(["B1", {"blocked": null, "cancelled": false}])"));
  EXPECT_EQ(runs(tools.path()), 1);
  // Both pages are cached for their downloads.
  for (const char* p : {"/page.html", "/page2.html"})
    EXPECT_TRUE(infocache::reusable_info_json(*infocache::url_info_json_key(host.url(p)), "anon")) << p;
  // An empty batch answers at once.
  EXPECT_EQ(probes->start_video_info_batch(*backend, "B2", nullptr), Json::parse(R"({"ok": true, "count": 0})"));
  // Checked without waiting, so the done event for an empty batch must have been sent before the
  // call returned.
  EXPECT_EQ(rec->last("onVideoInfoBatchDone"), Json::parse(R"(["B2", {"blocked": null, "cancelled": false}])"));
}

TEST_F(LinkInfo, CancelledBatchEndsOnce) {
  Json targets =
      Json::array({Json{{"id", 1}, {"url", host.url("/slow.html")}}, Json{{"id", 2}, {"url", host.url("/page.html")}}});
  ASSERT_EQ(probes->start_video_info_batch(*backend, "C", targets)["count"], 2);
  for (int i = 0; i < 1200 && host.hits("/slow.html") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both links share one process, so cancelling the batch of two reports a single kill.
  EXPECT_EQ(probes->cancel_video_info()["killed"], 1);
  ASSERT_TRUE(rec->wait_for("onVideoInfoBatchDone", 1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto results = rec->all("onVideoInfoResult");
  // Each target still gets its own result after the cancel, including the one that was not being
  // fetched, so no card is left waiting.
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    EXPECT_EQ(r[2]["error"], "Cancelled");
    EXPECT_EQ(r[2]["cancelled"], true);
  }
  EXPECT_EQ(rec->last("onVideoInfoBatchDone"), Json::parse(R"(["C", {"blocked": null, "cancelled": true}])"));
  EXPECT_EQ(rec->all("onVideoInfoBatchDone").size(), 1u);
}

TEST_F(LinkInfo, PlaylistsAgreeWithYtdlp) {
  const std::string link = host.url("/three.html");
  // Prints one URL per line, so the number of lines is the number of entries and the first line is
  // the expected first entry.
  auto oracle = run_command({"/usr/bin/yt-dlp", "--flat-playlist", "--no-warnings", "--print", "%(url)s", "--", link});
  std::vector<std::string> expected;
  for (auto& l : download::counted_lines(oracle.output)) expected.push_back(l);
  ASSERT_EQ(expected.size(), 3u) << oracle.output;
  Json listing = probes->get_playlist_urls(link);
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  EXPECT_EQ(listing["urls"].size(), 3u);
  EXPECT_EQ(listing["entries"].size(), 3u);
  Json count = download::_probe_playlist_count(link);
  EXPECT_EQ(count["count"], 3) << count.dump();
  EXPECT_EQ(count["first"], expected[0]);
  // The page's card as a single link: its first video.
  Json card = probes->get_video_info(*backend, link);
  // As a single link the page yields only its first video, which takes the page title with its
  // position added.
  EXPECT_EQ(card["title"], "Three (1)");
  EXPECT_EQ(probes->get_playlist_urls("-x")["ok"], false);
}

TEST_F(LinkInfo, GalleryPreviewAndCountAgreeWithGalleryDl) {
  const std::string link = host.url("/img1.png");
  // A simulated run lists the files without saving them, one line each, which makes its line count
  // the reference for the probe's count.
  auto sim = run_command({"/usr/bin/gallery-dl", "--simulate", "--", link});
  Json preview = probes->get_gallery_post_preview(*backend, link);
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["count"], 1);
  EXPECT_EQ(preview["imageUrls"], Json::array({link}));
  EXPECT_EQ(preview["container"], "PNG");
  Json count = probes->probe_gallery_post(link);
  EXPECT_EQ(count["ok"], true);
  EXPECT_EQ(count["count"], static_cast<int>(download::counted_lines(sim.output).size()));
  EXPECT_EQ(count["count"], 1);
  EXPECT_EQ(count["signIn"], false);
  EXPECT_TRUE(jars_left().empty());
  // A jar given with the count reaches the host and is deleted.
  Json with_jar =
      probes->probe_gallery_post(link, "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tg\tv1\n");
  EXPECT_EQ(with_jar["count"], 1);
  EXPECT_TRUE(jars_left().empty());
  // A link that is not a string gives an answer with ok false instead of an exception.
  EXPECT_EQ(probes->probe_gallery_post(5)["ok"], false);
  EXPECT_EQ(probes->get_gallery_post_preview(*backend, "--version")["ok"], false);
}

TEST_F(LinkInfo, BadLinksNeverStartATool) {
  // Covers a leading dash, which a tool would read as an option, a scheme other than HTTP, and two
  // values that are not strings.
  for (Json bad : {Json("-a /etc/passwd"), Json("ftp://127.0.0.1/x"), Json(42), Json(nullptr)}) {
    Json card = probes->get_video_info(*backend, bad);
    EXPECT_EQ(card["ok"], false) << bad.dump();
    EXPECT_EQ(card.size(), 9u);
  }
  // The wrapper writes its line before yt-dlp starts, so 0 shows that the links were turned down
  // before any probe process was launched.
  EXPECT_EQ(runs(tools.path()), 0);
}

TEST(LinkInfoCall, BatchThroughTheHarness) {
  LinkHost host;
  TempDir home;
  fs::create_directories(home / "data");
  // The harness takes the call's arguments as one JSON array: the batch id "T", then the list of
  // targets.
  std::string args = Json::array({"T", Json::array({Json{{"id", 1}, {"url", host.url("/page.html")}},
                                                    Json{{"id", 2}, {"url", host.url("/three.html")}}})})
                         .dump();
  // The home, data, config and cache folders all point into the temporary home, so the child does
  // not depend on the settings of the user running the test.
  tarv::testing::Child c({TARV_CALL_PATH, "start_video_info_batch", args, "--timeout", "240"},
                         {{"HOME", home.path().string()},
                          {"TARV_DATA_DIR", (home / "data").string()},
                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                          {"XDG_CACHE_HOME", (home / ".cache").string()}},
                         "", home.path().string());
  c.wait_exit();
  struct {
    std::string output;
  } r{c.output()};
  int results = 0, done = 0;
  bool done_last = false;
  for (auto& line : download::counted_lines(r.output)) {
    auto j = foundation::parse_json(line);
    if (!j || !j->contains("callback")) continue;
    // Reset on each callback line and set again only by the done event, so it ends true only if
    // that event came last. For result, result, done the loop leaves results 2, done 1 and
    // done_last true.
    done_last = false;
    if ((*j)["callback"] == "onVideoInfoResult") ++results;
    if ((*j)["callback"] == "onVideoInfoBatchDone") {
      ++done;
      done_last = true;
    }
  }
  // The page with three videos still counts as one target with one result, so two targets give 2
  // and not 4.
  EXPECT_EQ(results, 2) << r.output;
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(done_last);
}

}  // namespace
