/*
 * Supplies the configuration values that need code or a long text: the toast script, addresses the
 * environment may replace, and lookups by file name or service. The account getters and the probe
 * address read the environment again at each call, while the contact sheet fonts are settled at
 * the first one. An environment variable that is set but empty counts as unset throughout. Lookups
 * that find nothing return an empty string instead of failing.
 */
#include "config/config.h"
#include "config/service_defaults.h"

#include <cctype>
#include <cstdlib>

namespace tarv::config {

// The early crash guard reads the same address and key from service_defaults.h.
static_assert(SUPABASE_URL == service::SUPABASE_URL && SUPABASE_KEY == service::SUPABASE_KEY,
              "one service address and key for the application and the guard");
// Stops the build on a cut or padded key; it checks length only, and not a key given through
// TARV_ACCOUNT_KEY.
static_assert(SUPABASE_KEY.size() == 46, "publishable key form: 15-character prefix and 31 characters");
// The marker starts with a NUL, so it needs its sv suffix: built from a plain literal, the view
// would end at that NUL with size 0 instead of 1 + 4 = 5.
static_assert(HANDOFF_SHOW_MARKER.size() == 5);

// Texts and paths arrive through the environment and are XML-escaped, so quotes or ampersands in a
// title can't break the script or the toast. A button is added only when its path exists. Doubled
// quotes are PowerShell's escape inside a string. The script must not contain the sequence that
// closes this raw literal.
const std::string_view TOAST_PS = R"PS($ErrorActionPreference = 'Stop'
$null = [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType=WindowsRuntime]
$null = [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, ContentType=WindowsRuntime]
$esc = { param($v) [System.Security.SecurityElement]::Escape([string]$v) }
$title = & $esc $env:TARV_TOAST_TITLE
$body = & $esc $env:TARV_TOAST_BODY
$logo = $env:TARV_TOAST_LOGO
$file = $env:TARV_TOAST_FILE
$dir = $env:TARV_TOAST_DIR
$text = "<text>$title</text>"
if ($body -ne '') { $text += "<text>$body</text>" }
$acts = ''
if ($file -and (Test-Path -LiteralPath $file)) {
  $uri = & $esc ([System.Uri](Resolve-Path -LiteralPath $file).ProviderPath).AbsoluteUri
  $acts += "<action content=""Open file"" activationType=""protocol"" arguments=""$uri""/>"
}
if ($dir -and (Test-Path -LiteralPath $dir)) {
  $duri = & $esc ([System.Uri](Resolve-Path -LiteralPath $dir).ProviderPath).AbsoluteUri
  $acts += "<action content=""Show in folder"" activationType=""protocol"" arguments=""$duri""/>"
}
$actions = ''
if ($acts -ne '') { $actions = "<actions>$acts</actions>" }
$xml = "<toast><visual><binding template=""ToastGeneric"">$text</binding></visual>$actions</toast>"
$doc = New-Object Windows.Data.Xml.Dom.XmlDocument
$doc.LoadXml($xml)
$toast = New-Object Windows.UI.Notifications.ToastNotification $doc
[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($env:TARV_TOAST_AUMID).Show($toast)
)PS";

// Returns a copy, so the result doesn't depend on the environment's own storage.
static std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string account_service_url() { return env_or("TARV_ACCOUNT_URL", SUPABASE_URL); }
std::string account_service_key() { return env_or("TARV_ACCOUNT_KEY", SUPABASE_KEY); }
std::string account_done_url() { return env_or("TARV_ACCOUNT_DONE_URL", ACCOUNT_GOOGLE_DONE_URL); }
std::string account_reset_url() { return env_or("TARV_ACCOUNT_RESET_URL", ACCOUNT_RESET_URL); }

// Takes a bare name or a path with either slash: "C:\clips\Movie.MP4" gives "Movie.MP4", then
// ".mp4", then "video".
std::string_view media_info_kind_of(std::string_view file_name) {
  size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".mp4" alone has no kind.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext;
  // tolower is undefined for negative values, which bytes of non-ASCII names can be where char is
  // signed; hence the cast.
  for (char c : base.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (contains(MEDIA_INFO_VIDEO_EXTS, ext)) return "video";
  if (contains(MEDIA_INFO_AUDIO_EXTS, ext)) return "audio";
  if (contains(MEDIA_INFO_IMAGE_EXTS, ext)) return "image";
  if (contains(MEDIA_INFO_SUBTITLE_EXTS, ext)) return "subtitle";
  return "";
}

std::string auth_session_probe_url(std::string_view service) {
  if (service == "instagram") {
    // getenv needs a NUL-terminated name, which a string_view doesn't promise, so it goes through
    // a std::string.
    const char* env = std::getenv(std::string(INSTAGRAM_PROBE_URL_ENV).c_str());
    if (env && *env) return env;
  }
  for (const auto& [key, url] : AUTH_SESSION_PROBE_URLS)
    if (key == service) return std::string(url);
  return "";
}

std::string _cs_font_path(std::string_view filename) {
#ifdef _WIN32
  const char* windir = std::getenv("WINDIR");
  std::string dir = windir && *windir ? windir : "C:\\Windows";
  return dir + "\\Fonts\\" + std::string(filename);
#else
  // Every name other than exactly "segoeui.ttf" gets the bold file, unknown names included.
  std::string name = filename == "segoeui.ttf" ? "DejaVuSans.ttf" : "DejaVuSans-Bold.ttf";
  const char* dir = std::getenv("TARV_FONT_DIR");  // tests point this at a folder of their own
  return std::string(dir && *dir ? dir : "/usr/share/fonts/truetype/dejavu") + "/" + name;
#endif
}

// Initialisation of the local static is thread-safe. TARV_FONT_DIR must be set before the first
// call, as later changes have no effect.
const ContactSheetFonts& contact_sheet_fonts() {
  static const ContactSheetFonts fonts{_cs_font_path("segoeui.ttf"), _cs_font_path("seguisb.ttf"),
                                       _cs_font_path("segoeuib.ttf")};
  return fonts;
}

}  // namespace tarv::config
