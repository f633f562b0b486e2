// Held engines on real libmpv (vo=null): keeping the current engine, reusing it, the reserve of a post and
// its eviction, release reasons, stale timers, account and tray releases, with the timer service's clock
// injected; one real hold of 1 s; the exit close.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "plateforme/plateforme_ipc.h"
#include "player/held_engines.h"
#include "player/open_path.h"
#include "player/timer_service.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "player_page_rows.h"

using namespace tarv;
using namespace tarv::player;
using tarv::testing::page_row;
using tarv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path clip(int n) {
  return tarv::testing::player_media("held" + std::to_string(n) + ".mp4",
                                     {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-metadata", "title=clip " + std::to_string(n)});
}

class HeldEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: an engine's sound output may write to a socket its server has closed.
    tarv::plateforme::ignore_sigpipe();
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    timers().set_clock([this] { return clock.load(); });
    set_duree_attente_s(600);
  }
  void TearDown() override {
    // A release runs on a task of its own and logs after the engine is shut: it ends before the next test
    // (or the process's exit, which destroys what its log line uses).
    EXPECT_TRUE(timers().wait_tasks(30));
    player_release();
    player_close();
    forget_held();
    set_swapchain_couche(nullptr);
    set_liberer_images_distantes(nullptr);
    set_detacher_couche(nullptr);
    EXPECT_TRUE(timers().wait_tasks(30));
    timers().set_clock(nullptr);
  }
  // Opens `source` (video `index`) as the current engine and gives it a render token, as the window's layer does.
  Moteur open(const std::string& source, int index = 1, const std::string& cookies = "") {
    Json p{{"source", source}, {"video_index", index}};
    if (!cookies.empty()) p["cookies_txt"] = cookies;
    Json r = page_row("player_open", p);
    EXPECT_EQ(r["ok"], true) << r.dump();
    Moteur m = moteur_courant();
    if (m) m->set_jeton_rendu(1000 + index);
    return m;
  }
  std::string log() { return tarv::testing::read_file(data / "app.log"); }
  size_t count(const std::string& needle) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
    return n;
  }
  // Waits for a log line written by a background release (its line follows the close).
  bool wait_log(const std::string& needle, double seconds = 10) {
    auto t = std::chrono::steady_clock::now();
    while (count(needle) == 0) {
      if (std::chrono::steady_clock::now() - t > std::chrono::duration<double>(seconds)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void advance(double s) {
    clock = clock.load() + s;
    timers().fire_due();
  }
  std::atomic<double> clock{1000.0};
  TempDir data;
  jobs::Backend backend;
};

}  // namespace

TEST_F(HeldEngines, held_keep_and_reuse) {
  std::string src = clip(1).string();
  Moteur m = open(src);
  ASSERT_TRUE(m);
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_TRUE(attente_courante());
  EXPECT_EQ(m->entier("demuxer-max-bytes"), 16 * 1024 * 1024);
  EXPECT_EQ(m->booleen("pause"), true);
  EXPECT_EQ(count("lecteur : moteur garde en attente (600 s) -- " + src), 1u) << log();

  // Empty and missing cookies are the same request.
  auto r = _reprendre_attente(src, std::string(""), 1);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["reused"], true);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["swapchain"], 1001);
  EXPECT_EQ(r["title"], "clip 1");
  EXPECT_EQ(r["state"]["paused"], true) << r["state"].dump();
  EXPECT_EQ(r["audioOnly"], false);
  EXPECT_EQ(moteur_courant(), m);
  EXPECT_FALSE(attente_courante());
  EXPECT_EQ(m->entier("demuxer-max-bytes"), 150 * 1024 * 1024);
  EXPECT_EQ(count("lecteur natif (mpv) : moteur en attente repris -- " + src), 1u);
  // Nothing is held any more: a second reuse answers none and the shown engine stays.
  EXPECT_TRUE(_reprendre_attente(src, std::nullopt, 1).is_null());
  EXPECT_TRUE(m->ouvert());
  EXPECT_EQ(player_release(), Json::parse(R"({"ok":true,"released":false})"));
  EXPECT_TRUE(m->ouvert());
  // Holding again starts a new hold with a higher generation; the earlier record's release does nothing.
  ASSERT_TRUE(_mettre_en_attente());
  uint64_t g2 = attente_courante()->generation;
  EXPECT_FALSE(_liberer_attente("delai depasse", g2 - 1));
  EXPECT_TRUE(m->ouvert());
  // A link's secrets never reach the log.
  engine_state().moteur_source.set("https://cdn.example/v.mp4?token=SECRET&sig=abc");
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_EQ(log().find("SECRET"), std::string::npos);
}

