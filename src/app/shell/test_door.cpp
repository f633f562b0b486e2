// The window's test door (test_door.h): compiled only into programs built with the tests.
#include "app/shell/test_door.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/shell_common/callback_queue.h"
#include "app/pageapi/page_api.h"
#include "app/shell_common/main_window.h"
#include "app/shell_common/page_server.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "plateforme/qt/plateforme_tray.h"

namespace tarv::app {

namespace {

// Local files ("paths"), web links as a URL list ("urls") or as text ("text"), dropped in the middle of the
// view as a browser drags them.
void drop_on_view(QWidget* view, const std::vector<std::string>& paths, const std::vector<std::string>& links,
                  const std::string& text) {
  // The view may already be gone when the GUI thread gets here; the drop is then silently skipped.
  if (!view) return;
  // A Qt WebEngine view takes its input through an inner widget, which it names as its focus
  // proxy, so the events go there; the view itself is only the fallback.
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  QMimeData mime;
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
  for (const auto& l : links) urls << QUrl(QString::fromStdString(l));
  if (!urls.isEmpty()) mime.setUrls(urls);
  if (!text.empty()) mime.setText(QString::fromStdString(text));
  const QPointF pos(target->width() / 2.0, target->height() / 2.0);
  // Enter, move and drop follow the order of a real drag. sendEvent returns only after the event
  // is handled, so `mime` can live on this stack while the three events point to it.
  QDragEnterEvent enter(pos.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDragMoveEvent move(pos.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

// Chooses by the action's name and answers with an object whose "ok" tells how the request went.
// For "drop" and "close" it is true once the work has been given to on_gui: it does not tell
// whether the page took the drop or the window really closed.
Json answer(const WindowTestAccess& w, const std::string& action, const Json& body) {
  if (action == "eval") {
    EvalResult r = w.evaluate(body.value("script", std::string("null")));
    if (!r.ok) return Json{{"ok", false}, {"error", r.error}};
    Json out{{"ok", true}, {"value", r.value}};
    // "promise" appears only when the script gave a Promise whose result was not awaited; "value"
    // is then null.
    if (r.promise) out["promise"] = true;
    return out;
  }
  if (action == "sink") {
    if (!w.channel) return Json{{"ok", false}, {"error", "no sink"}};
    CallbackQueue& queue = w.channel->queue();
    // The bound changes only for an unsigned number, with a floor of 4096: 100 becomes 4096, 10000
    // stays 10000. Anything else, such as a negative number or no field, makes this a plain
    // reading of the queue. Setting the bound also restarts the peak, so the figures below count
    // it from here.
    if (body.contains("max_bytes") && body["max_bytes"].is_number_unsigned())
      queue.set_max_bytes(std::max<size_t>(4096, body["max_bytes"].get<size_t>()));
    const auto st = queue.stats();
    return Json{{"ok", true},
                {"queued_bytes", st.queued_bytes},
                {"queued_entries", st.queued_entries},
                {"peak_bytes", st.peak_bytes},
                {"pushed", st.pushed},
                {"merged_progress", st.merged_progress},
                {"dropped_logs", st.dropped_logs},
                {"batches", st.batches}};
  }
  if (action == "callback") {
    w.backend->_call_react_callback(body.value("name", std::string("onLog")), body.value("args", Json::array()));
    return Json{{"ok", true}};
  }
  if (action == "drop") {
    std::vector<std::string> paths = body.value("paths", std::vector<std::string>{});
    std::vector<std::string> links = body.value("urls", std::vector<std::string>{});
    std::string text = body.value("text", std::string());
    // The lists and the text are captured by value, so the function carries its own data to the
    // GUI thread and does not depend on this call's locals.
    w.on_gui([paths, links, text](QWidget* view, QWidget*) { drop_on_view(view, paths, links, text); });
    return Json{{"ok", true}};
  }
  if (action == "close") {
    w.on_gui([](QWidget*, QWidget* window) {
      // An ordinary close request, which the window's close handling may still turn down or turn
      // into hiding.
      if (window) window->close();
    });
    return Json{{"ok", true}};
  }
  if (action == "state") {
    Json st = w.state();
    return Json{{"ok", true},
                {"visible", st.value("visible", false)},
                {"tray_available", plateforme::tray::available()},
                {"maximized", st.value("maximized", false)}};
  }
  // "ok" is the tray's own result here, not a fixed true; a missing id counts as 0.
  if (action == "tray") return Json{{"ok", plateforme::tray::trigger_line_for_test(body.value("id", 0))}};
  if (action == "handoff") {
    // A missing path becomes an empty one, which only brings the window forward.
    hand_off_to_window(body.value("path", std::string()));
    return Json{{"ok", true}};
  }
  if (action == "window") {
    return w.backend
               ? call_page_method(*w.backend, body.value("method", std::string()), body.value("args", Json::array()))
               : Json{{"ok", false}};
  }
  // An ffmpeg run of the program's own (behind the check of the page's command text): a test's job that
  // prints lines to the window.
  if (action == "own_ffmpeg") {
    return w.backend ? w.backend->run_ffmpeg(body.value("args", std::string())) : Json{{"ok", false}};
  }
  return Json{{"ok", false}, {"error", "Unknown test action"}};
}

}  // namespace

// Only stores the door. The environment is read when the window opens the door on its server, so
// the variables must be set by then, not necessarily before this call.
void install_test_door() {
  set_test_door([](shell::PageServer& server, const WindowTestAccess& access) {
    const char* token = std::getenv("TARV_TEST_HOOK_TOKEN");
    // A token of 15 characters leaves the hooks off, one of 16 turns them on.
    if (!token || std::string(token).size() < 16) return;
    // `access` is copied into the handler, whose shared pointers then keep the channel and the
    // backend alive as long as the server holds it.
    server.enable_test_hooks(
        token, [access](const std::string& action, const Json& body) { return answer(access, action, body); });
    // Optional: tells the test process the port and page path of this run. It is written after the
    // hooks are enabled, and truncation removes what an earlier run left in the file.
    if (const char* file = std::getenv("TARV_TEST_HOOK_FILE")) {
      std::ofstream out(file, std::ios::trunc);
      out << foundation::py_dumps(Json{{"port", access.port}, {"page", access.page_path}});
    }
  });
}

}  // namespace tarv::app
