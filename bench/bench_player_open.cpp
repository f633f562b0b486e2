// The player's open against the mpv program: a decode-only player_open of a 1080p file beside
// `mpv --vo=null --ao=null --frames=1`, interleaved; a link opened from a cached info JSON beside a fresh
// resolution and beside `yt-dlp -J` alone; and the cost of one etat() and one pistes().
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "foundation/listening.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "jobs/seams.h"
#include "player/lecteur.h"
#include "player/player_media.h"
#include "support/backend_setup.h"
#include "support/test_support.h"

using tarv::Json;

namespace {

double seconds(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  tarv::testing::TempDir data;
  tarv::testing::use_data_folder(data.path());
  tarv::testing::use_system_tools();
  auto clip = tarv::testing::clip_1080p().string();
  tarv::jobs::Backend backend;
  const int rounds = 7;
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(seconds([&] {
      Json r = tarv::player::player_open(Json{{"source", clip}});
      if (r["ok"] != true) std::fprintf(stderr, "open failed: %s\n", r.dump().c_str());
    }));
    tarv::player::player_close();
    theirs.push_back(seconds([&] {
      tarv::testing::run_command({"mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1", clip});
    }));
  }
  std::printf("player_open (decode only, 1080p)  %.3f s   mpv --frames=1  %.3f s   ratio %.2f (goal <= 1.2)\n",
              median(ours), median(theirs), median(ours) / median(theirs));

  tarv::player::player_open(Json{{"source", clip}});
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
    fresh.push_back(seconds([&] { tarv::player::player_open(Json{{"source", link}}); }));
    tarv::player::player_close();
    ytdlp.push_back(seconds([&] {
      auto r = tarv::testing::run_command({"yt-dlp", "--no-config", "-J", "--", link});
      tarv::testing::write_file(dir / (key + ".info.json"), r.output);
    }));
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tarv::testing::write_file(dir / (key + ".meta.json"), Json{{"auth", "anon"}, {"saved_at", now}}.dump());
    cached.push_back(seconds([&] { tarv::player::player_open(Json{{"source", link}}); }));
    tarv::player::player_close();
  }
  std::printf("link open: cached info JSON %.3f s   fresh %.3f s   yt-dlp -J alone %.3f s   (cached/fresh %.2f)\n",
              median(cached), median(fresh), median(ytdlp), median(cached) / median(fresh));
  server.stop();
  th.join();
  return 0;
}
