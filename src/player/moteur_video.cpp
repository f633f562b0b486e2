// The playback engine over libmpv: construction, accessors, event waits with the log scan, read-outs and
// the pixel sample.
#include "player/moteur_video.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "foundation/guarded.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/pyfmt.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"
#include "mediainfo/stream_labels.h"
#include "player/open_path.h"

namespace tarv::player {

namespace fnd = foundation;

// ---------------------------------------------------------------- options map

void MpvOptions::set(const std::string& key, std::string value) {
  // An existing key is replaced in place and keeps its rank. `creer` hands the options to mpv in
  // this order.
  for (auto& e : entries_)
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  entries_.emplace_back(key, std::move(value));
}

void MpvOptions::erase(const std::string& key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == key; }),
                 entries_.end());
}

const std::string* MpvOptions::get(const std::string& key) const {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  // The pointer returned above aims into `entries_`, so a later `set` or `erase` may invalidate
  // it.
  return nullptr;
}

// ---------------------------------------------------------------- small helpers

namespace {
// The reply tag of the swapchain's observation, told apart from the engine's other events by it.
constexpr uint64_t OBSERVATION_SWAPCHAIN = 0x73776170;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A null pointer gives an empty text, so the log fields can be compared without testing each one
// first.
std::string decode(const char* s) { return s ? fnd::utf8_replace_invalid(s) : std::string(); }

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.pop_back();
  return s;
}

