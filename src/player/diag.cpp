// The player's diagnostic lines.
#include "player/diag.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/pyfmt.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "player/diag_hook.h"

namespace tarv::player {

namespace {

// Seconds from an arbitrary origin, so only the difference between two readings means anything;
// _diag_lecture compares a reading with the one it stored.
double diag_now() {
  auto h = composition_state().playback_diag_clock.get();
  if (h) return h();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An absent, NaN or infinite property becomes 0, so a health line shows an unreadable value as a
// plain zero and truncated_int gets finite numbers from here.
double num(MoteurVideo& m, const char* nom) {
  auto v = m.nombre(nom);
  return (v && std::isfinite(*v)) ? *v : 0.0;
}

// Cuts toward zero before formatting: 2.9 gives "2", where the format alone would round to "3".
std::string truncated_int(double v) { return fmt::format("{:.0f}", std::trunc(v)); }

}  // namespace

bool diag_enabled(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v;
}

bool _diag_fs_actif() { return diag_enabled("TARV_DIAG_FS"); }

int64_t diag_t_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string diag_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative, pass
  // the test below 0x20 and be escaped. Here they go through unchanged, while 0x1B becomes \x1b.
  for (unsigned char c : t) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

void _diag_fs(const std::string& source, const std::string& detail) {
  if (!_diag_fs_actif()) return;
  foundation::log_info(fmt::format("diag fs | {} | {} | {}", diag_t_ms(), source, diag_text(detail)));
}

// No environment switch is tested here, unlike in _diag_fs. Event lines follow the field order of
// _diag_fs, with e[0] in the place of the time and "page" as the source.
void diag_page(const DiagRequest& report) {
  for (const auto& m : report.moves) {
    std::string ligne = "diag deplacement | page";
    for (const auto& t : m) ligne += " | " + t;
    foundation::log_info(ligne);
  }
  for (const auto& e : report.events)
    foundation::log_info("diag fs | " + e[0] + " | page | " + diag_text(e[1]) + " | " + diag_text(e[2]));
}

std::optional<ProcessHealth> process_health() {
#ifdef _WIN32
  return process_health_windows();
#else
  return process_health_linux();
#endif
}

std::string playback_diag_line(const PlaybackReadings& l, const std::optional<ProcessHealth>& health) {
  uint64_t handles = health ? health->handles : 0;
  // A failed health read shows as rss_mo=-1, which no real reading gives; handles=0 alone would
  // not tell.
  int64_t rss = health ? health->rss_mo : -1;
  return fmt::format(
      "diag lecture | pos={:.1f} | fps_src={:.2f} | fps_out={:.2f} | drop_vo={} | drop_dec={} | retard_vo={} | "
      "avsync={:+.4f} | hwdec={} | handles={} | rss_mo={}",
      l.pos, l.fps_src, l.fps_out, truncated_int(l.drop_vo), truncated_int(l.drop_dec), truncated_int(l.retard_vo),
      l.avsync, l.hwdec ? diag_text(*l.hwdec) : std::string("None"), handles, rss);
}

void _diag_lecture(MoteurVideo& moteur) {
  if (!diag_enabled("TARV_DIAG_LECTURE")) return;
  double t = diag_now();
  // The test and the new mark share one call. With the mark at 10, a call at 14.9 is refused and
  // leaves the mark alone, while one at 15 passes and moves it. The engine is read only after this
  // decision.
  bool due = composition_state().playback_diag_t.with([&](double& dernier) {
    if (t - dernier < 5.0) return false;
    dernier = t;
    return true;
  });
  if (!due) return;
  PlaybackReadings l;
  l.pos = num(moteur, "time-pos");
  l.fps_src = num(moteur, "container-fps");
  l.fps_out = num(moteur, "estimated-vf-fps");
  l.drop_vo = num(moteur, "frame-drop-count");
  l.drop_dec = num(moteur, "decoder-frame-drop-count");
  l.retard_vo = num(moteur, "vo-delayed-frame-count");
  l.avsync = num(moteur, "avsync");
  l.hwdec = moteur.texte("hwdec-current");
  foundation::log_info(playback_diag_line(l, process_health()));
}

void set_horloge_diag(std::function<double()> h) { composition_state().playback_diag_clock.set(std::move(h)); }

// Far below any clock reading, so the next difference exceeds 5 s and a line is due at once.
void reset_playback_diag() { composition_state().playback_diag_t.set(-1e18); }

void _diag_fs_armer(intptr_t hwnd_app) {
  // With the switch off at this moment no hook is installed; once installed, _diag_fs still tests
  // the switch for each message.
  if (!_diag_fs_actif()) return;
  install_fs_hook(hwnd_app, [](const std::string& detail) { _diag_fs("os", detail); });
}

}  // namespace tarv::player

namespace tarv::player {

void player_diag(const DiagRequest& report) {
  try {
    player::diag_page(report);
  } catch (...) {
    // The page's diagnostics are best effort: a line that could not be written is left out.
  }
}

}  // namespace tarv::player
