// Global configuration values of the program: names of channels and files, limits, timings, vocabularies and
// the media extension sets. Every value is defined once here and never changes; any thread may read them.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarv::config {

using std::string_view_literals::operator""sv;

// True when `value` is one of `list` (exact, case-sensitive).
template <size_t N>
constexpr bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- Install folder, page and window title ----
inline constexpr std::string_view APP_WINDOW_TITLE = "Tarv";
// The page, relative to the install folder.
inline constexpr std::array<std::string_view, 3> HTML_RELATIVE_PARTS = {"ui-react", "dist", "index.html"};
inline constexpr std::string_view AUTH_PROFILE_DIR_NAME = "AuthProfile";
// The page is served on the loopback address only, at a port drawn from the dynamic range; the server keeps
// the socket it bound (no test-and-release gap).
inline constexpr std::string_view PAGE_HOST = "127.0.0.1";
// Seconds between two pushes of the player's state to the page while it is shown (one evaluation at a time).
inline constexpr double LECTEUR_PERIODE_ETAT = 0.1;
inline constexpr int PAGE_PORT_MIN = 49152;
inline constexpr int PAGE_PORT_MAX = 65535;
inline constexpr std::string_view STARTUP_DEBUG_FILE = "startup_debug.txt";
inline constexpr std::string_view CRASH_LOG_FILE = "crash_log.txt";
// Separator of the child search path. The Windows separator would glue ffmpeg's folder onto the first
// entry of a POSIX PATH and drop it from the search.
#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// ---- Version, telemetry ----
inline constexpr std::string_view APP_VERSION_RE = R"(^\d+\.\d+\.\d+$)";
inline constexpr std::string_view TELEMETRY_KEY_RE = R"(^[a-z0-9_.:-]{1,64}$)";
inline constexpr int TELEMETRY_MAX_COUNTERS = 500;
inline constexpr std::string_view TELEMETRY_PREF_RE = R"(^[A-Za-z0-9_.+-]{1,24}$)";
inline constexpr int TELEMETRY_LOG_MAX = 30000;
inline constexpr int TELEMETRY_PENDING_MAX = 50;
inline constexpr double TELEMETRY_EARLY_FLUSH_S = 5.0;
inline constexpr int TELEMETRY_HEARTBEAT_S = 60;

// ---- Self-update ----
// The download server of this deployment; every update address is built on it.
inline constexpr std::string_view APP_UPDATE_ORIGIN = "https://download.tarv.app/";
inline constexpr std::string_view APP_UPDATE_URL = "https://download.tarv.app/latest.json";
inline constexpr std::string_view APP_UPDATE_TEST_URL = "https://download.tarv.app/test/latest.json";
// Public half of the manifest signing key (Ed25519, standard base64 of 32 bytes).
inline constexpr std::string_view UPDATE_PUBLIC_KEY = "LHYl+gTOflt6iptVX6XFn0oE+mVN6R6W3xQxJCjpYhk=";
inline constexpr int APP_UPDATE_CHECK_INTERVAL_S = 21600;
inline constexpr int64_t APP_UPDATE_MAX_SETUP_BYTES = 300000000;
inline constexpr std::string_view APP_UPDATE_OFFER_FILE = "offer.json";
inline constexpr int64_t EXTENSION_UPDATE_MAX_BYTES = 50000000;
inline constexpr std::string_view EXTENSION_UPDATE_ZIP = "extension.zip";
inline constexpr std::string_view EXTENSION_UPDATE_OFFER_FILE = "extension-offer.json";
inline constexpr std::string_view UPDATE_DIR_NAME = "update";  // under USER_DATA_ROOT
inline constexpr std::string_view UPDATE_CHANNEL_ENV = "TARV_UPDATE_CHANNEL";
inline constexpr double TELEMETRY_END_TIMEOUT_S = 4.0;  // default of telemetry_end's timeout
inline constexpr int UPDATE_HTTP_TIMEOUT_S = 30;        // default of the update client's timeout

