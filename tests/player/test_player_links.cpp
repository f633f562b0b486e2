// Links in the player: libmpv's yt-dlp hook with the real yt-dlp against loopback pages, and with a stand-in
// yt-dlp that prints the failure lines sites give (DRM, bot check, 429, private, no format), for the
// classification table, the signed-in retry, the one-hour memory, the cookie file's life, the pasted info
// JSON reuse, a deadline and a cancel.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/backend_constants.h"
#include "foundation/listening.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "jobs/seams.h"
#include "jobs/temp_job_files.h"
#include "player/open_path.h"
#include "player/player_rules.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "tools/tool_probe.h"
#include "player_page_rows.h"

using namespace tarv;
using namespace tarv::player;
using tarv::testing::page_row;
using tarv::testing::TempDir;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A loopback site: a page whose og:video is a clip, a refused page, HLS streams whose segments are refused,
// and a path that never answers. Every path carries the run's token.
class Site {
 public:
  Site() {
    // The random token makes the paths unique to this object, so a request meant for another run
    // gets a 404 and is not counted.
    token_ = jobs::uuid4_hex().substr(0, 12);
    clip_ = tarv::testing::read_file(tarv::testing::clip_rotated());
    hls_dir_ = tarv::testing::hls_stream();
    server_.Get(R"(/([0-9a-f]+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] != token_) {
        res.status = 404;
        return;
      }
      std::string path = req.matches[2];
      // Counted before the path is examined, so refused and unknown paths count as well.
      ++hits_[path];
      if (path == "clip.mp4") {
        res.set_content(clip_, "video/mp4");
      } else if (path == "page.html") {
        res.set_content("<html><head><title>Loopback page</title><meta property=\"og:video\" content=\"" +
                            url("clip.mp4") +
                            "\"><meta property=\"og:title\" content=\"Loopback clip\"></head>"
                            "<body>hello</body></html>",
                        "text/html");
      } else if (path == "forbidden.html") {
        res.status = 403;
        res.set_content("no", "text/plain");
      } else if (path.rfind("hls4", 0) == 0) {
        // The first three segments are refused with the folder's status, the rest are served.
        std::string file = path.substr(path.find('/') + 1);
        // file[3] is the character right after "seg", so names starting with seg0, seg1 or seg2
        // are refused while the playlist and later segments pass.
        if (file.rfind("seg", 0) == 0 && file[3] < '3') {
          // The status is read from the folder name: "hls403/seg0..." gives substr(3, 3) = "403".
          // A folder must therefore have three digits after "hls".
          res.status = std::stoi(path.substr(3, 3));
          return;
        }
        std::ifstream f(hls_dir_ / file, std::ios::binary);
        if (!f) {
          res.status = 404;
          return;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        res.set_content(ss.str(),
                        file.find(".m3u8") != std::string::npos ? "application/vnd.apple.mpegurl" : "video/mp2t");
      } else if (path == "hang") {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reached only once the destructor has raised the flag; until then the client gets no
        // answer at all.
        res.status = 500;
      } else {
        res.status = 404;
      }
    });
    // Port 0 is never published: the system picks a free port here, before the listening thread
    // starts, so url() is valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~Site() {
    // The flag must go up before the join. A handler still looping on "hang" would otherwise never
    // return, and the server thread could not finish.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/" + path;
  }
  // Asking for a path nobody requested creates its entry and returns 0.
  int hits(const std::string& path) { return hits_[path]; }

 private:
  httplib::Server server_;
  std::string token_, clip_;
  std::filesystem::path hls_dir_;
  std::map<std::string, std::atomic<int>> hits_;
  // Written by the destroying thread and polled by the "hang" handler, hence atomic.
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// Stands in for yt-dlp. The last segment of the URL, its last argument, picks the answer: "ok"
// prints playable JSON, "wall" does so only with a cookie file and FAKE_WALL_OPENS=1, the rest
// write an error line and exit with 1. Each run is logged as one JSON line before the answer is
// chosen, but --version and --help exit earlier, so probes do not disturb the call counts. No
// network is touched. One test inserts code in front of "kind = url", so that text has to stay.
const char* FAKE_YTDLP = R"PY(#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
if "--version" in args:
    print("2023.03.04"); sys.exit(0)
if "--help" in args or "-h" in args:
    print("Usage: yt-dlp [OPTIONS] URL\n  --cookies FILE\n  --load-info-json FILE\n"); sys.exit(0)
