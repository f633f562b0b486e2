// Windows forms of the fullscreen switch and of the monitor snapshot laid over it.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <dwmapi.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "foundation/threads.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_plein_ecran.h"

namespace tarv::plateforme::plein_ecran {

namespace {
constexpr int LOG_INFO = 20;
HWND as_hwnd(Handle h) { return reinterpret_cast<HWND>(h); }
Handle as_handle(HWND h) { return reinterpret_cast<Handle>(h); }

std::string texte_erreur(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

RECT moniteur_de(HWND hwnd) {
  HMONITOR hmon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(hmon, &mi);
  return mi.rcMonitor;
}

// The scope of au_changement_de_fenetre on this thread: the hook procedure has no user data of its own.
struct Portee {
  Handle hwnd;
  const std::function<void()>* rappel;
  bool fait;
  Portee* precedente;
};
thread_local Portee* t_portee = nullptr;

LRESULT CALLBACK procedure_changement(int code, WPARAM wparam, LPARAM lparam) {
  Portee* p = t_portee;
  if (p != nullptr && code >= 0 && !p->fait) {
    try {
      const auto* cwp = reinterpret_cast<const CWPSTRUCT*>(lparam);
      if (cwp->message == WM_WINDOWPOSCHANGED && as_handle(cwp->hwnd) == p->hwnd) {
        p->fait = true;
        (*p->rappel)();
      }
    } catch (...) {
      fenetre::log_line(LOG_INFO, "_au_changement_de_fenetre : " + texte_erreur(std::current_exception()));
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}
}  // namespace

BOOL CALLBACK noter_moniteur(HMONITOR, HDC, LPRECT rc, LPARAM donnees) {
  try {
    reinterpret_cast<std::vector<std::pair<int, int>>*>(donnees)->emplace_back(rc->right - rc->left,
                                                                               rc->bottom - rc->top);
  } catch (...) {
    // A screen that cannot be recorded is left out; the callback must not throw into the system.
  }
  return TRUE;
}

std::pair<int, int> plus_grand_ecran() {
  std::vector<std::pair<int, int>> tailles;
  EnumDisplayMonitors(nullptr, nullptr, noter_moniteur, reinterpret_cast<LPARAM>(&tailles));
  if (auto r = plus_grand_parmi(tailles)) return *r;
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

double echelle_fenetre(Handle hwnd) {
  const UINT dpi = GetDpiForWindow(as_hwnd(hwnd));
  return dpi == 0 ? 1.0 : dpi / 96.0;
}

bool dwm_flush() { return DwmFlush() == S_OK; }

RectFenetre rect_fenetre(Handle hwnd) {
  RECT rc{};
  GetWindowRect(as_hwnd(hwnd), &rc);
  return {rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
}

// ---------------------------------------------------------------- snapshot

Gel::Gel(SurInterface sur_interface, DiagFs diag) : sur_interface_(std::move(sur_interface)), diag_(std::move(diag)) {}

Gel::~Gel() {
  {
    std::lock_guard lock(m_);
    arret_ = true;
  }
  cv_.notify_all();
  for (auto& g : gardes_)
    if (g.fil.joinable()) g.fil.join();
}

void Gel::figer_ecran(Handle hwnd_app) {
  if (fige_.load() != 0) return;
  const auto t0 = std::chrono::steady_clock::now();
  HDC ecran = nullptr, mem = nullptr;
  HBITMAP bmp = nullptr;
  try {
    const RECT m = moniteur_de(as_hwnd(hwnd_app));
    const int x = m.left, y = m.top, l = m.right - m.left, h = m.bottom - m.top;
    ecran = GetDC(nullptr);
    if (ecran == nullptr) throw std::runtime_error("GetDC refuse");
    mem = CreateCompatibleDC(ecran);
    if (mem == nullptr) throw std::runtime_error("CreateCompatibleDC refuse");
    bmp = CreateCompatibleBitmap(ecran, l, h);
    if (bmp == nullptr) throw std::runtime_error("CreateCompatibleBitmap refuse");
    SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, l, h, ecran, x, y, SRCCOPY);
    HWND fige =
        CreateWindowExW(FIGE_STYLE_EX, L"STATIC", nullptr, FIGE_STYLE, x, y, l, h, nullptr, nullptr, nullptr, nullptr);
    if (fige != nullptr) {
      POINT dst{x, y}, src{0, 0};
      SIZE taille{l, h};
      UpdateLayeredWindow(fige, ecran, &dst, &taille, mem, &src, 0, nullptr, ULW_OPAQUE);
      ShowWindow(fige, SW_SHOWNOACTIVATE);
      fige_.store(as_handle(fige));
      DwmFlush();
      {
        std::lock_guard lock(m_);
        // Guards that have finished are joined here, so only the ones still waiting are kept.
        for (auto it = gardes_.begin(); it != gardes_.end();) {
          if (it->fini->load()) {
            it->fil.join();
            it = gardes_.erase(it);
          } else {
            ++it;
          }
        }
        auto fini = std::make_shared<std::atomic<bool>>(false);
        gardes_.push_back({foundation::start_thread("freeze-guard",
                                                    [this, fini, f = as_handle(fige)] {
                                                      garde(f);
                                                      fini->store(true);
                                                    }),
                           fini});
      }
      if (diag_) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        diag_("fige", "pose | " + std::to_string(l) + "x" + std::to_string(h) + " | " +
                          std::to_string(static_cast<long long>(std::nearbyint(ms))) + " ms");
      }
    }
  } catch (...) {
    fenetre::log_line(LOG_INFO, "_figer_ecran : " + texte_erreur(std::current_exception()));
  }
  if (mem != nullptr) DeleteDC(mem);
  if (bmp != nullptr) DeleteObject(bmp);
  if (ecran != nullptr) ReleaseDC(nullptr, ecran);
}

bool Gel::degeler_sur_interface(std::optional<Handle> seulement) {
  const Handle fige = fige_.load();
  if (fige == 0 || (seulement && *seulement != fige)) return false;
  fige_.store(0);
  DestroyWindow(as_hwnd(fige));
  return true;
}

void Gel::garde(Handle fige) {
  {
    std::unique_lock lock(m_);
    const auto echeance = std::chrono::steady_clock::now() + std::chrono::duration<double>(FIGE_MAX_S);
    cv_.wait_until(lock, echeance, [this] { return arret_; });
    if (arret_) return;
  }
  try {
    bool retiree = false;
    if (sur_interface_) sur_interface_([&] { retiree = degeler_sur_interface(fige); });
    if (retiree && diag_) diag_("fige", "retiree par le garde-fou");
  } catch (...) {
    // The window stays frozen only until the next paint; the guard must not end its thread.
  }
}

// ---------------------------------------------------------------- switch

void au_changement_de_fenetre(Handle hwnd, const std::function<void()>& rappel, const std::function<void()>& bloc) {
  if (!rappel) {
    bloc();
    return;
  }
  Portee portee{hwnd, &rappel, false, t_portee};
  t_portee = &portee;
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, procedure_changement, nullptr, GetCurrentThreadId());
  std::exception_ptr erreur;
  try {
    bloc();
  } catch (...) {
    erreur = std::current_exception();
  }
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  t_portee = portee.precedente;
  if (!portee.fait) {
    portee.fait = true;
    rappel();
  }
  if (erreur) std::rethrow_exception(erreur);
}

void PleinEcranFenetre::basculer_fenetre(Handle hwnd, bool on, const std::function<void()>& pendant_changement) {
  HWND h = as_hwnd(hwnd);
  if (on) {
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    const RectFenetre avant = rect_fenetre(hwnd);
    {
      std::lock_guard lock(m_);
      avant_ = EtatAvant{static_cast<std::intptr_t>(style), avant};
    }
    const RECT m = moniteur_de(h);
    SetWindowLongPtrW(h, GWL_STYLE, style & static_cast<LONG_PTR>(SANS_CADRE));
    SetWindowPos(h, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top, FLAGS_BASCULE);
  } else {
    const std::optional<EtatAvant> sauve = avant();
    // An exit without an entry has nothing to give back: the window stays as it is.
    if (sauve) {
      SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(sauve->style));
      au_changement_de_fenetre(hwnd, pendant_changement, [&] {
        SetWindowPos(h, nullptr, sauve->rect.x, sauve->rect.y, sauve->rect.largeur, sauve->rect.hauteur, FLAGS_BASCULE);
      });
    } else if (pendant_changement) {
      pendant_changement();
    }
  }
  try {
    const DWORD coin = on ? 1 : 0;
    DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &coin, sizeof coin);
    fenetre::retirer_bordure_dwm(hwnd);
  } catch (...) {
    // Corner and border styles are cosmetic; older systems refuse them.
  }
}

std::optional<EtatAvant> PleinEcranFenetre::avant() const {
  std::lock_guard lock(m_);
  return avant_;
}

}  // namespace tarv::plateforme::plein_ecran
#endif