// ---- Single instance, hand-off, extension pipe ----
inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME = R"(Local\Tarv.SingleInstance)";
inline constexpr std::string_view HANDOFF_PIPE_NAME = R"(\\.\pipe\Tarv.FileHandoff)";
inline constexpr std::string_view HANDOFF_SHOW_MARKER = "\0show"sv;
// A later `tarv --history`: the running window comes forward on its History tab.
inline constexpr std::string_view HANDOFF_HISTORY_MARKER = "\0history"sv;
inline constexpr std::string_view EXTENSION_PIPE_NAME = R"(\\.\pipe\Tarv.ExtensionJobs)";
inline constexpr int EXTENSION_MAX_MESSAGE_BYTES = 1048576;
inline constexpr int EXTENSION_MAX_URL_LEN = 2048;
inline constexpr int EXTENSION_MAX_COOKIES_LEN = 524288;
inline constexpr int CUSTOM_PRESET_NAME_MAX = 64;
inline constexpr int CUSTOM_PRESET_COUNT_MAX = 500;
inline constexpr int EXTENSION_PIPE_ACCEPTORS = 4;
inline constexpr std::string_view EXTENSION_PIPE_SDDL_TEMPLATE = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{sid})";
inline constexpr double CLOSE_RUNNING_TARV_TIMEOUT_S = 10.0;
inline constexpr double WAIT_MAIN_WINDOW_TIMEOUT_S = 15.0;
inline constexpr double WAIT_MAIN_WINDOW_INTERVAL_S = 0.25;
inline constexpr int HANDOFF_SEND_WAIT_MS = 2000;

inline constexpr std::array<std::string_view, 29> EXTENSION_MESSAGE_TYPES = {"ping",
                                                                             "presets",
                                                                             "enqueue",
                                                                             "mediaOptions",
                                                                             "codecOptions",
                                                                             "imageOptions",
                                                                             "history",
                                                                             "progress",
                                                                             "openHistoryFile",
                                                                             "getModeSnapshot",
                                                                             "saveModeSnapshot",
                                                                             "setAutoDetectMediaType",
                                                                             "getSettings",
                                                                             "setSettings",
                                                                             "authStatus",
                                                                             "account",
                                                                             "accountSignOut",
                                                                             "authConnect",
                                                                             "authDisconnect",
                                                                             "authVerify",
                                                                             "probeGallery",
                                                                             "probePlaylist",
                                                                             "sessionSync",
                                                                             "customPresets",
                                                                             "saveCustomPreset",
                                                                             "saveCustomPresets",
                                                                             "exportDiagnostic",
                                                                             "queueControl",
                                                                             "showApp"};
inline constexpr std::array<std::string_view, 4> EXTENSION_QUEUE_ACTIONS = {"pause", "resume", "cancel", "start"};
// A showApp tab is either absent (null) or one of these.
inline constexpr std::array<std::string_view, 1> EXTENSION_SHOW_TABS = {"history"};
inline constexpr std::array<std::string_view, 4> EXTENSION_MODE_SNAPSHOT_MODES = {"av", "v", "a", "image"};
inline constexpr std::array<std::string_view, 2> EXTENSION_CUSTOM_PRESET_KINDS = {"va", "image"};
inline constexpr std::array<std::string_view, 34> EXTENSION_MEDIA_STRING_FIELDS = {
    "mode",         "container",      "vCodec",    "vProfile",           "vPreset",     "vRes",        "vResCustom",
    "vFps",         "vFpsCustom",     "vPixFmt",   "vColorSpace",        "vColorRange", "vBitrate",    "aCodec",
    "aBitrate",     "aBitrateCustom", "aChannels", "aChannelsCustom",    "aBitDepth",   "aSampleRate", "iQuality",
    "iCompression", "iColorDepth",    "iColors",   "iChromaSubsampling", "iPredictor",  "iPreset",     "iDither",
    "iTransform",   "iMaxEdge",       "iRotate",   "iCropRatio",         "iBackground", "iMetadata"};

// Custom-preset kind -> file in the data folder.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CUSTOM_PRESET_FILES = {
    {{"va", "custom_presets.json"}, {"gif", "custom_gif_presets.json"}, {"image", "custom_image_presets.json"}}};

enum class SettingType { Text, Boolean, Integer };
inline constexpr std::array<std::pair<std::string_view, SettingType>, 14> EXTENSION_SHARED_SETTING_TYPES = {
    {{"defaultOutput", SettingType::Text},
     {"defaultMode", SettingType::Text},
     {"defaultContainer", SettingType::Text},
     {"playlistDownloadMode", SettingType::Text},
     {"minimizeToTray", SettingType::Boolean},
     {"startWithWindows", SettingType::Boolean},
     {"notifyOnQueueComplete", SettingType::Boolean},
     {"autoDetectMediaType", SettingType::Boolean},
     {"editingSafeCopy", SettingType::Boolean},
     {"contextMenuRegistered", SettingType::Boolean},
     {"extAudioOnlyPresetId", SettingType::Text},
     {"extContextMenuEnabled", SettingType::Boolean},
     {"extHistoryPingEnabled", SettingType::Boolean},
     {"extPrefsAt", SettingType::Integer}}};

