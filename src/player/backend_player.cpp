// The player's page methods of the engine (player_*) and the open path on the process-wide player state.

#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fmt/format.h>
#include <thread>
#include <variant>

#include "ffmpeg/media_sniff.h"
#include "config/backend_constants.h"
#include "linkrules/jobcommand.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyfmt.h"
#include "infocache/infocache.h"
#include "jobs/job_support.h"
#include "plateforme/child_process.h"
#include "tools/node_runtime.h"
#include "player/page_methods.h"
#include "jobs/seams.h"
#include "player/held_engines.h"
#include "player/hdr.h"
#include "player/player_state.h"
#include "player/composition.h"
#include "player/open_path.h"
#include "player/player_rules.h"
#ifdef _WIN32
#include "plateforme/plateforme_composition.h"
#endif

namespace tarv::player {

namespace cb = config::backend;
namespace fnd = foundation;
using jobs::seams::CookieSource;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

Json err(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

// An open that failed keeps its own sentence as the error; the cause, said as Media info and Downloads say
// it, goes beside it for the page to show.
Json err_because(const std::string& e, const std::optional<std::string>& cause) {
  Json r = err(e);
  if (cause) r["cause"] = *cause;
  return r;
}

bool starts_with_ci(const std::string& s, const char* p) {
  return foundation::ascii_lower(s.substr(0, std::strlen(p))) == p;
}

// A usable current engine (set and still open), or null.
Moteur usable_engine() {
  auto m = engine_state().moteur.get();
  return m && m->ouvert() ? m : nullptr;
}

}  // namespace

void set_detacher_couche(std::function<void()> f) { engine_state().detach_layer.set(std::move(f)); }

void _detacher_couche() {
  // Copied out first: the detach waits for the UI thread, which may itself be setting the hook.
  auto f = engine_state().detach_layer.get();
  if (f) f();
}

void set_link_deadline_s(double seconds) { engine_state().url_deadline_s = seconds; }
double link_deadline_s() { return engine_state().url_deadline_s; }

Moteur moteur_courant() { return engine_state().moteur.get(); }

void _fermer_moteur() {
  // A pending record goes with the current engine (its timer cancelled); the reserve is not touched.
  _consommer_attente();
  auto m = engine_state().moteur.get();
  engine_state().moteur.set(nullptr);
  if (m) m->fermer();
  engine_state().moteur_source.set(std::nullopt);
  engine_state().moteur_cookies.set(std::nullopt);
  engine_state().moteur_index = 1;
}

std::optional<int64_t> _swapchain_de(MoteurVideo& moteur) {
#ifdef _WIN32
  // The swapchain the engine made for its composition output, as the address it hands out; no check here.
  auto v = moteur.entier(SWAPCHAIN_PROPERTY);
  if (!v || *v == 0) return std::nullopt;
  return v;
#else
  auto j = moteur.jeton_rendu();
  if (!j) return std::nullopt;
  return static_cast<int64_t>(*j);
#endif
}

std::optional<int64_t> _attendre_swapchain(MoteurVideo& moteur, double timeout) {
  double start = now_s();
  while (now_s() - start < timeout) {
    moteur.vider_evenements();
#ifdef _WIN32
    // The property is not documented: a number is used only once it answers for IDXGISwapChain (the
    // reference the check takes goes back at once; the layer takes its own when it binds the swapchain).
    // A value that does not answer counts as an absent one.
    if (auto s = _swapchain_de(moteur); s && plateforme::composition::swapchain_est_valide(static_cast<uintptr_t>(*s)))
      return s;
#else
    if (auto s = _swapchain_de(moteur)) return s;
#endif
    if (moteur.annule || !moteur.ouvert()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fnd::log_error("composition : display-swapchain jamais disponible");
  return std::nullopt;
}

Json _infos_audio_seul(MoteurVideo& moteur) {
  bool seul = moteur.audio_seul();
  return Json{{"audioOnly", seul}, {"audio", seul ? moteur.infos_audio() : Json(nullptr)}};
}

void _poser_echelle_sous_titres(MoteurVideo& moteur, const std::optional<BoxMargins>& marges) {
  auto& g = composition_state().geometry;
  if (marges) g.box_margins.set(*marges);
  std::string codec = foundation::ascii_lower(moteur.texte("current-tracks/sub/codec").value_or(""));
  double scale = _echelle_sous_titres(margins_json(g.box_margins.get()));
  for (auto c : cb::SOUS_TITRES_IMAGE)
    if (codec == c) scale = 1.0;
  moteur.poser("sub-scale", six_decimals(scale));
}

void _poser_position_sous_titres(MoteurVideo& moteur) {
  auto txt = [&](const char* n) -> Json {
    auto t = moteur.texte(n);
    return t ? Json(*t) : Json(nullptr);
  };
  Json dims = {
      {"w", txt("osd-dimensions/w")}, {"h", txt("osd-dimensions/h")}, {"dw", txt("dwidth")}, {"dh", txt("dheight")}};
  const auto& g = composition_state().geometry;
  moteur.poser("sub-pos", _position_sous_titres(g.bar_share.get(), margins_json(g.box_margins.get()), dims));
}

namespace {
// The media address of an info JSON that names its file directly (a page's JSON-LD video, a direct link):
// libmpv's own yt-dlp hook takes such an answer for the address it was given (the page) and cannot open it.
std::optional<std::pair<std::string, std::string>> direct_media_of(const std::string& info_json) {
  auto fd = foundation::open_regular_for_reading(foundation::path_from_utf8(info_json));
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (long long n; (n = foundation::read_some(fd, buf, sizeof buf)) > 0 && text.size() < (64u << 20);)
    text.append(buf, static_cast<size_t>(n));
  foundation::close_file(fd);
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("direct", false) != true || !j.contains("url") ||
      !j["url"].is_string())
    return std::nullopt;
  const std::string url = j["url"].get<std::string>();
  if (!(starts_with_ci(url, "http://") || starts_with_ci(url, "https://"))) return std::nullopt;
  std::string agent;
  if (j.contains("http_headers") && j["http_headers"].is_object())
    agent = j["http_headers"].value("User-Agent", std::string());
  return std::make_pair(url, agent);
}

// yt-dlp's own answer for a link, kept in the info JSON cache as a link probe keeps it, when that answer names
// the file directly (a page's JSON-LD video): the info file of its first medium, or none.
std::optional<std::string> direct_info_json_by_probe(const std::string& target, double timeout_s) {
  if (timeout_s <= 0) return std::nullopt;
  const std::vector<std::string> argv = {jobs::tool_path_installed("yt-dlp").path,
                                         "--dump-json",
                                         "--no-download",
                                         "--no-warnings",
                                         "--no-playlist",
                                         "--",
                                         target};
  plateforme::SplitCaptureOptions opt;
  opt.env = {{"PYTHONIOENCODING", std::string("utf-8")}, {"PYTHONUTF8", std::string("1")}};
  opt.max_bytes = 64u << 20;
  auto r = plateforme::run_capture_split(jobs::with_utf8_output(argv), timeout_s, opt);
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out.empty() || r.out_truncated) return std::nullopt;
  auto files = infocache::store_url_info_json(target, r.out, infocache::info_json_auth_tag_for(argv));
  if (files.empty()) return std::nullopt;
  std::string path = foundation::path_to_utf8(files.front());
  if (!direct_media_of(path)) return std::nullopt;
  return path;
}
}  // namespace

std::variant<std::monostate, Reprise, std::string> _ouvrir_depuis_info_json(
    const std::string& chemin, const MpvOptions& options, const std::string& info_json, const std::string& cible,
    const std::string& source, bool composition, double delai) {
  MpvOptions o = options;
  std::string raw;
  if (auto js = js_runtimes_entry()) raw = *js + ",";
  raw += "load-info-json=" + jobs::seams::_mpv_kv_value(info_json);
  o.set("ytdl-raw-options", raw);
  // What the download would fetch: a direct file is opened as itself, without the hook.
  std::string a_charger = "ytdl://" + cible;
  if (auto direct = direct_media_of(info_json)) {
    o.set("ytdl", "no");
    if (!direct->second.empty()) o.set("user-agent", direct->second);
    a_charger = direct->first;
  }
  std::string e;
  auto moteur = MoteurVideo::creer(chemin, &o, &e);
  if (!moteur) {
    fnd::log_error("moteur video : {}", e);
    return std::monostate{};
  }
  moteur->authentifie = false;
  engine_state().moteur_opening.set(moteur);
  double start = now_s();
  bool charge = moteur->ouvrir(a_charger, delai);
  engine_state().moteur_opening.set(nullptr);
  _diag_ytdl_resultat(*moteur, source, charge, now_s() - start);
  if (charge && moteur->attendre_flux(std::max(0.0, delai - (now_s() - start)))) {
    bool audio = composition && _infos_audio_seul(*moteur)["audioOnly"].get<bool>();
    std::optional<int64_t> surface;
    if (composition && !audio) surface = _attendre_swapchain(*moteur);
    if ((surface || !composition || audio) && moteur->refus_flux < cb::REFUS_FLUX_MAX) {
      fnd::log_info("lecteur : video ouverte depuis le JSON du collage (aucune extraction)");
      return Reprise{moteur, surface};
    }
  }
  bool annule = moteur->annule;
  moteur->fermer();
  if (annule) return std::string("annule");
  fnd::log_info("lecteur : JSON du collage inutilisable, resolution normale");
  return std::monostate{};
}

}  // namespace tarv::player

