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
#include "plateforme/journal_fenetre.h"
#include "plateforme/plateforme_fenetre.h"

namespace {
using namespace standin;
namespace fw = tarv::plateforme::fenetre;

constexpr std::intptr_t HWND_TEST = 0x1234;

std::vector<std::string> depuis(const Monde& m, size_t debut) {
  return {m.journal.begin() + static_cast<std::ptrdiff_t>(debut), m.journal.end()};
}

TEST(CompositionDComp, SlotNumbersAreThePublishedPositions) {
  struct Cas {
    int slot, attendu;
  };
  const Cas cas[] = {{IUNKNOWN_QUERY_INTERFACE, 0}, {IUNKNOWN_RELEASE, 2},        {DCOMP_COMMIT, 3},
                     {DCOMP_CREATE_VISUAL, 6},      {DCOMP_CREATE_TARGET, 24},    {TARGET_SET_ROOT, 3},
                     {VISUEL_SET_OFFSET_X, 4},      {VISUEL_SET_OFFSET_Y, 6},     {VISUEL_SET_TRANSFORM_MAT, 8},
                     {VISUEL_SET_CLIP_RECT, 14},    {VISUEL_SET_CONTENT, 15},     {VISUAL_ADD, 16},
                     {SWAPCHAIN_GET_LAST_PRESENT_COUNT, 17}};
  for (const auto& c : cas) EXPECT_EQ(c.slot, c.attendu);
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
  EXPECT_TRUE(memes_octets(g, OCTETS_DCOMP_DESKTOP));
  EXPECT_TRUE(memes_octets(guid(IID_IDXGISWAPCHAIN), OCTETS_IDXGISWAPCHAIN));
  // The parser of our own agrees with the system's on both constants and refuses everything else.
  for (auto t : {IID_DCOMP_DESKTOP, IID_IDXGISWAPCHAIN}) {
    auto p = lire_guid(t);
    ASSERT_TRUE(p.has_value());
    const Guid systeme = guid(t);
    EXPECT_EQ(std::memcmp(&*p, &systeme, 16), 0);
  }
  EXPECT_TRUE(lire_guid("5f4633fe-1e08-4cb8-8c75-ce24333f5602").has_value());
  for (std::string_view mauvais : {"", "{5F4633FE-1E08-4CB8-8C75-CE24333F5602}", "5F4633FE-1E08-4CB8-8C75-CE24333F560",
                                   "5F4633FE-1E08-4CB8-8C75-CE24333F56022", "5F4633FE+1E08-4CB8-8C75-CE24333F5602",
                                   "5F4633FG-1E08-4CB8-8C75-CE24333F5602", "5F4633FE-1E08-4CB8-8C75CE24333F56-02"})
    EXPECT_FALSE(lire_guid(mauvais).has_value()) << mauvais;
}

TEST(CompositionDComp, SwapchainCheckAnswersWithoutKeepingAReference) {
  Monde m;
  EXPECT_FALSE(swapchain_est_valide(0));
  EXPECT_TRUE(m.journal.empty());

  Objet* sc = m.creer(Sorte::swapchain, "swapchain");
  EXPECT_TRUE(swapchain_est_valide(valeur(sc)));
  EXPECT_EQ(sc->refs, 1);
  EXPECT_EQ(m.journal, (std::vector<std::string>{"swapchain.QueryInterface(IDXGISwapChain)"}));

  Objet* autre = m.creer(Sorte::autre, "autre");
  EXPECT_FALSE(swapchain_est_valide(valeur(autre)));
  EXPECT_EQ(autre->refs, 1);

  // An object that answers S_FALSE and fills the receiver all the same: no, and its reference goes back.
  Objet* bizarre = m.creer(Sorte::autre, "bizarre");
  bizarre->reponse_qi = S_FALSE_;
  bizarre->qi_donne_pointeur = true;
  EXPECT_FALSE(swapchain_est_valide(valeur(bizarre)));
  EXPECT_EQ(bizarre->refs, 1);
}

TEST(CompositionDComp, TreeBuildsBeneathTheWindowAndStacksChildren) {
  Monde m;
  {
    ArbreComposition arbre(HWND_TEST, false, m.createur());
    EXPECT_TRUE(memes_octets(m.iid_device, OCTETS_DCOMP_DESKTOP));
    EXPECT_EQ(m.journal, (std::vector<std::string>{"device.CreateTargetForHwnd(0x1234, 0)",
                                                   "device.CreateVisual() -> visuel0", "cible.SetRoot(visuel0)",
                                                   "device.Commit()"}));
    const size_t n = m.journal.size();
    void* premier = arbre.visuel_enfant();
    void* second = arbre.visuel_enfant();
    EXPECT_EQ(depuis(m, n), (std::vector<std::string>{"device.CreateVisual() -> visuel1",
                                                      "visuel0.AddVisual(visuel1, 1, null)", "device.Commit()",
                                                      "device.CreateVisual() -> visuel2",
                                                      "visuel0.AddVisual(visuel2, 1, null)", "device.Commit()"}));
    Objet* racine = moi(arbre.racine());
    ASSERT_EQ(racine->enfants.size(), 2u);
    EXPECT_EQ(racine->enfants.back(), moi(second));  // the second lies above the first
    EXPECT_EQ(racine->enfants.front(), moi(premier));
    release(premier);
    release(second);
    EXPECT_EQ(m.device->refs, 1);
  }
  // Above the content when asked.
  Monde dessus;
  ArbreComposition arbre(HWND_TEST, true, dessus.createur());
  EXPECT_EQ(dessus.journal.front(), "device.CreateTargetForHwnd(0x1234, 1)");
  // The tree gave back every reference it held (the root keeps the target's).
  EXPECT_EQ(m.device->refs, 0);
  EXPECT_EQ(m.objets[1]->nom, "cible");
  EXPECT_EQ(m.objets[1]->refs, 0);
}

TEST(CompositionDComp, FailuresOfTheTreeAreReportedAndNothingIsCalledThroughNull) {
  Journaux j;
  {
    Monde m;
    try {
      ArbreComposition arbre(HWND_TEST, false, m.createur(static_cast<HResult>(0x887A0004u)));
      FAIL() << "no error";
    } catch (const ErreurComposition& e) {
      EXPECT_STREQ(e.what(), "DCompositionCreateDevice3 : 0x887A0004");
    }
    EXPECT_TRUE(m.journal.empty());
    std::string erreur;
    EXPECT_EQ(CoucheVideoDComp::creer(HWND_TEST, &erreur, m.createur(-1)), nullptr);
    EXPECT_EQ(erreur, "DCompositionCreateDevice3 : 0xFFFFFFFF");
  }
  {
    Monde m;
    m.device->cible_refusee = true;
    EXPECT_THROW(ArbreComposition(HWND_TEST, false, m.createur()), ErreurComposition);
    EXPECT_EQ(m.journal, (std::vector<std::string>{"device.CreateTargetForHwnd(0x1234, 0)"}));
    EXPECT_EQ(m.device->refs, 0);
  }
  // The system's device is absent off Windows: a clear error, never a crash.
#ifndef _WIN32
  std::string erreur;
  EXPECT_EQ(CoucheVideoDComp::creer(HWND_TEST, &erreur), nullptr);
  EXPECT_EQ(erreur, "DCompositionCreateDevice3 : 0x80004001");
#endif
}

struct CoucheDComp : ::testing::Test {
  Monde m;
  Journaux j;
  std::unique_ptr<CoucheVideoDComp> couche;
  Objet* visuel = nullptr;
  void SetUp() override {
    couche = std::make_unique<CoucheVideoDComp>(HWND_TEST, m.createur());
    visuel = m.objets.back().get();
    ASSERT_EQ(visuel->nom, "visuel1");
    EXPECT_EQ(m.journal.front(), "device.CreateTargetForHwnd(0x1234, 0)");  // beneath the web view
    m.journal.clear();
  }
};

TEST_F(CoucheDComp, BindsHidesAndRebindsWithOneCommitEach) {
  EXPECT_FALSE(couche->swapchain().has_value());
  EXPECT_FALSE(couche->rect().has_value());
  EXPECT_EQ(couche->echelle(), (std::pair<double, double>{1.0, 1.0}));
  EXPECT_EQ(couche->presentations(), 0u);
  EXPECT_TRUE(m.journal.empty());  // no call while nothing is bound

  Objet* sc = m.creer(Sorte::swapchain, "sc1");
  sc->presentations = 7;
  ASSERT_TRUE(couche->lier(valeur(sc)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc1.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc1)",
                                                 "device.Commit()"}));
  EXPECT_EQ(couche->swapchain(), valeur(sc));
  EXPECT_EQ(sc->refs, 2);  // the composition's own
  EXPECT_EQ(couche->presentations(), 7u);
  EXPECT_EQ(CoucheVideoDComp::presentations_de(valeur(sc)), 7u);

  // Another engine's swapchain replaces it in one commit, without passing through empty.
  Objet* sc2 = m.creer(Sorte::swapchain, "sc2");
  m.journal.clear();
  ASSERT_TRUE(couche->lier(valeur(sc2)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc2.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc2)",
                                                 "device.Commit()"}));
  EXPECT_EQ(sc->refs, 1);
  EXPECT_EQ(sc2->refs, 2);

  m.journal.clear();
  couche->cacher();
  couche->cacher();
  EXPECT_EQ(m.journal, (std::vector<std::string>{"visuel1.SetContent(null)", "device.Commit()",
                                                 "visuel1.SetContent(null)", "device.Commit()"}));
  EXPECT_FALSE(couche->swapchain().has_value());
  EXPECT_EQ(sc2->refs, 1);
  EXPECT_EQ(couche->presentations(), 0u);
  // The swapchain shown before the hide binds again.
  EXPECT_TRUE(couche->lier(valeur(sc2)));
  EXPECT_EQ(couche->swapchain(), valeur(sc2));

  // The engine's release hook hides only its own swapchain.
  couche->liberer(valeur(sc));
  EXPECT_EQ(couche->swapchain(), valeur(sc2));
  couche->liberer(valeur(sc2));
  EXPECT_FALSE(couche->swapchain().has_value());
  EXPECT_EQ(sc2->refs, 1);
  EXPECT_EQ(couche->preparer_moteur(1920, 1080), 0u);
}

