// Stand-in COM objects with real method tables: the composition reaches them exactly as it reaches the
// system's (a pointer to a table of function pointers, the object pointer passed first), so a wrong slot
// or a wrong argument shows in the journal. Every slot the composition must not call records itself as
// "inattendu[N]". Reference counts follow COM's rules (the content and the children take their own).
#pragma once
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/plateforme_composition.h"

namespace standin {
using namespace tarv::plateforme::composition;

inline constexpr HResult S_OK_ = 0;
inline constexpr HResult S_FALSE_ = 1;
inline constexpr HResult E_NOINTERFACE_ = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_INVALIDARG_ = static_cast<HResult>(0x80070057u);

// The two identifiers' bytes as they lie in memory, written out independently of any parser.
inline const uint8_t OCTETS_DCOMP_DESKTOP[16] = {0xFE, 0x33, 0x46, 0x5F, 0x08, 0x1E, 0xB8, 0x4C,
                                                 0x8C, 0x75, 0xCE, 0x24, 0x33, 0x3F, 0x56, 0x02};
inline const uint8_t OCTETS_IDXGISWAPCHAIN[16] = {0xA0, 0x36, 0x0D, 0x31, 0xE7, 0xD2, 0x0A, 0x4C,
                                                  0xAA, 0x04, 0x6A, 0x9D, 0x23, 0xB8, 0x88, 0x6A};
inline bool memes_octets(const Guid& g, const uint8_t (&o)[16]) { return std::memcmp(&g, o, 16) == 0; }

enum class Sorte { device, cible, visuel, swapchain, autre };

struct Monde;

struct Objet {
  void* const* table;  // first member: what the interface pointer points to
  Monde* monde = nullptr;
  Sorte sorte = Sorte::autre;
  std::string nom;
  int refs = 1;
  // behaviour
  HResult reponse_qi = E_NOINTERFACE_;  // the status an "autre" object answers to QueryInterface
  bool qi_donne_pointeur = false;       // ... and whether it fills the receiver anyway
  HResult reponse_contenu = S_OK_;      // SetContent's status (a visual)
  uint32_t presentations = 0;           // GetLastPresentCount (a swapchain)
  bool cible_refusee = false;           // CreateTargetForHwnd fills nothing (a device)
  Objet* contenu = nullptr;             // a visual's content
  std::vector<Objet*> enfants;          // a visual's children, bottom first
  void* ajout_sans_ref = nullptr;
};

struct Monde {
  std::vector<std::string> journal;
  std::deque<std::unique_ptr<Objet>> objets;
  int visuels = 0;
  Guid iid_device{};
  Objet* device = nullptr;