std::string strip(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A decimal integer text (Python's int()): optional blanks and sign, digits only.
std::optional<int64_t> parse_int(std::string_view text) {
  std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  // Eighteen digits always fit in an int64, so strtoll cannot overflow. Leading zeros count too: a
  // 19-character "0000000000000000001" gives none.
  if (t.size() - i > 18) return std::nullopt;
  return std::strtoll(t.c_str(), nullptr, 10);
}

// A decimal floating-point text (Python's float()); none for anything else.
std::optional<double> parse_float(std::string_view text) {
  std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "48000 Hz" gives none. strtod does accept "inf" and "nan",
  // which is why `infos_audio` tests for a finite value afterwards.
  if (!end || *end) return std::nullopt;
  return v;
}

// Truncates toward zero and saturates: 29.97 gives 29. The bound 9.2e18 lies just under 2^63
// (about 9.223e18), so the final cast is always in range. NaN and the infinities give 0.
int64_t trunc_i(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The window layer's render preparation, read by every ordinary construction: one per process, as the
// window has one layer (empty before the layer exists; engines never shown pass their own instead).
foundation::Guarded<MoteurVideo::PrepareRender>& render_hook() {
  static foundation::Guarded<MoteurVideo::PrepareRender> h;
  return h;
}

// True the first time a library refuses an option of this name.
bool first_refusal(const std::string& library, const std::string& option) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> seen;
  std::lock_guard l(mu);
  // `emplace` reports whether the pair was new, so the test and the insertion are one step under
  // the lock, whichever engine asks first.
  return seen.emplace(library, option).second;
}

const fnd::Regex& refusal_re() {
  static const fnd::Regex re(REFUS_FLUX_PATTERN);
  return re;
}

}  // namespace

// ---------------------------------------------------------------- median colour

std::optional<std::string> median_hex(const std::vector<Pixel>& pixels) {
  if (pixels.empty()) return std::nullopt;
  // With an even count this picks the upper of the two middle values: 4 pixels give index 2, the
  // third smallest.
  size_t mid = pixels.size() / 2;
  int out[3];
  // Each channel has its own median, so the result may be a colour that no single pixel has. The
  // vector is rebuilt for each channel because nth_element reorders it.
  for (int c = 0; c < 3; ++c) {
    std::vector<int> v;
    v.reserve(pixels.size());
    for (auto& p : pixels) v.push_back(p[c]);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    out[c] = std::clamp(v[mid], 0, 255);
  }
  return fmt::format("#{:02X}{:02X}{:02X}", out[0], out[1], out[2]);
}

// Places a square of `taille` pixels around a relative point and shifts it to stay inside the
// image. With w = 1920 and taille = 5, fx = 0.5 gives centre 959.5, rounded to 960, and columns
// 958 to 962. With fx = 1 the start 1917 is pulled back to 1915, so five columns remain. An image
// narrower than `taille` starts at 0 and gives its whole width.
SampleArea sample_area(double fx, double fy, int64_t w, int64_t h, int taille) {
  int64_t half = taille / 2;
  auto first = [&](double f, int64_t size) {
    int64_t centre = static_cast<int64_t>(std::nearbyint(f * static_cast<double>(size - 1)));  // ties to even
    int64_t start = std::max<int64_t>(centre - half, 0);
    return std::min<int64_t>(start, std::max<int64_t>(size - taille, 0));
  };
  SampleArea z{};
  z.x0 = first(fx, w);
  z.y0 = first(fy, h);
  z.n = std::min<int64_t>(taille, w);
  z.lignes = std::min<int64_t>(z.y0 + taille, h) - z.y0;
  return z;
}

// ---------------------------------------------------------------- construction

void MoteurVideo::set_preparer_rendu(PrepareRender hook) { render_hook().set(std::move(hook)); }

// Returned by value: an engine under construction keeps the hook it began with even if another is
// set meanwhile.
MoteurVideo::PrepareRender MoteurVideo::preparer_rendu() { return render_hook().get(); }

std::shared_ptr<MoteurVideo> MoteurVideo::creer(const std::string& dll_path, const MpvOptions* options,
                                                std::string* error) {
  return creer(dll_path, options, error, preparer_rendu());
}

// Puts `ignore-config=` at the head of the raw yt-dlp options, keeping the caller's own after it.
// An empty text gives "ignore-config=", and "proxy=x" gives "ignore-config=,proxy=x". A text that
// already starts with it comes back unchanged, so applying this twice adds nothing.
std::string ytdl_raw_options_sans_configuration(const std::string& raw) {
  static const std::string first = "ignore-config=";
  // The prefix must be followed by the end or a comma. "ignore-config=1" is therefore another
  // setting and still gets the prefix.
  if (raw.rfind(first, 0) == 0 && (raw.size() == first.size() || raw[first.size()] == ',')) return raw;
  return raw.empty() ? first : first + "," + raw;
}

std::shared_ptr<MoteurVideo> MoteurVideo::creer(const std::string& dll_path, const MpvOptions* options_in,
                                                std::string* error, const PrepareRender& own_render) {
  // Every failure leaves through here: null to the caller, and the reason in `error` when the
  // caller passed one.
  auto fail = [&](std::string e) -> std::shared_ptr<MoteurVideo> {
    if (error) *error = std::move(e);
    return nullptr;
  };
  std::string err;
  auto lib = load_mpv(dll_path, &err);
  if (!lib) return fail(err);
  std::shared_ptr<MoteurVideo> m(new MoteurVideo());
  m->lib_ = lib;
  // mpv_create returns a handle that is not initialised yet. The log level and the options are set
  // in that state, and initialize comes only after them.
  m->ctx_ = lib->create();
  if (!m->ctx_) return fail("mpv_create a echoue");
  const char* diag = std::getenv("TARV_DIAG_YTDL");
  // Unset and empty both mean off. When on, the log level rises to "v", and `_tracer_si_log`
  // writes the `ytdl_hook` lines it would otherwise not receive.
  m->diag_ytdl_ = diag && *diag;
  lib->request_log_messages(m->ctx_, m->diag_ytdl_ ? "v" : "warn");
  MpvOptions effective = options_in ? *options_in : MpvOptions();
  const std::string* raw = effective.get("ytdl-raw-options");
  // The new value is fully built before `set` replaces the entry that `raw` points into. The
  // caller's options are not modified, as `effective` is a copy.
  effective.set("ytdl-raw-options", ytdl_raw_options_sans_configuration(raw ? *raw : ""));
  const MpvOptions* options = &effective;
  for (auto& [name, value] : options->entries()) {
    int r = lib->set_option_string(m->ctx_, name.c_str(), value.c_str());
    // An option this library does not know (or a value it refuses) is left out: the engine starts without
    // it. Said once per library and option, not at every open.
    if (r < 0 && first_refusal(lib->path, name)) fnd::log_warning("mpv_set_option_string({}={}) -> {}", name, value, r);
  }
  if (lib->initialize(m->ctx_) < 0) {
    m->fermer();  // a failed construction leaves no live handle behind
    return fail("mpv_initialize a echoue");
  }
  // The layer prepares the engines whose picture it will show: the render API's (Linux), the composition
  // swapchain's (Windows: it lets go of that swapchain before the engine destroys it).
  const std::string* vo = options ? options->get("vo") : nullptr;
  const std::string* sortie = options ? options->get("d3d11-output-mode") : nullptr;
  // The observation only queues events. The value reaches `swapchain_vue_` when one of the waits
  // reads them, so an engine whose events nobody reads reports no change.
  if (sortie && *sortie == "composition" && lib->observe_property)
    lib->observe_property(m->ctx_, OBSERVATION_SWAPCHAIN, SWAPCHAIN_PROPERTY, ::MPV_FORMAT_INT64);
  if ((vo && *vo == "libmpv") || (sortie && *sortie == "composition")) {
    if (own_render) {
      // The hook returns a text on failure and nothing on success. On failure the engine is closed
      // here, which also runs any before-destroy hook that was registered on it.
      if (auto e = own_render(*m)) {
        m->fermer();
        return fail(*e);
      }
    }
  }
  return m;
}

std::optional<int64_t> MoteurVideo::prendre_swapchain_changee() {
  // Reading clears the flag, so a change is handed to one caller only. Several changes between two
  // calls collapse into the latest value, and 0 stands for a property that had no usable value.
  if (!swapchain_changee_.exchange(false)) return std::nullopt;
  return swapchain_vue_.load();
}

MoteurVideo::~MoteurVideo() {
  // An explicit `fermer` has already nulled the handle, in which case nothing is left to do.
  if (ouvert()) fermer();
}

bool MoteurVideo::ouvert() const {
  // The answer can be outdated as soon as the lock is released. The accessors therefore test
  // `ctx_` again under their own lock instead of relying on this one.
  std::shared_lock l(engine_lock_);
  return ctx_ != nullptr;
}

// ---------------------------------------------------------------- accessors

int MoteurVideo::commande(const std::vector<std::string>& args) {
  // The shared lock keeps the handle alive for the whole call: `fermer` needs the exclusive one
  // and waits. Several threads may be inside mpv at the same time.
  std::shared_lock l(engine_lock_);
  if (!ctx_) return MPV_ERROR_UNINITIALIZED;
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.c_str());
  // mpv finds the end of the arguments by this null pointer. The other pointers borrow the strings
  // of `args`, which outlive the call.
  argv.push_back(nullptr);
  return lib_->command(ctx_, argv.data());
}

