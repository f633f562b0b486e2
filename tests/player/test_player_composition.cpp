// The player's composition without Qt: page rectangles to pixels, the video box and its placement, the page
// rows' answers without a window and with a stand-in window host (a recording layer; UI-thread calls run
// inline): bad rectangles and measurement numbers, moves out of order, the frozen screen and its guard,
// fullscreen and the detach that leaves it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "player/composition.h"
#include "player/open_path.h"
#include "player/player_rules.h"
#include "player_page_rows.h"

using tarv::Json;
using namespace tarv::player;
using tarv::testing::page_row;

namespace {

// ---------------- pure tables ----------------

struct RectCase {
  // Inputs and answer of one conversion: each x, y, width and height is multiplied by echelle,
  // then origine is added to the position. attendu holds whole pixels.
  std::pair<double, double> origine;
  double echelle;
  Json rect;
  Hole attendu;
};

TEST(PlayerGeometry, PageRectangleToPhysicalPixels) {
  const std::vector<RectCase> cases = {
      {{0, 0}, 1.0, Json{{"x", 10.5}, {"y", 20.5}, {"width", 100}, {"height", 50}}, {10, 20, 100, 50}},
      {{0, 0}, 1.5, Json{{"x", 1}, {"y", 3}, {"width", 3}, {"height", 1}}, {2, 4, 4, 2}},
      {{0, 0}, 1.25, Json{{"x", 100}, {"y", 60}, {"width", 640}, {"height", 360.4}}, {125, 75, 800, 450}},
      {{7, 9}, 1.5, Json::object(), {7, 9, 1, 1}},
      {{7, 9}, 1.5, Json(nullptr), {7, 9, 1, 1}},
      {{0, 0}, 1.5, Json{{"x", -5}, {"width", 0.2}, {"height", -3}}, {-8, 0, 1, 1}},
      {{0, 0}, 1.0, Json{{"x", 2.5}, {"y", 3.5}, {"width", "12"}, {"height", 4}, {"other", "ignored"}}, {2, 4, 12, 4}},
  };
  for (const auto& c : cases) {
    std::string e;
    auto t = rect_lecteur_ecran(c.origine, c.echelle, c.rect, &e);
    ASSERT_TRUE(t) << c.rect.dump() << ": " << e;
    EXPECT_EQ(*t, c.attendu) << c.rect.dump();
  }
  // These are refused instead of being replaced by a default. A field that is present but null
  // differs from an absent one, and 1e308 is finite yet too large for a pixel size. A null
  // rectangle was accepted above, but an array or a plain string in its place is not.
  const std::vector<Json> bad = {
      Json{{"x", nullptr}},      Json{{"x", std::numeric_limits<double>::quiet_NaN()}},
      Json{{"width", 1e308}},    Json{{"y", -std::numeric_limits<double>::infinity()}},
      Json{{"height", "abc"}},   Json{{"x", Json::array({1})}},
      Json::array({1, 2, 3, 4}), Json("rect"),
  };
  for (const auto& r : bad) {
    std::string e;
    // A refusal has two parts, an empty result and a reason in e. The string is new for each case,
    // so a text left by an earlier one cannot satisfy the check below.
    EXPECT_FALSE(rect_lecteur_ecran({0, 0}, 1.0, r, &e)) << r.dump();
    EXPECT_FALSE(e.empty());
  }
}

TEST(PlayerGeometry, WorkedExampleAtScaleOnePointFive) {
  const double e = 1.5;
  // The surface is the largest screen plus one margin on each side. The margin is 32 times the
  // scale: at 1.5 it is 48, so 1920 + 96 = 2016 and 1080 + 96 = 1176.
  const Size surface = surface_size_for(e, {1920, 1080});
  EXPECT_EQ(surface, (Size{2016, 1176}));
  EXPECT_EQ(margin_for(1.25), 40);
  EXPECT_EQ(margin_for(1.75), 56);
  EXPECT_EQ(margin_for(2.25), 72);

  // 2: the width side wins on equal products.
  auto trou = *rect_lecteur_ecran({0, 0}, e, Json{{"x", 40}, {"y", 60}, {"width", 800}, {"height", 450}});
  EXPECT_EQ(trou, (Hole{60, 90, 1200, 675}));
  // The box is the largest one of the hole's shape that fits the surface without its margins. Here
  // 1920 x 675 equals 1080 x 1200, so both sides fit at once and the box is the whole 1920 x 1080.
  Geometry g = geometry_for(trou, e, surface, std::nullopt);
  EXPECT_EQ(g.boite, (Size{1920, 1080}));
  // Margins are shares of the surface in the order left, top, right, bottom: 48 / 2016 across and
  // 48 / 1176 down. Right and bottom take whatever the box leaves free, so they grow when the box
  // shrinks.
  EXPECT_EQ(six_decimals(g.marges[0]), "0.023810");
  EXPECT_EQ(six_decimals(g.marges[2]), "0.023810");
  EXPECT_EQ(six_decimals(g.marges[1]), "0.040816");
  EXPECT_EQ(six_decimals(g.marges[3]), "0.040816");
  // The scale brings the box down to the hole, 1200 / 1920 = 0.625. The margin shrinks with it to
  // 30 pixels, so the origin is moved back by that much: 60 - 30 and 90 - 30. Both values are
  // exact in binary, which is why plain equality works here.
  EXPECT_EQ(g.pose.echelle, std::make_pair(0.625, 0.625));
  EXPECT_EQ(g.pose.origine, std::make_pair(30.0, 60.0));
  EXPECT_EQ(g.pose.clip, (Size{2016, 1176}));
  Json j = g.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison includes the order of the keys, so to_json must add them in this sequence and
  // the Json type must keep it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"trou", "marge", "surface", "boite", "marges", "origine", "clip", "echelle"}));

  // 3: a 4:3 area takes the height side: a new box.
  Geometry g3 = geometry_for(Hole{60, 90, 900, 675}, e, surface, g.boite);
  EXPECT_EQ(g3.boite, (Size{1440, 1080}));
  EXPECT_EQ(six_decimals(g3.marges[2]), "0.261905");
  EXPECT_EQ(g3.pose.echelle, std::make_pair(0.625, 0.625));
  EXPECT_EQ(g3.pose.origine, std::make_pair(30.0, 60.0));
  EXPECT_EQ(g3.pose.clip, (Size{1536, 1176}));
  // Keeping the old box for this hole would need two different scales, 900 / 1920 across and 675 /
  // 1080 down, and so distort the picture. That is the reason for computing a new box.
  Pose stretched = _pose(Size{1920, 1080}, Hole{60, 90, 900, 675}, 48);
  EXPECT_EQ(stretched.echelle, std::make_pair(0.46875, 0.625));

  // 4: within tolerance the previous box stays; without one the computed box is taken.
  Geometry g4 = geometry_for(Hole{60, 90, 1199, 675}, e, surface, Size{1920, 1080});
  EXPECT_EQ(g4.boite, (Size{1920, 1080}));
  EXPECT_DOUBLE_EQ(g4.pose.echelle.first, 0.6244791666666667);
  EXPECT_DOUBLE_EQ(g4.pose.echelle.second, 0.625);
  EXPECT_NEAR(g4.pose.origine.first, 30.025, 1e-9);
  EXPECT_EQ(geometry_for(Hole{60, 90, 1199, 675}, e, surface, std::nullopt).boite, (Size{1918, 1080}));

  // 5: fullscreen keeps the box; only the scale changes.
  Geometry g5 = geometry_for(Hole{0, 0, 1920, 1080}, e, surface, g.boite);
  EXPECT_EQ(g5.boite, (Size{1920, 1080}));
  EXPECT_EQ(g5.pose.echelle, std::make_pair(1.0, 1.0));
  // At scale 1 the margin is not reduced, so the surface starts 48 pixels outside the screen on
  // both axes and the box itself lands on 0, 0.
  EXPECT_EQ(g5.pose.origine, std::make_pair(-48.0, -48.0));

  // 6: a very flat hole; shares stay within 0 .. 0.98.
  Geometry g6 = geometry_for(Hole{0, 0, 1200, 2}, e, surface, std::nullopt);
  EXPECT_EQ(g6.boite, (Size{1920, 3}));
  EXPECT_NEAR(g6.marges[3], (1176.0 - 48 - 3) / 1176, 1e-12);
  // The opposite extreme, a hole one pixel wide: the box is so narrow that the right margin comes
  // close to (2016 - 48) / 2016 = 0.976, just under the upper bound.
  Geometry g7 = geometry_for(Hole{0, 0, 1, 100000}, e, surface, std::nullopt);
  for (double m : g7.marges) {
    EXPECT_GE(m, 0.0);
    EXPECT_LE(m, 0.98);
  }
}

// ---------------- a stand-in window ----------------

struct Journal {
  // The guard that removes a frozen screen acts while the test thread sleeps, so lines can be
  // added from another thread. Both methods take the lock, and get returns a copy that stays
  // stable while more lines arrive.
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    std::lock_guard l(m);
    lines.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return lines;
  }
};

