// The window's appearance under the player: portable over the shell's form.
#include "plateforme/plateforme_plein_ecran.h"

#include <algorithm>

#include "foundation/log.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::plateforme::plein_ecran {

std::string rect_text(const WindowRect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + ")";
}

// The running maxima of width and height are independent, so the result need not be a real screen:
// 1920x1080 with 1080x1920 gives 1920x1920.
std::optional<std::pair<int, int>> largest_of(const std::vector<std::pair<int, int>>& sizes) {
  if (sizes.empty()) return std::nullopt;
  std::pair<int, int> r = sizes.front();
  for (const auto& [l, h] : sizes) {
    r.first = std::max(r.first, l);
    r.second = std::max(r.second, h);
  }
  return r;
}

// A refusal may arrive as returned text or as an exception; both end in `err`, and this is settled
// before any colour is touched.
bool PlayerAppearance::rendre_webview_transparente(PlayerForm& form) {
  std::string err;
  try {
    err = form.rendre_webview_transparente();
  } catch (const std::exception& e) {
    err = e.what();
    // An exception with an empty message would otherwise pass for success, since empty text means
    // accepted.
    if (err.empty()) err = "erreur";
  }
  if (!err.empty()) {
    foundation::log_error("couche video : WebView2 transparente impossible (" + err + ")");
    return false;
  }
  {
    std::lock_guard lock(m_);
    // Read before the veil is painted and kept from then on: a second call would find the veil
    // colour here and save it as the original.
    if (!original_colour_) original_colour_ = form.form_colour();
  }
  form.set_form_colour(PLAYER_VEIL_COLORREF);
  bordure_lecteur(form.handle(), true);
  return true;
}

void PlayerAppearance::bordure_lecteur(Handle hwnd, bool on) {
  fenetre::cadre().bordure_lecteur.store(on ? PLAYER_VEIL_COLORREF : 0);
  try {
    fenetre::retirer_bordure_dwm(hwnd);
  } catch (...) {
    // The border colour is cosmetic; older systems refuse it.
  }
}

void PlayerAppearance::restaurer_fond_form(PlayerForm* form) {
  // A copy is taken under the lock, so the form is called without holding the mutex.
  const std::optional<uint32_t> original = original_colour();
  if (!original || form == nullptr) return;
  try {
    form->set_form_colour(*original);
    fenetre::cadre().bordure_lecteur.store(0);
    fenetre::retirer_bordure_dwm(form->handle());
  } catch (...) {
    // The original colour is cosmetic; the window works without it.
  }
}

std::optional<uint32_t> PlayerAppearance::original_colour() const {
  std::lock_guard lock(m_);
  return original_colour_;
}

}  // namespace tarv::plateforme::plein_ecran