// The `_locked` readers expect `engine_lock_` to be held, shared at least. A read-out of many
// properties thus locks once, and the handle cannot vanish between two reads.
std::optional<std::string> MoteurVideo::text_locked(const std::string& nom) {
  if (!ctx_) return std::nullopt;
  char* s = lib_->get_property_string(ctx_, nom.c_str());
  if (!s) return std::nullopt;
  std::string out = fnd::utf8_replace_invalid(s);
  // mpv allocated the text, so it goes back through mpv's own free, once it has been copied.
  lib_->free(s);
  return out;
}

std::optional<double> MoteurVideo::number_locked(const std::string& nom) {
  if (!ctx_) return std::nullopt;
  double v = 0;
  if (lib_->get_property(ctx_, nom.c_str(), ::MPV_FORMAT_DOUBLE, &v) < 0) return std::nullopt;
  return v;
}

bool MoteurVideo::bool_locked(const std::string& nom) {
  auto t = text_locked(nom);
  // An unavailable property counts as false here, whereas `booleen` reports it as none.
  return t && *t == "yes";
}

std::optional<std::string> MoteurVideo::texte(const std::string& nom) {
  std::shared_lock l(engine_lock_);
  return text_locked(nom);
}

std::optional<double> MoteurVideo::nombre(const std::string& nom) {
  std::shared_lock l(engine_lock_);
  return number_locked(nom);
}

std::optional<bool> MoteurVideo::booleen(const std::string& nom) {
  auto t = texte(nom);
  if (!t) return std::nullopt;
  return *t == "yes";
}

std::optional<int64_t> MoteurVideo::entier(const std::string& nom) {
  std::shared_lock l(engine_lock_);
  if (!ctx_) return std::nullopt;
  int64_t v = 0;
  if (lib_->get_property(ctx_, nom.c_str(), ::MPV_FORMAT_INT64, &v) < 0) return std::nullopt;
  return v;
}

