// The player's open against libmpv used directly, in interleaved pairs: player_open of a 1080p file until its
// engine has its first picture decoded ("vo-configured") beside the smallest libmpv client in this same
// process (the same decode-only options: vo=null, the same audio outputs, paused) until the same property is
// true; a link opened from a cached info JSON beside a fresh resolution and beside `yt-dlp -J` alone; and the
// cost of one etat() and one pistes(). BENCH_PAIRS sets the pairs (default 7).
#include <httplib.h>
#include <mpv/client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "foundation/listening.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "jobs/seams.h"
#include "player/open_path.h"
#include "test_support/player_media.h"
#include "player/player_rules.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using tarv::Json;
using namespace tarv::bench;

namespace {

double seconds(const std::function<void()>& f) { return seconds_of(f); }

double median(std::vector<double> v) { return spread_of(std::move(v)).median; }

// Polls `done` every millisecond for at most 30 s.
bool until(const std::function<bool()>& done) {
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The smallest libmpv client: create, the decode-only options, load, wait for the first picture.
void bare_libmpv_open(const std::string& file) {
  mpv_handle* h = mpv_create();
  if (!h) return;
  for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{{"vo", "null"},
                                                                             {"ao", tarv::player::AO_LINUX},
                                                                             {"hwdec", "auto-safe"},
                                                                             {"pause", "yes"},
                                                                             {"keep-open", "yes"},
                                                                             {"terminal", "no"},
                                                                             {"config", "no"}})
    mpv_set_option_string(h, k, v);
  mpv_initialize(h);
  const char* cmd[] = {"loadfile", file.c_str(), nullptr};
  mpv_command(h, cmd);
  until([&] {
    int flag = 0;
    return mpv_get_property(h, "vo-configured", MPV_FORMAT_FLAG, &flag) >= 0 && flag;
  });
  mpv_terminate_destroy(h);
}

}  // namespace

int main() {
  tarv::testing::TempDir data;
  tarv::testing::use_data_folder(data.path());
  tarv::testing::use_system_tools();
  const int pairs = pairs_from_env(7);
  print_start("bench_player_open", pairs);
  auto clip = tarv::testing::clip_1080p().string();
  tarv::jobs::Backend backend;
  auto first_picture = [] {
    auto m = tarv::player::moteur_courant();
    until([&] { return m && m->booleen("vo-configured").value_or(false); });
  };
  compare("open a 1080p file to its first decoded picture", pairs,
          Side{"player_open, until vo-configured",
               [&] {
                 Json r = tarv::player::player_open(tarv::player::OpenRequest{.source = clip});
                 if (r["ok"] != true) std::fprintf(stderr, "open failed: %s\n", r.dump().c_str());
                 first_picture();
               },
               [&] { tarv::player::player_close(); }},
          Side{"libmpv in process (create, load), until vo-configured", [&] { bare_libmpv_open(clip); }},
          Goal::at_most(1.2));
  tarv::player::player_close();

  tarv::player::player_open(tarv::player::OpenRequest{.source = clip});
  auto m = tarv::player::moteur_courant();
  std::vector<double> e, p;
  for (int i = 0; i < 200; ++i) {
    e.push_back(seconds([&] { m->etat(); }));
    p.push_back(seconds([&] { m->pistes(); }));
  }
  std::printf("etat()  %.3f ms   pistes()  %.3f ms   (goal < 1 ms each)\n", median(e) * 1000, median(p) * 1000);
  tarv::player::player_close();

  // A loopback page whose og:video is the clip: a fresh resolution through yt-dlp, then the cached JSON.
  std::string body = tarv::testing::read_file(tarv::testing::clip_rotated());
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  server.Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "video/mp4"); });
  server.Get("/page.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><meta property=\"og:video\" content=\"" + base + "/clip.mp4\"></head></html>",
                    "text/html");
  });
  std::thread th = tarv::foundation::start_listening("test-server", server);
  std::string link = base + "/page.html";
  std::vector<double> fresh, cached, ytdlp;
  auto key = *tarv::jobs::seams::url_info_json_key(link);
  auto dir = tarv::jobs::seams::_info_json_dir();
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 3; ++i) {
    std::filesystem::remove(dir / (key + ".info.json"));
    fresh.push_back(seconds([&] {
      tarv::player::player_open(tarv::player::OpenRequest{.source = link});
      first_picture();
    }));
    tarv::player::player_close();
    ytdlp.push_back(seconds([&] {
      auto r = tarv::testing::run_command({"yt-dlp", "--no-config", "-J", "--", link});
      tarv::testing::write_file(dir / (key + ".info.json"), r.output);
    }));
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tarv::testing::write_file(dir / (key + ".meta.json"), Json{{"auth", "anon"}, {"saved_at", now}}.dump());
    cached.push_back(seconds([&] {
      tarv::player::player_open(tarv::player::OpenRequest{.source = link});
      first_picture();
    }));
    tarv::player::player_close();
  }
  print_row("a link to its first picture, from its cached info JSON against a fresh resolution",
            "player_open, cached info JSON", cached, "player_open, fresh (yt-dlp inside)", fresh);
  print_row("a link to its first picture against yt-dlp's resolution alone", "player_open, fresh", fresh,
            "yt-dlp -J alone", ytdlp);
  server.stop();
  th.join();
  print_end();
  return 0;
}