// ---- Site sessions and cookies ----
// One row per service whose browser sessions are accepted, in the order of the page's session states: its
// key, home page, the host names that belong to it (a host equal to one or below one), the cookies that
// identify its signed-in account, the cookie without which a pushed jar is no session of it, and its
// sign-in page (opened by the sign-in window).
struct SessionService {
  std::string_view key;
  std::string_view home_page;
  std::array<std::string_view, 2> domains;        // "" = unused slot
  std::array<std::string_view, 3> login_cookies;  // "" = unused slot
  std::string_view required_cookie;               // "" = none
  std::string_view sign_in_page;
};
inline constexpr std::array<SessionService, 12> SESSION_SERVICES = {
    {{"youtube",
      "https://www.youtube.com/",
      {"youtube.com", "youtu.be"},
      {},
      "",
      "https://accounts.google.com/ServiceLogin?service=youtube&continue=https%3A%2F%2Fwww.youtube.com%2F"},
     {"instagram",
      "https://www.instagram.com/",
      {"instagram.com", ""},
      {"sessionid"},
      "sessionid",
      "https://www.instagram.com/accounts/login/"},
     {"twitter", "https://x.com/", {"twitter.com", "x.com"}, {"auth_token"}, "", "https://x.com/i/flow/login"},
     {"tiktok",
      "https://www.tiktok.com/",
      {"tiktok.com", ""},
      {"sessionid", "sessionid_ss", "sid_tt"},
      "",
      "https://www.tiktok.com/login"},
     {"facebook",
      "https://www.facebook.com/",
      {"facebook.com", ""},
      {"c_user", "xs"},
      "",
      "https://www.facebook.com/login"},
     {"reddit",
      "https://www.reddit.com/",
      {"reddit.com", "redd.it"},
      {"reddit_session"},
      "",
      "https://www.reddit.com/login/"},
     {"vimeo", "https://vimeo.com/", {"vimeo.com", ""}, {"vimeo"}, "", "https://vimeo.com/log_in"},
     {"twitch", "https://www.twitch.tv/", {"twitch.tv", ""}, {"auth-token"}, "", "https://www.twitch.tv/login"},
     {"patreon", "https://www.patreon.com/", {"patreon.com", ""}, {"session_id"}, "", "https://www.patreon.com/login"},
     {"bilibili",
      "https://www.bilibili.com/",
      {"bilibili.com", "b23.tv"},
      {"SESSDATA"},
      "",
      "https://passport.bilibili.com/login"},
     {"dailymotion",
      "https://www.dailymotion.com/",
      {"dailymotion.com", "dai.ly"},
      {"access_token"},
      "",
      "https://www.dailymotion.com/signin"},
     {"soundcloud",
      "https://soundcloud.com/",
      {"soundcloud.com", ""},
      {"oauth_token"},
      "",
      "https://soundcloud.com/signin"}}};

// The row of a service key (exact, lower case), or null.
constexpr const SessionService* session_service(std::string_view key) {
  for (const auto& s : SESSION_SERVICES)
    if (s.key == key) return &s;
  return nullptr;
}

// Service -> its sign-in page, read from the table above.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> EXTENSION_AUTH_SERVICES = [] {
  std::array<std::pair<std::string_view, std::string_view>, 12> out{};
  for (size_t i = 0; i < SESSION_SERVICES.size(); ++i)
    out[i] = {SESSION_SERVICES[i].key, SESSION_SERVICES[i].sign_in_page};
  return out;
}();

// The stored sessions: "sessions" under USER_DATA_ROOT (not moved by TARV_DATA_DIR), and its index.
inline constexpr std::string_view SESSIONS_DIR_NAME = "sessions";
inline constexpr std::string_view SESSIONS_INDEX_NAME = "index.json";
// A jar larger than this is refused by the store and passed over by the chooser.
inline constexpr size_t SESSION_JAR_MAX_BYTES = 1048576;