// The text form that `poser` gives mpv, which converts it to the property's own type. Booleans
// become "yes" or "no", the words that `bool_locked` and `booleen` read back.
std::string MoteurVideo::text_value(const Value& valeur) {
  if (auto b = std::get_if<bool>(&valeur)) return *b ? "yes" : "no";
  if (auto s = std::get_if<std::string>(&valeur)) return *s;
  if (auto d = std::get_if<double>(&valeur)) return fnd::float_repr(*d);
  return std::to_string(std::get<int64_t>(valeur));
}

int MoteurVideo::poser(const std::string& nom, const Value& valeur) {
  std::string v = text_value(valeur);
  std::shared_lock l(engine_lock_);
  if (!ctx_) return MPV_ERROR_UNINITIALIZED;
  return lib_->set_property_string(ctx_, nom.c_str(), v.c_str());
}

// ---------------------------------------------------------------- log scan

std::vector<std::string> MoteurVideo::erreurs_ytdl() const {
  std::lock_guard l(champs_);
  return ytdl_errors_;
}

// Sees every event that `wait_locked` takes from the queue. mpv keeps an event's data valid only
// until the next wait on the handle, so whatever is needed later is copied here.
void MoteurVideo::_tracer_si_log(const _MpvEvent* ev) {
  if (ev && ev->event_id == MPV_EVENT_PROPERTY_CHANGE && ev->reply_userdata == OBSERVATION_SWAPCHAIN) {
    const auto* p = static_cast<const _MpvEventProperty*>(ev->data);
    const int64_t v = p && p->format == MPV_FORMAT_INT64 && p->data ? *static_cast<const int64_t*>(p->data) : 0;
    // The value is stored before the flag is raised, so a reader that sees the flag reads this
    // value or a newer one. A notification repeating the same value raises nothing.
    if (swapchain_vue_.exchange(v) != v) swapchain_changee_ = true;
    return;
  }
  if (!ev || ev->event_id != MPV_EVENT_LOG_MESSAGE || !ev->data) return;
  auto* msg = static_cast<const _MpvLogMessage*>(ev->data);
  std::string text = rstrip(decode(msg->text));
  std::string prefix = decode(msg->prefix);
  std::string level = decode(msg->level);
  if (text.empty()) return;
  // Runs on the waiting thread, which holds `engine_lock_` shared. The callback must not close
  // this engine: `fermer` would wait for that same lock forever.
  if (on_log) on_log(prefix, level, text);
  if (prefix == "ytdl_hook" && (level == "error" || level == "fatal")) {
    std::lock_guard l(champs_);
    // Bounded: a looping hook must not grow the list without end; the latest lines are the telling ones.
    if (ytdl_errors_.size() >= YTDL_ERRORS_MAX) ytdl_errors_.erase(ytdl_errors_.begin());
    ytdl_errors_.push_back(text);
  } else if (prefix == "timeline" && text.find("failed to load segment") != std::string::npos) {
    // `attendre_flux` reads this flag at its next turn and gives up without using the rest of its
    // timeout.
    segment_perdu = true;
  } else if (prefix == "curl" || prefix == "ffmpeg") {
    // Every matching line counts as a refusal, and one whose first group is "429" raises both
    // counters. `attendre_flux` stops as soon as the first counter is above zero.
    if (auto m = refusal_re().search(text)) {
      refus_flux.fetch_add(1);
      if (m->group(1) == "429") refus_429.fetch_add(1);
    }
  }
  // These levels end here. Only the more severe ones go on to the warning log.
  if (level == "info" || level == "v" || level == "debug" || level == "trace") {
    if (prefix == "ytdl_hook" && text.find("json-subprocess-result") == std::string::npos) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      fnd::log_info("diag ytdl | {} | {}", ms, fnd::utf8_prefix(text, 600));
    }
    return;
  }
  _journaliser_avertissement(prefix, text);
}

