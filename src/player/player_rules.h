// The player's rules that need no engine or only read one: which item a request opens, the audio-track
// filter of links, subtitle scale and position, the classification of failed opens with its two memories,
// the cached info JSON of a pasted link, the engine options of an open and the masked source of log lines.
// Any thread; the memories lock themselves.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "player/geometry.h"
#include "jobs/seams.h"
#include "player/moteur_video.h"

namespace tarv::player {

// ---- which source ----
// The page request's `video_index`: a whole number of at least 1, anything else 1.
int _index_video(const Json& page);
std::optional<std::string> _fichier_de_selection(const std::string& source, int index_video);

// ---- audio tracks of a link ----
std::string _groupe_piste_audio_url(const std::string& label);
Json _filtrer_pistes_audio_url(const Json& pistes, const std::string& source);

// ---- subtitles ----
// The box's margins an open gave (left, top, right, bottom shares of the surface; a side left out is 0), and
// the object the subtitle rules read.
BoxMargins box_margins_of(const std::array<std::optional<double>, 4>& marges);
Json margins_json(const BoxMargins& m);
double _echelle_sous_titres(const Json& marges);
std::string _position_sous_titres(const Json& part, const Json& marges = nullptr, const Json& dims = nullptr);
// Fixed-point text with six decimals, independent of the locale.
std::string six_decimals(double v);

// ---- classification of failed opens ----
// The monotonic clock of the two memories (seconds); tests inject their own.
void set_horloge_lecteur(std::function<double()> clock);
double horloge_lecteur();
bool _lien_retenu(const std::string& lien);
void remember_link(const std::string& lien);
void forget_link(const std::string& lien);
bool _site_retenu(const std::optional<std::string>& cle);
std::optional<std::string> _cle_site(const std::optional<std::string>& lien);
void clear_player_memories();  // tests
bool _flux_refuse_prive(const MoteurVideo& moteur);
std::optional<std::string> _blocage_ytdl(const std::vector<std::string>& erreurs);
Json _resultat_bloque(const std::string& raison);
std::optional<Json> _mur_de_connexion(const std::vector<std::string>& erreurs, const std::string& lien);
Json _resultat_prive(const std::string& lien, bool retenir = true);
Json _resultat_flux_refuse();
// Why a link did not open, from the hook's error lines, in the words Downloads gives the same failure: the
// site unreachable or no video on the page; none when the lines say neither.
std::optional<std::string> link_open_failure(const std::vector<std::string>& erreurs, const std::string& lien);
// Why a local file cannot be played before an engine tries it ("File not found", not a media file by its
// content), or none.
std::optional<std::string> local_file_problem(const std::string& path);
inline constexpr const char* FILE_NOT_FOUND = "File not found";
inline constexpr const char* FILE_CORRUPT = "File is corrupt or incomplete";
void _diag_ytdl_resultat(MoteurVideo& moteur, const std::string& source, bool charge, double duree);

// The player's own cookie choice for a link (`select_cookie_source(link)`); tests may replace it.
jobs::seams::CookieSource pick_cookie_source(const std::string& cible);
void set_choix_cookies(std::function<jobs::seams::CookieSource(const std::string&)> f);

// ---- cached info JSON of a pasted link ----
bool _url_audio_seul_connu(const std::string& cible, int index);
std::optional<std::string> _info_json_lecteur(const std::string& cible, int index,
                                              const std::optional<std::string>& cookies_txt);

// ---- engine options ----
struct OptionsRequest {
  bool composition = false;
  bool est_hdr = false;
  bool est_url = false;
  std::string cible;
  int index_lien = 1;
  std::optional<std::pair<int, int>> taille;      // the surface's size (none: the default render size)
  std::array<std::optional<double>, 4> marges{};  // the box's left, top, right, bottom shares; none: not set
  double part_barre = 0.0;
  bool audio_seul_connu = false;
};
// The base map; also answers the margins to keep as the box's (`geometry.box_margins`).
MpvOptions base_options(const OptionsRequest& r);
// The surface size of a request: `taille` as [w, h] (1280x720 when missing), each at least 1.
std::pair<int, int> surface_size_of(const Json& taille);
// The same rule for a size the composition computed.
std::pair<int, int> surface_size_of(Size taille);
// The raw yt-dlp options of one attempt. A cookie text is written to a private 0600 file whose path goes in
// `jar` (set before the write).
std::string raw_ytdl_options(bool est_url, int index_lien, const std::optional<jobs::seams::CookieSource>& src,
                             std::optional<std::string>& jar);
// The js-runtimes entry, or nothing when the installed yt-dlp does not know the option.
std::optional<std::string> js_runtimes_entry();
// The ao list: libmpv's own order with "null" last, so a machine without a sound device still plays.
inline constexpr const char* AO_LINUX = "pipewire,pulse,alsa,jack,null";
// Removes a temporary cookie file (retries while it is busy); never fails.
void _supprimer_jar_cookies(const std::string& chemin);

// ---- logs ----
// A source as it may appear in the log: secrets masked, a link without its query and fragment.
std::string source_for_log(const std::string& source);

// A page value read as a decimal number: numbers, booleans (1/0) and trimmed decimal text; nothing else.
std::optional<double> number_from_json(const Json& v);

}  // namespace tarv::player
