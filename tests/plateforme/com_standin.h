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
inline const uint8_t BYTES_DCOMP_DESKTOP[16] = {0xFE, 0x33, 0x46, 0x5F, 0x08, 0x1E, 0xB8, 0x4C,
                                                0x8C, 0x75, 0xCE, 0x24, 0x33, 0x3F, 0x56, 0x02};
inline const uint8_t BYTES_IDXGISWAPCHAIN[16] = {0xA0, 0x36, 0x0D, 0x31, 0xE7, 0xD2, 0x0A, 0x4C,
                                                 0xAA, 0x04, 0x6A, 0x9D, 0x23, 0xB8, 0x88, 0x6A};
inline bool same_bytes(const Guid& g, const uint8_t (&o)[16]) { return std::memcmp(&g, o, 16) == 0; }

enum class Kind { device, target, visual, swapchain, other };

struct World;

struct ComObject {
  void* const* table;  // first member: what the interface pointer points to
  World* world = nullptr;
  Kind kind = Kind::other;
  std::string name;
  int refs = 1;
  // behaviour
  HResult qi_answer = E_NOINTERFACE_;  // the status an "other" object answers to QueryInterface
  bool qi_fills_anyway = false;        // ... and whether it fills the receiver anyway
  HResult content_answer = S_OK_;      // SetContent's status (a visual)
  uint32_t presentations = 0;          // GetLastPresentCount (a swapchain)
  bool target_refused = false;         // CreateTargetForHwnd fills nothing (a device)
  void* content = nullptr;             // a visual's content (possibly an object of another module)
  std::vector<ComObject*> children;    // a visual's children, bottom first
  void* added_without_ref = nullptr;
};

struct World {
  std::vector<std::string> journal;
  std::deque<std::unique_ptr<ComObject>> objects;
  int visuals = 0;
  Guid iid_device{};
  ComObject* device = nullptr;

  ComObject* make(Kind s, std::string name, int refs = 1);
  // An object made elsewhere (a library's swapchain) is named by its address: "0x" and lower-case hex.
  std::string name_of(const void* p) const {
    if (p == nullptr) return "null";
    for (const auto& o : objects)
      if (o.get() == p) return o->name;
    char b[32];
    std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return b;
  }
  void note(std::string line) { journal.push_back(std::move(line)); }
  // A device that DCompositionCreateDevice3 would have given (one reference for the caller).
  DeviceMaker make_device(HResult answer = S_OK_) {
    return [this, answer](const Guid& iid, void** out) {
      iid_device = iid;
      if (answer < 0) {
        *out = nullptr;
        return answer;
      }
      device->refs += 1;
      *out = device;
      return answer;
    };
  }
  World() { device = make(Kind::device, "device", 0); }
};