// Keeps in memory what the player asks of its layer. Binding, hiding and destroying are written to
// the journal because tests check their number or order; placements are not, and are read back
// through rect() and echelle().
class TestLayer : public Couche {
 public:
  explicit TestLayer(Journal& j) : j_(j) {}
  std::optional<uint64_t> swapchain() const override {
    std::lock_guard l(m_);
    return lie_;
  }
  std::optional<std::array<double, 4>> rect() const override {
    std::lock_guard l(m_);
    return rect_;
  }
  std::pair<double, double> echelle() const override {
    std::lock_guard l(m_);
    return echelle_;
  }
  // The journal's lock is taken while m_ is held. This cannot deadlock, since Journal never calls
  // back into a layer.
  bool lier(uint64_t s) override {
    std::lock_guard l(m_);
    lie_ = s;
    j_.add("lier");
    return true;
  }
  // Width and height are those of the clip before scaling, and the scale is kept apart. A reader
  // of rect() therefore sees 1984 for a full box at scale 1, however small the hole is.
  bool placer(double x, double y, int64_t w, int64_t h, std::pair<double, double> e, bool) override {
    std::lock_guard l(m_);
    rect_ = std::array<double, 4>{x, y, double(w), double(h)};
    echelle_ = e;
    return true;
  }
  // Only the binding is cleared. The last rectangle and scale stay readable after a detach, so
  // swapchain() is the one to ask whether a picture is still attached.
  void cacher() override {
    {
      std::lock_guard l(m_);
      lie_.reset();
    }
    j_.add("cacher");
  }
  void detruire() override { j_.add("detruire"); }
  uint64_t presentations() const override { return 0; }
  uint64_t presentations_de(uint64_t) const override { return 0; }
  std::optional<std::string> preparer_moteur(MoteurVideo&, int, int) override { return std::string("no engine here"); }

