// The player's picture under the main window's web view on Windows: COM methods called by their slot in
// the object's method table (no interface declarations), the composition tree of one window (desktop
// device, target, root visual, child visuals), the check that a number handed over by the engine really is
// a DXGI swapchain, and the DirectComposition video layer with the same members as the Linux OpenGL layer
// (plateforme/qt/plateforme_lecteur_qt.h).
//
// Everything here compiles everywhere: only the device creation (dcomp.dll) and the identifier parse of
// the system (ole32) differ under Windows, so the tree and the layer run on Linux too over stand-in COM
// objects. A wrong slot number does not fail: it calls another method and corrupts memory, so each
// constant below is the method's published position, counted with IUnknown's three methods first.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#define TARV_COM_CALLCONV __stdcall
#else
#define TARV_COM_CALLCONV
#endif

namespace tarv::plateforme::composition {

using HResult = int32_t;  // negative means failure, 0 is S_OK

// ---------------------------------------------------------------- records (the platform's layouts)

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};
struct D2DRectF {
  float left, top, right, bottom;
};
struct D2DMatrix3x2F {
  float m11, m12, m21, m22, dx, dy;
};
static_assert(sizeof(Guid) == 16 && sizeof(D2DRectF) == 16 && sizeof(D2DMatrix3x2F) == 24);

// ---------------------------------------------------------------- slots

inline constexpr int IUNKNOWN_QUERY_INTERFACE = 0;  // (const Guid*, void**) -> status
inline constexpr int IUNKNOWN_RELEASE = 2;          // () -> unsigned 32-bit count, not a status
// IDCompositionDesktopDevice: Commit and CreateVisual in its IDCompositionDevice2 part (3..23), then its own.
inline constexpr int DCOMP_COMMIT = 3;          // ()
inline constexpr int DCOMP_CREATE_VISUAL = 6;   // (void** visual)
inline constexpr int DCOMP_CREATE_TARGET = 24;  // (HWND, BOOL topmost, void** target)
// IDCompositionTarget.
inline constexpr int TARGET_SET_ROOT = 3;  // (void* visual)
// IDCompositionVisual; overloads take two neighbouring slots, the object form first: the value forms.
inline constexpr int VISUEL_SET_OFFSET_X = 4;       // (float)
inline constexpr int VISUEL_SET_OFFSET_Y = 6;       // (float)
inline constexpr int VISUEL_SET_TRANSFORM_MAT = 8;  // (const D2DMatrix3x2F*)
inline constexpr int VISUEL_SET_CLIP_RECT = 14;     // (const D2DRectF*)
inline constexpr int VISUEL_SET_CONTENT = 15;       // (void* content or null)
inline constexpr int VISUAL_ADD = 16;               // (void* child, BOOL insert_above, void* reference)
// IDXGISwapChain, after IDXGIObject's 3..6, IDXGIDeviceSubObject's 7 and its own 8..16.
inline constexpr int SWAPCHAIN_GET_LAST_PRESENT_COUNT = 17;  // (uint32_t*)

// Interface identifiers as registry text without braces; parsed at each use.
inline constexpr std::string_view IID_DCOMP_DESKTOP = "5F4633FE-1E08-4CB8-8C75-CE24333F5602";
inline constexpr std::string_view IID_IDXGISWAPCHAIN = "310D36A0-D2E7-4C0A-AA04-6A9D23B8886A";

// ---------------------------------------------------------------- calls

// The function at slot `index` of the method table of the object at `pointeur`, typed as taking the
// interface pointer first; call it at once with that same pointer.
template <class R, class... A>
using ComMethod = R(TARV_COM_CALLCONV*)(void*, A...);

template <class R, class... A>
ComMethod<R, A...> com_methode(void* pointeur, int index) {
  void* const* table = *static_cast<void* const* const*>(pointeur);
  return reinterpret_cast<ComMethod<R, A...>>(table[index]);
}

template <class R, class... A>
R com_call(void* pointeur, int index, A... args) {
  return com_methode<R, A...>(pointeur, index)(pointeur, args...);
}

// "0x" and the 32-bit pattern in 8 upper-case digits (a failure's two's complement, never a minus sign).
std::string hresult_hex(HResult hr);

// The registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" read without any system call; none for any
// other text (never reads past the text).
std::optional<Guid> parse_guid(std::string_view texte);
// The identifier as the system reads it: ole32's CLSIDFromString on "{" texte "}" under Windows,
// parse_guid elsewhere. Only the constants above are ever given.
Guid guid(std::string_view texte);

// True when `pointeur` is non-null and answers QueryInterface for IDXGISwapChain; the reference obtained
// is released at once, so the object's count is unchanged. Never throws. Any thread.
bool swapchain_est_valide(std::uintptr_t pointeur) noexcept;

