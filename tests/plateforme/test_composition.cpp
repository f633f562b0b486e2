// The composition tree and the DirectComposition video layer over stand-in COM objects with real method
// tables: the slot each call takes, its arguments, the commits and the reference counts. Built natively
// (unit) and by mingw-w64 into the wine test program, where the identifier parse is ole32's own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "plateforme/com_standin.h"
#include "plateforme/plateforme_composition.h"
#include "test_support/log_capture.h"
#include "plateforme/plateforme_fenetre.h"

namespace {
using namespace standin;
namespace fw = tarv::plateforme::fenetre;

constexpr std::intptr_t HWND_TEST = 0x1234;

std::vector<std::string> since(const World& m, size_t start) {
  return {m.journal.begin() + static_cast<std::ptrdiff_t>(start), m.journal.end()};
}

TEST(CompositionDComp, SlotNumbersAreThePublishedPositions) {
  struct Case {
    int slot, expected;
  };
  const Case cases[] = {{IUNKNOWN_QUERY_INTERFACE, 0},
                        {IUNKNOWN_RELEASE, 2},
                        {DCOMP_COMMIT, 3},
                        {DCOMP_CREATE_VISUAL, 6},
                        {DCOMP_CREATE_TARGET, 24},
                        {TARGET_SET_ROOT, 3},
                        {VISUEL_SET_OFFSET_X, 4},
                        {VISUEL_SET_OFFSET_Y, 6},
                        {VISUEL_SET_TRANSFORM_MAT, 8},
                        {VISUEL_SET_CLIP_RECT, 14},
                        {VISUEL_SET_CONTENT, 15},
                        {VISUAL_ADD, 16},
                        {SWAPCHAIN_GET_LAST_PRESENT_COUNT, 17}};
  for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected);
  EXPECT_EQ(offsetof(D2DMatrix3x2F, dy), 20u);
  EXPECT_EQ(offsetof(D2DRectF, bottom), 12u);
  EXPECT_EQ(offsetof(Guid, Data4), 8u);
}

TEST(CompositionDComp, HresultTextIsTheUnsignedPattern) {
  EXPECT_EQ(hresult_hex(0), "0x00000000");
  EXPECT_EQ(hresult_hex(static_cast<HResult>(0x887A0004u)), "0x887A0004");
  EXPECT_EQ(hresult_hex(-1), "0xFFFFFFFF");
  EXPECT_EQ(hresult_hex(0x1A), "0x0000001A");
}

TEST(CompositionDComp, IdentifierParse) {
  // The registry text gives the record member for member and these bytes in memory.
  const Guid g = guid(IID_DCOMP_DESKTOP);
  EXPECT_EQ(g.Data1, 0x5F4633FEu);
  EXPECT_EQ(g.Data2, 0x1E08u);
  EXPECT_EQ(g.Data3, 0x4CB8u);
  EXPECT_TRUE(same_bytes(g, BYTES_DCOMP_DESKTOP));
  EXPECT_TRUE(same_bytes(guid(IID_IDXGISWAPCHAIN), BYTES_IDXGISWAPCHAIN));
  // The parser of our own agrees with the system's on both constants and refuses everything else.
  for (auto t : {IID_DCOMP_DESKTOP, IID_IDXGISWAPCHAIN}) {
    auto p = parse_guid(t);
    ASSERT_TRUE(p.has_value());
    const Guid system = guid(t);
    EXPECT_EQ(std::memcmp(&*p, &system, 16), 0);
  }
  EXPECT_TRUE(parse_guid("5f4633fe-1e08-4cb8-8c75-ce24333f5602").has_value());
  for (std::string_view bad : {"", "{5F4633FE-1E08-4CB8-8C75-CE24333F5602}", "5F4633FE-1E08-4CB8-8C75-CE24333F560",
                               "5F4633FE-1E08-4CB8-8C75-CE24333F56022", "5F4633FE+1E08-4CB8-8C75-CE24333F5602",
                               "5F4633FG-1E08-4CB8-8C75-CE24333F5602", "5F4633FE-1E08-4CB8-8C75CE24333F56-02"})
    EXPECT_FALSE(parse_guid(bad).has_value()) << bad;
}