// Credential ranks of a run.
inline constexpr std::string_view AUTH_SOURCE_BROWSER = "browser";
inline constexpr std::string_view AUTH_SOURCE_EXPLICIT = "explicit";
inline constexpr std::string_view AUTH_SOURCE_PROFILE = "authprofile";
inline constexpr std::string_view AUTH_SOURCE_NONE = "none";

// Services whose session can be tested for real, and the page each test reads; the environment variable
// replaces the Instagram address (a loopback page in tests).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> AUTH_SESSION_PROBE_URLS = {
    {{"instagram", "https://www.instagram.com/explore/tags/photography/"}}};
inline constexpr std::string_view INSTAGRAM_PROBE_URL_ENV = "TARV_INSTAGRAM_PROBE_URL";
// The probe address of a service: the table's, or the environment's replacement; "" when it has none.
std::string auth_session_probe_url(std::string_view service);

// ---- Info JSON cache and probe runs ----
inline constexpr int INFO_JSON_MAX_AGE_S = 7200;
inline constexpr int INFO_JSON_EXPIRE_MARGIN_S = 900;
inline constexpr int INFO_JSON_REUSE_MAX_AGE_S = 600;
inline constexpr int INFO_JSON_REUSE_EXPIRE_MARGIN_S = 120;
inline constexpr int INFO_RUN_MEMO_TTL_S = 600;
// Case-insensitive patterns: an X post address (post number, optional video number), and the decimal and
// hexadecimal expiry times written into media addresses.
inline constexpr std::string_view X_STATUS_RE =
    R"(^https?://(?:(?:www|mobile)\.)?(?:twitter\.com|x\.com)/[^/?#]+/status/(\d+)(?:/video/(\d+))?/?(?:[?#].*)?$)";
inline constexpr std::string_view FORMAT_URL_EXPIRE_DEC_RE = R"([?&/](?:expire|expires|x-expires)[=/](\d{9,11})(?!\d))";
inline constexpr std::string_view FORMAT_URL_EXPIRE_HEX_RE = R"([?&]oe=([0-9a-f]{8})(?![0-9a-f]))";

struct ExtensionFiles {
  std::string_view family, folder, file;
};
inline constexpr std::array<ExtensionFiles, 2> EXTENSION_FILES = {
    {{"chromium", "extension", "manifest.json"}, {"firefox", "extension-firefox", "tarv.xpi"}}};
inline constexpr std::string_view EXTENSION_BUILD_ID_RE = "^[0-9a-f]{16,64}$";

// ---- Main window, frame and tray ----
inline constexpr int TRAY_ICON_CALLBACK_MSG = 1025;  // WM_USER + 1
inline constexpr int TRAY_MENU_OPEN = 1;
inline constexpr int TRAY_MENU_QUIT = 2;
inline constexpr int TRAY_MENU_UPDATE = 3;
inline constexpr std::pair<int, int> TRAY_START_OFFSCREEN_POS = {-32000, -32000};
inline constexpr double REVEAL_DELAI = 4.0;
inline constexpr int CADRE_ID = 4318;
inline constexpr std::array<std::pair<std::string_view, int>, 3> CADRE_BORDS = {
    {{"top", 12}, {"topleft", 13}, {"topright", 14}}};
// Edge bits with the values of Qt::Edge, so the shell can cast them without a table of its own.
inline constexpr unsigned QT_TOP_EDGE = 0x1, QT_LEFT_EDGE = 0x2, QT_RIGHT_EDGE = 0x4, QT_BOTTOM_EDGE = 0x8;
inline constexpr std::array<std::pair<std::string_view, unsigned>, 8> QT_BORDS = {
    {{"top", QT_TOP_EDGE},
     {"bottom", QT_BOTTOM_EDGE},
     {"left", QT_LEFT_EDGE},
     {"right", QT_RIGHT_EDGE},
     {"topleft", QT_TOP_EDGE | QT_LEFT_EDGE},
     {"topright", QT_TOP_EDGE | QT_RIGHT_EDGE},
     {"bottomleft", QT_BOTTOM_EDGE | QT_LEFT_EDGE},
     {"bottomright", QT_BOTTOM_EDGE | QT_RIGHT_EDGE}}};
inline constexpr int DWMWA_BORDER_COLOR = 34;
inline constexpr uint32_t DWMWA_COLOR_NONE = 0xFFFFFFFEu;
inline constexpr std::array<std::pair<std::string_view, uint32_t>, 2> BORDURE_FOND = {
    {{"light", 0xE9EBECu}, {"dark", 0x181A1Au}}};