 private:
  Journal& j_;
  mutable std::mutex m_;
  std::optional<uint64_t> lie_;
  std::optional<std::array<double, 4>> rect_;
  std::pair<double, double> echelle_{1.0, 1.0};
};

class TestHost : public WindowHost {
 public:
  explicit TestHost(Journal& j) : j_(j) {}
  // The function has finished when this returns, so a test can check its effects at once. The
  // mutex is recursive because f may itself ask for the UI thread; with a plain one that nested
  // call would block for ever.
  void sur_interface(const std::function<void()>& f) override {
    std::lock_guard l(ui_);  // one "UI thread" at a time
    f();
  }
  // The latest layer is also kept in couche, so a test can look at the same object the player
  // uses. It stays null until a show gets far enough to ask for a layer.
  std::shared_ptr<Couche> create_layer(const std::string& fond) override {
    j_.add("create_layer " + fond);
    couche = std::make_shared<TestLayer>(j_);
    return couche;
  }
  bool rendre_transparente() override { return true; }
  void bordure_lecteur(bool on) override { j_.add(on ? "bordure on" : "bordure off"); }
  void restore_background() override { j_.add("restaurer_fond"); }
  // Tokens start at 1, because a frozen_token() of 0 means that nothing is frozen.
  uint64_t figer() override {
    j_.add("figer");
    return ++tokens_;
  }
  void degeler() override { j_.add("degeler"); }
  void plein_ecran(bool on) override { j_.add(on ? "plein_ecran on" : "plein_ecran off"); }
  std::array<int, 4> window_rect() override { return {10, 20, 1000, 700}; }
  double echelle() override { return 1.0; }
  // With the scale of 1 above, this screen gives a surface of 1920 + 64 by 1080 + 64. The
  // placement checks further down rely on that 1984 x 1144.
  std::pair<int, int> plus_grand_ecran() override { return {1920, 1080}; }
  std::shared_ptr<TestLayer> couche;