TEST(CompositionDComp, SwapchainCheckAnswersWithoutKeepingAReference) {
  World m;
  EXPECT_FALSE(swapchain_est_valide(0));
  EXPECT_TRUE(m.journal.empty());

  ComObject* sc = m.make(Kind::swapchain, "swapchain");
  EXPECT_TRUE(swapchain_est_valide(value_of(sc)));
  EXPECT_EQ(sc->refs, 1);
  EXPECT_EQ(m.journal, (std::vector<std::string>{"swapchain.QueryInterface(IDXGISwapChain)"}));

  ComObject* other = m.make(Kind::other, "autre");
  EXPECT_FALSE(swapchain_est_valide(value_of(other)));
  EXPECT_EQ(other->refs, 1);

  // An object that answers S_FALSE and fills the receiver all the same: no, and its reference goes back.
  ComObject* odd = m.make(Kind::other, "bizarre");
  odd->qi_answer = S_FALSE_;
  odd->qi_fills_anyway = true;
  EXPECT_FALSE(swapchain_est_valide(value_of(odd)));
  EXPECT_EQ(odd->refs, 1);
}

TEST(CompositionDComp, TreeBuildsBeneathTheWindowAndStacksChildren) {
  World m;
  {
    ArbreComposition arbre(HWND_TEST, false, m.make_device());
    EXPECT_TRUE(same_bytes(m.iid_device, BYTES_DCOMP_DESKTOP));
    EXPECT_EQ(m.journal,
              (std::vector<std::string>{"device.CreateTargetForHwnd(0x1234, 0)", "device.CreateVisual() -> visuel0",
                                        "cible.SetRoot(visuel0)", "device.Commit()"}));
    const size_t n = m.journal.size();
    void* first = arbre.visuel_enfant();
    void* second = arbre.visuel_enfant();
    EXPECT_EQ(since(m, n),
              (std::vector<std::string>{"device.CreateVisual() -> visuel1", "visuel0.AddVisual(visuel1, 1, null)",
                                        "device.Commit()", "device.CreateVisual() -> visuel2",
                                        "visuel0.AddVisual(visuel2, 1, null)", "device.Commit()"}));
    ComObject* root = self_of(arbre.racine());
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(root->children.back(), self_of(second));  // the second lies above the first
    EXPECT_EQ(root->children.front(), self_of(first));
    release(first);
    release(second);
    EXPECT_EQ(m.device->refs, 1);
  }
  // Above the content when asked.
  World above;
  ArbreComposition arbre(HWND_TEST, true, above.make_device());
  EXPECT_EQ(above.journal.front(), "device.CreateTargetForHwnd(0x1234, 1)");
  // The tree gave back every reference it held (the root keeps the target's).
  EXPECT_EQ(m.device->refs, 0);
  EXPECT_EQ(m.objects[1]->name, "cible");
  EXPECT_EQ(m.objects[1]->refs, 0);
}

TEST(CompositionDComp, FailuresOfTheTreeAreReportedAndNothingIsCalledThroughNull) {
  LogCapture j;
  {
    World m;
    try {
      ArbreComposition arbre(HWND_TEST, false, m.make_device(static_cast<HResult>(0x887A0004u)));
      FAIL() << "no error";
    } catch (const CompositionError& e) {
      EXPECT_STREQ(e.what(), "DCompositionCreateDevice3 : 0x887A0004");
    }
    EXPECT_TRUE(m.journal.empty());
    std::string error;
    EXPECT_EQ(DCompVideoLayer::creer(HWND_TEST, &error, m.make_device(-1)), nullptr);
    EXPECT_EQ(error, "DCompositionCreateDevice3 : 0xFFFFFFFF");
  }
  {
    World m;
    m.device->target_refused = true;
    EXPECT_THROW(ArbreComposition(HWND_TEST, false, m.make_device()), CompositionError);
    EXPECT_EQ(m.journal, (std::vector<std::string>{"device.CreateTargetForHwnd(0x1234, 0)"}));
    EXPECT_EQ(m.device->refs, 0);
  }
  // The system's device is absent off Windows: a clear error, never a crash.
#ifndef _WIN32
  std::string error;
  EXPECT_EQ(DCompVideoLayer::creer(HWND_TEST, &error), nullptr);
  EXPECT_EQ(error, "DCompositionCreateDevice3 : 0x80004001");
#endif
}