inline constexpr bool CONSOLE_DEV_LINUX = false;
inline constexpr double FIT_WINDOW_MARGIN = 0.92;

// ---- Desktop integration, history and run commands ----
inline constexpr std::string_view RUN_VALUE_NAME = "Tarv";
inline constexpr std::string_view TOAST_AUMID = "Tarv.Tarv";
inline constexpr std::string_view TOAST_DISPLAY_NAME = "Tarv";
inline constexpr std::string_view TOAST_ICON_BACKGROUND = "FF2B2B2B";
inline constexpr std::string_view OPEN_WITH_APP_KEY = R"(Software\Classes\Applications\Tarv.exe)";
inline constexpr std::string_view LEGACY_RUN_VALUE_NAME = "Quarnel Downloader";
inline constexpr std::string_view LEGACY_TOAST_AUMID = "QuarnelDownloader.QuarnelDownloader";
inline constexpr std::string_view LEGACY_OPEN_WITH_APP_KEY = R"(Software\Classes\Applications\Quarnel Downloader.exe)";
inline constexpr std::string_view LEGACY_CONTEXT_VERB = "QUARNELDownloaderMediaInfo";
inline constexpr int HISTORY_MAX_AGE_DAYS = 30;
inline constexpr int HISTORY_MAX_ITEMS = 100;
inline constexpr std::array<std::string_view, 2> COMMAND_SCRUB_FLAGS = {"--cookies-from-browser", "--cookies"};
inline constexpr int RUN_COMMANDS_MAX = 20;
inline constexpr int TOAST_SCRIPT_TIMEOUT_S = 20;
// The PowerShell text that shows one native toast; it reads the TARV_TOAST_* variables set by the sender.
extern const std::string_view TOAST_PS;

// ---- Account service ----
// This deployment's service address and publishable key; account_service_url()/account_service_key() let
// the TARV_ACCOUNT_URL / TARV_ACCOUNT_KEY settings replace them (a loopback service in tests).
inline constexpr std::string_view SUPABASE_URL = "https://auth.tarv.app";
inline constexpr std::string_view SUPABASE_KEY = "sb_publishable_TarvDesktopPublishableKey000000";
std::string account_service_url();
std::string account_service_key();
inline constexpr std::string_view ACCOUNT_FILE_NAME = "account.json";
inline constexpr int ACCOUNT_MIN_PASSWORD = 8;
inline constexpr int ACCOUNT_HTTP_TIMEOUT = 6;
inline constexpr std::string_view ACCOUNT_OFFLINE_ERROR =
    "Can't reach the Tarv server. Check your connection and try again.";
inline constexpr std::string_view ACCOUNT_TERMS_VERSION = "2026-10-19";
inline constexpr std::string_view ACCOUNT_EMAIL_RE = R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)";
inline constexpr int ACCOUNT_GOOGLE_TIMEOUT = 300;
inline constexpr std::string_view ACCOUNT_GOOGLE_DONE_URL = "https://tarv.app/auth/signed-in";
inline constexpr std::string_view ACCOUNT_RESET_URL = "https://tarv.app/auth/reset";
// The signed-in and password-reset pages, replaceable like the service address
// (TARV_ACCOUNT_DONE_URL, TARV_ACCOUNT_RESET_URL).
std::string account_done_url();
std::string account_reset_url();
inline constexpr int COMMAND_FOR_LOG_MAX_LEN = 2000;

