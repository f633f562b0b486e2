// The composition tree and the DirectComposition video layer through slot calls. Portable: under Windows
// the objects are the system's, elsewhere only stand-ins reach them (the tests).
#include "plateforme/plateforme_composition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/log.h"
#include "plateforme/plateforme_fenetre.h"

namespace tarv::plateforme::composition {

namespace {
// Builds a window's composition tree by calling COM methods through table slots, and shows a video
// swapchain as the content of one child visual. A DeviceMaker supplies the device,
// ArbreComposition makes the target and root from it, and DCompVideoLayer owns that tree plus the
// child. The compositor applies changes only at a commit, so lier, placer and cacher end with one
// unless placer is told to wait. The bound swapchain is an atomic and the last placement sits
// under a mutex, for readers on other threads.
constexpr HResult E_NOTIMPL_ = static_cast<HResult>(0x80004001u);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double as an integer: NaN gives 0, and the value is held within +-2^30 before the conversion.
int bounded_int(double v) {
  // NaN fails both comparisons below, so untested it would reach the cast, whose result would be
  // undefined.
  if (std::isnan(v)) return 0;
  // 2^30 fits an int: 1e12 becomes 1073741824, while -3.7 is merely cut to -3.
  constexpr double limit = 1073741824.0;
  if (v > limit) v = limit;
  if (v < -limit) v = -limit;
  return static_cast<int>(std::trunc(v));
}

// A coordinate handed to the compositor as a float: NaN gives 0, infinities and huge values the bound.
float bounded_float(double v) {
  if (std::isnan(v)) return 0.0f;
  // A power of two, so the bound itself converts to float without rounding.
  constexpr double limit = 1073741824.0;
  if (v > limit) v = limit;
  if (v < -limit) v = -limit;
  return static_cast<float>(v);
}

// A scale factor: a non-finite or negative value keeps the content at its size.
double safe_scale(double v) {
  // Zero passes and shrinks the content to nothing; -2 and infinity both give 1, and 50000 is held
  // to 10000.
  if (!std::isfinite(v) || v < 0.0) return 1.0;
  return v > 1.0e4 ? 1.0e4 : v;
}

uint32_t com_release(void* p) { return com_call<uint32_t>(p, IUNKNOWN_RELEASE); }
}  // namespace

std::string hresult_hex(HResult hr) {
  char buf[16];
  // Going through uint32_t prints the bit pattern: -2147467263 comes out as 0x80004001.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(hr)));
  return buf;
}

std::optional<Guid> parse_guid(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (t[i] != '-') return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    const int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  Guid g;
  // The text gives each field's high byte first, so "310D36A0" becomes 0x310D36A0 whatever the
  // machine's byte order.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

#ifndef _WIN32
Guid guid(std::string_view texte) { return parse_guid(texte).value_or(Guid{}); }

// With this maker the ArbreComposition constructor throws, its text ending in 0x80004001; a tree
// needs another maker passed in.
DeviceMaker system_device_maker() {
  return [](const Guid&, void** device) {
    *device = nullptr;
    return E_NOTIMPL_;
  };
}
#endif

bool swapchain_est_valide(std::uintptr_t pointeur) noexcept {
  if (pointeur == 0) return false;
  try {
    // Only null is screened out: the call reads the method table through this address, so it must
    // belong to a live COM object.
    void* object = reinterpret_cast<void*>(pointeur);
    const Guid iid = guid(IID_IDXGISWAPCHAIN);
    void* received = nullptr;
    const HResult hr = com_call<HResult, const Guid*, void**>(object, IUNKNOWN_QUERY_INTERFACE, &iid, &received);
    // A received reference is given back whatever the status says, so the count never grows.
    if (received != nullptr) com_release(received);
    // Success codes other than S_OK count as a refusal too.
    return hr == 0 && received != nullptr;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- ArbreComposition

ArbreComposition::ArbreComposition(std::intptr_t hwnd, bool au_dessus, const DeviceMaker& make_device) {
  const Guid iid = guid(IID_DCOMP_DESKTOP);
  void* device = nullptr;
  // An empty DeviceMaker is reported like an absent device instead of throwing
  // std::bad_function_call.
  const HResult hr = make_device ? make_device(iid, &device) : E_NOTIMPL_;
  if (hr < 0 || device == nullptr) {
    if (device != nullptr) com_release(device);
    // A success status with no device would print as a success, so E_NOTIMPL_ replaces it in the
    // text.
    throw CompositionError("DCompositionCreateDevice3 : " + hresult_hex(hr < 0 ? hr : E_NOTIMPL_));
  }
  device_ = device;
  try {
    void* cible = nullptr;
    const HResult ht = com_call<HResult, void*, int32_t, void**>(
        device_, DCOMP_CREATE_TARGET, reinterpret_cast<void*>(hwnd), au_dessus ? 1 : 0, &cible);
    // The pointer decides, not the status, which only feeds the message.
    if (cible == nullptr) throw CompositionError("CreateTargetForHwnd : " + hresult_hex(ht));
    cible_ = cible;
    racine_ = visuel();
    com_call<HResult, void*>(cible_, TARGET_SET_ROOT, racine_);
    commit();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was already made is
    // released here.
    release_all();
    throw;
  }
}

ArbreComposition::~ArbreComposition() { release_all(); }

void ArbreComposition::release_all() {
  // Root, target, then device: the reverse of their making. Each pointer is nulled, so a second
  // call does nothing.
  for (void** p : {&racine_, &cible_, &device_}) {
    if (*p != nullptr) {
      try {
        com_release(*p);
      } catch (...) {
        // Releasing at the end is best effort; the process is ending with the tree.
      }
      *p = nullptr;
    }
  }
}

void* ArbreComposition::visuel() {
  void* v = nullptr;
  const HResult hr = com_call<HResult, void**>(device_, DCOMP_CREATE_VISUAL, &v);
  if (v == nullptr) throw CompositionError("CreateVisual : " + hresult_hex(hr));
  return v;
}

void* ArbreComposition::visuel_enfant() {
  // This creation reference goes to the caller; DCompVideoLayer gives it back in detruire.
  void* v = visuel();
  com_call<HResult, void*, int32_t, void*>(racine_, VISUAL_ADD, v, 1, nullptr);
  commit();
  return v;
}

void ArbreComposition::commit() { com_call<HResult>(device_, DCOMP_COMMIT); }

// ---------------------------------------------------------------- DCompVideoLayer

DCompVideoLayer::DCompVideoLayer(std::intptr_t hwnd_app, const DeviceMaker& make_device) {
  // Held in a local until the child visual exists, because a throw here would skip the destructor
  // and its delete.
  auto* arbre = new ArbreComposition(hwnd_app, false, make_device);
  try {
    visuel_ = arbre->visuel_enfant();
  } catch (...) {
    delete arbre;
    throw;
  }
  arbre_ = arbre;
}

DCompVideoLayer::~DCompVideoLayer() { detruire(); }

std::unique_ptr<DCompVideoLayer> DCompVideoLayer::creer(std::intptr_t hwnd_app, std::string* erreur,
                                                        const DeviceMaker& make_device) {
  try {
    return std::make_unique<DCompVideoLayer>(hwnd_app, make_device);
  } catch (const std::exception& e) {
    // On success `erreur` is left as it was, so the returned pointer is what tells the outcome.
    if (erreur != nullptr) *erreur = e.what();
  } catch (...) {
    if (erreur != nullptr) *erreur = "erreur inconnue";
  }
  return nullptr;
}

bool DCompVideoLayer::lier(uint64_t swapchain) {
  if (visuel_ == nullptr || arbre_ == nullptr) return false;
  if (!swapchain_est_valide(static_cast<std::uintptr_t>(swapchain))) return false;
  const HResult hr = com_call<HResult, void*>(visuel_, VISUEL_SET_CONTENT,
                                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(swapchain)));
  // On refusal lie_ keeps its earlier value, and nothing is committed.
  if (hr != 0) {
    foundation::log_error("CoucheVideo.lier : SetContent -> " + hresult_hex(hr));
    return false;
  }
  // Only the number is kept, with no reference counted here. presentations calls through it, so
  // liberer must run before the swapchain is destroyed.
  lie_.store(swapchain);
  arbre_->commit();
  return true;
}

bool DCompVideoLayer::placer(double x, double y, double largeur, double hauteur, double sx, double sy,
                             bool sans_commit) {
  if (visuel_ == nullptr || arbre_ == nullptr) return false;
  // The minimum of 1 keeps the clip from being empty: 1279.9 gives 1279, while 0.4, -5 and NaN all
  // give 1.
  const int l = std::max(1, bounded_int(largeur));
  const int h = std::max(1, bounded_int(hauteur));
  sx = safe_scale(sx);
  sy = safe_scale(sy);
  com_call<HResult, float>(visuel_, VISUEL_SET_OFFSET_X, bounded_float(x));
  com_call<HResult, float>(visuel_, VISUEL_SET_OFFSET_Y, bounded_float(y));
  // The clip is in the content's own units, before scaling: 1280 wide with sx at 0.5 covers 640
  // pixels.
  const D2DRectF clip{0.0f, 0.0f, static_cast<float>(l), static_cast<float>(h)};
  com_call<HResult, const D2DRectF*>(visuel_, VISUEL_SET_CLIP_RECT, &clip);
  const D2DMatrix3x2F m{static_cast<float>(sx), 0.0f, 0.0f, static_cast<float>(sy), 0.0f, 0.0f};
  com_call<HResult, const D2DMatrix3x2F*>(visuel_, VISUEL_SET_TRANSFORM_MAT, &m);
  {
    // The lock covers only the record, not the compositor calls. The compositor received x as a
    // float, but rect_ truncates it: 10.75 is stored as 10.
    std::lock_guard lock(m_);
    rect_ = LayerRect{bounded_int(x), bounded_int(y), l, h};
    echelle_ = {sx, sy};
  }
  // A skipped commit leaves the placement pending until the next one, such as the one lier makes.
  if (!sans_commit) arbre_->commit();
  return true;
}

void DCompVideoLayer::cacher() {
  if (visuel_ == nullptr || arbre_ == nullptr) {
    lie_.store(0);
    return;
  }
  com_call<HResult, void*>(visuel_, VISUEL_SET_CONTENT, nullptr);
  lie_.store(0);
  arbre_->commit();
}

void DCompVideoLayer::liberer(uint64_t swapchain) {
  // An engine that closes late does not blank its successor's picture. The zero test keeps an
  // unbound layer, where lie_ is also 0, from running cacher.
  if (swapchain != 0 && lie_.load() == swapchain) cacher();
}

void DCompVideoLayer::detruire() {
  try {
    cacher();
  } catch (...) {
    // Unbinding may fail on a device that is already gone; the layer is torn down anyway.
  }
  // Repeated here because cacher may have thrown before clearing it.
  lie_.store(0);
  if (visuel_ != nullptr) {
    try {
      com_release(visuel_);
    } catch (...) {
      // Releasing at the end is best effort; the layer is torn down anyway.
    }
    visuel_ = nullptr;
  }
  delete arbre_;
  // With both pointers null, a later detruire, including the destructor's, finds nothing to
  // release.
  arbre_ = nullptr;
}

std::optional<uint64_t> DCompVideoLayer::swapchain() const {
  const uint64_t s = lie_.load();
  return s != 0 ? std::optional<uint64_t>(s) : std::nullopt;
}

std::optional<LayerRect> DCompVideoLayer::rect() const {
  std::lock_guard lock(m_);
  return rect_;
}

std::pair<double, double> DCompVideoLayer::echelle() const {
  std::lock_guard lock(m_);
  return echelle_;
}

uint64_t DCompVideoLayer::presentations() const {
  // Loaded once, so the value tested is the value used even if the UI thread unbinds meanwhile.
  const uint64_t s = lie_.load();
  return s == 0 ? 0 : presentations_de(s);
}

uint64_t DCompVideoLayer::presentations_de(uint64_t swapchain) {
  if (swapchain == 0) return 0;
  try {
    uint32_t count = 0;
    const HResult hr = com_call<HResult, uint32_t*>(reinterpret_cast<void*>(static_cast<std::uintptr_t>(swapchain)),
                                                    SWAPCHAIN_GET_LAST_PRESENT_COUNT, &count);
    return hr < 0 ? 0 : count;
  } catch (...) {
    return 0;
  }
}

}  // namespace tarv::plateforme::composition