struct LayerDComp : ::testing::Test {
  World m;
  LogCapture j;
  std::unique_ptr<DCompVideoLayer> layer;
  ComObject* visual = nullptr;
  void SetUp() override {
    layer = std::make_unique<DCompVideoLayer>(HWND_TEST, m.make_device());
    visual = m.objects.back().get();
    ASSERT_EQ(visual->name, "visuel1");
    EXPECT_EQ(m.journal.front(), "device.CreateTargetForHwnd(0x1234, 0)");  // beneath the web view
    m.journal.clear();
  }
};

TEST_F(LayerDComp, BindsHidesAndRebindsWithOneCommitEach) {
  EXPECT_FALSE(layer->swapchain().has_value());
  EXPECT_FALSE(layer->rect().has_value());
  EXPECT_EQ(layer->echelle(), (std::pair<double, double>{1.0, 1.0}));
  EXPECT_EQ(layer->presentations(), 0u);
  EXPECT_TRUE(m.journal.empty());  // no call while nothing is bound

  ComObject* sc = m.make(Kind::swapchain, "sc1");
  sc->presentations = 7;
  ASSERT_TRUE(layer->lier(value_of(sc)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc1.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc1)",
                                                 "device.Commit()"}));
  EXPECT_EQ(layer->swapchain(), value_of(sc));
  EXPECT_EQ(sc->refs, 2);  // the composition's own
  EXPECT_EQ(layer->presentations(), 7u);
  EXPECT_EQ(DCompVideoLayer::presentations_de(value_of(sc)), 7u);

  // Another engine's swapchain replaces it in one commit, without passing through empty.
  ComObject* sc2 = m.make(Kind::swapchain, "sc2");
  m.journal.clear();
  ASSERT_TRUE(layer->lier(value_of(sc2)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc2.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc2)",
                                                 "device.Commit()"}));
  EXPECT_EQ(sc->refs, 1);
  EXPECT_EQ(sc2->refs, 2);

  m.journal.clear();
  layer->cacher();
  layer->cacher();
  EXPECT_EQ(m.journal, (std::vector<std::string>{"visuel1.SetContent(null)", "device.Commit()",
                                                 "visuel1.SetContent(null)", "device.Commit()"}));
  EXPECT_FALSE(layer->swapchain().has_value());
  EXPECT_EQ(sc2->refs, 1);
  EXPECT_EQ(layer->presentations(), 0u);
  // The swapchain shown before the hide binds again.
  EXPECT_TRUE(layer->lier(value_of(sc2)));
  EXPECT_EQ(layer->swapchain(), value_of(sc2));

  // The engine's release hook hides only its own swapchain.
  layer->liberer(value_of(sc));
  EXPECT_EQ(layer->swapchain(), value_of(sc2));
  layer->liberer(value_of(sc2));
  EXPECT_FALSE(layer->swapchain().has_value());
  EXPECT_EQ(sc2->refs, 1);
  EXPECT_EQ(layer->preparer_moteur(1920, 1080), 0u);
}

TEST_F(LayerDComp, RefusedBindsChangeNothing) {
  ComObject* sc = m.make(Kind::swapchain, "sc");
  ASSERT_TRUE(layer->lier(value_of(sc)));
  m.journal.clear();

  // Not a swapchain: false, no log, no commit.
  ComObject* other = m.make(Kind::other, "autre");
  EXPECT_FALSE(layer->lier(value_of(other)));
  EXPECT_FALSE(layer->lier(0));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"autre.QueryInterface(IDXGISwapChain)"}));
  EXPECT_EQ(layer->swapchain(), value_of(sc));

  // Refused by the visual: the error line, false, the previous binding kept, no commit.
  ComObject* sc2 = m.make(Kind::swapchain, "sc2");
  visual->content_answer = E_INVALIDARG_;
  m.journal.clear();
  EXPECT_FALSE(layer->lier(value_of(sc2)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc2.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc2)"}));
  EXPECT_EQ(layer->swapchain(), value_of(sc));
  EXPECT_EQ(sc2->refs, 1);
  EXPECT_EQ(j.numbered(), (std::vector<std::string>{"40 CoucheVideo.lier : SetContent -> 0x80070057"}));
}

