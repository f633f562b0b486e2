// Class-level constants of Backend: frame jobs, held player engines, opening sources, the video layer and
// subtitles, fullscreen placement, sound waveform and spectrum. Fixed for the life of the process.
#pragma once
#include <array>
#include <string_view>
#include <utility>

namespace tarv::config::backend {

// Frame jobs. A frame key must match the whole pattern.
inline constexpr std::string_view CLE_FRAME_VIDEO = "[A-Za-z0-9_-]{1,64}";
inline constexpr int FRAME_THUMB_WIDTH = 256;

// Held engines.
inline constexpr int RESERVE_MAX = 9;
inline constexpr int ATTENTE_LECTEUR_S = 600;
// Buffer sizes are kept as text with a binary suffix: 16MiB is 16777216 bytes. RESERVE_MAX times
// this size is 9 x 16 = 144 MiB, still less than a single TAMPON_NORMAL.
inline constexpr std::string_view TAMPON_ATTENTE = "16MiB";
inline constexpr std::string_view TAMPON_NORMAL = "150MiB";

// Opening a source.
inline constexpr std::array<std::string_view, 20> PROPRIETES_DIAGNOSTIC_HDR = {"video-params/pixelformat",
                                                                               "video-params/hw-pixelformat",
                                                                               "video-params/primaries",
                                                                               "video-params/gamma",
                                                                               "video-params/colormatrix",
                                                                               "video-params/colorlevels",
                                                                               "video-params/light",
                                                                               "video-params/sig-peak",
                                                                               "video-params/w",
                                                                               "video-params/h",
                                                                               "target-colorspace-hint",
                                                                               "target-prim",
                                                                               "target-trc",
                                                                               "target-peak",
                                                                               "tone-mapping",
                                                                               "gamut-mapping-mode",
                                                                               "hdr-compute-peak",
                                                                               "current-vo",
                                                                               "hwdec-current",
                                                                               "gpu-api"};
inline constexpr int INFO_JSON_OUVERTURE_MAX_S = 15;
// Windows bars the pipe character from file names, so this text can't occur inside a Windows path;
// Linux has no such rule.
inline constexpr std::string_view SEPARATEUR_SELECTION = "|MULTI|";
// Width first, then height: a 16:9 frame.
inline constexpr std::pair<int, int> TAILLE_RENDU = {1280, 720};
inline constexpr int URL_OUVERTURE_MAX_S = 90;
inline constexpr int FICHIER_OUVERTURE_MAX_S = 120;
// The compiler joins the two literals with nothing between them, so the space that ends the first
// one keeps "again" and "in" apart.
inline constexpr std::string_view MESSAGE_AUCUN_FORMAT =
    "The site didn't provide a playable stream for this video right now. This is often temporary: try again "
    "in a moment.";
inline constexpr int REFUS_FLUX_MAX = 3;
inline constexpr int APERCU_PRIVE_TTL_S = 3600;

// Video layer and subtitles.
inline constexpr int COUCHE_MARGE_CSS = 32;
inline constexpr std::string_view COUCHE_FOND = "#0B0C0E";
// Option names and values in mpv's own text form. Colours are #AARRGGBB, alpha first: #60000000 is
// black at 96/255, about 38% opaque, and #B0000000 about 69%. Sizes count in pixels of a 720-high
// window and scale with it, so font size 42 is drawn at 63 in a 1080-high one. Forcing
// sub-ass-override applies this style to ASS scripts that bring their own.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> STYLE_SOUS_TITRES = {
    {{"sub-font", "Segoe UI Semibold"},
     {"sub-font-size", "42"},
     {"sub-color", "#FFF5F5F5"},
     {"sub-border-size", "0.8"},
     {"sub-border-color", "#60000000"},
     {"sub-shadow-offset", "2"},
     {"sub-shadow-color", "#B0000000"},
     {"sub-blur", "1.5"},
     {"sub-margin-y", "44"},
     {"sub-ass-override", "force"},
     {"sub-use-margins", "no"},
     {"sub-scale-by-window", "yes"}}};
// FFmpeg codec names, not file extensions. No name here is also in SUBTITLE_TEXT_CODECS of
// config.h; keep the two lists disjoint, or one codec would count as both kinds.
inline constexpr std::array<std::string_view, 5> SOUS_TITRES_IMAGE = {"hdmv_pgs_subtitle", "dvb_teletext",
                                                                      "dvd_subtitle", "xsub", "dvb_subtitle"};
struct Rgb {
  int r, g, b;
};
// Equals #2E2D2C, lighter than COUCHE_FOND, which is (11, 12, 14) in the same form; the two are
// separate colours.
inline constexpr Rgb COUCHE_FOND_APP = {46, 45, 44};

// Fullscreen and placement.
inline constexpr double FIGE_MAX_S = 0.4;
inline constexpr int BOITE_TOLERANCE_PX = 2;
// Less than one second, like the limit below: converting either to whole seconds gives zero, so
// keep them as double or turn them into milliseconds (600 and 100).
inline constexpr double PRESENTATION_MAX_S = 0.6;
inline constexpr double PRESENTATION_ARRET_MAX_S = 0.1;
inline constexpr double PREMIERE_IMAGE_MAX_S = 15.0;

// Sound waveform and spectrum.
inline constexpr int ONDE_PICS = 1000;
inline constexpr int ONDE_FREQUENCE = 8000;
inline constexpr int ONDE_MAX_S = 60;
// Bare names in lower case, without extension. An exact comparison such as config::contains finds
// "Cover.jpg" only after the extension is cut and the case lowered.
inline constexpr std::array<std::string_view, 5> POCHETTES_DOSSIER = {"cover", "folder", "front", "albumart", "album"};
inline constexpr int ONDE_URL_MAX_S = 1800;
inline constexpr int ONDE_URL_ATTENTE_S = 60;
// One frame every 50 ms.
inline constexpr int SPECTRE_FPS = 20;
// Ascending, each 2.3 to 2.7 times the one before, so the steps are roughly even on a logarithmic
// scale. Reaching 14000 Hz takes sound sampled above 28000 Hz; a rate of 8000 stops at 4000.
inline constexpr std::array<int, 7> SPECTRE_BANDES = {60, 150, 400, 1000, 2500, 6000, 14000};

// Defaults of internal methods fixed with the class.
inline constexpr int AUTO_UPDATE_FIRST_DELAY_S = 20;
// A sixth of APP_UPDATE_CHECK_INTERVAL_S in config.h (21600).
inline constexpr int AUTO_UPDATE_PERIOD_S = 3600;
inline constexpr int AUTO_UPDATE_BUSY_RETRY_S = 60;
inline constexpr double ATTENDRE_SWAPCHAIN_TIMEOUT_S = 4.0;
// Same text as config::AUTH_SOURCE_NONE, which this one hides inside the nested namespace. Nothing
// ties the two together at build time, so change both at once.
inline constexpr std::string_view AUTH_SOURCE_NONE = "none";

}  // namespace tarv::config::backend