TEST_F(HeldEngines, held_release_reasons) {
  std::string src = clip(1).string();
  struct Case {
    const char* name;
    std::function<bool()> act;
    const char* motif;
  };
  std::vector<Case> cases = {
      {"other cookies", [&] { return _reprendre_attente(src, std::string("a\tb"), 1).is_null(); }, "autre source"},
      {"other source", [&] { return _reprendre_attente(clip(2).string(), std::nullopt, 1).is_null(); }, "autre source"},
      {"deadline reached before the timer ran",
       [&] {
         clock = clock.load() + 600;
         return _reprendre_attente(src, std::nullopt, 1).is_null();
       },
       "delai depasse"},
      {"deadline timer",
       [&] {
         advance(599);
         if (!moteur_courant() || !moteur_courant()->ouvert()) return false;
         advance(1.5);
         return true;
       },
       "delai depasse"},
      {"page input change", [&] { return player_release()["released"] == true; }, "input change"},
  };
  for (auto& c : cases) {
    Moteur m = open(src);
    ASSERT_TRUE(_mettre_en_attente()) << c.name;
    EXPECT_TRUE(c.act()) << c.name;
    EXPECT_FALSE(m->ouvert()) << c.name;
    EXPECT_FALSE(moteur_courant()) << c.name;
    EXPECT_EQ(engine_state().moteur_index.load(), 1);
    EXPECT_FALSE(engine_state().moteur_source.get());
    EXPECT_EQ(count(std::string("lecteur : moteur en attente libere (") + c.motif + ")"), 1u) << c.name << log();
    forget_held();
    tarv::testing::write_file(data / "app.log", "");
  }
  // An engine whose stream was refused or cut is never held.
  for (int refus : {0, 1}) {
    Moteur m = open(src);
    if (refus) m->refus_flux = 3;
    else m->flux_coupe = true;
    EXPECT_FALSE(_mettre_en_attente());
    EXPECT_FALSE(attente_courante());
  }
  // A release timer that fires while an open holds the engine lock finds the record gone and logs nothing.
  open(src);
  ASSERT_TRUE(_mettre_en_attente());
  uint64_t g = attente_courante()->generation;
  open(clip(2).string());  // closes the held engine, no release line
  EXPECT_FALSE(_liberer_attente("delai depasse", g));
  EXPECT_EQ(count("en attente libere"), 0u);
}

