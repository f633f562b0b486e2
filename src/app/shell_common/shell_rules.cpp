/*
 * Turns settings, drop events, update states and closing conditions into plain values: sizes,
 * decisions, menu lines and JavaScript text for the shell to run in the page. Nothing here touches
 * a window; what must be asked of the system comes in as a callback. The scripts sent to the page
 * test that their target function exists first, so one that arrives before the page has defined it
 * does nothing. The bridge script is assembled from a common part and a transport text, which call
 * each other's functions inside one JavaScript scope.
 */
#include "app/shell_common/shell_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "foundation/log.h"
#include "foundation/pyjson.h"

namespace tarv::app {

bool software_quick_rendering(const std::function<bool(const char*)>& env_has,
                              const std::function<bool()>& gpu_virtuel) {
  // The environment is asked first, so a user's own choice also spares the adapter test. An empty
  // gpu_virtuel counts as no.
  if (env_has("QT_QUICK_BACKEND") || env_has("QSG_RHI_BACKEND")) return false;
  return gpu_virtuel && gpu_virtuel();
}

std::pair<int, int> fit_window_size(int w, int h, int work_w, int work_h, double margin) {
  if (work_w <= 0 || work_h <= 0 || w <= 0 || h <= 0) return {w, h};
  // One factor for both sides keeps the proportions, and the 1.0 prevents growth. With 1280x800, a
  // 1920x1000 work area and a margin of 0.5, the candidates are 1.0, 0.75 and 0.625, so the result
  // is 800x500.
  double k = std::min({1.0, work_w * margin / w, work_h * margin / h});
  return {static_cast<int>(w * k), static_cast<int>(h * k)};
}

std::string startup_scheme(const Json& settings, const std::string& system_theme) {
  if (settings.is_object()) {
    auto it = settings.find("appTheme");
    if (it != settings.end() && it->is_string()) {
      const auto& t = it->get_ref<const std::string&>();
      // The match is exact: "Dark" or any other text falls through to the system theme.
      if (t == "light" || t == "dark") return t;
    }
  }
  // Any system value but "dark" gives "light", so callers only ever receive one of these two
  // words.
  return system_theme == "dark" ? "dark" : "light";
}

std::string page_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  // Each digit takes one draw; 16 divides the generator's range evenly, so no digit is favoured.
  for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
  return t;
}

std::string page_query(long long seconds, bool has_startup_file, bool history_tab, const std::string& scheme) {
  std::string q = "?v=" + std::to_string(seconds);
  // A start-up file wins over the history tab, so at most one tab parameter is written.
  if (has_startup_file) {
    q += "&tab=mediainfo";
  } else if (history_tab) {
    q += "&tab=history";
  }
  q += "&scheme=" + scheme;
  return q;
}

std::vector<std::pair<int, std::string>> tray_menu_items(const std::string& status, const std::string& version) {
  // This label stays for every status not named below, "checking" included.
  std::string update = "Check for updates";
  if (status == "ready") {
    update = "Update to Tarv " + version;
  } else if (status == "available") {
    update = "Download Tarv " + version;
  } else if (status == "downloading") {
    update = "Downloading Tarv " + version + "...";
  }
  return {{TRAY_MENU_OPEN, "Open Tarv"}, {TRAY_MENU_UPDATE, update}, {TRAY_MENU_QUIT, "Quit"}};
}

TrayUpdateAction tray_update_action(const std::string& status) {
  if (status == "ready") return TrayUpdateAction::open_update_popup;
  // A check or download under way is left alone; every other status but "ready", "available"
  // included, starts a check.
  if (status == "checking" || status == "downloading") return TrayUpdateAction::nothing;
  return TrayUpdateAction::start_check;
}