void MoteurVideo::_journaliser_avertissement(const std::string& prefixe, const std::string& texte) {
  int64_t count;
  {
    std::lock_guard l(champs_);
    auto key = std::make_pair(prefixe, texte);
    auto it = warnings_.find(key);
    // Counts per prefix and text. Once the map holds WARNINGS_MAX entries a new text is not stored
    // and its count stays 1, while the texts already known keep counting.
    count = (it == warnings_.end() ? 0 : it->second) + 1;
    if (it != warnings_.end()) it->second = count;
    else if (warnings_.size() < WARNINGS_MAX) warnings_.emplace(key, count);
  }
  // The first occurrence is written, then those whose count is a multiple of MPV_LOG_REPETITION.
  // The log call comes after the block, so `champs_` is not held while writing.
  if (count == 1) fnd::log_warning("mpv[{}]: {}", prefixe, texte);
  else if (count % MPV_LOG_REPETITION == 0) fnd::log_warning("mpv[{}]: {} (x{})", prefixe, texte, count);
}

// ---------------------------------------------------------------- waits

const _MpvEvent* MoteurVideo::wait_locked(double timeout) {
  // Null means that the engine is closed. A wait that times out gives an event with the id
  // MPV_EVENT_NONE instead, and callers rely on that difference.
  if (!ctx_) return nullptr;
  auto* ev = reinterpret_cast<const _MpvEvent*>(lib_->wait_event(ctx_, timeout));
  _tracer_si_log(ev);
  return ev;
}

// Returns the seconds waited, or none on timeout, cancellation, closing, shutdown or an event of
// `echec`. Other events met on the way are consumed and only scanned for logs, so they cannot be
// waited for afterwards.
std::optional<double> MoteurVideo::attendre(int evenement, double timeout, const std::set<int>& echec) {
  double start = now_s();
  for (;;) {
    double elapsed = now_s() - start;
    // Tested before any event is read: a timeout of 0 returns none even if the wanted event is
    // already queued.
    if (elapsed >= timeout || annule) return std::nullopt;
    std::shared_lock l(engine_lock_);
    // Waits in slices of 50 ms and releases the lock between them, which gives `fermer` a chance
    // to take it and lets `annule` be noticed soon.
    const _MpvEvent* ev = wait_locked(0.05);
    if (!ev) return std::nullopt;  // closed meanwhile
    int id = ev->event_id;
    // Compared before the failure ids, so an id present in both counts as success.
    if (id == evenement) return now_s() - start;
    if (id == MPV_EVENT_SHUTDOWN || echec.count(id)) return std::nullopt;
  }
}

// Waits until mpv knows the format of a decoded picture or sound: either is enough, so a file with
// sound alone succeeds too.
bool MoteurVideo::attendre_flux(double timeout) {
  double start = now_s();
  while (now_s() - start < timeout) {
    if (annule || segment_perdu || refus_flux > 0) return false;
    std::shared_lock l(engine_lock_);
    if (!ctx_) return false;
    // The properties are read before waiting for an event, so a stream that is already decoding
    // succeeds at the first turn.
    auto vp = text_locked("video-params/pixelformat");
    auto ap = text_locked("audio-params/format");
    if ((vp && !vp->empty()) || (ap && !ap->empty())) return true;
    const _MpvEvent* ev = wait_locked(0.05);
    if (!ev) return false;
    // Neither event can be followed by a format for this file, so the remaining time is not spent.
    if (ev->event_id == MPV_EVENT_END_FILE || ev->event_id == MPV_EVENT_SHUTDOWN) return false;
  }
  return false;
}

void MoteurVideo::vider_evenements() {
  std::shared_lock l(engine_lock_);
  for (;;) {
    // A zero timeout never blocks, and MPV_EVENT_NONE marks the empty queue. The events dropped
    // here still pass through the log scan.
    const _MpvEvent* ev = wait_locked(0);
    if (!ev || ev->event_id == MPV_EVENT_NONE) return;
  }
}

bool MoteurVideo::ouvrir(const std::string& source, double timeout) {
  commande({"loadfile", source});
  double start = now_s();
  bool charge = attendre(MPV_EVENT_FILE_LOADED, timeout, {MPV_EVENT_END_FILE}).has_value();
  // Tells a timeout from a load that failed by itself. With a timeout of 10 s, a failure after 3 s
  // leaves this false, and one at 9.9 s or later counts as expired. A cancelled open is never
  // marked as expired.
  expire = !charge && !annule && (now_s() - start) >= timeout - 0.1;
  // Log lines about the failure may still be queued: draining them fills `ytdl_errors_` before the
  // caller reads it. It also keeps an old end-of-file event from ending the next wait.
  if (!charge && !annule && ouvert()) vider_evenements();
  return charge;
}