 private:
  Journal& j_;
  std::recursive_mutex ui_;
  uint64_t tokens_ = 0;
};

// Whole lines are compared, so an entry with an argument must be given complete, as in
// "create_layer #2E2D2C".
int compte(const std::vector<std::string>& v, const std::string& s) {
  int n = 0;
  for (auto& x : v) n += x == s;
  return n;
}

class WithWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<TestHost>(journal);
    set_window_host(host);
  }
  // The player is closed while the host is still installed, so a detach can still reach it. The
  // composition state outlives each test: a page_rect_seq left at 7 would make the next test's
  // move number 1 look old and be dropped, and a leftover box could be kept as the previous one.
  void TearDown() override {
    close_native_player();
    set_window_host(nullptr);
    auto& s = composition_state();
    s.fullscreen.on = false;
    s.geometry.page_rect_seq = 0;
    s.geometry.surface.set(std::nullopt);
    s.geometry.box.set(std::nullopt);
  }
  // Declared before host, which holds a reference to it. Members are destroyed in reverse order,
  // so the journal goes after the fixture's hold on the host.
  Journal journal;
  std::shared_ptr<TestHost> host;
  tarv::jobs::Backend b;
};

Json rect(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
// The same rectangle as the player's state keeps it.
CssRect kept(double x, double y, double w, double h) { return CssRect{x, y, w, h}; }

}  // namespace

TEST(PlayerRows, WithoutAWindowEachRowAnswersItsError) {
  set_window_host(nullptr);
  tarv::jobs::Backend b;
  auto e = [](const Json& r) { return r.value("error", std::string()); };
  EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", rect(0, 0, 10, 10)}, {"source", "/x.mp4"}})), "No window");
  EXPECT_EQ(e(page_row(b, "player_show", nullptr)), "No window");  // the window test comes before the rect test
  EXPECT_EQ(e(page_row("player_move", nullptr)), "No rect");       // and here after it
  // An empty object counts as no rectangle in the rows, although rect_lecteur_ecran itself turns
  // it into a 1 x 1 hole.
  EXPECT_EQ(e(page_row("player_move", Json{{"rect", Json::object()}})), "No rect");
  EXPECT_EQ(e(page_row("player_move", Json{{"rect", rect(0, 0, 10, 10)}})), "No window");
  EXPECT_EQ(e(page_row("player_fullscreen", Json{{"on", true}})), "No window");
  EXPECT_EQ(e(page_row("player_fullscreen_figer")), "No window");
  EXPECT_EQ(e(page_row("player_fullscreen_degeler")), "No window");
  EXPECT_EQ(page_row("player_hide"), (Json{{"ok", true}}));
}

