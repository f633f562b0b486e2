// The player in the window: page rectangles to physical pixels, the video box inside the engine's fixed
// surface and its placement on the layer, the re-alignment after the engine presents with new margins,
// show / move / hide, detaching the layer, the page messages and the state push, the frozen screen and the
// window-level fullscreen. The page methods (page_methods.h) are defined in composition.cpp.
// Threads: page methods on bridge threads; names marked "UI thread" run there only (through the host).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/json.h"
#include "player/video_layer.h"
#include "player/geometry.h"
#include "player/moteur_video.h"
#include "jobs/fwd.h"

namespace tarv::player {

// A page rectangle as the page sent it, read: none with the reason when a value is not a finite number of
// a sane size (null, NaN, 1e308, text that is not a number).
std::optional<CssRect> css_rect_of(const Json& rect_css, std::string* erreur = nullptr);
// The same converted to physical pixels.
std::optional<Hole> rect_lecteur_ecran(std::pair<double, double> origine, double echelle, const Json& rect_css,
                                       std::string* erreur = nullptr);
// True when the rect is absent, null or an empty object (the page gave none).
bool rect_absent(const Json& rect);

struct Geometry {
  Hole trou{};
  int64_t marge = 0;
  Size surface{};
  Size boite{};
  std::array<double, 4> marges{};  // left, top, right, bottom shares
  Pose pose;
  Json to_json() const;  // the PlayerGeometry record, keys in their order
};

Pose _pose(Size boite, const Hole& trou, int64_t marge);
// The geometry of a hole at a window scale for a surface, keeping a previous box within tolerance.
Geometry geometry_for(const Hole& trou, double echelle, Size surface, std::optional<Size> previous_box);
int64_t margin_for(double echelle);
Size surface_size_for(double echelle, std::pair<int, int> plus_grand);

// Window measures through the host (1.0 and 1920 x 1080 without one).
double echelle_fenetre();
std::pair<int, int> plus_grand_ecran();
Size _taille_surface();
// The main window's native handle (0 without one), which the show and the switch give the open.
int64_t _hwnd_app();
// The geometry of a page rectangle in the window now, for the current surface and box.
Geometry _geometrie(const CssRect& rect);

// The engine's margins as its last render computed them; none without an engine.
using OsdMargins = std::array<std::optional<std::string>, 4>;
std::optional<OsdMargins> _osd_marges(MoteurVideo* moteur);
std::optional<OsdMargins> _osd_marges_de_fond(const std::shared_ptr<MoteurVideo>& moteur);
bool _nouvelle_image_presentee(Couche& couche, uint64_t avant, MoteurVideo* moteur,
                               const std::optional<OsdMargins>& osd_avant,
                               const std::function<std::optional<OsdMargins>()>& lire_osd, double max_s);

// UI thread.
void _poser_marges(MoteurVideo* moteur, const Geometry& geo);
void _appliquer_geometrie(const std::shared_ptr<Couche>& couche, const std::shared_ptr<MoteurVideo>& moteur,
                          const Geometry& geo, std::optional<int64_t> seq = std::nullopt);

// The window's layer, made on first need (UI thread); the current one or null.
std::shared_ptr<Couche> _assurer_couche();
std::shared_ptr<Couche> current_layer();

// Detaches the layer before an engine closes; at exit destroys it.
void detach_composition_layer();
void _fermer_couche();

// The composition's part of the exit: stops the player's threads, lets a frozen window paint, detaches and
// destroys the layer. The held engines' exit (`_fermer_lecteur_natif`) calls it before the engines close.
void close_composition();
// The whole exit stage: the composition, then the held engines and the current engine. Main thread, after
// the window's loop has returned.
void close_native_player();
// The player's background threads (state push, relay, re-alignments, freeze guards): joined here.
void stop_player_threads();

// Render size of engines prepared on this thread (the open's `taille`), 1280 x 720 otherwise.
std::pair<int, int> current_render_size();
class ScopedRenderSize {
 public:
  explicit ScopedRenderSize(std::pair<int, int> taille);
  ~ScopedRenderSize();
  ScopedRenderSize(const ScopedRenderSize&) = delete;
  ScopedRenderSize& operator=(const ScopedRenderSize&) = delete;

 private:
  std::optional<std::pair<int, int>> avant_;
};

// The message expression for the page.
std::string script_message(const Json& charge);
// Hands a message to the page on the relay thread (in the order given); never waits.
void _relayer_a_lapp(const std::shared_ptr<jobs::PageSink>& sink, const Json& charge);

// Test views of the state.
uint64_t frozen_token();
bool fullscreen_on();

}  // namespace tarv::player