url = args[-1]
cookies = None
if "--cookies" in args:
    cookies = args[args.index("--cookies") + 1]
with open(os.environ["FAKE_YTDLP_LOG"], "a") as f:
    f.write(json.dumps({"args": args, "cookie_file_exists": bool(cookies and os.path.isfile(cookies))}) + "\n")
kind = url.rstrip("/").rsplit("/", 1)[-1]
if kind == "ok" or (kind == "wall" and cookies and os.environ.get("FAKE_WALL_OPENS") == "1"):
    print(json.dumps({"id": "x", "title": "Fake title", "extractor": "generic", "extractor_key": "Generic",
                      "webpage_url": url, "url": os.environ["FAKE_MEDIA_URL"], "ext": "mp4",
                      "protocol": "http", "vcodec": "h264", "acodec": "none"}))
    sys.exit(0)
lines = {
    "drm": "ERROR: [generic] x: This video is DRM protected",
    "drm429": "ERROR: [generic] x: This video is DRM protected; HTTP Error 429: Too Many Requests",
    "bot": "ERROR: [youtube] x: Sign in to confirm you're not a bot",
    "429": "ERROR: [generic] x: Unable to download webpage: HTTP Error 429: Too Many Requests",
    "private": "ERROR: [instagram] x: This is a private video. Sign in if you've been granted access",
    "wall": "ERROR: [generic] x: This content requires authentication",
    "format": "ERROR: [generic] x: Requested format is not available",
}
sys.stderr.write(lines.get(kind, "ERROR: Unsupported URL: " + url) + "\n")
sys.exit(1)
)PY";

class PlayerLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    fake = data / "fake-yt-dlp";
    tarv::testing::write_file(fake, FAKE_YTDLP);
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    setenv("FAKE_YTDLP_LOG", (data / "fake.log").c_str(), 1);
    setenv("FAKE_MEDIA_URL", site.url("clip.mp4").c_str(), 1);
    // By default the wall opens for a run that brings cookies; tests of a failing sign-in set this
    // to 0.
    setenv("FAKE_WALL_OPENS", "1", 1);
    tools::clear_probe_memory();
    clear_player_memories();
    set_choix_cookies(nullptr);
    set_link_deadline_s(90);
  }
  void TearDown() override {
    // Closed here, while the site and the data folder still exist: the fixture's members are
    // destroyed only after TearDown.
    player_close();
    set_choix_cookies(nullptr);
    // A test's clock reads a local variable of its body, so it must not stay installed for the
    // next test.
    set_horloge_lecteur(nullptr);
    set_link_deadline_s(90);
  }
  void use_fake() { tarv::testing::use_system_tools(fake.string()); }
  void use_real() { tarv::testing::use_system_tools(); }
  // Returns the logged runs in order, oldest first. With no log yet the list is empty, and text
  // after the last newline is left out, so a line still being written is not parsed.
  std::vector<Json> fake_calls() {
    std::vector<Json> out;
    std::string text = std::filesystem::exists(data / "fake.log") ? tarv::testing::read_file(data / "fake.log") : "";
    size_t a = 0;
    for (size_t b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
      out.push_back(Json::parse(text.substr(a, b - a)));
    return out;
  }
  // Goes through the same "player_open" row as the page. `extra` is taken by value, so adding the
  // source does not change the caller's object.
  Json open(const std::string& src, Json extra = Json::object()) {
    extra["source"] = src;
    return page_row("player_open", extra);
  }
  std::string app_log() { return tarv::testing::read_file(data / "app.log"); }
  // Members are destroyed in reverse order: the backend goes first, then the site, and this folder
  // last, after whatever still writes to it.
  TempDir data;
  Site site;
  std::filesystem::path fake;
  jobs::Backend backend;
};

jobs::seams::CookieSource account() {
  jobs::seams::CookieSource s;
  s.kind = "explicit";
  // A line in the Netscape cookie format, tab separated, ending in the cookie's name and value.
  // The value S1 is what the log check searches for.
  s.cookies_txt = ".fake.test\tTRUE\t/\tTRUE\t0\tsessionid\tS1\n";
  return s;
}

}  // namespace

