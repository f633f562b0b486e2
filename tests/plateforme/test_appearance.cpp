// The window's colours under the player over a recording form: the form's own colour saved once and
// restored on every detach, the player's border colour in the frame state, a refused transparency.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_support/log_capture.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_plein_ecran.h"

namespace {
namespace pe = tarv::plateforme::plein_ecran;
namespace fw = tarv::plateforme::fenetre;

struct RecordingForm : pe::PlayerForm {
  std::string refusal;
  uint32_t colour = 0x00FFFFFF;
  std::vector<std::string> calls;
  std::string rendre_webview_transparente() override {
    calls.push_back("transparente");
    return refusal;
  }
  uint32_t form_colour() override { return colour; }
  void set_form_colour(uint32_t c) override {
    calls.push_back("fond " + std::to_string(c));
    colour = c;
  }
  pe::Handle handle() override { return 0x42; }
};

TEST(PlayerAppearance, VeilColourIsTheColorrefOf464544) {
  EXPECT_EQ(pe::PLAYER_VEIL_COLORREF, 0x002C2D2Eu);
  EXPECT_EQ(pe::PLAYER_VEIL_COLORREF, fw::VOILE_COLORREF);
  EXPECT_EQ(pe::rect_text({1, -2, 30, 40}), "(1, -2, 30, 40)");
}

TEST(PlayerAppearance, LargestSidesAreTakenSeparately) {
  using T = std::vector<std::pair<int, int>>;
  EXPECT_EQ(pe::largest_of({}), std::nullopt);
  EXPECT_EQ(pe::largest_of(T{{2560, 1440}}), (std::pair<int, int>{2560, 1440}));
  EXPECT_EQ(pe::largest_of(T{{2560, 1440}, {1080, 1920}}), (std::pair<int, int>{2560, 1920}));
  EXPECT_EQ(pe::largest_of(T{{1920, 1080}, {1080, 1920}}), (std::pair<int, int>{1920, 1920}));
}

TEST(PlayerAppearance, FirstColourSavedOnceAndRestoredOnEveryDetach) {
  fw::cadre().bordure_lecteur.store(0);
  pe::PlayerAppearance a;
  RecordingForm form;
  // Before any picture, a detach changes nothing (even with a border left by a sound-only showing).
  a.restaurer_fond_form(&form);
  EXPECT_TRUE(form.calls.empty());

  ASSERT_TRUE(a.rendre_webview_transparente(form));
  EXPECT_EQ(a.original_colour(), 0x00FFFFFFu);
  EXPECT_EQ(form.colour, pe::PLAYER_VEIL_COLORREF);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), pe::PLAYER_VEIL_COLORREF);
  // A second showing keeps the first saved colour, not the player's.
  ASSERT_TRUE(a.rendre_webview_transparente(form));
  EXPECT_EQ(a.original_colour(), 0x00FFFFFFu);

  a.restaurer_fond_form(&form);
  EXPECT_EQ(form.colour, 0x00FFFFFFu);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
  EXPECT_EQ(a.original_colour(), 0x00FFFFFFu);  // kept for the next showing
  a.restaurer_fond_form(nullptr);               // no window: nothing

  a.bordure_lecteur(0x42, true);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), pe::PLAYER_VEIL_COLORREF);
  a.bordure_lecteur(0x42, false);
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
}

TEST(PlayerAppearance, RefusedTransparencyLeavesFormAndBorder) {
  fw::cadre().bordure_lecteur.store(0);
  LogCapture j;
  pe::PlayerAppearance a;
  RecordingForm form;
  form.refusal = "controle absent";
  EXPECT_FALSE(a.rendre_webview_transparente(form));
  EXPECT_EQ(form.calls, (std::vector<std::string>{"transparente"}));
  EXPECT_EQ(form.colour, 0x00FFFFFFu);
  EXPECT_FALSE(a.original_colour().has_value());
  EXPECT_EQ(fw::cadre().bordure_lecteur.load(), 0u);
  EXPECT_EQ(j.numbered(),
            (std::vector<std::string>{"40 couche video : WebView2 transparente impossible (controle absent)"}));
}

}  // namespace
