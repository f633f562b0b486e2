// The window's appearance under the player: portable over the shell's form.
#include "plateforme/plateforme_plein_ecran.h"

#include <algorithm>

#include "plateforme/plateforme_fenetre.h"

namespace tarv::plateforme::plein_ecran {

std::string texte_rect(const RectFenetre& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.largeur) + ", " +
         std::to_string(r.hauteur) + ")";
}

std::optional<std::pair<int, int>> plus_grand_parmi(const std::vector<std::pair<int, int>>& tailles) {
  if (tailles.empty()) return std::nullopt;
  std::pair<int, int> r = tailles.front();
  for (const auto& [l, h] : tailles) {
    r.first = std::max(r.first, l);
    r.second = std::max(r.second, h);
  }
  return r;
}

bool Apparence::rendre_webview_transparente(FormeLecteur& forme) {
  std::string err;
  try {
    err = forme.rendre_webview_transparente();
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "erreur";
  }
  if (!err.empty()) {
    fenetre::log_line(40, "couche video : WebView2 transparente impossible (" + err + ")");
    return false;
  }
  {
    std::lock_guard lock(m_);
    if (!fond_origine_) fond_origine_ = forme.couleur_fond();
  }
  forme.poser_couleur_fond(COUCHE_FOND_APP_COLORREF);
  bordure_lecteur(forme.handle(), true);
  return true;
}

void Apparence::bordure_lecteur(Handle hwnd, bool on) {
  fenetre::cadre().bordure_lecteur.store(on ? COUCHE_FOND_APP_COLORREF : 0);
  try {
    fenetre::retirer_bordure_dwm(hwnd);
  } catch (...) {
    // The border colour is cosmetic; older systems refuse it.
  }
}

void Apparence::restaurer_fond_form(FormeLecteur* forme) {
  const std::optional<uint32_t> origine = fond_origine();
  if (!origine || forme == nullptr) return;
  try {
    forme->poser_couleur_fond(*origine);
    fenetre::cadre().bordure_lecteur.store(0);
    fenetre::retirer_bordure_dwm(forme->handle());
  } catch (...) {
    // The original colour is cosmetic; the window works without it.
  }
}

std::optional<uint32_t> Apparence::fond_origine() const {
  std::lock_guard lock(m_);
  return fond_origine_;
}

}  // namespace tarv::plateforme::plein_ecran