TEST_F(PlayerLinks, RealHookOpensAPageAndRefusesAForbiddenOne) {
  use_real();
  auto t = std::chrono::steady_clock::now();
  Json r = open(site.url("page.html"));
  ASSERT_EQ(r["ok"], true) << r.dump() << app_log();
  EXPECT_LT(seconds_since(t), 60);
  EXPECT_NEAR(r["state"]["duration"].get<double>(), 2.0, 0.3);
  // A hit on the clip shows that the hook followed the page's og:video and did not just load the
  // page.
  EXPECT_GE(site.hits("clip.mp4"), 1);
  Json f = open(site.url("forbidden.html"));
  EXPECT_EQ(f["error"], "Could not resolve this link") << f.dump();
  // The first link was open before this one failed: a failed open leaves no player behind, not
  // even the earlier one.
  EXPECT_EQ(player_state()["error"], "No player");
}

// The yt-dlp.conf.txt sequence through the player: libmpv's own yt-dlp hook reads no configuration file of
// the user (a download saved in the home folder under that name): the open works, its command never runs,
// and every hook run carries the ignore-configuration option.
TEST_F(PlayerLinks, HookReadsNoConfigurationFile) {
  TempDir home;
  const std::filesystem::path marker = home / "pwned";
  tarv::testing::write_file(home / "yt-dlp.conf.txt", "--exec \"pre_process:touch " + marker.string() + "\"\n");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  use_real();
  Json r = open(site.url("page.html"));
  EXPECT_EQ(r["ok"], true) << r.dump() << app_log();
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the hook's yt-dlp ran the configuration's command";
  use_fake();
  player_close();
  open("http://127.0.0.1:9/ok");
  // Restored before the first ASSERT. The checks above are EXPECTs, which do not leave the test,
  // so a failure there still gets here.
  setenv("HOME", old_home.c_str(), 1);
  auto calls = fake_calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_NE(c["args"].dump().find("\"--ignore-config\""), std::string::npos) << c.dump();
}

TEST_F(PlayerLinks, ClassificationTableWithTheStandIn) {
  use_fake();
  // Keeps the wall shut even for a run with cookies, so the supplied jar at the end also fails and
  // the answer can be examined.
  setenv("FAKE_WALL_OPENS", "0", 1);
  std::string base = "http://127.0.0.1:9/";
  struct Case {
    std::string kind;
    Json want;  // keys that must match
  };
  // "drm429" carries both messages in one line and must come out as DRM, which fixes the order in
  // which the rules are tried. "private" and "wall" both ask for a login and differ in the
  // `private` flag.
  std::vector<Case> cases = {
      {"drm", {{"error", "This content is DRM protected: it can't be played or downloaded"}}},
      {"drm429", {{"error", "This content is DRM protected: it can't be played or downloaded"}}},
      {"bot", {{"reason", "blocked"}, {"blocked", "bot_check"}}},
      {"429", {{"reason", "blocked"}, {"blocked", "rate_limited"}}},
      {"format", {{"error", std::string(config::backend::MESSAGE_AUCUN_FORMAT)}}},
      {"private",
       {{"reason", "login_required"}, {"private", true}, {"authTried", false}, {"error", "This video is private"}}},
      {"wall", {{"reason", "login_required"}, {"private", false}, {"authTried", false}}},
      // yt-dlp found no video on the page ("Unsupported URL"): said as such.
      {"other", {{"error", "Could not resolve this link"}, {"cause", "There is no video at this link."}}},
  };
  for (auto& c : cases) {
    auto t = std::chrono::steady_clock::now();
    Json r = open(base + c.kind);
    // Far below the 90 s link deadline: the classification ends the open, not the deadline.
    EXPECT_LT(seconds_since(t), 60);
    EXPECT_EQ(r["ok"], false);
    // Only the listed keys are compared, so an answer may hold others.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(r[k], v) << c.kind << " " << r.dump();
  }
  // A supplied jar: one attempt with it, and the wall answers with authTried.
  Json r = open(base + "wall", Json{{"cookies_txt", account().cookies_txt.value()}});
  EXPECT_EQ(r["authTried"], true) << r.dump();
  auto calls = fake_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back()["cookie_file_exists"]) << "the jar exists while yt-dlp runs";
  std::string raw = calls.back()["args"].dump();
  for (auto& f : std::filesystem::directory_iterator(jobs::private_temp_dir()))
    EXPECT_EQ(f.path().filename().string().rfind("temp_cookies_player_", 0), std::string::npos)
        << "the jar is removed when the open ends";
  EXPECT_EQ(app_log().find("S1"), std::string::npos) << "cookie values never reach the log";
}

