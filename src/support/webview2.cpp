// The web-view runtime check, system-neutral: the registry places in order and the box's decision.
#include "support/webview2.h"

#include "config/config.h"
#include "foundation/utf8.h"

namespace tarv::support {

std::optional<std::string> webview2_version_from(const RegReader& read) {
  if (!read) return std::nullopt;
  const std::string guid(config::WEBVIEW2_GUID);
  const std::pair<plateforme::RegRoot, std::string> places[] = {
      {plateforme::RegRoot::LocalMachine, "SOFTWARE\\WOW6432Node" + guid},
      {plateforme::RegRoot::LocalMachine, "SOFTWARE" + guid},
      {plateforme::RegRoot::CurrentUser, "Software" + guid}};
  for (const auto& [root, key] : places) {
    std::optional<std::string> v;
    try {
      v = read(root, key, "pv");
    } catch (...) {
      v.reset();  // an unreadable place reads as absent
    }
    if (!v) continue;
    std::string t = foundation::strip_ascii(*v);
    if (!t.empty() && t != "0.0.0.0") return t;
  }
  return std::nullopt;
}

std::optional<std::string> webview2_version(const RegReader& read) {
#ifdef _WIN32
  if (read) return webview2_version_from(read);
  return webview2_version_from(webview2_registry_value);
#else
  (void)read;
  return std::nullopt;
#endif
}

bool webview2_missing_decision(const RegReader& read, const MessageBoxFn& box, const UrlOpenerFn& open_url) {
  if (webview2_version_from(read)) return false;
  int answer = 0;
  try {
    answer = box ? box(WEBVIEW2_BOX_TEXT, WEBVIEW2_BOX_TITLE, WEBVIEW2_BOX_STYLE) : 0;
  } catch (...) {
    answer = 0;
  }
  if (answer != IDYES_ANSWER) return false;
  try {
    if (open_url) open_url(std::string(config::WEBVIEW2_DOWNLOAD_URL));
  } catch (...) {
    // The browser may fail to open; the user was told where to get the runtime.
  }
  return true;
}

bool warn_if_webview2_missing(const RegReader& read, const MessageBoxFn& box, const UrlOpenerFn& open_url) {
#ifdef _WIN32
  return webview2_missing_decision(read ? read : RegReader(webview2_registry_value),
                                   box ? box : MessageBoxFn(webview2_message_box),
                                   open_url ? open_url : UrlOpenerFn(plateforme::open_url));
#else
  (void)read;
  (void)box;
  (void)open_url;
  return false;
#endif
}

}  // namespace tarv::support