// ---------------------------------------------------------------- the tree of one window

// A failure of the composition (its text is the log's and the page's): "DCompositionCreateDevice3 : 0x...".
class CompositionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the desktop device: (identifier asked, receiver) -> status. The system's calls dcomp.dll's
// DCompositionCreateDevice3 with no rendering device (found at run time; an absent one answers
// E_NOTIMPL); tests hand a stand-in device.
using DeviceMaker = std::function<HResult(const Guid& iid, void** device)>;
DeviceMaker system_device_maker();

// UI thread only (the thread that owns the window); callers move the work there.
class ArbreComposition {
 public:
  // Device, target on `hwnd` (`au_dessus` false: beneath the window's content, which lets a transparent
  // web view show it), root visual, commit. Throws CompositionError when the device, the target or the
  // root cannot be made; nothing is called through a pointer that was not filled in.
  explicit ArbreComposition(std::intptr_t hwnd, bool au_dessus = true,
                            const DeviceMaker& make_device = system_device_maker());
  ~ArbreComposition();  // drops the tree's references to root, target and device
  ArbreComposition(const ArbreComposition&) = delete;
  ArbreComposition& operator=(const ArbreComposition&) = delete;

  // A new visual attached to nothing; the caller owns its reference. Throws when the device makes none.
  void* visuel();
  // A new visual added to the root above its other children, committed; the caller owns its reference.
  void* visuel_enfant();
  void commit();

  void* device() const { return device_; }
  void* cible() const { return cible_; }
  void* racine() const { return racine_; }

 private:
  void release_all();
  void* device_ = nullptr;
  void* cible_ = nullptr;
  void* racine_ = nullptr;
};

// ---------------------------------------------------------------- the video layer

struct LayerRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LayerRect&) const = default;
};

// The main window's one visual beneath the web view, whose content is the engine's swapchain. Made once,
// reused for every video; `cacher` takes the content away without destroying the visual or the swapchain
// (the engine keeps its own reference). Construction, lier, placer, cacher, liberer and detruire run on
// the UI thread; swapchain, rect, echelle and the presentation counters may be read from any thread.
class DCompVideoLayer {
 public:
  // Builds the tree on `hwnd_app` beneath its content and the one child visual. Throws CompositionError.
  explicit DCompVideoLayer(std::intptr_t hwnd_app, const DeviceMaker& make_device = system_device_maker());
  ~DCompVideoLayer();
  // The same without an exception: none, and the failure's text in `erreur`.
  static std::unique_ptr<DCompVideoLayer> creer(std::intptr_t hwnd_app, std::string* erreur,
                                                const DeviceMaker& make_device = system_device_maker());
  DCompVideoLayer(const DCompVideoLayer&) = delete;
  DCompVideoLayer& operator=(const DCompVideoLayer&) = delete;

  // The Linux layer gives each engine a render context here; on Windows the engine makes its own
  // composition swapchain at the open's size, so there is nothing to prepare: answers 0.
  uint64_t preparer_moteur(double /*largeur*/, double /*hauteur*/) { return 0; }
  // The swapchain becomes the visual's content (one commit). False, with nothing changed, when it is not
  // a swapchain, when SetContent refuses it (logged), or after detruire.
  bool lier(uint64_t swapchain);
  // Origin (x, y) in physical client pixels, the content rectangle (0, 0)-(max(1, largeur), max(1,
  // hauteur)) truncated to integers, scaled by (sx, sy); offset, clip and transform in that order and one
  // commit unless `sans_commit`. Non-finite or huge values are clamped before any conversion. False after
  // detruire.
  bool placer(double x, double y, double largeur, double hauteur, double sx = 1.0, double sy = 1.0,
              bool sans_commit = false);
  // Takes the content away; the visual and the swapchain survive. Harmless twice.
  void cacher();
  // Before an engine destroys its swapchain: unbinds it when it is the one shown.
  void liberer(uint64_t swapchain);
  // Hides (a failure ignored), then drops the visual and the tree; the layer is not used afterwards.
  void detruire();

  std::optional<uint64_t> swapchain() const;
  std::optional<LayerRect> rect() const;
  std::pair<double, double> echelle() const;
  // Frames presented on the bound swapchain (0 when none is bound, without any call).
  uint64_t presentations() const;
  // GetLastPresentCount on any swapchain, bound or not (0 for none or when the call fails).
  static uint64_t presentations_de(uint64_t swapchain);

 private:
  ArbreComposition* arbre_ = nullptr;  // owned
  void* visuel_ = nullptr;
  std::atomic<uint64_t> lie_{0};
  mutable std::mutex m_;
  std::optional<LayerRect> rect_;
  std::pair<double, double> echelle_{1.0, 1.0};
};

}  // namespace tarv::plateforme::composition