TEST_F(CoucheDComp, RefusedBindsChangeNothing) {
  Objet* sc = m.creer(Sorte::swapchain, "sc");
  ASSERT_TRUE(couche->lier(valeur(sc)));
  m.journal.clear();

  // Not a swapchain: false, no log, no commit.
  Objet* autre = m.creer(Sorte::autre, "autre");
  EXPECT_FALSE(couche->lier(valeur(autre)));
  EXPECT_FALSE(couche->lier(0));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"autre.QueryInterface(IDXGISwapChain)"}));
  EXPECT_EQ(couche->swapchain(), valeur(sc));

  // Refused by the visual: the error line, false, the previous binding kept, no commit.
  Objet* sc2 = m.creer(Sorte::swapchain, "sc2");
  visuel->reponse_contenu = E_INVALIDARG_;
  m.journal.clear();
  EXPECT_FALSE(couche->lier(valeur(sc2)));
  EXPECT_EQ(m.journal, (std::vector<std::string>{"sc2.QueryInterface(IDXGISwapChain)", "visuel1.SetContent(sc2)"}));
  EXPECT_EQ(couche->swapchain(), valeur(sc));
  EXPECT_EQ(sc2->refs, 1);
  std::lock_guard lock(j.m);
  EXPECT_EQ(j.lignes, (std::vector<std::string>{"40 CoucheVideo.lier : SetContent -> 0x80070057"}));
}

