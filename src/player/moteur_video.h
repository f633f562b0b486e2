// The playback engine: one libmpv instance for one playback, its event waits with the scan of libmpv's log,
// its read-outs for the page (tracks, audio-only test, audio facts, state) and the colour picker's sample.
// Engines are held by shared_ptr. Every libmpv call runs under the engine's own shared lock and `fermer`
// takes it exclusively, so a read-out racing a close finds the engine closed instead of a freed handle.
// Any thread; one thread at a time consumes an engine's events.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/json.h"
#include "player/audio_results.h"
#include <array>

#include "player/mpv_binding.h"

namespace tarv::player {

// An ordered option map: entries are applied in order; replacing a key keeps its place.
class MpvOptions {
 public:
  void set(const std::string& key, std::string value);
  void erase(const std::string& key);
  const std::string* get(const std::string& key) const;
  bool contains(const std::string& key) const { return get(key) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

using Pixel = std::array<int, 3>;

// libmpv's "ytdl-raw-options" with "ignore-config=" as its first entry: the hook's own yt-dlp run then reads
// no configuration file of the user, like every other yt-dlp run. Every engine gets its options through it.
std::string ytdl_raw_options_sans_configuration(const std::string& raw);

// "#" and the per-channel median (the upper middle value) in upper-case hex; none for no pixels.
std::optional<std::string> median_hex(const std::vector<Pixel>& pixels);

// The square of a pixel sample inside a w x h frame: first column and row, columns, rows.
struct SampleArea {
  int64_t x0, y0, n, lignes;
};
SampleArea sample_area(double fx, double fy, int64_t w, int64_t h, int taille);

class MoteurVideo {
 public:
  using Value = std::variant<bool, std::string, double, int64_t>;
  // The render hook: prepares the engine's render context before its first file. Answers an error text.
  using PrepareRender = std::function<std::optional<std::string>(MoteurVideo&)>;
  // A clean-up run once by `fermer` before the handle goes; answers an error text.
  using BeforeDestroy = std::function<std::optional<std::string>()>;

  // Loads the library, creates and initialises the instance; none with the reason in `error`
  // ("mpv_create a echoue", "mpv_initialize a echoue", the loader's or the hook's message).
  static std::shared_ptr<MoteurVideo> creer(const std::string& dll_path, const MpvOptions* options, std::string* error);
  // The same with a render hook of this engine's own instead of the class-wide one (an engine that renders
  // off screen, never shown by the window's layer).
  static std::shared_ptr<MoteurVideo> creer(const std::string& dll_path, const MpvOptions* options, std::string* error,
                                            const PrepareRender& own_render);
  ~MoteurVideo();
  MoteurVideo(const MoteurVideo&) = delete;
  MoteurVideo& operator=(const MoteurVideo&) = delete;

  // Class-wide render hook, set once by the composition (Linux); read by every construction.
  static void set_preparer_rendu(PrepareRender hook);
  static PrepareRender preparer_rendu();

  // ---- accessors (none / a negative status once closed) ----
  int commande(const std::vector<std::string>& args);
  std::optional<std::string> texte(const std::string& nom);
  std::optional<double> nombre(const std::string& nom);
  std::optional<bool> booleen(const std::string& nom);
  std::optional<int64_t> entier(const std::string& nom);
  int poser(const std::string& nom, const Value& valeur);
  static std::string text_value(const Value& valeur);

  // ---- events, open, close ----
  std::optional<double> attendre(int evenement, double timeout = 30.0, const std::set<int>& echec = {});
  bool attendre_flux(double timeout);
  void vider_evenements();
  bool ouvrir(const std::string& source, double timeout = 120.0);
  void fermer();
  // The log scan of one event (exposed for the table tests of the scan rules).
  void _tracer_si_log(const _MpvEvent* ev);
  void _journaliser_avertissement(const std::string& prefixe, const std::string& texte);

  // ---- read-outs ----
  Json pistes();
  bool audio_seul();
  Json infos_audio();
  Json etat();

  // ---- colour picker ----
  std::optional<std::vector<Pixel>> echantillon_brut(double fx, double fy, int taille = 5);

  // ---- state ----
  bool ouvert() const;  // `ctx` still set
  const MpvLib& lib() const { return *lib_; }
  mpv_handle* ctx_for_render() const { return ctx_; }  // for the render layer, under its own rules
  bool diag_ytdl() const { return diag_ytdl_; }
  std::vector<std::string> erreurs_ytdl() const;
  std::atomic<int> refus_flux{0};
  std::atomic<int> refus_429{0};
  std::atomic<bool> segment_perdu{false};
  std::atomic<bool> annule{false};
  std::atomic<bool> authentifie{false};
  std::atomic<bool> expire{false};
  std::atomic<bool> flux_coupe{false};  // the state push stopped a refused stream: never held
  // The Linux layer's render token and clean-up.
  // The composition swapchain as the engine last told it (its `display-swapchain` property, watched from the
  // engine's creation on Windows: the engine makes a new one when it re-creates its video output), once per
  // change: the new address, 0 when the engine has none any more; none while it has not changed. Read from
  // the events any waiting thread drains.
  std::optional<int64_t> prendre_swapchain_changee();

  void set_jeton_rendu(std::optional<uint64_t> jeton);
  std::optional<uint64_t> jeton_rendu() const;
  void set_avant_destruction(BeforeDestroy f);
  // The waveform of a link sound: the one dump of the cache this engine may make is claimed here, and its
  // answer is kept for every later call (a second dump would block the engine).
  std::atomic<bool> onde_lancee{false};
  std::optional<WaveformAnswer> onde_url() const;
  void set_onde_url(WaveformAnswer reponse);
  // A per-engine hook of the log scan (tests count log lines); null by default.
  std::function<void(const std::string& prefix, const std::string& level, const std::string& text)> on_log;

  static constexpr size_t YTDL_ERRORS_MAX = 200;
  static constexpr size_t WARNINGS_MAX = 500;

 private:
  MoteurVideo() = default;
  std::optional<std::string> text_locked(const std::string& nom);
  std::optional<double> number_locked(const std::string& nom);
  bool bool_locked(const std::string& nom);
  const _MpvEvent* wait_locked(double timeout);

  std::shared_ptr<const MpvLib> lib_;
  mpv_handle* ctx_ = nullptr;
  mutable std::shared_mutex engine_lock_;
  bool diag_ytdl_ = false;
  mutable std::mutex champs_;  // ytdl_errors_, warnings_, jeton_, avant_destruction_, onde_url_
  std::vector<std::string> ytdl_errors_;
  std::map<std::pair<std::string, std::string>, int64_t> warnings_;
  std::optional<uint64_t> jeton_;
  std::atomic<int64_t> swapchain_vue_{0};
  std::atomic<bool> swapchain_changee_{false};
  BeforeDestroy avant_destruction_;
  std::optional<WaveformAnswer> onde_url_;
};

}  // namespace tarv::player
