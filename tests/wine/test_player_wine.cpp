// The player's Windows engine path under wine, on the route a PC takes: the page's show, move, hide and
// show again through the engine's "display-swapchain" property, over the stand-in player library of
// tests/wine/mpv_standin (installed as bin/libmpv-2.dll of an install folder) and the stand-in composition
// objects (the real video layer of the platform, its visual recording SetContent). Wine can make neither a
// composition swapchain nor a DirectComposition device. Also: the HDR screen detection of the window the
// show passes, libraries that are missing, too old or refuse an option, an option refused once, and the
// frame render's engine that is never attached.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "convert/frames.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "jobs/backend.h"
#include "plateforme/com_standin.h"
#include "plateforme/plateforme_composition.h"
#include "player/composition.h"
#include "player/hdr.h"
#include "player/open_path.h"
#include "player/moteur_video.h"
#include "player/mpv_binding.h"
#include "player/page_methods.h"
#include "player/player_state.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::player;
namespace comp = tarv::plateforme::composition;

namespace {

// The player's request the page's JSON makes, as the page-API row reads it.
template <class Request>
Request asked(const Json& page) {
  return std::get<Request>(Request::from_page({page}));
}

fs::path program_dir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// An install folder holding one build of the stand-in library ("ok", "old", "refuse"), or none ("missing").
fs::path install_folder(const std::string& variant) { return program_dir() / "mpv-standin" / variant; }

void use_install_folder(const fs::path& base) {
  auto p = tarv::foundation::app_paths();
  p.base_dir = base;
  tarv::foundation::set_app_paths(p);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

std::string address(int64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return b;
}

Json rect(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// The window's layer as the Windows shell makes it, over the stand-in device: the platform's DirectComposition
// layer behind the player's layer contract.
class StandInLayer : public Couche {
 public:
  explicit StandInLayer(std::unique_ptr<comp::DCompVideoLayer> c) : c_(std::move(c)) {}
  std::optional<uint64_t> swapchain() const override { return c_->swapchain(); }
  std::optional<std::array<double, 4>> rect() const override {
    auto r = c_->rect();
    if (!r) return std::nullopt;
    return std::array<double, 4>{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                                 static_cast<double>(r->height)};
  }
  std::pair<double, double> echelle() const override { return c_->echelle(); }
  bool lier(uint64_t s) override { return c_->lier(s); }
  bool placer(double x, double y, int64_t w, int64_t h, std::pair<double, double> e, bool sans_commit) override {
    return c_->placer(x, y, static_cast<double>(w), static_cast<double>(h), e.first, e.second, sans_commit);
  }
  void cacher() override { c_->cacher(); }
  void detruire() override { c_->detruire(); }
  uint64_t presentations() const override { return c_->presentations(); }
  uint64_t presentations_de(uint64_t s) const override { return comp::DCompVideoLayer::presentations_de(s); }
  std::optional<std::string> preparer_moteur(MoteurVideo&, int, int) override { return std::nullopt; }

 private:
  std::unique_ptr<comp::DCompVideoLayer> c_;
};

class StandInHost : public WindowHost {
 public:
  StandInHost(standin::World& w, intptr_t hwnd) : world_(w), hwnd_(hwnd) {}
  void sur_interface(const std::function<void()>& f) override {
    std::lock_guard l(ui_);  // one "UI thread" at a time
    f();
  }
  std::shared_ptr<Couche> create_layer(const std::string&) override {
    ++layers;
    return std::make_shared<StandInLayer>(std::make_unique<comp::DCompVideoLayer>(0x1234, world_.make_device()));
  }
  bool rendre_transparente() override { return true; }
  void bordure_lecteur(bool) override {}
  void restore_background() override {}
  uint64_t figer() override { return 1; }
  void degeler() override {}
  void plein_ecran(bool) override {}
  std::array<int, 4> window_rect() override { return {0, 0, 1000, 700}; }
  double echelle() override { return 1.0; }
  std::pair<int, int> plus_grand_ecran() override { return {1920, 1080}; }
  intptr_t hwnd_app() override { return hwnd_; }
  int layers = 0;

 private:
  standin::World& world_;
  intptr_t hwnd_;
  std::recursive_mutex ui_;
};

class WinePlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t t[MAX_PATH];
    GetTempPathW(MAX_PATH, t);
    dir = fs::path(t) / ("tarv-player-wine-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    log = dir / "app.log";
    ASSERT_TRUE(tarv::foundation::setup_app_logger(log));
    use_install_folder(install_folder("ok"));
  }
  void TearDown() override {
    close_native_player();
    set_window_host(nullptr);
    auto& s = composition_state();
    s.fullscreen.on = false;
    s.geometry.page_rect_seq = 0;
    s.geometry.surface.set(std::nullopt);
    s.geometry.box.set(std::nullopt);
    tarv::foundation::reset_app_logger();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A window host over the stand-in composition, giving `hwnd` as the main window.
  void with_host(intptr_t hwnd = 0) {
    host = std::make_shared<StandInHost>(world, hwnd);
    set_window_host(host);
  }
  // A media file by its content (the player's input rule reads it), whose pictures the stand-in never decodes:
  // an ISO file type box and a media data box.
  fs::path clip(const std::string& name) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(
                                              "\0\0\0\x18"
                                              "ftypisom\0\0\x02\0isomiso2"
                                              "\0\0\x01\xfc"
                                              "mdat",
                                              32)
                                       << std::string(500, 'x');
    return p;
  }
  std::string log_text() { return read_text(log); }

  fs::path dir, log;
  standin::World world;
  std::shared_ptr<StandInHost> host;
  tarv::jobs::Backend b;
};

}  // namespace

TEST_F(WinePlayer, ShowMoveHideAndShowAgainThroughTheSwapchainProperty) {
  with_host();
  const std::string source = clip("clip.mp4").string();
  Json r = player_show(b.sink(), asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", source}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["shown"], true);
  ASSERT_TRUE(r["swapchain"].is_number_integer()) << r.dump();
  const int64_t sc = r["swapchain"].get<int64_t>();
  ASSERT_NE(sc, 0);
  EXPECT_TRUE(comp::swapchain_est_valide(static_cast<uintptr_t>(sc)));
  // The layer shows the engine's own swapchain, bound once, in one commit.
  EXPECT_EQ(count_of(world.journal, "visuel1.SetContent(" + address(sc) + ")"), 1)
      << testing::PrintToString(world.journal);
  auto couche = current_layer();
  ASSERT_TRUE(couche);
  EXPECT_EQ(couche->swapchain(), static_cast<uint64_t>(sc));
  // The engine was given the Windows options this library knows, at the surface the show computed.
  auto m = moteur_courant();
  ASSERT_TRUE(m);
  const auto surface = composition_state().geometry.surface.get();
  ASSERT_TRUE(surface);
  const std::vector<std::pair<std::string, std::string>> options = {
      {"vo", "gpu"},
      {"gpu-api", "d3d11"},
      {"gpu-context", "d3d11"},
      {"d3d11-output-mode", "composition"},
      {"d3d11-composition-size", std::to_string(surface->first) + "x" + std::to_string(surface->second)},
      {"background", "#0B0C0E"},
      {"target-peak", "203"}};
  for (const auto& [k, v] : options) EXPECT_EQ(m->texte("options/" + k), v) << k;
  EXPECT_FALSE(m->texte("options/background-color")) << "an option mpv 0.35 does not know";
  // No window handle here: the detection is not run and the SDR setting is taken.
  EXPECT_NE(log_text().find("Display=? | HDR active=false | output=SDR | target-peak=203"), std::string::npos);

  // A move places the visual under the new hole.
  const auto before = couche->rect();
  world.journal.clear();
  ASSERT_EQ(player_move(asked<MoveRequest>(Json{{"rect", rect(200, 150, 320, 180)}, {"seq", 1}})),
            (Json{{"ok", true}}));
  EXPECT_NE(couche->rect(), before);
  EXPECT_GE(count_of(world.journal, "device.Commit()"), 1);
  EXPECT_TRUE(std::any_of(world.journal.begin(), world.journal.end(), [](const std::string& l) {
    return l.rfind("visuel1.SetOffsetX(", 0) == 0;
  })) << testing::PrintToString(world.journal);

  // A hide detaches the picture and closes the engine; the layer stays.
  world.journal.clear();
  EXPECT_EQ(player_hide(HideRequest{}), (Json{{"ok", true}}));
  EXPECT_EQ(count_of(world.journal, "visuel1.SetContent(null)"), 1) << testing::PrintToString(world.journal);
  EXPECT_FALSE(couche->swapchain());
  EXPECT_FALSE(moteur_courant());

  // A second show takes the same layer and binds the new engine's swapchain on it.
  world.journal.clear();
  Json again = player_show(b.sink(), asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", source}}));
  ASSERT_EQ(again["ok"], true) << again.dump();
  const int64_t sc2 = again["swapchain"].get<int64_t>();
  EXPECT_EQ(host->layers, 1);
  EXPECT_EQ(current_layer(), couche);
  EXPECT_EQ(count_of(world.journal, "visuel1.SetContent(" + address(sc2) + ")"), 1)
      << testing::PrintToString(world.journal);
  EXPECT_EQ(std::count_if(world.journal.begin(), world.journal.end(),
                          [](const std::string& l) { return l.rfind("device.CreateTargetForHwnd", 0) == 0; }),
            0);

  // A sound without picture needs no swapchain: nothing is bound and the layer is emptied.
  world.journal.clear();
  Json son = player_show(
      b.sink(), asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", clip("audioonly.mp3").string()}}));
  ASSERT_EQ(son["ok"], true) << son.dump();
  EXPECT_EQ(son["audioOnly"], true);
  EXPECT_TRUE(son["swapchain"].is_null());
  EXPECT_GE(count_of(world.journal, "visuel1.SetContent(null)"), 1) << testing::PrintToString(world.journal);
  EXPECT_FALSE(couche->swapchain());
}

// The engine re-creates its video output while the picture is shown (a reconfiguration): the swapchain it
// reports is watched, and the layer shows the new one, bound once, with no show or open of the page's.
TEST_F(WinePlayer, AnOutputTheEngineMakesAgainIsBoundOnTheLayer) {
  with_host();
  // The page's road, which the state push that watches the engine needs.
  struct Page : tarv::jobs::PageSink {
    void deliver(std::string_view, const Json&, const std::string&) override {}
  };
  Json r =
      player_show(std::make_shared<Page>(),
                  asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", clip("clip.mp4").string()}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  const int64_t sc = r["swapchain"].get<int64_t>();
  auto couche = current_layer();
  auto m = moteur_courant();
  ASSERT_TRUE(couche && m);
  world.journal.clear();
  m->commande({"tarv-standin-new-output"});
  const auto now = m->entier(SWAPCHAIN_PROPERTY);
  ASSERT_TRUE(now && *now != sc);
  for (int i = 0; i < 200 && couche->swapchain() != static_cast<uint64_t>(*now); ++i) Sleep(25);
  EXPECT_EQ(couche->swapchain(), static_cast<uint64_t>(*now));
  EXPECT_EQ(count_of(world.journal, "visuel1.SetContent(" + address(*now) + ")"), 1)
      << testing::PrintToString(world.journal);
  EXPECT_EQ(moteur_courant(), m) << "the same engine goes on";
  EXPECT_NE(log_text().find("re-creee par le moteur, liee"), std::string::npos);
}

// The engine loses its device while the picture plays (its swapchain goes to 0): a new engine opens the same
// file, its picture bound on the layer, and goes on from the same place, still playing.
TEST_F(WinePlayer, ALostDeviceReopensTheEngineWhereItWas) {
  with_host();
  // A page that takes every message, so the state push that watches the engine goes on.
  struct Page : tarv::jobs::PageSink {
    void deliver(std::string_view, const Json&, const std::string&) override {}
    std::optional<std::string> evaluer(const std::string&) override { return std::nullopt; }
  };
  Json r =
      player_show(std::make_shared<Page>(),
                  asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", clip("clip.mp4").string()}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto couche = current_layer();
  auto lost = moteur_courant();
  ASSERT_TRUE(couche && lost);
  lost->commande({"seek", "1.250", "absolute"});
  lost->poser("pause", false);
  world.journal.clear();
  lost->commande({"tarv-standin-lost-device"});
  std::shared_ptr<MoteurVideo> now;
  for (int i = 0; i < 400; ++i) {
    now = moteur_courant();
    if (now && now != lost && now->nombre("time-pos").value_or(0) > 1.0 && now->booleen("pause") == false) break;
    Sleep(25);
  }
  ASSERT_TRUE(now && now != lost) << "no new engine\n" << log_text();
  EXPECT_NEAR(now->nombre("time-pos").value_or(0), 1.25, 0.001);
  EXPECT_EQ(now->booleen("pause"), false) << "it plays on as before";
  const auto sc = now->entier(SWAPCHAIN_PROPERTY);
  ASSERT_TRUE(sc && *sc != 0);
  for (int i = 0; i < 200 && couche->swapchain() != static_cast<uint64_t>(*sc); ++i) Sleep(25);
  EXPECT_EQ(couche->swapchain(), static_cast<uint64_t>(*sc));
  EXPECT_GE(count_of(world.journal, "visuel1.SetContent(" + address(*sc) + ")"), 1)
      << testing::PrintToString(world.journal);
  EXPECT_EQ(tarv::player::engine_state().moteur_source.get(), std::optional<std::string>(clip("clip.mp4").string()));
  EXPECT_NE(log_text().find("the device was lost (swapchain 0), reopening the engine at 1.250 s"), std::string::npos)
      << log_text();
}

TEST_F(WinePlayer, ASwapchainThatNeverAnswersFailsAfterTheBound) {
  with_host();
  // The property never appears; then it carries an object that is no swapchain: the wait goes on to its end.
  for (const char* name : {"noswapchain.mp4", "badswapchain.mp4"}) {
    world.journal.clear();
    Json r = player_show(b.sink(),
                         asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", clip(name).string()}}));
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "No composition swapchain"}})) << name;
    EXPECT_EQ(std::count_if(world.journal.begin(), world.journal.end(),
                            [](const std::string& l) { return l.find("SetContent(0x") != std::string::npos; }),
              0)
        << name << ": nothing bound";
    EXPECT_FALSE(moteur_courant()) << name << ": the engine is closed";
  }
  const std::string text = log_text();
  size_t n = 0;
  for (size_t at = text.find("composition : display-swapchain jamais disponible"); at != std::string::npos;
       at = text.find("composition : display-swapchain jamais disponible", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
  // A show of nothing after that finds no player.
  EXPECT_EQ(player_show(b.sink(), asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}}))["error"], "No player");
}

TEST_F(WinePlayer, TheShowGivesItsWindowToTheHdrScreenDetection) {
  HWND w = CreateWindowExW(0, L"STATIC", L"tarv player test", WS_OVERLAPPEDWINDOW, 50, 50, 400, 300, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(w, nullptr);
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi));
  char name[64] = {};
  WideCharToMultiByte(CP_UTF8, 0, mi.szDevice, -1, name, sizeof name, nullptr, nullptr);
  ASSERT_STRNE(name, "");
  with_host(reinterpret_cast<intptr_t>(w));
  Json r = player_show(
      b.sink(), asked<ShowRequest>(Json{{"rect", rect(10, 20, 640, 360)}, {"source", clip("clip.mp4").string()}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The monitor of that window was read (its name in the line); wine's screens have no HDR switched on.
  EXPECT_NE(log_text().find(std::string("Display=") + name + " | HDR active=false | output=SDR | target-peak=203"),
            std::string::npos)
      << log_text();
  auto m = moteur_courant();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->texte("options/target-peak"), "203");
  EXPECT_EQ(ecran_est_en_hdr(reinterpret_cast<intptr_t>(w)).nom_ecran, name);
  close_native_player();
  DestroyWindow(w);
}

TEST_F(WinePlayer, ALibraryMissingTooOldOrRefusingLeavesThePlayerUnavailableAndSaysWhy) {
  struct Case {
    std::string variant;
    std::string reason;  // a part of the reason; empty: available
  };
  const std::vector<Case> cases = {
      {"missing", "the player library (libmpv-2.dll) is missing"},
      {"old", "the player library is too old or not the expected one (client API 1.109; 2.x needed)"},
      {"refuse", "the player library refuses the option d3d11-output-mode=composition (-5)"},
      {"ok", ""},
  };
  const std::string source = clip("clip.mp4").string();
  for (const auto& c : cases) {
    use_install_folder(install_folder(c.variant));
    Json av = player_available();
    EXPECT_EQ(av["ok"], true) << c.variant;
    EXPECT_EQ(av["available"], c.reason.empty()) << c.variant << ": " << av.dump();
    EXPECT_EQ(av["composition"], c.reason.empty()) << c.variant;
    if (c.reason.empty()) {
      EXPECT_TRUE(av["reason"].is_null()) << av.dump();
      Json r = player_open(asked<OpenRequest>(Json{{"source", source}}));
      EXPECT_EQ(r["ok"], true) << r.dump();
      player_close();
      continue;
    }
    ASSERT_TRUE(av["reason"].is_string()) << av.dump();
    EXPECT_NE(av["reason"].get<std::string>().find(c.reason), std::string::npos) << av.dump();
    // The program goes on: the open says the player is not there, nothing is started.
    EXPECT_EQ(player_open(asked<OpenRequest>(Json{{"source", source}})),
              (Json{{"ok", false}, {"error", "Native player not available"}}))
        << c.variant;
    EXPECT_FALSE(moteur_courant());
  }
  // A refused library is said once in the log, whatever is asked of it again.
  use_install_folder(install_folder("refuse"));
  player_available();
  const std::string text = log_text();
  EXPECT_EQ(text.find("lecteur natif indisponible : the player library refuses"),
            text.rfind("lecteur natif indisponible : the player library refuses"))
      << text;
}

TEST_F(WinePlayer, AnOptionTheLibraryRefusesIsLoggedOnceAndTheEngineStarts) {
  auto dll = mpv_dll_path();
  ASSERT_TRUE(dll);
  MpvOptions o;
  o.set("vo", "null");
  o.set("background-color", "#0B0C0E");
  for (int i = 0; i < 3; ++i) {
    std::string error;
    auto m = MoteurVideo::creer(*dll, &o, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->texte("options/vo"), "null");
    m->fermer();
  }
  const std::string text = log_text();
  const std::string line = "mpv_set_option_string(background-color=#0B0C0E) -> -5";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(WinePlayer, TheFrameRenderUsesAnEngineOfItsOwnNeverAttached) {
  with_host();
  const std::string source = clip("hdr.mp4").string();
  const std::string png = (dir / "frame.png").string();
  EXPECT_TRUE(tarv::convert::rendre_frame_comme_le_lecteur(source, Json(1.5), png, 10.0));
  EXPECT_TRUE(fs::is_regular_file(png));
  // No layer was made and nothing was bound; the player has no engine of it.
  EXPECT_EQ(host->layers, 0);
  EXPECT_TRUE(world.journal.empty()) << testing::PrintToString(world.journal);
  EXPECT_FALSE(moteur_courant());
  // Without a library it answers false at once.
  use_install_folder(install_folder("missing"));
  EXPECT_FALSE(tarv::convert::rendre_frame_comme_le_lecteur(source, Json(1.5), (dir / "other.png").string(), 10.0));
}