TEST_F(HeldEngines, held_reserve_of_a_post_and_eviction) {
  std::string post;
  for (int i = 1; i <= 11; ++i) post += (i > 1 ? "|MULTI|" : "") + clip(i <= 3 ? i : 1 + i % 3).string();
  std::vector<Moteur> engines;
  for (int i = 1; i <= 10; ++i) {
    engines.push_back(open(post, i));
    ASSERT_TRUE(_garer_moteur_affiche());
    EXPECT_FALSE(moteur_courant());
  }
  // The tenth parked video pushed out the oldest, which was closed.
  EXPECT_EQ(indices_reserve(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(engines[0]->ouvert());
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(engines[static_cast<size_t>(i)]->ouvert());
  EXPECT_EQ(count("lecteur : video 10 du post gardee en reserve (9 en reserve)"), 1u) << log();
  EXPECT_EQ(engines[4]->entier("demuxer-max-bytes"), 16 * 1024 * 1024);

  // Video 5 comes back without reopening; the reserve keeps the others.
  auto r = _reprendre_attente(post, std::nullopt, 5);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["swapchain"], 1005);
  EXPECT_EQ(moteur_courant(), engines[4]);
  EXPECT_EQ(engine_state().moteur_index.load(), 5);
  EXPECT_EQ(indices_reserve().size(), 8u);
  // Hidden with keep, then video 6 asked: 5 is parked (newest), 6 is taken out and reused.
  ASSERT_TRUE(_mettre_en_attente());
  auto r6 = _reprendre_attente(post, std::nullopt, 6);
  ASSERT_FALSE(r6.is_null());
  EXPECT_EQ(moteur_courant(), engines[5]);
  EXPECT_EQ(indices_reserve().back(), 5);
  // Another post's request releases the whole reserve.
  Moteur other = open(clip(3).string());
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_TRUE(_reprendre_attente(clip(2).string(), std::nullopt, 1).is_null());
  EXPECT_TRUE(indices_reserve().empty());
  for (int i = 1; i < 10; ++i)
    if (i != 5) {
      EXPECT_FALSE(engines[static_cast<size_t>(i)]->ouvert()) << i;
    }
  EXPECT_EQ(count("video(s) en reserve liberee(s) (autre source)"), 1u);
  EXPECT_FALSE(other->ouvert());
  EXPECT_FALSE(_liberer_reserve("input change"));
}

TEST_F(HeldEngines, held_stale_timers_and_deadlines) {
  std::string post = clip(1).string() + "|MULTI|" + clip(2).string();
  Moteur v2 = open(post, 2);
  ASSERT_TRUE(_mettre_en_attente());
  double echeance = attente_courante()->echeance;
  // Video 1 asked: video 2 is parked with the same deadline.
  EXPECT_TRUE(_reprendre_attente(post, std::nullopt, 1).is_null());
  EXPECT_EQ(indices_reserve(), std::vector<int>{2});
  Moteur v1 = open(post, 1);
  // Back to 2: taken out and reused, then held and parked again; the first entry's timer is stale.
  advance(300);
  auto r = _reprendre_attente(post, std::nullopt, 2);
  ASSERT_FALSE(r.is_null());
  EXPECT_FALSE(v1->ouvert());  // the current engine is closed when another comes out of the reserve
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_GT(attente_courante()->echeance, echeance);  // a new hold of its own
  EXPECT_FALSE(_liberer_reserve("delai depasse", 2, 1));
  // The deadline of the first hold passes: nothing is released.
  advance(301);
  EXPECT_TRUE(v2->ouvert());
  EXPECT_EQ(count("libere"), 0u) << log();
  // A video parked after its deadline still gets 1 s.
  advance(298.5);
  EXPECT_TRUE(v2->ouvert());
  clock = clock.load() + 700;  // the hold's timer has not run yet
  EXPECT_TRUE(_reprendre_attente(post, std::nullopt, 1).is_null());
  EXPECT_EQ(indices_reserve(), std::vector<int>{2});
  advance(0.5);
  EXPECT_TRUE(v2->ouvert());
  advance(0.6);
  EXPECT_FALSE(v2->ouvert());
  EXPECT_EQ(count("lecteur : 1 video(s) en reserve liberee(s) (delai depasse)"), 1u) << log();
  _ranger_en_reserve();  // no pending record: nothing happens
  EXPECT_TRUE(indices_reserve().empty());
  // Closing an entry whose picture the layer still shows unbinds the layer first.
  int detaches = 0;
  set_detacher_couche([&] { ++detaches; });
  set_swapchain_couche([] { return std::optional<int64_t>(1002); });
  open(post, 2);
  ASSERT_TRUE(_garer_moteur_affiche());
  open(post, 1);
  ASSERT_TRUE(_garer_moteur_affiche());
  detaches = 0;
  EXPECT_TRUE(_liberer_reserve("input change"));
  EXPECT_EQ(detaches, 1);
}

TEST_F(HeldEngines, held_by_service_account_and_tray) {
  int images = 0;
  std::string motif_images;
  set_liberer_images_distantes([&](const std::string& m) {
    ++images;
    motif_images = m;
  });
  // Nothing held: no service -> the viewer's pictures only; a service -> nothing at all.
  _liberer_lecteur_en_attente("compte", std::string("instagram"));
  EXPECT_EQ(images, 0);
  _liberer_lecteur_en_attente("tray");
  EXPECT_EQ(images, 1);
  EXPECT_EQ(motif_images, "tray");

  std::string post = clip(1).string() + "|MULTI|" + clip(2).string();
  Moteur a = open(post, 1);
  engine_state().moteur_source.set("https://www.instagram.com/p/abc/");
  ASSERT_TRUE(_garer_moteur_affiche());
  Moteur b = open(clip(2).string());
  engine_state().moteur_source.set("https://www.tiktok.com/@x/video/1");
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_TRUE(_lecteur_garde_pour("instagram"));
  EXPECT_TRUE(_lecteur_garde_pour("tiktok"));
  EXPECT_FALSE(_lecteur_garde_pour("youtube"));
  EXPECT_FALSE(_lecteur_garde_pour(""));
  // Another service: nothing goes.
  _liberer_lecteur_en_attente("compte", std::string("youtube"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(a->ouvert());
  EXPECT_TRUE(b->ouvert());
  EXPECT_EQ(images, 1);
  // The service in another case matches; both held engines go, on a thread of their own.
  _liberer_lecteur_en_attente("compte", std::string("Instagram"));
  for (int i = 0; i < 200 && (a->ouvert() || b->ouvert()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a->ouvert());
  EXPECT_FALSE(b->ouvert());
  EXPECT_EQ(images, 1);
  EXPECT_TRUE(wait_log("lecteur : 1 video(s) en reserve liberee(s) (compte)")) << log();
  EXPECT_EQ(count("lecteur : moteur en attente libere (compte)"), 1u) << log();
  EXPECT_EQ(count("lecteur : 1 video(s) en reserve liberee(s) (compte)"), 1u) << log();
  // The tray: everything held goes and the pictures too.
  Moteur c = open(clip(3).string());
  ASSERT_TRUE(_mettre_en_attente());
  _liberer_lecteur_en_attente("tray");
  for (int i = 0; i < 200 && c->ouvert(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c->ouvert());
  EXPECT_EQ(images, 2);
}

TEST_F(HeldEngines, held_real_one_second_hold) {
  timers().set_clock(nullptr);
  set_duree_attente_s(1.0);
  Moteur m = open(clip(1).string());
  ASSERT_TRUE(_mettre_en_attente());
  EXPECT_EQ(count("lecteur : moteur garde en attente (1 s)"), 1u) << log();
  auto t = std::chrono::steady_clock::now();
  while (m->ouvert() && std::chrono::steady_clock::now() - t < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(m->ouvert());
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(700));
  EXPECT_TRUE(wait_log("lecteur : moteur en attente libere (delai depasse)")) << log();
}

TEST_F(HeldEngines, held_concurrent_holds_and_releases) {
  // Page calls and timers from several threads: no engine is used after it is closed and every close happens once.
  std::string post = clip(1).string() + "|MULTI|" + clip(2).string() + "|MULTI|" + clip(3).string();
  for (int i = 1; i <= 3; ++i) {
    open(post, i);
    ASSERT_TRUE(_garer_moteur_affiche());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  th.emplace_back([&] {
    for (int k = 0; k < 60 && !stop; ++k) {
      auto r = _reprendre_attente(post, std::nullopt, 1 + k % 3);
      if (!r.is_null()) _mettre_en_attente();
    }
  });
  th.emplace_back([&] {
    for (int k = 0; k < 60 && !stop; ++k) (void)_lecteur_garde_pour("instagram"), (void)indices_reserve();
  });
  th.emplace_back([&] {
    for (int k = 0; k < 20 && !stop; ++k) {
      clock = clock.load() + 1;
      timers().fire_due();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& t : th) t.join();
  player_release();
  EXPECT_TRUE(indices_reserve().empty());
  EXPECT_FALSE(attente_courante());
}

TEST_F(HeldEngines, held_exit_close_detaches_first) {
  std::vector<std::string> order;
  set_fermer_couche(
      [&] { order.push_back("couche:" + std::to_string(moteur_courant() ? moteur_courant()->ouvert() : -1)); });
  Moteur m = open(clip(1).string());
  ASSERT_TRUE(_mettre_en_attente());
  _fermer_lecteur_natif();
  EXPECT_EQ(order, std::vector<std::string>{"couche:1"});
  EXPECT_FALSE(m->ouvert());
  EXPECT_FALSE(moteur_courant());
  EXPECT_EQ(timers().pending(), 0u);
  set_fermer_couche(nullptr);
}

TEST(held_timer_service, FiresOnceCancelsAndStops) {
  TimerService s;
  double t = 0;
  s.set_clock([&] { return t; });
  int a = 0, b = 0;
  auto ta = s.create(10, [&] { ++a; });
  auto tb = s.create(5, [&] { ++b; });
  ta->start();
  tb->start();
  auto tc = s.create(1, [&] { ADD_FAILURE() << "cancelled before it started"; });
  tc->cancel();
  tc->start();
  t = 6;
  EXPECT_EQ(s.fire_due(), 1);
  EXPECT_EQ(b, 1);
  ta->cancel();
  t = 100;
  EXPECT_EQ(s.fire_due(), 0);
  EXPECT_EQ(a, 0);
  tb->cancel();  // after it fired: nothing
  // The real clock: a short timer fires on the service thread; a task runs and is waited for at the stop.
  s.set_clock(nullptr);
  std::atomic<int> fired{0}, task{0};
  s.create(0.05, [&] { ++fired; })->start();
  s.run_task([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++task;
  });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fired, 1);
  s.create(3600, [&] { ++fired; })->start();
  s.stop();
  EXPECT_EQ(task, 1);
  EXPECT_EQ(s.pending(), 0u);
  s.create(0, [&] { ++fired; })->start();  // after the stop: never
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 1);
}