// ---- Diagnostics, support link, web-view runtime ----
inline constexpr std::string_view SUPPORT_DISCORD_URL = "https://discord.gg/tarv";
inline constexpr int DIAG_FAILURES_MAX = 20;
inline constexpr int64_t DIAG_LOG_MAX_BYTES = 5242880;
inline constexpr std::array<std::string_view, 2> DIAG_LOG_FILES = {"startup_debug.txt", "crash_log.txt"};
// Case-insensitive, like every scrubber pattern.
inline constexpr std::string_view DIAG_SECRET_KEY_RE = "cookie|token|passw|secret|credential|session|auth|api.?key";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> DIAG_SECRET_RES = {
    {{R"(((?:Set-)?Cookie|Authorization)(\s*[:=]\s*)[^\r\n\"']*)", R"(\1\2***)"},
     {R"((Bearer\s+)[\w.~+/=-]+)", R"(\1***)"},
     {R"(([?&#][\w.-]*(?:token|key|sig|auth|session|passw|secret|credential)[\w.-]*=)[^&\s\"'#]+)", R"(\1***)"},
     {R"(\b((?:sessionid|csrftoken|ds_user_id|auth_token|ct0|access_token|refresh_token|sid|ssid|sapisid|__Secure-[\w-]+)\s*[=:]\s*)[\"']?[^\s;,&\"']+)",
      R"(\1***)"},
     // Free text: "password=VALUE", "apiKey: VALUE", "\"token\": \"VALUE\"" anywhere (a settings string, a page log
     // line), and a credential word followed by its value ("token VALUE").
     {R"((?<![\w?&#-])([\w-]*(?:passw|secret|token|api[_-]?key|credential)[\w-]*[\"']?\s*[=:]\s*)(\"[^\"]*\"|'[^']*'|[^\s&;,\"']+))",
      R"(\1***)"},
     // ... and a cookie's value written after the word ("cookie VALUE", as a site's error text gives it).
     {R"((?<![\w-])(token|password|passwd|passphrase|secret|api[_-]?key|cookie)(\s+)(?!bearer\b)(?!\*\*\*)([^\s\"',;]+))",
      R"(\1\2***)"}}};
inline constexpr std::string_view DIAG_USERS_DIR_RE =
    R"([A-Za-z]:(?:\\\\|\\|/)+Users(?:\\\\|\\|/)+(?!Public\b|Default\b)[^\\/\s\"':;*?<>|]+)";
inline constexpr std::string_view WEBVIEW2_GUID =
    R"(\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5})";
inline constexpr std::string_view WEBVIEW2_DOWNLOAD_URL = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr std::string_view DIAG_FIRST_LINE_FLAG = "--version";

// ---- Media kinds and extension sets (lower case, leading dot) ----
inline constexpr std::array<std::string_view, 20> MEDIA_INFO_VIDEO_EXTS = {
    ".3gp",  ".asf", ".avi", ".divx", ".flv", ".m2ts", ".m4v", ".mkv", ".mov",  ".mp4",
    ".mpeg", ".mpg", ".mts", ".mxf",  ".ogv", ".rm",   ".ts",  ".vob", ".webm", ".wmv"};
inline constexpr std::array<std::string_view, 12> MEDIA_INFO_AUDIO_EXTS = {
    ".aac", ".ac3", ".aif", ".aiff", ".dts", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav", ".wma"};
// Windows icons and cursors are pictures of their sizes; camera RAW files are pictures too (the TIFF-based
// ones with their embedded preview).
inline constexpr std::array<std::string_view, 22> MEDIA_INFO_IMAGE_EXTS = {
    ".arw", ".avif", ".bmp", ".cr2", ".cur", ".dng", ".exr", ".gif", ".heic", ".ico",  ".j2k",
    ".jp2", ".jpeg", ".jpg", ".nef", ".orf", ".png", ".raf", ".rw2", ".tif",  ".tiff", ".webp"};
// TIFF-based camera RAW extensions and their format names (the report's name; the image viewer serves
// their embedded JPEG preview).
// (Olympus ORF and Panasonic RW2 are TIFF-like with a magic of their own, Fujifilm RAF is not TIFF at all.)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MEDIA_INFO_RAW_TIFF_FORMATS = {
    {{".arw", "Sony ARW (RAW)"},
     {".cr2", "Canon CR2 (RAW)"},
     {".dng", "Adobe DNG (RAW)"},
     {".nef", "Nikon NEF (RAW)"}}};
inline constexpr std::array<std::string_view, 6> MEDIA_INFO_SUBTITLE_EXTS = {".ass", ".idx", ".srt",
                                                                             ".ssa", ".sub", ".vtt"};
inline constexpr std::array<std::string_view, 3> HEIF_EXTS = {".heic", ".heif", ".hif"};
inline constexpr std::array<std::string_view, 28> PROBE_IMAGE_CODECS = {
    "apng",  "avif", "bmp",     "dpx",   "exr",  "gif",    "hdr",     "jpeg2000", "jpegls", "jpegxl",
    "mjpeg", "pam",  "pbm",     "pcx",   "pgm",  "pgmyuv", "photocd", "png",      "ppm",    "psd",
    "qoi",   "sgi",  "sunrast", "targa", "tiff", "webp",   "xbm",     "xwd"};