TEST_F(WithWindow, ShowChecksItsRequestAndNeedsAnEngine) {
  auto e = [](const Json& r) { return r.value("error", std::string()); };
  EXPECT_EQ(e(page_row(b, "player_show", nullptr)), "No rect");
  EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", nullptr}})), "No rect");
  EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", Json::object()}})), "No rect");
  for (const Json& r : {Json{{"x", nullptr}}, Json{{"width", 1e308}},
                        Json{{"y", std::numeric_limits<double>::quiet_NaN()}}, Json("10,10")})
    EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", r}})), "Invalid rect") << r.dump();
  // A null body is read as a request without fields and reaches the "No rect" answer, while a body
  // of another type is refused as a whole.
  EXPECT_EQ(e(page_row(b, "player_show", Json::array())), "Invalid parameters");
  EXPECT_TRUE(journal.get().empty()) << "nothing made for a refused request";
  // No source and no engine: "No player", after the layer was made (once, in the player's colour).
  EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", rect(10, 10, 320, 180)}})), "No player");
  EXPECT_EQ(e(page_row(b, "player_show", Json{{"rect", rect(10, 10, 320, 180)}})), "No player");
  EXPECT_EQ(compte(journal.get(), "create_layer #2E2D2C"), 1);
  // The rectangle is remembered even though the show failed for lack of an engine.
  EXPECT_EQ(composition_state().geometry.page_rect.get(), kept(10, 10, 320, 180));
  // A missing source file ends in the open's own answer, its cause beside it.
  const Json missing =
      page_row(b, "player_show", Json{{"rect", rect(0, 0, 10, 10)}, {"source", "/nonexistent/clip.mp4"}});
  EXPECT_EQ(e(missing), "Could not open this source");
  EXPECT_EQ(missing.value("cause", ""), "File not found");
}

TEST_F(WithWindow, switch_declines_without_a_shown_player_of_that_source) {
  auto& s = composition_state();
  // Two kinds of refusal: repli carries no error and sets fallback, while invalid reports a
  // request of the wrong type. Types are checked first, so a numeric source gets invalid even
  // though no player is shown.
  const Json repli{{"ok", false}, {"fallback", true}};
  const Json invalid{{"ok", false}, {"error", "Invalid parameters"}};
  // Before any show: no layer, no rect, no engine, not visible.
  for (const Json& p : {Json(nullptr), Json::object(), Json{{"source", "/m/a.mkv|MULTI|/m/b.mkv"}, {"video_index", 2}}})
    EXPECT_EQ(page_row(b, "player_switch", p), repli) << p.dump();
  EXPECT_EQ(page_row(b, "player_switch", Json::array()), invalid);
  EXPECT_EQ(page_row(b, "player_switch", Json{{"source", 3}}), invalid);
  EXPECT_EQ(page_row(b, "player_switch", Json{{"source", "/m/a.mkv"}, {"mode", false}}), invalid);
  // A layer and a rect but no engine, even while said visible.
  page_row(b, "player_show", Json{{"rect", rect(0, 0, 320, 180)}});  // makes the layer ("No player")
  // Visibility is forced by hand to show that the flag alone is not enough without an engine. It
  // is put back below because TearDown does not assign it.
  s.visible = true;
  EXPECT_EQ(page_row(b, "player_switch", Json{{"source", "/m/a.mkv"}, {"video_index", 2}}), repli);
  s.visible = false;
  EXPECT_EQ(compte(journal.get(), "lier"), 0) << "nothing bound";
  EXPECT_EQ(compte(journal.get(), "cacher"), 0) << "nothing detached";
}

