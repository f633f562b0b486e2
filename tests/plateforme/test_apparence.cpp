// The window's colours under the player over a recording form: the form's own colour saved once and
// restored on every detach, the player's border colour in the frame state, a refused transparency.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "plateforme/log_recorder.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_plein_ecran.h"

namespace {
namespace pe = tarv::plateforme::plein_ecran;
namespace fw = tarv::plateforme::fenetre;

struct FormeEnregistree : pe::FormeLecteur {
  std::string refus;
  uint32_t fond = 0x00FFFFFF;
  std::vector<std::string> appels;
  std::string rendre_webview_transparente() override {
    appels.push_back("transparente");
    return refus;
  }
  uint32_t couleur_fond() override { return fond; }
  void poser_couleur_fond(uint32_t c) override {
    appels.push_back("fond " + std::to_string(c));
    fond = c;
  }
  pe::Handle handle() override { return 0x42; }
};

TEST(ApparenceLecteur, VeilColourIsTheColorrefOf464544) {
  EXPECT_EQ(pe::COUCHE_FOND_APP_COLORREF, 0x002C2D2Eu);
  EXPECT_EQ(pe::COUCHE_FOND_APP_COLORREF, fw::VOILE_COLORREF);
  EXPECT_EQ(pe::texte_rect({1, -2, 30, 40}), "(1, -2, 30, 40)");
}

TEST(ApparenceLecteur, LargestSidesAreTakenSeparately) {
  using T = std::vector<std::pair<int, int>>;
  EXPECT_EQ(pe::plus_grand_parmi({}), std::nullopt);
  EXPECT_EQ(pe::plus_grand_parmi(T{{2560, 1440}}), (std::pair<int, int>{2560, 1440}));
  EXPECT_EQ(pe::plus_grand_parmi(T{{2560, 1440}, {1080, 1920}}), (std::pair<int, int>{2560, 1920}));
  EXPECT_EQ(pe::plus_grand_parmi(T{{1920, 1080}, {1080, 1920}}), (std::pair<int, int>{1920, 1920}));
}

TEST(ApparenceLecteur, FirstColourSavedOnceAndRestoredOnEveryDetach) {
  fw::cadre().bordure_lecteur.store(0);
  pe::Apparence a;
  FormeEnregistree forme;
  // Before any picture, a detach changes nothing (even with a border left by a sound-only showing).
  a.restaurer_fond_form(&forme);
  EXPECT_TRUE(forme.appels.empty());

  ASSERT_TRUE(a.rendre_webview_transparente(forme));
  EXPECT_EQ(a.fond_origine(), 0x00FFFFFFu);
  EXPECT_EQ(forme.fond, pe::COUCHE_FOND_APP_COLORREF);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), pe::COUCHE_FOND_APP_COLORREF);
  // A second showing keeps the first saved colour, not the player's.
  ASSERT_TRUE(a.rendre_webview_transparente(forme));
  EXPECT_EQ(a.fond_origine(), 0x00FFFFFFu);

  a.restaurer_fond_form(&forme);
  EXPECT_EQ(forme.fond, 0x00FFFFFFu);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
  EXPECT_EQ(a.fond_origine(), 0x00FFFFFFu);  // kept for the next showing
  a.restaurer_fond_form(nullptr);             // no window: nothing

  a.bordure_lecteur(0x42, true);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), pe::COUCHE_FOND_APP_COLORREF);
  a.bordure_lecteur(0x42, false);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
}

TEST(ApparenceLecteur, RefusedTransparencyLeavesFormAndBorder) {
  fw::cadre().bordure_lecteur.store(0);
  Journaux j;
  pe::Apparence a;
  FormeEnregistree forme;
  forme.refus = "controle absent";
  EXPECT_FALSE(a.rendre_webview_transparente(forme));
  EXPECT_EQ(forme.appels, (std::vector<std::string>{"transparente"}));
  EXPECT_EQ(forme.fond, 0x00FFFFFFu);
  EXPECT_FALSE(a.fond_origine().has_value());
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
  std::lock_guard lock(j.m);
  EXPECT_EQ(j.lignes, (std::vector<std::string>{"40 couche video : WebView2 transparente impossible (controle absent)"}));
}

}  // namespace