TEST_F(LayerDComp, PlacementSetsOffsetClipThenScaleInOneCommit) {
  struct Case {
    double x, y, l, h, sx, sy;
    bool sans_commit;
    std::vector<std::string> calls;
    LayerRect rect;
    std::pair<double, double> echelle;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0,
       0,
       640,
       360,
       1.5,
       1.5,
       false,
       {"visuel1.SetOffsetX(0)", "visuel1.SetOffsetY(0)", "visuel1.SetClip(0, 0, 640, 360)",
        "visuel1.SetTransform(1.5, 0, 0, 1.5, 0, 0)", "device.Commit()"},
       {0, 0, 640, 360},
       {1.5, 1.5}},
      // Fractional origin passed on as is and recorded truncated; 10.9 wide uses 10; 0 high uses 1.
      {10.5,
       20.25,
       10.9,
       0,
       1,
       1,
       false,
       {"visuel1.SetOffsetX(10.5)", "visuel1.SetOffsetY(20.25)", "visuel1.SetClip(0, 0, 10, 1)",
        "visuel1.SetTransform(1, 0, 0, 1, 0, 0)", "device.Commit()"},
       {10, 20, 10, 1},
       {1, 1}},
      // Left pending for the caller's commit.
      {-3.5,
       4,
       -7,
       5.5,
       0.5,
       2,
       true,
       {"visuel1.SetOffsetX(-3.5)", "visuel1.SetOffsetY(4)", "visuel1.SetClip(0, 0, 1, 5)",
        "visuel1.SetTransform(0.5, 0, 0, 2, 0, 0)"},
       {-3, 4, 1, 5},
       {0.5, 2}},
      // Values that cannot be converted are held before any conversion.
      {nan,
       1e308,
       nan,
       1e308,
       nan,
       inf,
       false,
       {"visuel1.SetOffsetX(0)", "visuel1.SetOffsetY(1.07374e+09)", "visuel1.SetClip(0, 0, 1, 1.07374e+09)",
        "visuel1.SetTransform(1, 0, 0, 1, 0, 0)", "device.Commit()"},
       {0, 1073741824, 1, 1073741824},
       {1, 1}},
  };
  for (const auto& c : cases) {
    m.journal.clear();
    EXPECT_TRUE(layer->placer(c.x, c.y, c.l, c.h, c.sx, c.sy, c.sans_commit));
    EXPECT_EQ(m.journal, c.calls) << c.x << "," << c.y;
    EXPECT_EQ(layer->rect(), c.rect);
    EXPECT_EQ(layer->echelle(), c.echelle);
  }
  // Four arguments: identity scale, committed at once.
  m.journal.clear();
  EXPECT_TRUE(layer->placer(1, 2, 3, 4));
  EXPECT_EQ(m.journal.back(), "device.Commit()");
  EXPECT_EQ(m.journal[3], "visuel1.SetTransform(1, 0, 0, 1, 0, 0)");
}

TEST_F(LayerDComp, DestroyHidesAndGivesEverythingBack) {
  ComObject* sc = m.make(Kind::swapchain, "sc");
  ASSERT_TRUE(layer->lier(value_of(sc)));
  EXPECT_TRUE(layer->placer(0, 0, 10, 10));
  m.journal.clear();
  layer->detruire();
  EXPECT_EQ(m.journal, (std::vector<std::string>{"visuel1.SetContent(null)", "device.Commit()"}));
  EXPECT_EQ(sc->refs, 1);  // the engine's own only
  for (const auto& o : m.objects) {
    if (o->kind != Kind::swapchain && o->name != "visuel1" && o->name != "visuel0") {
      EXPECT_EQ(o->refs, 0) << o->name;
    }
  }
  EXPECT_EQ(visual->refs, 1);  // the root's child reference; the layer's went
  EXPECT_FALSE(layer->lier(value_of(sc)));
  EXPECT_FALSE(layer->placer(0, 0, 10, 10));
  layer->cacher();
  layer->detruire();
  for (const auto& o : m.objects) EXPECT_EQ(o->name.find("inattendu"), std::string::npos);
  for (const auto& l : m.journal) EXPECT_EQ(l.find("inattendu"), std::string::npos) << l;
}

}  // namespace