TEST_F(WithWindow, MovesAreOrderedByTheirMeasurementNumber) {
  auto e = [](const Json& r) { return r.value("error", std::string()); };
  // Before any layer a move only records the rect.
  EXPECT_EQ(page_row("player_move", Json{{"rect", rect(1, 2, 3, 4)}, {"seq", 1}}), (Json{{"ok", true}}));
  EXPECT_EQ(composition_state().geometry.page_rect.get(), kept(1, 2, 3, 4));
  page_row(b, "player_show", Json{{"rect", rect(0, 0, 10, 10)}});  // makes the layer ("No player")
  auto couche = host->couche;
  ASSERT_TRUE(couche);
  // Only a whole number in range will do. Unlike rectangle fields, a number written as text is
  // refused, and so is a boolean.
  for (const Json& s : {Json("7"), Json(1.5), Json(1e300), Json(true), Json::array()})
    EXPECT_EQ(e(page_row("player_move", Json{{"rect", rect(0, 0, 10, 10)}, {"seq", s}})), "Invalid seq") << s.dump();
  EXPECT_EQ(e(page_row("player_move", Json{{"rect", Json{{"x", "left"}}}, {"seq", 3}})), "Invalid rect");

  ASSERT_EQ(page_row("player_move", Json{{"rect", rect(100, 100, 640, 360)}, {"seq", 7}}), (Json{{"ok", true}}));
  auto place7 = couche->rect();
  ASSERT_TRUE(place7);
  // A dropped move still answers ok, since arriving late is no error for the page. Layer, kept
  // rectangle and number all stay as move 7 left them.
  EXPECT_EQ(page_row("player_move", Json{{"rect", rect(300, 300, 320, 180)}, {"seq", 5}}), (Json{{"ok", true}}));
  EXPECT_EQ(couche->rect(), place7) << "an older measurement is dropped";
  EXPECT_EQ(composition_state().geometry.page_rect.get(), kept(100, 100, 640, 360));
  EXPECT_EQ(composition_state().geometry.page_rect_seq.load(), 7);
  // The same number again is applied; a move without a number always is.
  EXPECT_EQ(page_row("player_move", Json{{"rect", rect(50, 50, 640, 360)}, {"seq", 7}}), (Json{{"ok", true}}));
  EXPECT_NE(couche->rect(), place7);
  // A move without a number is applied but leaves the stored one at 7, so numbered moves are still
  // compared with the last numbered one.
  page_row("player_move", Json{{"rect", rect(300, 300, 320, 180)}});
  EXPECT_EQ(composition_state().geometry.page_rect_seq.load(), 7);
  EXPECT_EQ(composition_state().geometry.page_rect.get(), kept(300, 300, 320, 180));
  // The placement is the hole's: box and margin of a 1984 x 1144 surface at scale 1.
  auto r = *couche->rect();
  // The scale is 320 / 1920, one sixth, so the 32 pixel margin shrinks to about 5.33 and x becomes
  // about 294.67. The clip keeps its full width of 1984.
  auto g = geometry_for(Hole{300, 300, 320, 180}, 1.0, Size{1984, 1144}, Size{1920, 1080});
  EXPECT_DOUBLE_EQ(r[0], g.pose.origine.first);
  EXPECT_DOUBLE_EQ(r[2], static_cast<double>(g.pose.clip.first));
}