// Can be called again: the second time there is neither hook nor handle, and nothing happens.
void MoteurVideo::fermer() {
  BeforeDestroy hook;
  {
    // The hook is taken out under `champs_`, so two closes at once cannot both run it. The lock is
    // released before the call because the hook may use accessors that take `champs_`.
    std::lock_guard l(champs_);
    hook = std::move(avant_destruction_);
    avant_destruction_ = nullptr;
  }
  // The render layer's clean-up runs before the exclusive lock: it may wait for the UI thread, which only
  // ever try-locks an engine.
  if (hook) {
    if (auto e = hook()) fnd::log_warning("lecteur : liberation du rendu : {}", *e);
  }
  // Waits for the calls in progress, event waits included, before the handle is destroyed.
  std::unique_lock l(engine_lock_);
  if (ctx_) lib_->terminate_destroy(ctx_);
  // From here every accessor sees a closed engine and returns its empty answer or
  // MPV_ERROR_UNINITIALIZED.
  ctx_ = nullptr;
}

void MoteurVideo::set_jeton_rendu(std::optional<uint64_t> jeton) {
  std::lock_guard l(champs_);
  jeton_ = jeton;
}
std::optional<uint64_t> MoteurVideo::jeton_rendu() const {
  std::lock_guard l(champs_);
  return jeton_;
}
void MoteurVideo::set_avant_destruction(BeforeDestroy f) {
  std::lock_guard l(champs_);
  avant_destruction_ = std::move(f);
}
std::optional<WaveformAnswer> MoteurVideo::onde_url() const {
  std::lock_guard l(champs_);
  return onde_url_;
}
void MoteurVideo::set_onde_url(WaveformAnswer reponse) {
  std::lock_guard l(champs_);
  onde_url_ = std::move(reponse);
}

// ---------------------------------------------------------------- read-outs

Json MoteurVideo::pistes() {
  // The three arrays exist even when the engine is closed or has no track, so the page can read
  // them without a test.
  Json out = {{"video", Json::array()}, {"audio", Json::array()}, {"sub", Json::array()}};
  std::shared_lock l(engine_lock_);
  auto count_text = text_locked("track-list/count");
  auto count = parse_int(count_text.value_or("0"));
  if (!count) return out;
  // The count comes from mpv as text. The loop is capped at 10000 tracks, and a zero or negative
  // count runs no turn.
  for (int64_t n = 0; n < std::min<int64_t>(*count, 10000); ++n) {
    std::string base = "track-list/" + std::to_string(n) + "/";
    auto type = text_locked(base + "type");
    if (!type || (*type != "video" && *type != "audio" && *type != "sub")) continue;
    auto lang = text_locked(base + "lang");
    auto title = text_locked(base + "title");
    auto channels = text_locked(base + "demux-channel-count");
    std::vector<std::string> parts;
    auto name = mediainfo::_media_info_track_language_name(lang);
    if (name && !name->empty()) parts.push_back(*name);
    // A title that only names the language again ("English", "eng" or "en" on an English track) is said once.
    const auto title_names = title ? mediainfo::_media_info_track_language_name(title) : std::nullopt;
    if (title && !title->empty() &&
        !(name && title_names && foundation::ascii_lower(*title_names) == foundation::ascii_lower(*name)))
      parts.push_back(*title);
    if (*type == "audio" && channels && !channels->empty()) parts.push_back(*channels + "ch");
    std::string label;
    // Joins the parts with a middle dot: an English audio track titled "Commentary" with 6
    // channels gives "English · Commentary · 6ch".
    for (size_t i = 0; i < parts.size(); ++i) label += (i ? " \xC2\xB7 " : "") + parts[i];
    // The number is the rank in mpv's whole list, not within the type: an unnamed audio track at
    // index 1 becomes "audio 2".
    if (label.empty()) label = *type + " " + std::to_string(n + 1);
    auto id = text_locked(base + "id");
    auto codec = text_locked(base + "codec");
    Json entry = Json::object();
    // Kept as mpv's text, the same form as `audioId` and `subId` in `etat`, so the two can be
    // compared directly.
    entry["id"] = id ? Json(*id) : Json(nullptr);
    entry["label"] = label;
    entry["lang"] = lang.value_or("");
    entry["codec"] = codec.value_or("");
    entry["default"] = bool_locked(base + "default");
    entry["selected"] = bool_locked(base + "selected");
    out[*type].push_back(std::move(entry));
  }
  return out;
}