std::vector<std::string> dropped_paths(const Json& event) {
  std::vector<std::string> out;
  if (event.is_null()) return out;
  if (!event.is_object()) return out;
  auto dt_it = event.find("dataTransfer");
  if (dt_it == event.end() || dt_it->is_null()) return out;
  if (!dt_it->is_object()) return out;
  auto files_it = dt_it->find("files");
  if (files_it == dt_it->end() || files_it->is_null()) return out;
  if (!files_it->is_array()) return out;
  // Each entry's type is tested before it is read, because get_ref throws on a value that is not a
  // string; one bad entry costs only itself.
  for (const auto& f : *files_it) {
    if (!f.is_object()) continue;
    auto p = f.find("path");
    if (p == f.end() || !p->is_string()) continue;
    const auto& s = p->get_ref<const std::string&>();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string file_drop_script(const std::vector<std::string>& paths) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json arr = Json::array();
  for (const auto& p : paths) arr.push_back(p);
  return "window.tarvOnFileDrop && window.tarvOnFileDrop(" + foundation::py_dumps(arr) + ")";
}

std::vector<std::string> dropped_links(const std::vector<std::string>& urls, const std::string& text) {
  constexpr size_t MAX_LINKS = 50;
  auto is_web = [](const std::string& u) {
    auto starts = [&](const char* p) {
      const size_t n = std::strlen(p);
      if (u.size() <= n) return false;
      for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(u[i])) != p[i]) return false;
      return true;
    };
    // The explicit length 5 keeps the NUL in the set of refused characters; without it the string
    // would end before it.
    return (starts("http://") || starts("https://")) &&
           u.find_first_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
  };
  std::vector<std::string> out;
  // Works on its own copy, since it trims both ends. The carriage return matters for text with
  // CRLF line ends, which is split at the line feed only.
  auto add = [&](std::string u) {
    while (!u.empty() && (u.back() == ' ' || u.back() == '\t' || u.back() == '\r')) u.pop_back();
    size_t b = u.find_first_not_of(" \t");
    if (b == std::string::npos) return;
    u.erase(0, b);
    if (out.size() < MAX_LINKS && is_web(u) && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  };
  for (const auto& u : urls) add(u);
  // The text is a fallback, read only when no entry of the URL list passed the test.
  if (!out.empty()) return out;
  size_t at = 0;
  // With <= the last pass may see an empty line, which add drops; at then becomes size + 1 and
  // ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.empty() || line[0] != '#') add(line);
    at = end + 1;
  }
  return out;
}

std::string link_drop_script(const std::vector<std::string>& links) {
  Json arr = Json::array();
  for (const auto& l : links) arr.push_back(l);
  return "window.tarvOnLinkDrop && window.tarvOnLinkDrop(" + foundation::py_dumps(arr) + ")";
}

std::string drag_state_script(bool dragging) {
  return std::string("window.tarvDragState && window.tarvDragState(") + (dragging ? "true" : "false") + ")";
}

std::string quit_confirm_script() { return "window.tarvConfirmQuit && window.tarvConfirmQuit()"; }

std::string settings_push_script(const Json& settings) {
  return "window.applyInitialSettings && window.applyInitialSettings(" + foundation::py_dumps(settings) + ")";
}

std::string handoff_script(const std::string& path) {
  // Several files handed over at once (one per line) open together, as a drop of them does.
  if (path.find('\n') != std::string::npos) {
    std::vector<std::string> paths;
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find('\n', at);
      if (end == std::string::npos) end = path.size();
      // Empty lines are skipped: "a\n\nb\n" gives a and b.
      if (end > at) paths.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    return file_drop_script(paths);
  }
  // The path is quoted once and used in both branches; the drop function expects a list, hence the
  // brackets there.
  const std::string p = foundation::py_dumps(Json(path));
  return "(typeof window.openMediaFile === 'function') ? window.openMediaFile(" + p +
         ") : (window.tarvOnFileDrop && window.tarvOnFileDrop([" + p + "]))";
}

namespace {
// The list the page is given names the same edges, in the same order, as the table the window resizes by.
constexpr bool resize_edges_match_table() {
  std::string_view list = RESIZE_EDGES;
  size_t pos = 0;
  for (size_t k = 0; k < config::QT_BORDS.size(); ++k) {
    if (k > 0) {
      if (pos >= list.size() || list[pos] != ',') return false;
      ++pos;
    }
    std::string_view name = config::QT_BORDS[k].first;
    if (list.substr(pos, name.size()) != name) return false;
    pos += name.size();
  }
  // Refuses names left over in the list after the table's last one.
  return pos == list.size();
}
// Changing the list or the table alone stops the build.
static_assert(resize_edges_match_table());
}  // namespace

bool is_resize_edge(const std::string& edge) {
  return std::any_of(config::QT_BORDS.begin(), config::QT_BORDS.end(),
                     [&](const auto& named) { return named.first == edge; });
}