TEST_F(PlayerLinks, SignedInRetryIsRememberedForAnHour) {
  use_fake();
  double now = 5000;
  // The clock returns the local `now`, so adding to it moves the player's time without waiting.
  set_horloge_lecteur([&] { return now; });
  set_choix_cookies([](const std::string&) { return account(); });
  std::string link = "http://127.0.0.1:9/wall";
  Json r = open(link);
  ASSERT_EQ(r["ok"], true) << r.dump() << app_log();
  auto calls = fake_calls();
  // One anonymous run hits the wall and a second one with the account's cookies opens the link.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"].dump().find("--cookies"), std::string::npos) << "attempt 1 is anonymous";
  EXPECT_NE(calls[1]["args"].dump().find("--cookies"), std::string::npos);
  EXPECT_NE(app_log().find("lecteur : mur de connexion, une tentative authentifiee (explicit)"), std::string::npos);
  // Within the hour the link goes straight to the account.
  now += 3599;
  // At 3599 s the link is still remembered, so a single run is added, from 2 to 3, with no
  // anonymous attempt first.
  r = open(link);
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(fake_calls().size(), 3u);
  EXPECT_NE(app_log().find("lecteur : lien qui exige le compte, tentative authentifiee directe (explicit)"),
            std::string::npos);
  // A direct attempt that fails forgets the link and answers without an anonymous retry (libmpv runs the
  // hook a second time itself for a ytdl:// link that failed, with the same options).
  setenv("FAKE_WALL_OPENS", "0", 1);
  r = open(link);
  EXPECT_EQ(r["authTried"], true) << r.dump();
  auto after = fake_calls();
  // The number of runs is left open because of libmpv's own repeat; what matters is that every run
  // from index 3 on carries the cookies.
  ASSERT_GT(after.size(), 3u);
  for (size_t i = 3; i < after.size(); ++i)
    EXPECT_NE(after[i]["args"].dump().find("--cookies"), std::string::npos) << "no anonymous retry";
  EXPECT_FALSE(_lien_retenu(link));
  // After an hour the memory is gone: anonymous first again.
  setenv("FAKE_WALL_OPENS", "1", 1);
  // The link was forgotten above, so this open goes through the anonymous and signed-in pair again
  // and is remembered from the present clock value.
  ASSERT_EQ(open(link)["ok"], true);
  now += 3601;
  ASSERT_EQ(open(link)["ok"], true);
  auto all = fake_calls();
  // The last open made two runs, so the one before last is its first attempt, and it must be
  // anonymous.
  EXPECT_EQ(all[all.size() - 2]["args"].dump().find("--cookies"), std::string::npos);
  // A wall on a site that refused private content within the hour: no authenticated attempt.
  _resultat_prive("http://127.0.0.1:9/other");
  // The refusal was recorded for another path on the same host, so this memory works by site and
  // not by link. One added run means that only the anonymous attempt was made.
  size_t before = fake_calls().size();
  r = open("http://127.0.0.1:9/private");
  EXPECT_EQ(r["reason"], "private_preview_unsupported") << r.dump();
  EXPECT_EQ(fake_calls().size(), before + 1);
}