bool MoteurVideo::audio_seul() {
  std::shared_lock l(engine_lock_);
  auto count = parse_int(text_locked("track-list/count").value_or("0"));
  if (!count) return false;
  bool audio = false;
  for (int64_t n = 0; n < std::min<int64_t>(*count, 10000); ++n) {
    std::string base = "track-list/" + std::to_string(n) + "/";
    auto type = text_locked(base + "type");
    if (type == "audio") audio = true;
    // Cover art appears as a video track but does not count as one. The first real video track
    // settles the answer.
    if (type == "video" && !bool_locked(base + "albumart")) return false;
  }
  // Without any audio track this is false, so a file that has only a cover is not taken for sound.
  return audio;
}

Json MoteurVideo::infos_audio() {
  std::shared_lock l(engine_lock_);
  // Gives null for an absent, unreadable, non-finite or zero value, so the page has a single form
  // of "unknown". "44100" gives 44100.
  auto int_property = [&](const char* nom) -> Json {
    auto t = text_locked(nom);
    auto v = parse_float(t && !t->empty() ? *t : "0");
    if (!v || !std::isfinite(*v)) return nullptr;
    int64_t i = trunc_i(*v);
    return i == 0 ? Json(nullptr) : Json(i);
  };
  auto codec = text_locked("current-tracks/audio/codec");
  Json out = Json::object();
  out["codec"] = codec && !codec->empty() ? Json(*codec) : Json(nullptr);
  out["samplerate"] = int_property("current-tracks/audio/demux-samplerate");
  out["channels"] = int_property("current-tracks/audio/demux-channel-count");
  out["bitrate"] = int_property("current-tracks/audio/demux-bitrate");
  // The file's own tags, for the sound panel (absent ones stay null).
  for (const char* key : {"artist", "album", "title"}) {
    auto v = text_locked(std::string("metadata/by-key/") + key);
    out[key] = v && !v->empty() ? Json(*v) : Json(nullptr);
  }
  return out;
}

Json MoteurVideo::etat() {
  std::shared_lock l(engine_lock_);
  // A zero reading takes the default too. This matters only for `speed`, whose default is 1.0; the
  // other defaults are 0 already.
  auto num = [&](const char* nom, double defaut) {
    auto v = number_locked(nom);
    return v && *v != 0 && std::isfinite(*v) ? *v : defaut;
  };
  auto txt = [&](const char* nom) -> Json {
    auto t = text_locked(nom);
    return t ? Json(*t) : Json(nullptr);
  };
  // The rate declared by the container comes first, and mpv's measured estimate is used only when
  // that one is missing or zero.
  double fps = num("container-fps", 0.0);
  if (fps == 0.0) fps = num("estimated-vf-fps", 0.0);
  int64_t dw = trunc_i(num("dwidth", 0)), dh = trunc_i(num("dheight", 0));
  int64_t rot = trunc_i(num("video-out-params/rotate", 0));
  // A quarter turn swaps the display size: 1920x1080 at 90 gives dw 1080 and dh 1920. Adding 180
  // brings negative angles into range, so -90 and 270 both reduce to 90, while 180 reduces to 0.
  // `width` and `height` stay unrotated.
  if (((rot % 180) + 180) % 180 == 90) std::swap(dw, dh);
  Json s = Json::object();
  s["position"] = num("time-pos", 0.0);
  s["duration"] = num("duration", 0.0);
  s["paused"] = bool_locked("pause");
  s["volume"] = num("volume", 0.0);
  s["muted"] = bool_locked("mute");
  s["speed"] = num("speed", 1.0);
  s["fps"] = fps;
  s["width"] = trunc_i(num("width", 0));
  s["height"] = trunc_i(num("height", 0));
  s["dw"] = dw;
  s["dh"] = dh;
  s["buffered"] = num("demuxer-cache-time", 0.0);
  s["seeking"] = bool_locked("seeking");
  s["idle"] = bool_locked("idle-active");
  s["audioId"] = txt("current-tracks/audio/id");
  s["subId"] = txt("current-tracks/sub/id");
  s["videoCodec"] = txt("video-codec");
  s["hwdec"] = txt("hwdec-current");
  s["eof"] = bool_locked("eof-reached");
  return s;
}