bool closing_cancels(const ClosingSteps& st) {
  const std::string tag = "_on_closing [" + std::to_string(st.call_number) + "]";
  foundation::log_info(tag + " : thread=" + st.thread_id + " tray_quitting=" + (st.tray_quitting ? "True" : "False"));
  try {
    if (st.tray_quitting) {
      foundation::log_info(tag + ": _TRAY_QUITTING -> fermeture autorisee");
      return false;
    }
    // An empty callback counts as the setting being on.
    if (st.minimize_to_tray && !st.minimize_to_tray()) return false;
    // Without a notification area no icon could bring the window back: the close button ends the app.
    if (st.tray_available && !st.tray_available()) {
      foundation::log_info(tag + ": pas de zone de notification -> fermeture autorisee");
      return false;
    }
    // A missing hide step counts as a failed one: the window closes rather than staying open
    // against the user's click.
    if (st.hide && st.hide()) {
      foundation::log_info(tag + ": masquee dans le tray, fermeture annulee");
      return true;
    }
    foundation::log_error(tag + ": masquage ECHOUE -> fermeture autorisee");
    return false;
  } catch (const std::exception& e) {
    foundation::log_error(tag + " failed: " + e.what());
    return false;
  } catch (...) {
    foundation::log_error(tag + " failed: unknown error");
    return false;
  }
}

std::string page_bridge_script(const std::string& origin, const std::string& prefix, const std::string& transport) {
  // A call stores its resolver under a fresh id before it is sent, so the answer can find it.
  // Calls made before opened() wait in the queue and leave in order, ahead of the ready promise
  // and event. Promises never reject: failures resolve as {ok: false, error}. The proxy hides
  // "then", otherwise awaiting api would treat it as a promise and call a page method of that
  // name. The __bridge mark stops a second run from replacing the pending calls.
  std::string js = R"JS(
;(function(){
  'use strict';
  var OWN_ORIGIN = %ORIGIN%, PREFIX = %PREFIX%;
  if (location.origin !== OWN_ORIGIN || location.pathname.indexOf(PREFIX) !== 0) return;
  if (window.tarv && window.tarv.__bridge) return;
  var pending = new Map(), queue = [], isOpen = false, seq = 0, readyResolve;
  var ready = new Promise(function(r){ readyResolve = r; });
  function call(method, args) {
    return new Promise(function(resolve){
      var text;
      try { text = JSON.stringify(args || []); } catch (e) { resolve({ok: false, error: 'Arguments cannot be sent: ' + e}); return; }
      var id = 'c' + (++seq);
      pending.set(id, resolve);
      if (isOpen) send(id, String(method), text); else queue.push([id, String(method), text]);
    });
  }
  function answer(id, text) {
    var resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(text); } catch (e) { value = {ok: false, error: 'Invalid answer from the application'}; }
    resolve(value);
  }
  function opened() {
    isOpen = true;
    queue.splice(0).forEach(function(c) { send(c[0], c[1], c[2]); });
    readyResolve(true);
    window.dispatchEvent(new Event('tarvready'));
  }
  var api = new Proxy({}, {get: function(_, name) {
    if (typeof name !== 'string' || name === 'then') return undefined;
    return function() { return call(name, Array.prototype.slice.call(arguments)); };
  }});
  window.tarv = Object.assign(window.tarv || {}, {
    api: api, ready: ready, __bridge: true,
    call: function(method) { return call(method, Array.prototype.slice.call(arguments, 1)); }
  });
%TRANSPORT%
})();
)JS";
  auto replace = [&js](const std::string& key, const std::string& value) {
    auto pos = js.find(key);
    if (pos != std::string::npos) js.replace(pos, key.size(), value);
  };
  // Origin and prefix become quoted string literals, while the transport goes in as code.
  replace("%ORIGIN%", foundation::py_dumps(Json(origin)));
  replace("%PREFIX%", foundation::py_dumps(Json(prefix)));
  replace("%TRANSPORT%", transport);
  return js;
}

std::string webview_bridge_transport() {
  // The answer listener is added before opened(), which sends the queued calls at once. Without
  // the web view's channel opened() never runs, so calls stay queued. Cancelling dragover is what
  // lets the browser deliver a drop, and cancelling the drop keeps it from opening the file
  // itself.
  return R"JS(
  var wv = window.chrome && window.chrome.webview;
  function send(id, method, text) { wv.postMessage({tarv: 'call', id: id, method: method, args: text}); }
  if (wv) {
    wv.addEventListener('message', function(e) {
      var d = e.data;
      if (d && d.tarv === 'answer') answer(d.id, d.text);
    });
    // Files dropped on the window: their paths travel with the runtime's file objects, never in the page.
    window.addEventListener('drop', function(e) {
      var dt = e.dataTransfer;
      if (!dt || !dt.files || !dt.files.length || !wv.postMessageWithAdditionalObjects) return;
      e.preventDefault();
      wv.postMessageWithAdditionalObjects({tarv: 'drop'}, dt.files);
    }, true);
    window.addEventListener('dragover', function(e) { e.preventDefault(); }, true);
    opened();
  }
)JS";
}

}  // namespace tarv::app