namespace tarv::player {

namespace {
#ifdef _WIN32
constexpr const char* MPV_LIBRARY_FILE = MPV_DLL_NAME;
#else
constexpr const char* MPV_LIBRARY_FILE = MPV_SO_NAME;
#endif
}  // namespace

Json player_available() {
  auto path = mpv_dll_path();
  const char* diag = std::getenv("TARV_DIAG_DEPLACEMENT");
  const char* diag_fs = std::getenv("TARV_DIAG_FS");
  // A library that is there but cannot serve (too old, a function or a needed option missing) makes the
  // player unavailable with its reason; the rest of the program goes on without it.
  std::optional<std::string> problem;
  if (path) problem = mpv_library_problem(*path);
  else problem = std::string("the player library (") + MPV_LIBRARY_FILE + ") is missing";
  const bool available = path && !problem;
  Json r = Json::object();
  r["ok"] = true;
  r["available"] = available;
  r["path"] = path ? Json(*path) : Json(nullptr);
  r["composition"] = available;
  r["reason"] = problem ? Json(*problem) : Json(nullptr);
  r["diag"] = diag && *diag;
  r["diagFs"] = diag_fs && *diag_fs;
  return r;
}

namespace {

// What an open was asked for, resolved without the lock: a failure here leaves the current engine playing.
struct ResolvedOpen {
  std::string source;
  std::string library;  // libmpv's path
  bool composition = false;
  intptr_t hwnd = 0;
  int index_video = 0;
  std::string to_open;  // the file or link of the source's selection
  bool is_url = false;
  std::string target;  // the link without its ytdl:// prefix
  int index_link = 0;
  std::optional<std::string> cookies_txt;
  std::optional<CookieSource> direct_cookies;  // the page's jar, for a link other than YouTube's (after the display)
};

// Steps 1-4: the request (its direct cookies chosen later), or the error that refuses it.
std::variant<ResolvedOpen, Json> resolve_open(const OpenRequest& asked) {
  ResolvedOpen q;
  q.source = asked.source;
  if (q.source.empty()) return err("No source");
  auto chemin = mpv_dll_path();
  if (!chemin || mpv_library_problem(*chemin)) return err("Native player not available");
  q.library = *chemin;
  q.composition = asked.composition;
  q.hwnd = static_cast<intptr_t>(asked.hwnd_ecran);
  q.index_video = asked.video_index;
  auto a_ouvrir = _fichier_de_selection(q.source, q.index_video);
  if (!a_ouvrir) return err("Could not open this source");
  q.to_open = *a_ouvrir;
  q.is_url = starts_with_ci(q.to_open, "http://") || starts_with_ci(q.to_open, "https://") ||
             starts_with_ci(q.to_open, "ytdl://");
  q.target = starts_with_ci(q.to_open, "ytdl://") ? q.to_open.substr(7) : q.to_open;
  if (!q.is_url) {
    // Only an existing regular file by its absolute path: any other text would reach libmpv's protocols
    // (av://, edl://, memory://...).
    // Said as Media info says it: a file that is not there, or one that is not media by its content.
    if (auto problem = local_file_problem(q.to_open)) return err_because("Could not open this source", problem);
    // The page's one input rule: a media file by its content, in no hidden place, outside the program's own.
    if (auto bad = ffmpeg::page_input_problem(q.to_open)) {
      fnd::log_error("Blocked player source: " + *bad);
      return err_because("Could not open this source", ffmpeg::page_input_refusal(*bad));
    }
  }
  q.index_link = q.source.find(cb::SEPARATEUR_SELECTION) != std::string::npos ? 1 : q.index_video;
  q.cookies_txt = asked.cookies_txt;
  return q;
}

using AttemptOptions = std::function<MpvOptions(const std::optional<CookieSource>&)>;

// Steps 11-16 when no pasted info JSON served: the source resolved by libmpv's hook, at most twice (the
// second time signed in, after a login wall), then its surface and a stream refused at once. The engine
// opened, or the page's answer of why none is.
std::variant<Moteur, Json> open_by_resolution(const ResolvedOpen& q, const AttemptOptions& options_for, double timeout,
                                              std::optional<int64_t>& swapchain) {
  std::optional<CookieSource> cookies_tentative = q.direct_cookies;
  std::string a_charger = q.to_open;
  bool auth_retenue = false;
  if (!cookies_tentative && q.is_url && _lien_retenu(q.target)) {
    CookieSource sel = pick_cookie_source(q.target);
    if (sel.kind != "none") {
      fnd::log_info("lecteur : lien qui exige le compte, tentative authentifiee directe ({})", sel.kind);
      cookies_tentative = sel;
      auth_retenue = true;
      a_charger = "ytdl://" + q.target;
    }
  }
  Moteur moteur;
  double debut = now_s();
  for (int tentative = 1; tentative <= 2; ++tentative) {
    double restant = tentative == 1 ? timeout : timeout - (now_s() - debut);
    MpvOptions o = options_for(cookies_tentative);
    std::string e;
    auto m = MoteurVideo::creer(q.library, &o, &e);
    if (!m) {
      fnd::log_error("moteur video : {}", e);
      return err("Native player failed to start");
    }
    m->authentifie = cookies_tentative.has_value() && cookies_tentative->kind != "none";
    engine_state().moteur_opening.set(m);
    double t0 = now_s();
    bool charge = m->ouvrir(a_charger, std::max(0.0, restant));
    engine_state().moteur_opening.set(nullptr);
    if (q.is_url) _diag_ytdl_resultat(*m, q.source, charge, now_s() - t0);
    if (charge) {
      if (tentative == 2 && !q.direct_cookies) remember_link(q.target);
      moteur = m;
      break;
    }
    if (auth_retenue) forget_link(q.target);
    bool annule = m->annule;
    auto erreurs = m->erreurs_ytdl();
    bool authentifie = m->authentifie;
    bool expire = m->expire;
    m->fermer();
    if (annule) return err("Cancelled");
    if (!q.is_url) return err_because("Could not open this source", std::string(FILE_CORRUPT));
    auto has = [&](const char* needle) {
      for (auto& l : erreurs)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    };
    if (has("DRM protected")) return err("This content is DRM protected: it can't be played or downloaded");
    if (auto b = _blocage_ytdl(erreurs)) return _resultat_bloque(*b);
    if (has("Requested format is not available")) return err(std::string(cb::MESSAGE_AUCUN_FORMAT));
    if (auto mur = _mur_de_connexion(erreurs, q.target)) {
      if (tentative == 1 && !cookies_tentative) {
        if (_site_retenu(_cle_site(q.target))) return _resultat_prive(q.target);
        if ((*mur)["reason"] == "login_required") {
          CookieSource sel = pick_cookie_source(q.target);
          if (sel.kind != "none" && now_s() - debut < timeout) {
            fnd::log_info("lecteur : mur de connexion, une tentative authentifiee ({})", sel.kind);
            cookies_tentative = sel;
            a_charger = "ytdl://" + q.target;
            continue;
          }
        }
      }
      (*mur)["authTried"] = authentifie;
      return *mur;
    }
    if (expire) return err(fmt::format("Could not resolve this link within {} s", static_cast<long long>(timeout)));
    // The hook takes yt-dlp's "direct" answer for the address it was given (the page) and opens that: the
    // answer itself names the file, opened as the Link card's Play opens it.
    if (!authentifie) {
      const double left = timeout - (now_s() - debut);
      if (auto info_json = direct_info_json_by_probe(q.target, left)) {
        fnd::log_info("lecteur : le lien nomme son fichier directement, ouverture de ce fichier");
        auto reprise = _ouvrir_depuis_info_json(q.library, options_for(std::nullopt), *info_json, q.target, q.source,
                                                q.composition, std::max(0.0, timeout - (now_s() - debut)));
        if (std::holds_alternative<std::string>(reprise)) return err("Cancelled");
        if (auto* r = std::get_if<Reprise>(&reprise)) {
          swapchain = r->surface;
          return r->moteur;
        }
      }
    }
    return err_because("Could not resolve this link", link_open_failure(erreurs, q.target));
  }
  if (!moteur) return err("Could not resolve this link");
  // 15: the surface; 16: a stream already refused.
  if (q.composition && !_infos_audio_seul(*moteur)["audioOnly"].get<bool>()) {
    swapchain = _attendre_swapchain(*moteur);
    if (!swapchain) {
      moteur->fermer();
      return err("No composition swapchain");
    }
  }
  if (moteur->refus_flux >= cb::REFUS_FLUX_MAX) {
    fnd::log_warning("lecteur : flux refuse des l'ouverture ({} refus HTTP)", moteur->refus_flux.load());
    bool prive = _flux_refuse_prive(*moteur);
    moteur->fermer();
    return prive ? _resultat_prive(q.target) : _resultat_flux_refuse();
  }
  return moteur;
}

// Step 17: the opened engine becomes the player's, with what it was opened from.
void install_engine(const Moteur& moteur, const ResolvedOpen& q) {
  engine_state().moteur.set(moteur);
  _poser_echelle_sous_titres(*moteur);
  _poser_position_sous_titres(*moteur);
  engine_state().moteur_source.set(q.source);
  engine_state().moteur_cookies.set(q.cookies_txt && !q.cookies_txt->empty() ? q.cookies_txt : std::nullopt);
  engine_state().moteur_index = q.index_video;
  fnd::log_info("lecteur natif (mpv) : ouverture reussie -- {}", source_for_log(q.source));
  _journaliser_diagnostic_hdr(*moteur, q.source);
}

// The page's title of a cached info JSON whose record is a page's one numbered embed, else none.
std::optional<std::string> page_embed_title_of(const std::string& info_json) {
  const auto path = foundation::path_from_utf8(info_json);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > (64u << 20)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return linkrules::single_page_embed_title(j);
}

Json open_answer(const Moteur& moteur, const ResolvedOpen& q, const std::optional<int64_t>& swapchain) {
  Json r = Json::object();
  r["ok"] = true;
  r["state"] = moteur->etat();
  r["tracks"] = _filtrer_pistes_audio_url(moteur->pistes(), q.source);
  auto title = moteur->texte("media-title");
  // A page's one embedded video goes by the page's title, as its card and its download do.
  if (q.is_url)
    if (auto info_json = _info_json_lecteur(q.target, q.index_link, q.cookies_txt))
      if (auto page = page_embed_title_of(*info_json)) title = page;
  r["title"] = title ? Json(*title) : Json(nullptr);
  if (q.composition) {
    r["swapchain"] = swapchain ? Json(*swapchain) : Json(nullptr);
    Json a = _infos_audio_seul(*moteur);
    r["audioOnly"] = a["audioOnly"];
    r["audio"] = a["audio"];
  }
  return r;
}

}  // namespace

Json player_open(const OpenRequest& asked) {
  auto read = resolve_open(asked);
  if (auto* refused = std::get_if<Json>(&read)) return *refused;
  ResolvedOpen& q = std::get<ResolvedOpen>(read);
  HdrScreen ecran = q.hwnd ? ecran_est_en_hdr(q.hwnd) : HdrScreen{};
  fnd::log_info("Display={} | HDR active={} | output={} | target-peak={}", ecran.nom_ecran,
                ecran.est_hdr ? "true" : "false", ecran.est_hdr ? "HDR" : "SDR", ecran.est_hdr ? "auto" : "203");
  // The engine's own yt-dlp run is handed the JavaScript runtime like every other: installed first where missing.
  if (q.is_url && tools::node_install_applies())
    tools::ensure_node_runtime([](const std::string& line) { fnd::log_info(line); });
  if (q.is_url && q.cookies_txt && !q.cookies_txt->empty() && !linkrules::is_youtube_url(q.target))
    q.direct_cookies = jobs::seams::select_cookie_source(q.target, q.cookies_txt, true, false);

  OptionsRequest ro;
  ro.composition = q.composition;
  ro.est_hdr = ecran.est_hdr;
  ro.est_url = q.is_url;
  ro.cible = q.target;
  ro.index_lien = q.index_link;
  ro.taille = asked.taille;
  ro.marges = asked.marges;
  ro.part_barre = composition_state().geometry.bar_share.get();
  ro.audio_seul_connu = q.is_url && _url_audio_seul_connu(q.target, q.index_link);
  MpvOptions options = base_options(ro);
  // Engines prepared by the video layer render at the open's surface size.
  ScopedRenderSize taille_rendu(
      ro.taille.value_or(std::pair<int, int>{cb::TAILLE_RENDU.first, cb::TAILLE_RENDU.second}));
  composition_state().geometry.box_margins.set(box_margins_of(ro.marges));
  std::optional<std::string> jar;
  auto options_tentative = [&](const std::optional<CookieSource>& src) {
    MpvOptions o = options;
    o.set("ytdl-raw-options", raw_ytdl_options(q.is_url, q.index_link, src, jar));
    return o;
  };

  Moteur moteur;
  std::optional<int64_t> swapchain;
  {
    // 18: the cookie file goes on every way out, after the lock is released.
    struct Cleanup {
      std::optional<std::string>& jar;
      ~Cleanup() {
        if (jar) _supprimer_jar_cookies(*jar);
      }
    } cleanup{jar};
    std::unique_lock verrou(engine_state().engine_lock);
    // 10: the previous engine goes, whatever follows.
    if (!asked.garder_visuel) _detacher_couche();
    _fermer_moteur();
    double timeout = q.is_url ? link_deadline_s() : static_cast<double>(cb::FICHIER_OUVERTURE_MAX_S);
    bool from_json = false;
    if (q.is_url) {
      if (auto info_json = _info_json_lecteur(q.target, q.index_link, q.cookies_txt)) {
        auto reprise = _ouvrir_depuis_info_json(q.library, options, *info_json, q.target, q.source, q.composition,
                                                std::min<double>(timeout, cb::INFO_JSON_OUVERTURE_MAX_S));
        if (std::holds_alternative<std::string>(reprise)) {
          verrou.unlock();
          return err("Cancelled");
        }
        if (auto* r = std::get_if<Reprise>(&reprise)) {
          moteur = r->moteur;
          swapchain = r->surface;
          from_json = true;
        }
      }
    }
    if (!from_json) {
      auto opened = open_by_resolution(q, options_tentative, timeout, swapchain);
      if (auto* refused = std::get_if<Json>(&opened)) return *refused;
      moteur = std::get<Moteur>(opened);
    }
    install_engine(moteur, q);
  }
  return open_answer(moteur, q, swapchain);
}

Json player_state() {
  auto m = usable_engine();
  if (!m) return err("No player");
  Json s = m->etat();
  if (!m->ouvert()) return err("No player");  // closed while it was read
  return Json{{"ok", true}, {"state", s}};
}

Json player_tracks() {
  auto m = usable_engine();
  if (!m) return Json{{"ok", false}, {"error", "No player"}, {"tracks", Json::object()}};
  Json t = _filtrer_pistes_audio_url(m->pistes(), engine_state().moteur_source.get().value_or(""));
  return Json{{"ok", true}, {"tracks", t}};
}

namespace {}  // namespace

Json player_command(const PlayerCommand& gesture) {
  const std::string& action = gesture.action;
  const CommandValue& value = gesture.value;
  if (action == "sub-lift") {
    if (!value.bar_share) return err("Invalid value");
    composition_state().geometry.bar_share.set(std::max(0.0, std::min(0.6, *value.bar_share)));
  }
  auto m = usable_engine();
  if (!m) {
    if (action == "sub-lift") return Json{{"ok", true}};
    return err("No player");
  }
  static const std::set<std::string> known = {"play", "pause",  "toggle", "seek",  "frame-step",  "audio",
                                              "sub",  "volume", "mute",   "speed", "sub-visible", "sub-lift"};
  if (!known.count(action)) return err("Unknown action " + action);
  auto echec = [&](const std::string& raison) {
    fnd::log_info("player_command({}) : {}", action, raison);
    return err("Command failed");
  };
  // The file is kept open at its end, where unpausing alone plays nothing: play means from the beginning
  // there. Decided on the engine's own state (the page's copy can be a moment behind a key press), and the
  // end counts before the pause, which the engine sets a moment after it reaches the end.
  auto at_end = [&] {
    if (m->booleen("eof-reached").value_or(false)) return true;
    auto pos = m->nombre("time-pos");
    auto dur = m->nombre("duration");
    return pos && dur && *dur > 0 && *pos >= *dur - 0.25 && m->booleen("pause").value_or(false);
  };
  auto play = [&](bool from_start) {
    if (from_start) m->commande({"seek", "0", "absolute"});
    m->poser("pause", false);
  };
  if (action == "play") {
    play(at_end());
  } else if (action == "pause") {
    m->poser("pause", true);
  } else if (action == "toggle") {
    if (at_end()) play(true);
    else if (m->booleen("pause").value_or(false)) play(false);
    else m->poser("pause", true);
  } else if (action == "seek") {
    if (!value.number) return echec(value.not_a_number);
    m->commande({"seek", fnd::format_f(std::max(-1e9, std::min(1e9, *value.number)), 3), "absolute"});
  } else if (action == "frame-step") {
    if (!value.absent && !value.number) return echec(value.not_a_number);
    m->commande({value.number.value_or(1.0) >= 0 ? "frame-step" : "frame-back-step"});
  } else if (action == "audio" || action == "sub") {
    if (!value.track) return echec(value.not_a_track);
    m->poser(action == "audio" ? "aid" : "sid",
             std::visit([](const auto& v) { return MoteurVideo::Value(v); }, *value.track));
    if (action == "sub") {
      _poser_echelle_sous_titres(*m);
      _poser_position_sous_titres(*m);
    }
  } else if (action == "volume" || action == "speed") {
    if (!value.number) return echec(value.not_a_number);
    const double d = *value.number;
    if (action == "volume") m->poser("volume", std::max(0.0, std::min(130.0, d)));
    else m->poser("speed", std::max(0.1, std::min(4.0, d)));
  } else if (action == "mute") {
    m->poser("mute", value.truth);
  } else if (action == "sub-visible") {
    m->poser("sub-visibility", value.truth);
  } else if (action == "sub-lift") {
    _poser_position_sous_titres(*m);
  }
  return Json{{"ok", true}};
}

Json player_close() {
  _detacher_couche();
  std::lock_guard l(engine_state().engine_lock);
  _fermer_moteur();
  return Json{{"ok", true}};
}

void player_cancel_open() {
  if (auto m = engine_state().moteur_opening.get()) m->annule = true;
}

}  // namespace tarv::player