inline ComObject* self_of(void* p) { return static_cast<ComObject*>(p); }
inline std::string f(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

template <int N>
HResult TARV_COM_CALLCONV unexpected_slot(void* self) {
  self_of(self)->world->note(self_of(self)->name + ".inattendu[" + std::to_string(N) + "]");
  return static_cast<HResult>(0x80004005u);
}

inline HResult TARV_COM_CALLCONV qi(void* self, const Guid* iid, void** out) {
  ComObject* o = self_of(self);
  o->world->note(o->name + ".QueryInterface(" + (same_bytes(*iid, BYTES_IDXGISWAPCHAIN) ? "IDXGISwapChain" : "?") +
                 ")");
  if (o->kind == Kind::swapchain && same_bytes(*iid, BYTES_IDXGISWAPCHAIN)) {
    o->refs += 1;
    *out = self;
    return S_OK_;
  }
  if (o->qi_fills_anyway) {
    o->refs += 1;
    *out = self;
  } else {
    *out = nullptr;
  }
  return o->qi_answer;
}
inline uint32_t TARV_COM_CALLCONV add_ref(void* self) { return static_cast<uint32_t>(++self_of(self)->refs); }
inline uint32_t TARV_COM_CALLCONV release(void* self) { return static_cast<uint32_t>(--self_of(self)->refs); }

inline HResult TARV_COM_CALLCONV commit(void* self) {
  self_of(self)->world->note("device.Commit()");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV create_visual(void* self, void** out) {
  World* m = self_of(self)->world;
  ComObject* v = m->make(Kind::visual, "visuel" + std::to_string(m->visuals++));
  m->note("device.CreateVisual() -> " + v->name);
  *out = v;
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV create_target(void* self, void* hwnd, int32_t topmost, void** out) {
  ComObject* o = self_of(self);
  char h[32];
  std::snprintf(h, sizeof h, "%#llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
  o->world->note("device.CreateTargetForHwnd(" + std::string(h) + ", " + std::to_string(topmost) + ")");
  if (o->target_refused) {
    *out = nullptr;
    return static_cast<HResult>(0x80070578u);
  }
  *out = o->world->make(Kind::target, "cible");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_root(void* self, void* visual) {
  self_of(self)->world->note("cible.SetRoot(" + self_of(self)->world->name_of(visual) + ")");
  self_of(visual)->refs += 1;
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_offset_x(void* self, float x) {
  self_of(self)->world->note(self_of(self)->name + ".SetOffsetX(" + f(x) + ")");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_offset_y(void* self, float y) {
  self_of(self)->world->note(self_of(self)->name + ".SetOffsetY(" + f(y) + ")");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_transform(void* self, const D2DMatrix3x2F* m) {
  self_of(self)->world->note(self_of(self)->name + ".SetTransform(" + f(m->m11) + ", " + f(m->m12) + ", " + f(m->m21) +
                             ", " + f(m->m22) + ", " + f(m->dx) + ", " + f(m->dy) + ")");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_clip(void* self, const D2DRectF* r) {
  self_of(self)->world->note(self_of(self)->name + ".SetClip(" + f(r->left) + ", " + f(r->top) + ", " + f(r->right) +
                             ", " + f(r->bottom) + ")");
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV set_content(void* self, void* content) {
  ComObject* o = self_of(self);
  o->world->note(o->name + ".SetContent(" + o->world->name_of(content) + ")");
  if (o->content_answer != S_OK_) return o->content_answer;
  // Through the content's own table, as the system's visual does: the content may be another module's.
  using Count = uint32_t(TARV_COM_CALLCONV*)(void*);
  auto slot = [](void* object, int n) {
    return reinterpret_cast<Count>((*static_cast<void* const* const*>(object))[n]);
  };
  if (content != nullptr) slot(content, 1)(content);
  if (o->content != nullptr) slot(o->content, 2)(o->content);
  o->content = content;
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV add_visual(void* self, void* child, int32_t au_dessus, void* reference) {
  ComObject* o = self_of(self);
  o->world->note(o->name + ".AddVisual(" + o->world->name_of(child) + ", " + std::to_string(au_dessus) + ", " +
                 o->world->name_of(reference) + ")");
  self_of(child)->refs += 1;
  if (au_dessus != 0 && reference == nullptr) o->children.push_back(self_of(child));
  else o->children.insert(o->children.begin(), self_of(child));
  return S_OK_;
}
inline HResult TARV_COM_CALLCONV get_last_present_count(void* self, uint32_t* n) {
  self_of(self)->world->note(self_of(self)->name + ".GetLastPresentCount()");
  *n = self_of(self)->presentations;
  return S_OK_;
}

// A table of N slots, every one "inattendu" until filled.
template <size_t N, size_t... I>
std::vector<void*> unexpected_table(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&unexpected_slot<static_cast<int>(I)>)...};
}

inline void* const* table_of(Kind s) {
  auto build = [](size_t n, std::vector<std::pair<int, void*>> filled) {
    std::vector<void*> t = unexpected_table<32>(std::make_index_sequence<32>{});
    t.resize(n);
    t[0] = reinterpret_cast<void*>(&qi);
    t[1] = reinterpret_cast<void*>(&add_ref);
    t[2] = reinterpret_cast<void*>(&release);
    for (auto& [i, p] : filled) t[static_cast<size_t>(i)] = p;
    return t;
  };
  static const std::vector<void*> device = build(25, {{3, reinterpret_cast<void*>(&commit)},
                                                      {6, reinterpret_cast<void*>(&create_visual)},
                                                      {24, reinterpret_cast<void*>(&create_target)}});
  static const std::vector<void*> target = build(4, {{3, reinterpret_cast<void*>(&set_root)}});
  static const std::vector<void*> visual = build(17, {{4, reinterpret_cast<void*>(&set_offset_x)},
                                                      {6, reinterpret_cast<void*>(&set_offset_y)},
                                                      {8, reinterpret_cast<void*>(&set_transform)},
                                                      {14, reinterpret_cast<void*>(&set_clip)},
                                                      {15, reinterpret_cast<void*>(&set_content)},
                                                      {16, reinterpret_cast<void*>(&add_visual)}});
  static const std::vector<void*> swapchain = build(18, {{17, reinterpret_cast<void*>(&get_last_present_count)}});
  static const std::vector<void*> other = build(18, {});
  switch (s) {
    case Kind::device: return device.data();
    case Kind::target: return target.data();
    case Kind::visual: return visual.data();
    case Kind::swapchain: return swapchain.data();
    default: return other.data();
  }
}

inline ComObject* World::make(Kind s, std::string n, int refs) {
  auto o = std::make_unique<ComObject>();
  o->table = table_of(s);
  o->world = this;
  o->kind = s;
  o->name = std::move(n);
  o->refs = refs;
  objects.push_back(std::move(o));
  return objects.back().get();
}

inline uint64_t value_of(ComObject* o) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(o)); }

}  // namespace standin
