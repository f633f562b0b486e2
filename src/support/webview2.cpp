// The web-view runtime check, system-neutral: the registry places in order and the box's decision.
#include "support/webview2.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/config.h"
#include "foundation/utf8.h"

namespace tarv::support {

namespace {

// "120.0.2210.91" -> {120, 0, 2210, 91}; none unless every part is a run of digits.
std::optional<std::vector<uint64_t>> dotted(std::string_view v) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects "", "1..2" and "120."; the limit of nine digits keeps each number at
    // 999999999 or less, so the sum below cannot overflow.
    if (part.empty() || part.size() > 9) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    // After a trailing dot this equals the string's length, which substr accepts; the empty part
    // it yields is then refused.
    start = dot + 1;
  }
}

// The folder's last name: the runtime's version.
std::string last_name(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  // Trailing separators are gone by now, so "C:\Edge\120.0.2210.91\" gives "120.0.2210.91" and not
  // an empty name.
  const size_t cut = folder.find_last_of("\\/");
  return cut == std::string::npos ? folder : folder.substr(cut + 1);
}

}  // namespace

std::optional<int> compare_runtime_versions(std::string_view a, std::string_view b) {
  auto x = dotted(a), y = dotted(b);
  if (!x || !y) return std::nullopt;
  const size_t n = std::max(x->size(), y->size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// While the search runs, `out` holds the best rejected version; a usable runtime is returned at
// once in a fresh struct, so nothing from an older candidate leaks into it.
WebView2Runtime find_webview2_runtime(const RuntimeFolderReader& read, const FileExists& exists,
                                      std::string_view min_version, bool reversed) {
  WebView2Runtime out;
  if (!read) return out;
  std::vector<WebView2Channel> channels(WEBVIEW2_CHANNELS.begin(), WEBVIEW2_CHANNELS.end());
  if (reversed) std::reverse(channels.begin(), channels.end());
  for (const auto& channel : channels) {
    // The channel is the outer loop, so a stable runtime registered per user is taken before a
    // beta registered per machine.
    for (const auto root : {plateforme::RegRoot::LocalMachine, plateforme::RegRoot::CurrentUser}) {
      std::optional<std::string> folder;
      try {
        folder = read(root, channel.guid);
      } catch (...) {
        folder.reset();  // an unreadable place reads as absent
      }
      if (!folder) continue;
      std::string dir = foundation::strip_ascii(*folder);
      while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
      const std::string version = last_name(dir);
      const auto order = compare_runtime_versions(version, min_version);
      // A folder that names no version is passed over without being counted as too old. A
      // `min_version` that is not dotted digits would make every folder end here.
      if (!order) continue;
      if (*order < 0) {
        // Too old: remembered for the message, the newest such one.
        if (out.outcome == WebView2Runtime::Outcome::missing ||
            compare_runtime_versions(version, out.version).value_or(0) > 0) {
          out.outcome = WebView2Runtime::Outcome::too_old;
          out.version = version;
        }
        // The search goes on, since a later place may still satisfy the minimum. With a minimum of
        // 101, stable 90 and then beta 95 leave 95 remembered, yet a dev 120 after them is
        // returned as found.
        continue;
      }
      const std::string library = dir + "\\" + std::string(WEBVIEW2_CLIENT_LIBRARY);
      // A recent enough version without its library is skipped and leaves no trace in `out`, so
      // the result can still be missing. An empty `exists` turns this check off.
      if (exists && !exists(library)) continue;
      WebView2Runtime found;
      found.outcome = WebView2Runtime::Outcome::found;
      found.folder = dir;
      found.client_library = library;
      found.version = version;
      found.channel = std::string(channel.name);
      found.per_user = root == plateforme::RegRoot::CurrentUser;
      return found;
    }
  }
  return out;
}

WebView2Overrides webview2_overrides_from(const EnvReader& env, const RegReader& reg, const std::string& exe_name,
                                          const std::string& app_id) {
  // Resolves one setting: the first non-blank text wins, and a blank or unreadable source passes
  // the turn to the next one.
  auto setting = [&](const char* variable, const char* policy) -> std::string {
    if (env) {
      try {
        if (auto v = env(variable)) {
          std::string t = foundation::strip_ascii(*v);
          if (!t.empty()) return t;
        }
      } catch (...) {
        // An unreadable variable counts as unset.
      }
    }
    if (!reg) return {};
    const std::string key = std::string(WEBVIEW2_POLICY_KEY) + policy;
    // The root is the outer loop, so a per-machine "*" entry beats a per-user entry that names
    // this very program.
    for (const auto root : {plateforme::RegRoot::LocalMachine, plateforme::RegRoot::CurrentUser})
      for (const std::string& name : {app_id, exe_name, std::string("*")}) {
        // On Windows an empty value name means the key's default value, which is not one of the
        // names wanted here.
        if (name.empty()) continue;
        try {
          if (auto v = reg(root, key, name)) {
            std::string t = foundation::strip_ascii(*v);
            if (!t.empty()) return t;
          }
        } catch (...) {
          // An unreadable place reads as absent.
        }
      }
    return {};
  };
  WebView2Overrides o;
  o.browser_folder = setting("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "BrowserExecutableFolder");
  o.user_data_folder = setting("WEBVIEW2_USER_DATA_FOLDER", "UserDataFolder");
  o.additional_arguments = setting("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "AdditionalBrowserArguments");
  // Just "1", after trimming, reverses the order; unset, "0" or other text keeps stable first.
  o.channels_reversed = setting("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "ReleaseChannelPreference") == "1";
  return o;
}

WebView2Runtime fixed_webview2_runtime(const std::string& folder, const FileExists& exists,
                                       std::string_view min_version) {
  WebView2Runtime out;
  std::string dir = foundation::strip_ascii(folder);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // A blank folder, or one made of separators alone, reports missing.
  if (dir.empty()) return out;
  const std::string library = dir + "\\" + std::string(WEBVIEW2_CLIENT_LIBRARY);
  if (exists && !exists(library)) return out;
  const std::string version = last_name(dir);
  // Unlike the registry lookup, a folder whose name is no version is accepted:
  // "C:\Runtime\WebView2" skips the minimum check and is found with `version` left empty.
  if (const auto order = compare_runtime_versions(version, min_version)) {
    out.version = version;
    if (*order < 0) {
      out.outcome = WebView2Runtime::Outcome::too_old;
      // The folder and library stay empty here, so a caller has to look at the outcome before
      // using them.
      return out;
    }
  }
  out.outcome = WebView2Runtime::Outcome::found;
  out.folder = dir;
  out.client_library = library;
  out.fixed = true;
  return out;
}

std::string webview2_too_old_text(const std::string& version) {
  return "Tarv needs a newer Microsoft Edge WebView2 Runtime: this PC has version " + version + ", and Tarv needs " +
         std::string(WEBVIEW2_MIN_VERSION) + " or later.\n\nOpen the Microsoft download page now?";
}

std::string webview2_failed_text(const std::string& version, const std::string& what) {
  // An unknown version is left out together with its leading space, so the sentence still reads
  // correctly.
  return "Tarv could not open its window: Microsoft Edge WebView2 Runtime" +
         (version.empty() ? std::string() : " " + version) + " failed (" + what +
         ").\n\nRestarting the PC or updating the runtime from Microsoft may repair it.";
}

std::optional<std::string> webview2_version_from(const RegReader& read) {
  if (!read) return std::nullopt;
  const std::string guid(config::WEBVIEW2_GUID);
  // No separator is added between the prefix and the constant, so the constant itself has to begin
  // with a backslash.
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

// On Windows an empty reader means the system registry; elsewhere the answer is none even when a
// reader is passed.
std::optional<std::string> webview2_version(const RegReader& read) {
#ifdef _WIN32
  if (read) return webview2_version_from(read);
  return webview2_version_from(webview2_registry_value);
#else
  (void)read;
  return std::nullopt;
#endif
}

RuntimeGate webview2_gate_decision(const WebView2Runtime& runtime, bool loader_beside, const MessageBoxFn& box,
                                   const UrlOpenerFn& open_url) {
  RuntimeGate gate;
  // A runtime that is too old passes the gate like a found one, with both flags false.
  if (loader_beside || runtime.outcome != WebView2Runtime::Outcome::missing) return gate;
  int answer = 0;
  try {
    answer = box ? box(WEBVIEW2_BOX_TEXT, WEBVIEW2_BOX_TITLE, WEBVIEW2_BOX_STYLE) : 0;
  } catch (...) {
    answer = 0;
  }
  // Set once the box has been tried, whatever the answer, so a box that failed and gave 0 also
  // counts as offered.
  gate.offered = true;
  if (answer != IDYES_ANSWER) return gate;
  try {
    if (open_url) open_url(std::string(config::WEBVIEW2_DOWNLOAD_URL));
  } catch (...) {
    // The browser may fail to open; the user was told where to get the runtime.
  }
  // Yes ends start-up even if the opener is empty, returns false or throws.
  gate.stop = true;
  return gate;
}

}  // namespace tarv::support