// ---------------------------------------------------------------- pixel sample

std::optional<std::vector<Pixel>> MoteurVideo::echantillon_brut(double fx, double fy, int taille) {
  // NaN would pass through the clamps below, so non-finite positions are refused first. Finite
  // ones outside the image are moved to its edge.
  if (!std::isfinite(fx) || !std::isfinite(fy) || taille < 1 || taille > 1024) return std::nullopt;
  fx = std::clamp(fx, 0.0, 1.0);
  fy = std::clamp(fy, 0.0, 1.0);
  std::shared_lock l(engine_lock_);
  // These two entry points may be absent from the loaded library, in which case there is no
  // sample.
  if (!ctx_ || !lib_->command_ret || !lib_->free_node_contents) return std::nullopt;
  const char* args[] = {"screenshot-raw", "video", nullptr};
  mpv_node result{};
  if (lib_->command_ret(ctx_, args, &result) < 0) return std::nullopt;
  // Frees mpv's result on every return below. `data` points into that result, so pixels are copied
  // out and no pointer leaves this function. Being declared after the lock, it runs while the lock
  // is still held.
  struct Freer {
    const MpvLib* lib;
    mpv_node* node;
    ~Freer() { lib->free_node_contents(node); }
  } freer{lib_.get(), &result};
  auto* node = reinterpret_cast<const _MpvNode*>(&result);
  if (node->format != MPV_FORMAT_NODE_MAP || !node->u.list) return std::nullopt;
  std::optional<int64_t> w, h, stride;
  // Used when the result names no format.
  std::string format = "bgr0";
  const _MpvByteArray* data = nullptr;
  const _MpvNodeList* list = node->u.list;
  // Entries are recognised by name and type, in whatever order they come. Unknown ones are
  // skipped, and a missing size or buffer is caught after the loop.
  for (int32_t i = 0; i < list->num; ++i) {
    std::string key = decode(list->keys ? list->keys[i] : nullptr);
    const _MpvNode& v = list->values[i];
    if (v.format == MPV_FORMAT_INT64) {
      if (key == "w") w = v.u.int64;
      if (key == "h") h = v.u.int64;
      if (key == "stride") stride = v.u.int64;
    } else if (v.format == MPV_FORMAT_STRING && key == "format") {
      format = decode(v.u.string);
    } else if (v.format == MPV_FORMAT_BYTE_ARRAY && key == "data") {
      data = v.u.ba;
    }
  }
  if (!w || !h || !stride || *w <= 0 || *h <= 0 || *stride <= 0 || !data || !data->data) return std::nullopt;
  // The four accepted layouts all use 4 bytes per pixel, which the offsets below depend on. The
  // fourth byte is ignored.
  if (format != "bgr0" && format != "bgra" && format != "rgba" && format != "rgb0") return std::nullopt;
  // libmpv's buffer is trusted only as far as its own size says: a short stride or buffer gives no sample.
  if (*stride < *w * 4 || *h > INT64_MAX / *stride) return std::nullopt;
  auto z = sample_area(fx, fy, *w, *h, taille);
  bool bgr = format.rfind("bgr", 0) == 0;
  std::vector<Pixel> out;
  const auto* bytes = static_cast<const unsigned char*>(data->data);
  for (int64_t y = z.y0; y < z.y0 + z.lignes; ++y) {
    // Byte offset of the row's first sampled pixel. With a stride of 7680, y = 2 and x0 = 10 give
    // 15400, and 5 pixels need the buffer to reach 15420.
    uint64_t off = static_cast<uint64_t>(y) * static_cast<uint64_t>(*stride) + static_cast<uint64_t>(z.x0) * 4;
    if (off + static_cast<uint64_t>(z.n) * 4 > data->size) return std::nullopt;
    for (int64_t i = 0; i < z.n; ++i) {
      const unsigned char* p = bytes + off + i * 4;
      // Both byte orders come out as red, green, blue, the order `median_hex` writes.
      out.push_back(bgr ? Pixel{p[2], p[1], p[0]} : Pixel{p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace tarv::player