inline constexpr std::array<std::string_view, 14> SUBTITLE_TEXT_CODECS = {
    "ass", "eia_608", "microdvd",  "mov_text",   "mpl2", "sami", "srt",
    "ssa", "subrip",  "subviewer", "subviewer1", "text", "vtt",  "webvtt"};

// ---- Contact sheet layout (sheet geometry, colour themes, header, fonts, text measures, HDR) ----
inline constexpr int CONTACT_SHEET_COLS = 5;
inline constexpr int CONTACT_SHEET_THUMB_W = 384;
inline constexpr int CONTACT_SHEET_W = CONTACT_SHEET_COLS * CONTACT_SHEET_THUMB_W;  // 1920
inline constexpr int CONTACT_SHEET_HEADER_H = 216;
inline constexpr double CONTACT_SHEET_MIN_ASPECT = 0.5625;     // 9:16
inline constexpr double CONTACT_SHEET_MAX_ASPECT = 7.0 / 3.0;  // 7:3, 2.3333333333333335
inline constexpr double CONTACT_SHEET_MIN_DURATION = 3;        // seconds; exactly 3 is accepted
struct ContactSheetTheme {
  std::string_view bg, text_main, text_muted, divider, value, logo;
};
inline constexpr ContactSheetTheme CONTACT_SHEET_THEME_DARK = {"0x181818", "0xf5f5f5", "0x999999",
                                                               "0x333333", "0xe4e4e4", "logo_wordmark_dark.png"};
inline constexpr ContactSheetTheme CONTACT_SHEET_THEME_LIGHT = {"0xf0f0f0", "0x1a1a1a", "0x777777",
                                                                "0xd0d0d0", "0x333333", "logo_wordmark_light.png"};
// "light" gives the light theme; any other name the dark one.
inline constexpr const ContactSheetTheme& contact_sheet_theme(std::string_view name) {
  return name == "light" ? CONTACT_SHEET_THEME_LIGHT : CONTACT_SHEET_THEME_DARK;
}
inline constexpr std::string_view CONTACT_SHEET_ACCENT = "0xffc700";
inline constexpr std::string_view CONTACT_SHEET_TAG_INK = "0x1a1a18";
inline constexpr int CONTACT_SHEET_TAG_X = 32;
inline constexpr int CONTACT_SHEET_TAG_W = 112;
inline constexpr int CONTACT_SHEET_TAG_H = 21;
inline constexpr int CONTACT_SHEET_VALUE_X = CONTACT_SHEET_TAG_X + CONTACT_SHEET_TAG_W + 20;  // 164
inline constexpr int CONTACT_SHEET_LOGO_H = 44;
inline constexpr int CONTACT_SHEET_LOGO_W = 149;  // round(44 * 1358 / 402) = round(148.64)
inline constexpr int CONTACT_SHEET_HEADER_PAD_X = 32;
inline constexpr int CONTACT_SHEET_DIVIDER_X = CONTACT_SHEET_HEADER_PAD_X + CONTACT_SHEET_LOGO_W + 16;  // 197
inline constexpr int CONTACT_SHEET_TEXT_X = CONTACT_SHEET_DIVIDER_X + 1 + 22;                           // 220
inline constexpr double CONTACT_SHEET_CHAR_PX_TITLE = 14.5;
inline constexpr double CONTACT_SHEET_CHAR_PX_SPEC = 6.8;
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> CONTACT_SHEET_HDR_TRANSFER = {
    {{"HDR10", "smpte2084"}, {"HLG", "arib-std-b67"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CS_COLOR_PRIMARIES_LABELS = {
    {{"bt709", "BT.709"},
     {"bt2020", "BT.2020"},
     {"smpte432", "Display P3"},
     {"smpte432-1", "Display P3"},
     {"smpte431", "DCI-P3"},
     {"bt470bg", "BT.601"},
     {"smpte170m", "BT.601"}}};
// Windows: <WINDIR or C:\Windows>\Fonts\<filename>. Linux has no Segoe UI: the three weights map to
// Debian's DejaVu Sans (regular) and DejaVu Sans Bold (semibold and bold).
std::string _cs_font_path(std::string_view filename);
struct ContactSheetFonts {
  std::string regular, semibold, bold;
};
// Computed once, on first use.
const ContactSheetFonts& contact_sheet_fonts();

// The kind of a file name's extension ("video", "audio", "image", "subtitle"), compared in lower case;
// "" when it is in none of the four sets.
std::string_view media_info_kind_of(std::string_view file_name);

}  // namespace tarv::config