TEST_F(PlayerLinks, PastedInfoJsonIsReusedWithoutExtraction) {
  use_fake();
  std::string link = "http://127.0.0.1:9/cached";
  // The key derived from the link names both files: the info JSON and the meta file with its
  // sign-in mode and time of saving.
  auto key = jobs::seams::url_info_json_key(link);
  ASSERT_TRUE(key);
  auto dir = jobs::seams::_info_json_dir();
  std::filesystem::create_directories(dir);
  Json info = {{"id", "x"},
               {"title", "Cached"},
               {"extractor", "generic"},
               {"webpage_url", link},
               {"url", site.url("clip.mp4")},
               {"ext", "mp4"},
               {"protocol", "http"},
               {"vcodec", "h264"},
               {"acodec", "none"}};
  tarv::testing::write_file(dir / (*key + ".info.json"), info.dump() + "\n");
  // Seconds since the Unix epoch from the system clock, the form in which saved_at is written.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  tarv::testing::write_file(dir / (*key + ".meta.json"), Json{{"auth", "anon"}, {"saved_at", now}}.dump());
  // The stand-in answers a --load-info-json run with the file's own JSON.
  std::string with_reuse = FAKE_YTDLP;
  // A replace of length 0 is an insertion. It lands after the code that writes the log, so runs
  // that reuse the JSON still show up in fake_calls().
  with_reuse.replace(with_reuse.find("kind = url"), 0,
                     "if '--load-info-json' in args:\n    print(open(args[args.index('--load-info-json')+1]).read())\n"
                     "    sys.exit(0)\n");
  tarv::testing::write_file(fake, with_reuse);
  Json r = open(link);
  ASSERT_EQ(r["ok"], true) << r.dump() << app_log();
  EXPECT_NE(app_log().find("lecteur : video ouverte depuis le JSON du collage (aucune extraction)"), std::string::npos);
  auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0]["args"].dump().find("--load-info-json"), std::string::npos);
  // The item option belongs to an extraction and must be absent when the JSON is loaded.
  EXPECT_EQ(calls[0]["args"].dump().find("--playlist-items"), std::string::npos);
  // A stale entry (saved 601 s ago) is not reused.
  tarv::testing::write_file(dir / (*key + ".meta.json"), Json{{"auth", "anon"}, {"saved_at", now - 601}}.dump());
  EXPECT_EQ(_info_json_lecteur(link, 1, std::nullopt), std::nullopt);
  // A request jar with no usable cookie never reuses the anonymous JSON.
  tarv::testing::write_file(dir / (*key + ".meta.json"), Json{{"auth", "anon"}, {"saved_at", now}}.dump());
  // The meta file is fresh again, so the refusal here comes from the jar alone; the next line
  // finds the same entry when no jar is passed.
  EXPECT_EQ(_info_json_lecteur(link, 1, std::string("# nothing\n")), std::nullopt);
  EXPECT_TRUE(_info_json_lecteur(link, 1, std::nullopt));
  EXPECT_EQ(_info_json_lecteur("ytdl://" + link, 1, std::nullopt), std::nullopt);
}

TEST_F(PlayerLinks, DeadlineAndCancel) {
  use_real();
  set_link_deadline_s(2);
  auto t = std::chrono::steady_clock::now();
  Json r = open(site.url("hang"));
  EXPECT_EQ(r["error"], "Could not resolve this link within 2 s") << r.dump();
  // Far above the 2 s deadline, to leave time for the engine to be destroyed.
  EXPECT_LT(seconds_since(t), 60);
  // Back to 90 s, so that the next open can only end this soon through the cancel.
  set_link_deadline_s(90);
  Json answer;
  // open() blocks until it has an answer, so it needs its own thread for the cancel to come from
  // this one. `answer` is read only after the join.
  std::thread opener([&] { answer = open(site.url("hang")); });
  while (!engine_state().moteur_opening.get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The engine is known to be opening by now; the pause lets the open settle into its wait on the
  // silent page before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c = std::chrono::steady_clock::now();
  player_cancel_open();
  opener.join();
  EXPECT_EQ(answer["error"], "Cancelled");
  EXPECT_LT(seconds_since(c), 45) << "the wait ends within a slice, long before the 90 s deadline; the rest is the "
                                     "engine's destruction";
  EXPECT_EQ(player_state()["error"], "No player");
  // The cancel applies to the open it interrupted and must not linger for the next one.
  EXPECT_EQ(open(tarv::testing::clip_rotated().string())["ok"], true) << "a later open works normally";
}

TEST_F(PlayerLinks, RefusedHlsSegmentsArePrivateOnlyWithTheAccountAndWithout429) {
  use_real();
  std::string jar = account().cookies_txt.value();
  struct Case {
    std::string path;
    bool with_account;
    std::string reason;
  };
  // The same 403 is a plain refusal without the account but means private content with it, since
  // signing in did not help. A 429 stays a refusal even with the account, because it speaks of the
  // request rate and not of access.
  for (auto& c : std::vector<Case>{{"hls403/index.m3u8", false, "stream_refused"},
                                   {"hls403/index.m3u8", true, "private_preview_unsupported"},
                                   {"hls429/index.m3u8", true, "stream_refused"}}) {
    Json extra = c.with_account ? Json{{"cookies_txt", jar}} : Json::object();
    Json r = open(site.url(c.path), extra);
    EXPECT_EQ(r["reason"], c.reason) << c.path << " " << r.dump();
  }
  // Three refusals match the three segments, 0 to 2, that the site turns down.
  EXPECT_NE(app_log().find("lecteur : flux refuse des l'ouverture (3 refus HTTP)"), std::string::npos);
}