  Objet* creer(Sorte s, std::string nom, int refs = 1);
  std::string nom(const void* p) const {
    if (p == nullptr) return "null";
    for (const auto& o : objets)
      if (o.get() == p) return o->nom;
    return "?";
  }
  void note(std::string ligne) { journal.push_back(std::move(ligne)); }
  // A device that DCompositionCreateDevice3 would have given (one reference for the caller).
  CreateurDevice createur(HResult reponse = S_OK_) {
    return [this, reponse](const Guid& iid, void** out) {
      iid_device = iid;
      if (reponse < 0) {
        *out = nullptr;
        return reponse;
      }
      device->refs += 1;
      *out = device;
      return reponse;
    };
  }
  Monde() { device = creer(Sorte::device, "device", 0); }
};

inline Objet* moi(void* p) { return static_cast<Objet*>(p); }
inline std::string f(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

template <int N>
HResult TARV_COM_APPEL inattendu(void* self) {
  moi(self)->monde->note(moi(self)->nom + ".inattendu[" + std::to_string(N) + "]");
  return static_cast<HResult>(0x80004005u);
}

inline HResult TARV_COM_APPEL qi(void* self, const Guid* iid, void** out) {
  Objet* o = moi(self);
  o->monde->note(o->nom + ".QueryInterface(" + (memes_octets(*iid, OCTETS_IDXGISWAPCHAIN) ? "IDXGISwapChain" : "?") +
                 ")");
  if (o->sorte == Sorte::swapchain && memes_octets(*iid, OCTETS_IDXGISWAPCHAIN)) {
    o->refs += 1;
    *out = self;
    return S_OK_;
  }
  if (o->qi_donne_pointeur) {
    o->refs += 1;
    *out = self;
  } else {
    *out = nullptr;
  }
  return o->reponse_qi;
}
inline uint32_t TARV_COM_APPEL add_ref(void* self) { return static_cast<uint32_t>(++moi(self)->refs); }
inline uint32_t TARV_COM_APPEL release(void* self) { return static_cast<uint32_t>(--moi(self)->refs); }

inline HResult TARV_COM_APPEL commit(void* self) {
  moi(self)->monde->note("device.Commit()");
  return S_OK_;
}
inline HResult TARV_COM_APPEL create_visual(void* self, void** out) {
  Monde* m = moi(self)->monde;
  Objet* v = m->creer(Sorte::visuel, "visuel" + std::to_string(m->visuels++));
  m->note("device.CreateVisual() -> " + v->nom);
  *out = v;
  return S_OK_;
}
inline HResult TARV_COM_APPEL create_target(void* self, void* hwnd, int32_t topmost, void** out) {
  Objet* o = moi(self);
  char h[32];
  std::snprintf(h, sizeof h, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
  o->monde->note("device.CreateTargetForHwnd(" + std::string(h) + ", " + std::to_string(topmost) + ")");
  if (o->cible_refusee) {
    *out = nullptr;
    return static_cast<HResult>(0x80070578u);
  }
  *out = o->monde->creer(Sorte::cible, "cible");
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_root(void* self, void* visuel) {
  moi(self)->monde->note("cible.SetRoot(" + moi(self)->monde->nom(visuel) + ")");
  moi(visuel)->refs += 1;
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_offset_x(void* self, float x) {
  moi(self)->monde->note(moi(self)->nom + ".SetOffsetX(" + f(x) + ")");
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_offset_y(void* self, float y) {
  moi(self)->monde->note(moi(self)->nom + ".SetOffsetY(" + f(y) + ")");
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_transform(void* self, const D2DMatrix3x2F* m) {
  moi(self)->monde->note(moi(self)->nom + ".SetTransform(" + f(m->m11) + ", " + f(m->m12) + ", " + f(m->m21) + ", " +
                         f(m->m22) + ", " + f(m->dx) + ", " + f(m->dy) + ")");
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_clip(void* self, const D2DRectF* r) {
  moi(self)->monde->note(moi(self)->nom + ".SetClip(" + f(r->left) + ", " + f(r->top) + ", " + f(r->right) + ", " +
                         f(r->bottom) + ")");
  return S_OK_;
}
inline HResult TARV_COM_APPEL set_content(void* self, void* contenu) {
  Objet* o = moi(self);
  o->monde->note(o->nom + ".SetContent(" + o->monde->nom(contenu) + ")");
  if (o->reponse_contenu != S_OK_) return o->reponse_contenu;
  if (contenu != nullptr) moi(contenu)->refs += 1;
  if (o->contenu != nullptr) o->contenu->refs -= 1;
  o->contenu = moi(contenu);
  return S_OK_;
}
inline HResult TARV_COM_APPEL add_visual(void* self, void* enfant, int32_t au_dessus, void* reference) {
  Objet* o = moi(self);
  o->monde->note(o->nom + ".AddVisual(" + o->monde->nom(enfant) + ", " + std::to_string(au_dessus) + ", " +
                 o->monde->nom(reference) + ")");
  moi(enfant)->refs += 1;
  if (au_dessus != 0 && reference == nullptr)
    o->enfants.push_back(moi(enfant));
  else
    o->enfants.insert(o->enfants.begin(), moi(enfant));
  return S_OK_;
}
inline HResult TARV_COM_APPEL get_last_present_count(void* self, uint32_t* n) {
  moi(self)->monde->note(moi(self)->nom + ".GetLastPresentCount()");
  *n = moi(self)->presentations;
  return S_OK_;
}

// A table of N slots, every one "inattendu" until filled.
template <size_t N, size_t... I>
std::vector<void*> table_vide(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&inattendu<static_cast<int>(I)>)...};
}

inline void* const* table_de(Sorte s) {
  auto fabriquer = [](size_t n, std::vector<std::pair<int, void*>> remplis) {
    std::vector<void*> t = table_vide<32>(std::make_index_sequence<32>{});
    t.resize(n);
    t[0] = reinterpret_cast<void*>(&qi);
    t[1] = reinterpret_cast<void*>(&add_ref);
    t[2] = reinterpret_cast<void*>(&release);
    for (auto& [i, p] : remplis) t[static_cast<size_t>(i)] = p;
    return t;
  };
  static const std::vector<void*> device = fabriquer(
      25, {{3, reinterpret_cast<void*>(&commit)}, {6, reinterpret_cast<void*>(&create_visual)},
           {24, reinterpret_cast<void*>(&create_target)}});
  static const std::vector<void*> cible = fabriquer(4, {{3, reinterpret_cast<void*>(&set_root)}});
  static const std::vector<void*> visuel = fabriquer(
      17, {{4, reinterpret_cast<void*>(&set_offset_x)}, {6, reinterpret_cast<void*>(&set_offset_y)},
           {8, reinterpret_cast<void*>(&set_transform)}, {14, reinterpret_cast<void*>(&set_clip)},
           {15, reinterpret_cast<void*>(&set_content)}, {16, reinterpret_cast<void*>(&add_visual)}});
  static const std::vector<void*> swapchain = fabriquer(18, {{17, reinterpret_cast<void*>(&get_last_present_count)}});
  static const std::vector<void*> autre = fabriquer(18, {});
  switch (s) {
    case Sorte::device: return device.data();
    case Sorte::cible: return cible.data();
    case Sorte::visuel: return visuel.data();
    case Sorte::swapchain: return swapchain.data();
    default: return autre.data();
  }
}

inline Objet* Monde::creer(Sorte s, std::string n, int refs) {
  auto o = std::make_unique<Objet>();
  o->table = table_de(s);
  o->monde = this;
  o->sorte = s;
  o->nom = std::move(n);
  o->refs = refs;
  objets.push_back(std::move(o));
  return objets.back().get();
}

inline uint64_t valeur(Objet* o) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(o)); }

}  // namespace standin