TEST_F(WithWindow, FreezeIsLaidOnceAndRemovedByThePageOrTheGuard) {
  // In the answer to this row, fige tells whether there was a frozen screen to remove. Asking with
  // none is harmless and does not reach the host.
  EXPECT_EQ(page_row("player_fullscreen_degeler"), (Json{{"ok", true}, {"fige", false}}));
  EXPECT_EQ(page_row("player_fullscreen_figer"), (Json{{"ok", true}, {"fige", true}}));
  EXPECT_EQ(page_row("player_fullscreen_figer"), (Json{{"ok", true}, {"fige", true}}));
  EXPECT_EQ(compte(journal.get(), "figer"), 1);
  EXPECT_EQ(page_row("player_fullscreen_degeler"), (Json{{"ok", true}, {"fige", true}}));
  EXPECT_EQ(frozen_token(), 0u);
  EXPECT_EQ(page_row("player_fullscreen_degeler"), (Json{{"ok", true}, {"fige", false}}));
  // The guard removes a snapshot the page forgot; a late guard leaves a newer one.
  page_row("player_fullscreen_figer");
  // The clock starts after the freeze, so the time measured can only be a little shorter than the
  // guard's own delay. The 3 s limit makes a guard that never acts fail the test instead of
  // hanging it.
  auto t0 = std::chrono::steady_clock::now();
  while (frozen_token() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(frozen_token(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  // One removal came from the page and one from the guard; the two requests with nothing frozen
  // added none.
  EXPECT_EQ(compte(journal.get(), "degeler"), 2);
}

TEST_F(WithWindow, FullscreenSwitchesOnceAndDetachLeavesItFirst) {
  auto e = [](const Json& r) { return r.value("error", std::string()); };
  EXPECT_EQ(page_row("player_fullscreen", nullptr), (Json{{"ok", true}}));  // absent: leave, already left
  EXPECT_EQ(e(page_row("player_fullscreen", Json{{"on", true}, {"rect_cible", Json{{"x", nullptr}}}})), "Invalid rect");
  EXPECT_EQ(e(page_row("player_fullscreen", Json{{"on", true}, {"rect_cible", Json{{"width", 1e308}}}})),
            "Invalid rect");
  EXPECT_TRUE(journal.get().empty());
  page_row(b, "player_show", Json{{"rect", rect(0, 0, 10, 10)}});
  auto couche = host->couche;
  ASSERT_TRUE(couche);
  // No engine runs here to bind a picture, so the test does it. Without a binding there would be
  // nothing for the close below to detach.
  couche->lier(42);  // a bound picture
  ASSERT_EQ(page_row("player_fullscreen", Json{{"on", true}, {"rect_cible", rect(0, 0, 1920, 1080)}}),
            (Json{{"ok", true}}));
  EXPECT_TRUE(fullscreen_on());
  EXPECT_EQ(page_row("player_fullscreen", Json{{"on", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(compte(journal.get(), "plein_ecran on"), 1);
  // The target rectangle replaces the page's own at once, without waiting for a move.
  EXPECT_EQ(composition_state().geometry.page_rect.get(), kept(0, 0, 1920, 1080));
  auto place = *couche->rect();
  EXPECT_EQ(place[0], -32.0);  // the box fills the screen: the margin goes outside
  EXPECT_EQ(couche->echelle(), std::make_pair(1.0, 1.0));
  // Closing the player detaches the layer: fullscreen is left before the picture goes.
  player_close();
  auto j = journal.get();
  // A line that is not found gives j.size(). The assertion below rules that out for "plein_ecran
  // off", and the count of "cacher" at the end does so for the other side of the comparison.
  auto pos = [&](const std::string& s) { return std::find(j.begin(), j.end(), s) - j.begin(); };
  ASSERT_LT(pos("plein_ecran off"), static_cast<long>(j.size()));
  EXPECT_LT(pos("plein_ecran off"), pos("cacher"));
  EXPECT_FALSE(fullscreen_on());
  EXPECT_FALSE(couche->swapchain());
  // A second detach has nothing to do.
  player_close();
  EXPECT_EQ(compte(journal.get(), "cacher"), 1);
}

TEST(PlayerMessages, ExpressionGuardsAMissingHandlerAndEscapes) {
  EXPECT_EQ(script_message(Json{{"type", "shown"}}),
            "window.onLecteurMessage && window.onLecteurMessage({\"type\": \"shown\"})");
  EXPECT_EQ(script_message(Json{{"title", "é</script>"}}),
            "window.onLecteurMessage && window.onLecteurMessage({\"title\": \"\\u00e9</script>\"})");
}