TEST_F(CoucheDComp, PlacementSetsOffsetClipThenScaleInOneCommit) {
  struct Cas {
    double x, y, l, h, sx, sy;
    bool sans_commit;
    std::vector<std::string> appels;
    RectCouche rect;
    std::pair<double, double> echelle;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Cas> cas = {
      {0, 0, 640, 360, 1.5, 1.5, false,
       {"visuel1.SetOffsetX(0)", "visuel1.SetOffsetY(0)", "visuel1.SetClip(0, 0, 640, 360)",
        "visuel1.SetTransform(1.5, 0, 0, 1.5, 0, 0)", "device.Commit()"},
       {0, 0, 640, 360},
       {1.5, 1.5}},
      // Fractional origin passed on as is and recorded truncated; 10.9 wide uses 10; 0 high uses 1.
      {10.5, 20.25, 10.9, 0, 1, 1, false,
       {"visuel1.SetOffsetX(10.5)", "visuel1.SetOffsetY(20.25)", "visuel1.SetClip(0, 0, 10, 1)",
        "visuel1.SetTransform(1, 0, 0, 1, 0, 0)", "device.Commit()"},
       {10, 20, 10, 1},
       {1, 1}},
      // Left pending for the caller's commit.
      {-3.5, 4, -7, 5.5, 0.5, 2, true,
       {"visuel1.SetOffsetX(-3.5)", "visuel1.SetOffsetY(4)", "visuel1.SetClip(0, 0, 1, 5)",
        "visuel1.SetTransform(0.5, 0, 0, 2, 0, 0)"},
       {-3, 4, 1, 5},
       {0.5, 2}},
      // Values that cannot be converted are held before any conversion.
      {nan, 1e308, nan, 1e308, nan, inf, false,
       {"visuel1.SetOffsetX(0)", "visuel1.SetOffsetY(1.07374e+09)", "visuel1.SetClip(0, 0, 1, 1.07374e+09)",
        "visuel1.SetTransform(1, 0, 0, 1, 0, 0)", "device.Commit()"},
       {0, 1073741824, 1, 1073741824},
       {1, 1}},
  };
  for (const auto& c : cas) {
    m.journal.clear();
    EXPECT_TRUE(couche->placer(c.x, c.y, c.l, c.h, c.sx, c.sy, c.sans_commit));
    EXPECT_EQ(m.journal, c.appels) << c.x << "," << c.y;
    EXPECT_EQ(couche->rect(), c.rect);
    EXPECT_EQ(couche->echelle(), c.echelle);
  }
  // Four arguments: identity scale, committed at once.
  m.journal.clear();
  EXPECT_TRUE(couche->placer(1, 2, 3, 4));
  EXPECT_EQ(m.journal.back(), "device.Commit()");
  EXPECT_EQ(m.journal[3], "visuel1.SetTransform(1, 0, 0, 1, 0, 0)");
}

TEST_F(CoucheDComp, DestroyHidesAndGivesEverythingBack) {
  Objet* sc = m.creer(Sorte::swapchain, "sc");
  ASSERT_TRUE(couche->lier(valeur(sc)));
  EXPECT_TRUE(couche->placer(0, 0, 10, 10));
  m.journal.clear();
  couche->detruire();
  EXPECT_EQ(m.journal, (std::vector<std::string>{"visuel1.SetContent(null)", "device.Commit()"}));
  EXPECT_EQ(sc->refs, 1);  // the engine's own only
  for (const auto& o : m.objets) {
    if (o->sorte != Sorte::swapchain && o->nom != "visuel1" && o->nom != "visuel0") {
      EXPECT_EQ(o->refs, 0) << o->nom;
    }
  }
  EXPECT_EQ(visuel->refs, 1);  // the root's child reference; the layer's went
  EXPECT_FALSE(couche->lier(valeur(sc)));
  EXPECT_FALSE(couche->placer(0, 0, 10, 10));
  couche->cacher();
  couche->detruire();
  for (const auto& o : m.objets) EXPECT_EQ(o->nom.find("inattendu"), std::string::npos);
  for (const auto& l : m.journal) EXPECT_EQ(l.find("inattendu"), std::string::npos) << l;
}

}  // namespace
