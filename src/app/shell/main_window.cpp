#include "app/shell_common/main_window.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "tools/tool_probe.h"
#include "tools/update_calls.h"

#include <clocale>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QQuickWindow>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWindow>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/shell_common/callback_queue.h"
#include "app/shell_common/page_channel.h"
#include "app/shell_common/shell_actions.h"
#include "app/pageapi/page_api.h"
#include "download/link_probes.h"
#include "sessions/sign_in.h"
#include "app/shell/notification_card_qt.h"
#include "app/shell_common/page_server.h"
#include "app/shell/test_door.h"
#include "desktop/desktop.h"
#include "plateforme/plateforme_bureau.h"
#include "app/shell/shell_qt.h"
#include "app/shell_common/shell_rules.h"
#include "app/shell_common/shutdown_cleanup.h"
#include "app/shell/player_host_qt.h"
#include "player/composition.h"
#include "app/startup_debug.h"
#include "app/shell_common/window_host.h"
#include "foundation/paths.h"
#include "foundation/presets.h"
#include "foundation/linux_env.h"
#include "foundation/startup_marks.h"
#include "foundation/threads.h"
#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "sessions/signin_hooks.h"
#include "jobs/page_sink.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/qt/plateforme_permissions_qt.h"
#include "servers/video_server.h"
#include "plateforme/qt/plateforme_tray.h"

namespace tarv::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string thread_id_text() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }
const char* py_bool(bool b) { return b ? "True" : "False"; }
void stdout_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Everything the shell shares between the GUI thread, bridge threads and timers. GUI objects are touched on
// the GUI thread only; the rest is atomic or behind its mutex.
struct Shell {
  MainWindowOptions options;
  std::shared_ptr<jobs::Backend> backend;
  std::string scheme;

  // GUI thread only.
  std::atomic<QApplication*> app{nullptr};  // cleared before the application object goes
  shell::MainWindow* window = nullptr;
  QWebEngineView* view = nullptr;
  shell::ShellPage* page = nullptr;
  QWebEngineProfile* profile = nullptr;
  QWebChannel* channel = nullptr;
  shell::DropFilter* drop_filter = nullptr;
  bool first_show_done = false;
  // Started in the tray, the window waits off screen; a window manager may clamp that place to somewhere
  // partly on screen, so the first showing is told by this flag rather than by the position.
  bool parked = false;
  std::chrono::steady_clock::time_point quit_asked_at{};  // when the page was last asked to confirm a quit

  std::unique_ptr<shell::PageServer> server;
  std::string token;  // random per run: the page's path prefix
  int port = 0;

  std::atomic<bool> invoker_ready{false};  // window commands are accepted after the first show
  std::atomic<bool> maximized{false};
  // The main window is the desktop's active window (kept by its activation changes, read by bridge threads).
  std::atomic<bool> active{false};
  std::atomic<bool> visible{false};
  std::atomic<bool> tray_quitting{false};
  std::atomic<int> closing_calls{0};
  std::atomic<bool> update_loop_started{false};

  // The road into the page (evaluations, callbacks); made once the Qt application exists.
  std::shared_ptr<PageChannel> channel_page;

  std::mutex bridge_mutex;
  shell::Bridge* bridge = nullptr;  // cleared before it is destroyed

  bool on_gui_thread() const {
    QApplication* a = app.load();
    return a && QThread::currentThread() == a->thread();
  }

  QString origin() const { return QString("http://127.0.0.1:%1").arg(port); }
  bool is_own_origin(const QUrl& url) const {
    return url.scheme() == "http" && url.host() == "127.0.0.1" && url.port() == port;
  }
  bool is_own_page(const QUrl& url) const {
    return is_own_origin(url) && url.path().startsWith(QString::fromStdString("/" + token + "/"));
  }
};

// A second close this soon after asking a page that did not answer goes through (a page that cannot ask must
// not keep the window open). A page that answered asks the person, and every later close asks again.
constexpr auto QUIT_CONFIRM_WINDOW = std::chrono::seconds(15);
constexpr int QUIT_ASK_ANSWER_MS = 5000;

std::atomic<Shell*> g_shell{nullptr};  // set by run_main_window once the Qt application exists
std::mutex g_shell_mutex;              // guards g_shell's lifetime against late callers

// Runs `fn` on the GUI thread without waiting. Under the lock: a worker that read the application a moment
// before the window's end clears g_shell must not post to it once it is deleted.
void post_to_gui(std::function<void()> fn) {
  std::lock_guard lock(g_shell_mutex);
  Shell* s = g_shell.load();
  QApplication* a = s ? s->app.load() : nullptr;
  if (!a) return;
  QMetaObject::invokeMethod(
      a,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // A queued UI task that fails must not unwind into Qt's event loop.
        }
      },
      Qt::QueuedConnection);
}

// ---------- script evaluation ----------

// The page as the channel sees it: the Qt page of the shell, its GUI thread and its event loop.
class QtPageHost : public PageHost {
 public:
  explicit QtPageHost(Shell& s) : s_(s) {}
  bool on_ui_thread() const override { return s_.on_gui_thread(); }
  void post(std::function<void()> fn) override { post_to_gui(std::move(fn)); }
  bool run_script(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    if (!s_.page) return false;
    if (!done) {
      s_.page->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
      return true;
    }
    s_.page->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld,
                           [done](const QVariant& v) { done(v.toString().toStdString()); });
    return true;
  }

 private:
  Shell& s_;
};

// Evaluates `script` in the page (see PageChannel::evaluate).
EvalResult evaluate(Shell& s, const std::string& script, int wait_ms = 30000, bool await_thenables = false) {
  if (!s.channel_page) return EvalResult{false, Json(), false, "Main window failed to start"};
  return s.channel_page->evaluate(script, wait_ms, await_thenables);
}

// ---------- hide, show, quit, closing ----------

bool hide_main_window(Shell& s) {
  try {
    if (!s.window) {
      foundation::log_error("_hide_main_window: HWND introuvable");
      return false;
    }
    const bool before = s.window->isVisible();
    s.window->hide();
    const bool after = s.window->isVisible();
    s.visible = after;
    foundation::log_info("_hide_main_window: hwnd=" + std::to_string(s.window->winId()) + " thread=" +
                         thread_id_text() + " visible_avant=" + py_bool(before) + " visible_apres=" + py_bool(after));
    if (!after && s.options.on_hidden_to_tray) s.options.on_hidden_to_tray();
    return !after;
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_hide_main_window failed: ") + e.what());
    return false;
  }
}

void center_window(Shell& s);

void show_window_gui(Shell& s) {
  if (!s.window) return;
  // A window started in the tray waits off screen; it comes up in the middle of the work area.
  const bool parked = std::exchange(s.parked, false);
  if (parked || s.window->x() <= -10000 || s.window->y() <= -10000) center_window(s);
  s.window->show();
  if (s.window->isMinimized()) s.window->showNormal();
  s.window->raise();
  s.window->activateWindow();
  s.visible = true;
  // A window manager places a window it maps again where it likes: centred once more once it is shown.
  if (parked) QTimer::singleShot(CENTER_DELAY_MS, s.window, [&s] { center_window(s); });
}

// Answers true to cancel the close (the window was verifiably hidden to the tray).
bool on_closing(Shell& s) {
  ClosingSteps st;
  st.call_number = ++s.closing_calls;
  st.thread_id = thread_id_text();
  st.tray_quitting = s.tray_quitting.load();
  st.minimize_to_tray = [] { return read_setting_bool("minimizeToTray", true); };
  st.tray_available = [] { return plateforme::tray::available(); };
  st.hide = [&s] { return hide_main_window(s); };
  return closing_cancels(st);
}

void tray_quit(Shell& s) {
  s.tray_quitting = true;
  post_to_gui([&s] {
    if (s.window) s.window->close();
  });
}

// ---------- tray menu ----------

std::pair<std::string, std::string> update_state(Shell& s) {
  if (s.options.app_update_state) {
    try {
      return s.options.app_update_state();
    } catch (...) {
      // Without an answer the tray shows the update line as idle.
    }
  }
  return {"idle", ""};
}

void tray_menu_run(Shell& s, int id) {
  if (id == TRAY_MENU_OPEN) {
    post_to_gui([&s] { show_window_gui(s); });
  } else if (id == TRAY_MENU_QUIT) {
    tray_quit(s);
  } else if (id == TRAY_MENU_UPDATE) {
    if (!s.backend) return;
    run_tray_update_line(
        *s.backend, update_state(s).first, [&s] { post_to_gui([&s] { show_window_gui(s); }); },
        s.options.run_app_update_check);
  }
}

// ---------- window host (page commands, dialogs) ----------

class QtWindowHost : public WindowHost {
 public:
  Json window_action(const std::string& action, const std::string& edge) override {
    Shell* s = g_shell;
    if (!s || !s->invoker_ready) return Json{{"ok", false}, {"error", "Window not found"}};
    if (action == "resize" && !is_resize_edge(edge)) return Json{{"ok", false}, {"error", "Unknown edge: " + edge}};
    post_to_gui([s, action, edge] {
      try {
        QWidget* w = s->window;
        if (!w) return;
        if (action == "minimize") {
          w->showMinimized();
        } else if (action == "toggle_maximize") {
          if (w->isMaximized()) {
            w->showNormal();
          } else {
            w->showMaximized();
          }
        } else if (action == "close") {
          w->close();
        } else if (action == "move") {
          if (w->windowHandle()) w->windowHandle()->startSystemMove();
        } else if (action == "resize") {
          if (w->isMaximized() || !w->windowHandle()) return;
          Qt::Edges edges;
          if (edge.find("top") != std::string::npos) edges |= Qt::TopEdge;
          if (edge.find("bottom") != std::string::npos) edges |= Qt::BottomEdge;
          if (edge.find("left") != std::string::npos) edges |= Qt::LeftEdge;
          if (edge.find("right") != std::string::npos) edges |= Qt::RightEdge;
          w->windowHandle()->startSystemResize(edges);
        }
      } catch (const std::exception& e) {
        foundation::log_error("_qt_fenetre(" + action + ") : " + e.what());
      }
    });
    return Json{{"ok", true}};
  }

  Json window_state() override {
    Shell* s = g_shell;
    if (!s || !s->invoker_ready) return Json{{"ok", false}, {"error", "Window not found"}};
    return Json{{"ok", true},
                {"maximized", s->maximized.load()},
                {"active", s->active.load()},
                {"frameless", true},
                {"drag", "api"},
                {"edges", RESIZE_EDGES}};
  }

  std::vector<std::string> file_dialog(DialogKind kind, bool multiple, const std::string& directory,
                                       const std::string& filename, const std::vector<std::string>& filters) override {
    QStringList filter_list;
    for (const auto& f : filters) filter_list << QString::fromStdString(f);
    const QString filter = filter_list.join(";;");
    Shell* s = g_shell;
    if (!s || !s->app) return {};
    std::vector<std::string> out;
    auto show = [&] {
      QWidget* parent = s->window;
      QStringList chosen;
      if (kind == DialogKind::open) {
        if (multiple) {
          chosen = QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
        } else {
          chosen << QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
        }
      } else if (kind == DialogKind::save) {
        QString start = QString::fromStdString(directory);
        QString name = QString::fromStdString(filename);
        if (!start.isEmpty()) name = QDir(start).filePath(name);
        chosen << QFileDialog::getSaveFileName(parent, QString(), name, filter);
      } else {
        chosen << QFileDialog::getExistingDirectory(parent);
      }
      for (const auto& c : chosen)
        if (!c.isEmpty()) out.push_back(c.toStdString());
    };
    if (s->on_gui_thread()) {
      show();
    } else {
      QMetaObject::invokeMethod(s->app, show, Qt::BlockingQueuedConnection);
    }
    return out;
  }
};

// ---------- drop ----------

std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> out;
  if (!mime || !mime->hasUrls()) return out;
  Json files = Json::array();
  for (const QUrl& u : mime->urls()) {
    Json f = {{"name", u.fileName().toStdString()}};
    if (u.isLocalFile()) f["path"] = u.toLocalFile().toStdString();
    files.push_back(f);
  }
  return dropped_paths(Json{{"dataTransfer", {{"files", files}}}});
}

// Web links of a drop without local files (a link dragged from a browser): they go to the page's queue.
std::vector<std::string> web_links(const QMimeData* mime) {
  if (!mime) return {};
  std::vector<std::string> urls;
  if (mime->hasUrls())
    for (const QUrl& u : mime->urls())
      if (!u.isLocalFile()) urls.push_back(u.toString(QUrl::FullyEncoded).toStdString());
  return dropped_links(urls, mime->hasText() ? mime->text().toStdString() : std::string());
}

// ---------- start-up helpers ----------

std::string read_qt_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

std::string bridge_bootstrap(const Shell& s) {
  std::string js = read_qt_resource(":/qtwebchannel/qwebchannel.js");
  if (js.empty()) foundation::log_error("qwebchannel.js not found: the page cannot reach the application");
  // The Qt channel carries (id, method, argsJson) to the Bridge object; answers come back on its signal.
  const std::string transport = R"JS(
  var bridge = null;
  function send(id, method, text) { bridge.call(id, method, text); }
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function(channel) {
      bridge = channel.objects.tarvBridge;
      bridge.answered.connect(answer);
      opened();
    });
  }
  connect();
)JS";
  return js + page_bridge_script(s.origin().toStdString(), "/" + s.token + "/", transport);
}

void on_first_shown(Shell& s) {
  foundation::startup_mark("webview_window_shown");
  foundation::write_startup_profile(foundation::app_paths().documents_dir);
  // The relay to the GUI thread is the application's own event loop: ready once the window exists.
  s.invoker_ready = true;
  bool expected = false;
  if (s.update_loop_started.compare_exchange_strong(expected, true) && s.options.update_loop) {
    foundation::start_thread("update-loop", [loop = s.options.update_loop] {
      try {
        loop();
      } catch (...) {
        // The loop logs its own failures; a thread must never end the program.
      }
    }).detach();
  }
  try {
    const fs::path icon = foundation::app_paths().base_dir / "assets" / "tarv_icon_64.png";
    Shell* sp = &s;
    bool ok = plateforme::tray::start(
        foundation::path_to_utf8(icon), APP_WINDOW_TITLE,
        [sp] {
          auto [status, version] = update_state(*sp);
          return tray_menu_items(status, version);
        },
        // The Qt tray calls on the GUI thread; an action may wait for the page, so it runs elsewhere.
        [sp](int id) { foundation::start_thread("tray-menu", [sp, id] { tray_menu_run(*sp, id); }).detach(); },
        [sp] { show_window_gui(*sp); });
    if (!ok) foundation::log_error("plateforme_tray.start failed: no Qt application");
  } catch (const std::exception& e) {
    foundation::log_error(std::string("plateforme_tray.start failed: ") + e.what());
  }
  if (s.options.tray_start) {
    QTimer::singleShot(TRAY_START_HIDE_DELAY_MS, s.window, [&s] {
      // A desktop without a notification area has no icon to bring the window back: it shows instead.
      if (plateforme::tray::available()) {
        hide_main_window(s);
      } else {
        foundation::log_info("Started in the tray, but this desktop has no notification area: showing the window");
        show_window_gui(s);
      }
    });
  }
}

void center_window(Shell& s) {
  if (!s.window) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    foundation::log_warning("center_window_on_start: centrage impossible");
    return;
  }
  const QRect work = screen->availableGeometry();
  const QRect frame = s.window->frameGeometry();
  const int x = work.left() + std::max(0, (work.width() - frame.width()) / 2);
  const int y = work.top() + std::max(0, (work.height() - frame.height()) / 2);
  s.window->move(x, y);
}

void send_settings_to_frontend(Shell& s) { push_settings_to_page(*s.backend, *s.channel_page, stdout_line); }

// The toolkit's own chatter stays out of the user's console: only critical messages pass (all of them with
// TARV_PAGE_CONSOLE set, for a developer).
void qt_message_filter(QtMsgType type, const QMessageLogContext&, const QString& message) {
  static const bool verbose = std::getenv("TARV_PAGE_CONSOLE") != nullptr;
  if (type == QtCriticalMsg || type == QtFatalMsg || verbose) {
    std::fputs((message.toStdString() + "\n").c_str(), stderr);
  }
}

// SIGTERM (system shutdown, logout, kill) becomes a real quit so the clean-up runs.
int g_signal_pipe[2] = {-1, -1};
void on_sigterm(int) {
  const char c = 1;
  ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
}

}  // namespace

// ---------- Qt classes ----------

namespace shell {

void Bridge::call(const QString& id, const QString& method, const QString& args_json) {
  Shell* s = g_shell;
  if (!s) return;
  // The bridge answers only the application's own page.
  if (!s->page || !s->is_own_page(s->page->url())) {
    emit answered(id, QStringLiteral("{\"ok\": false, \"error\": \"This page may not call the application\"}"));
    return;
  }
  auto backend = s->backend;
  std::string id_s = id.toStdString(), method_s = method.toStdString(), args_s = args_json.toStdString();
  foundation::start_thread("page-call", [s, backend, id_s, method_s, args_s] {
    std::string text;
    try {
      Json result;
      auto args = foundation::parse_json(args_s);
      if (!args || !args->is_array()) {
        result = Json{{"ok", false}, {"error", "Arguments must be a JSON array."}};
      } else {
        result = call_page_method(*backend, method_s, *args);
      }
      text = foundation::py_dumps(result);
    } catch (...) {
      text = "{\"ok\": false, \"error\": \"Internal error\"}";
    }
    std::lock_guard lock(s->bridge_mutex);
    if (s->bridge) {
      Bridge* b = s->bridge;
      QString qid = QString::fromStdString(id_s), qtext = QString::fromStdString(text);
      QMetaObject::invokeMethod(
          b, [b, qid, qtext] { emit b->answered(qid, qtext); }, Qt::QueuedConnection);
    }
  }).detach();
}

static bool open_externally(const QUrl& url) {
  const QString scheme = url.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    // The desktop's opener, started detached from an argument list (never a shell).
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}))
      QDesktopServices::openUrl(url);
    return true;
  }
  return false;
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  Shell* s = g_shell;
  if (s && s->is_own_page(url)) return true;
  if (url.scheme() == "about" || url.scheme() == "data" || url.scheme() == "blob") return !is_main_frame;
  if (is_main_frame || type == NavigationTypeLinkClicked) open_externally(url);
  return false;
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) {
  auto* p = new ExternalLinkPage(profile(), this);
  QTimer::singleShot(10000, p, &QObject::deleteLater);
  return p;
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source) {
  if (level == ErrorMessageLevel && std::getenv("TARV_PAGE_CONSOLE"))
    stdout_line("[page] " + source.toStdString() + ":" + std::to_string(line) + " " + message.toStdString());
}

bool ExternalLinkPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (!url.isEmpty() && url.scheme() != "about") {
    open_externally(url);
    deleteLater();
  }
  return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  Shell* s = g_shell;
  if (s && on_closing(*s)) {
    event->ignore();
    return;
  }
  // A real close while a job runs: the page asks "Stop the running job and quit?" and, when the person
  // agrees, stops the job and closes again.
  if (s && !s->tray_quitting && s->backend && s->backend->_job_running()) {
    const auto now = std::chrono::steady_clock::now();
    if (s->quit_asked_at == std::chrono::steady_clock::time_point{} || now - s->quit_asked_at > QUIT_CONFIRM_WINDOW) {
      s->quit_asked_at = now;
      foundation::log_info("Close requested while a job runs: asking the page");
      // Asked from a thread of its own (the GUI thread never waits for the page): once the page has taken
      // the question, the next close asks again instead of going through.
      const auto asked = now;
      foundation::start_thread("quit-ask", [page = s->channel_page, asked] {
        if (!page) return;
        EvalResult r = page->evaluate(quit_confirm_script(), QUIT_ASK_ANSWER_MS, false);
        if (!r.ok) return;
        post_to_gui([asked] {
          Shell* cur = g_shell.load();
          if (cur && cur->quit_asked_at == asked) cur->quit_asked_at = {};
        });
      }).detach();
      event->ignore();
      return;
    }
  }
  event->accept();
  // The loop ends with a real close even when the window was already hidden.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Shell* s = g_shell;
  if (!s) return;
  s->visible = true;
  if (!s->first_show_done) {
    s->first_show_done = true;
    on_first_shown(*s);
  }
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  Shell* s = g_shell.load();
  if (event->type() == QEvent::WindowStateChange && s) s->maximized = isMaximized();
  if (event->type() == QEvent::ActivationChange && s) s->active = isActiveWindow();
}

void DropFilter::watch(QObject* object) {
  if (!object) return;
  object->installEventFilter(this);
  for (QObject* child : object->children())
    if (child->isWidgetType()) watch(child);
}

bool DropFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded: {
      auto* ce = static_cast<QChildEvent*>(event);
      if (ce->child() && ce->child()->isWidgetType()) watch(ce->child());
      break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* de = static_cast<QDragMoveEvent*>(event);
      if (!local_paths(de->mimeData()).empty() || !web_links(de->mimeData()).empty()) {
        // Files and links are ours: the web view must not navigate to them.
        de->setDropAction(Qt::CopyAction);
        de->accept();
        if (event->type() == QEvent::DragEnter && !dragging_) {
          dragging_ = true;
          if (Shell* s = g_shell.load()) evaluate(*s, drag_state_script(true));
        }
        return true;
      }
      break;
    }
    case QEvent::DragLeave:
      if (dragging_) {
        dragging_ = false;
        if (Shell* s = g_shell.load()) evaluate(*s, drag_state_script(false));
      }
      break;
    case QEvent::Drop: {
      auto* de = static_cast<QDropEvent*>(event);
      auto paths = local_paths(de->mimeData());
      auto links = paths.empty() ? web_links(de->mimeData()) : std::vector<std::string>{};
      if (!paths.empty() || !links.empty()) {
        de->setDropAction(Qt::CopyAction);
        de->accept();
        dragging_ = false;
        // GUI thread: queued, not waited for.
        if (Shell* s = g_shell.load()) evaluate(*s, paths.empty() ? link_drop_script(links) : file_drop_script(paths));
        return true;
      }
      break;
    }
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace shell

// ---------- public entry points ----------

Json evaluate_page_script(const std::string& script, int wait_ms) {
  Shell* s = g_shell.load();
  if (!s) return Json{{"ok", false}, {"value", nullptr}, {"error", "Main window is closed"}};
  if (s->on_gui_thread()) return Json{{"ok", false}, {"value", nullptr}, {"error", "Not callable on the GUI thread"}};
  EvalResult r = evaluate(*s, script, wait_ms, true);
  return Json{{"ok", r.ok}, {"value", r.ok ? r.value : Json()}, {"error", r.ok ? Json() : Json(r.error)}};
}

void hand_off_to_window(const std::string& path) {
  Shell* s = g_shell;
  if (!s) return;
  post_to_gui([s] { show_window_gui(*s); });
  if (path.empty()) return;
  if (s->on_gui_thread()) {
    evaluate(*s, handoff_script(path));
  } else {
    EvalResult r = evaluate(*s, handoff_script(path));
    if (!r.ok) stdout_line("Error handing over " + path + ": " + r.error);
  }
}

bool bring_window_forward(int wait_ms) {
  Shell* s = g_shell.load();
  if (!s || s->tray_quitting || s->on_gui_thread()) return false;
  // What the GUI thread saw at its last look: 0 not yet looked, 1 active, 2 on screen without the focus, 3 no
  // window (gone, closing).
  struct Look {
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0;
    int looks = 0;
  };
  auto look = std::make_shared<Look>();
  auto ask = [look](bool show) {
    post_to_gui([look, show] {
      Shell* cur = g_shell.load();
      int seen = 3;
      if (cur && cur->window && !cur->tray_quitting) {
        if (show) show_window_gui(*cur);
        const bool on_screen = cur->window->isVisible() && !cur->window->isMinimized();
        seen = !on_screen ? 3 : cur->window->isActiveWindow() ? 1 : 2;
      }
      std::lock_guard lock(look->mu);
      look->seen = seen;
      ++look->looks;
      look->cv.notify_all();
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  ask(true);
  int seen = 0;
  for (int looks = 0;;) {
    bool answered;
    {
      std::unique_lock lock(look->mu);
      answered = look->cv.wait_until(lock, deadline, [&] { return look->looks > looks; });
      seen = look->seen;
      looks = look->looks;
    }
    if (!answered || seen == 1 || seen == 3) break;
    // On screen, not yet active: the window manager may still be handing the focus over; look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() >= deadline) break;
    ask(false);
  }
  if (seen == 1) return true;
  if (seen == 2) {
    foundation::log_info("bring_window_forward: fenetre affichee, focus refuse par le gestionnaire de fenetres");
    return true;
  }
  return false;
}

void show_main_window() {
  if (Shell* s = g_shell) post_to_gui([s] { show_window_gui(*s); });
}

void quit_main_window() {
  if (Shell* s = g_shell) tray_quit(*s);
}

namespace {
// Main thread only. Not a static object: a process that ends without the window (a question answered No,
// then the hand-off) must not tear Qt down during static destruction.
QApplication* g_application = nullptr;
}  // namespace

QApplication& shell_application(int* argc, char** argv) {
  if (g_application) return *g_application;
  // Qt WebEngine reads these before its first use. Chromium's sandbox cannot run for root at all (containers,
  // CI): without this the page would never render there.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  qInstallMessageHandler(qt_message_filter);
  // Decided before the application object exists: Qt Quick reads it when the page's view is made.
  if (software_quick_rendering([](const char* name) { return std::getenv(name) != nullptr; },
                               [] { return foundation::gpu_linux_virtuel(); }))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc_fallback = 1;
  static char arg0[] = "tarv";
  static char* argv_fallback[] = {arg0, nullptr};
  g_application = new QApplication(argc && argv ? *argc : argc_fallback, argc && argv ? argv : argv_fallback);
  // Qt sets the locale from the environment; libmpv refuses to create an engine unless LC_NUMERIC is "C".
  std::setlocale(LC_NUMERIC, "C");
  g_application->setApplicationName("Tarv");
  g_application->setDesktopFileName(QString::fromUtf8(plateforme::APP_ID));  // the entry's id (Wayland app id)
  return *g_application;
}

void release_shell_application() {
  delete g_application;
  g_application = nullptr;
}

namespace {
// The test door a test build's program set before the window opens (test_door.h); none otherwise.
std::mutex g_test_door_mutex;
TestDoor g_test_door;

void open_test_door(Shell& s) {
  TestDoor door;
  {
    std::lock_guard lock(g_test_door_mutex);
    door = g_test_door;
  }
  if (!door) return;
  WindowTestAccess access;
  access.evaluate = [&s](const std::string& script) { return evaluate(s, script); };
  access.channel = s.channel_page;
  access.backend = s.backend;
  access.on_gui = [&s](std::function<void(QWidget*, QWidget*)> fn) {
    post_to_gui([&s, fn = std::move(fn)] { fn(s.view, s.window); });
  };
  access.state = [&s] { return Json{{"visible", s.visible.load()}, {"maximized", s.maximized.load()}}; };
  access.port = s.port;
  access.page_path = "/" + s.token + "/";
  door(*s.server, access);
}
}  // namespace

void set_test_door(TestDoor door) {
  std::lock_guard lock(g_test_door_mutex);
  g_test_door = std::move(door);
}

namespace {

// The notification card, when the desktop's notification service does not answer.
void present_cards_in_window() {
  desktop::set_card_presenter([](const std::string& headline, const std::string& sub) {
    if (!g_shell.load()) return false;
    post_to_gui([headline, sub] {
      shell::show_notification_card(headline, sub, [] {
        if (Shell* sh = g_shell) show_window_gui(*sh);
      });
    });
    return true;
  });
}

// The page's loopback server, bound and serving; false when it could not be bound.
bool start_page_server(Shell& s) {
  // Bound once, kept bound (no gap in which another program could take the port).
  s.token = page_token();
  s.server = std::make_unique<shell::PageServer>(foundation::app_paths().base_dir / "ui-react" / "dist", s.token);
  if (!s.server->bind()) {
    trace("Page server failed to start");
    return false;
  }
  s.port = s.server->port();
  // The video server grants cross-origin reads to this page only.
  servers::set_video_page_origin(s.origin().toStdString());
  open_test_door(s);
  s.server->start();
  return true;
}

// The frameless main window in the form colour, parked off screen for a start in the tray, else centred in
// the screen's work area (`work`; none without a screen).
shell::MainWindow* make_window(Shell& s, const QRect* work, int w, int h, const QColor& background) {
  auto* window = new shell::MainWindow();
  s.window = window;
  window->setWindowTitle(APP_WINDOW_TITLE);
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  window->setMinimumSize(WINDOW_MIN_W, WINDOW_MIN_H);
  window->resize(w, h);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  // The form colour is the window's own: a bare rule would reach every widget inside it, the file dialogs
  // opened over it included (dark text on the dark form colour).
  window->setObjectName(QStringLiteral("tarvMainWindow"));
  window->setStyleSheet(QString("QWidget#tarvMainWindow { background-color: %1; }").arg(background.name()));
  if (s.options.tray_start) {
    window->move(-32000, -32000);
    s.parked = true;
  } else if (work) {
    window->move(work->left() + std::max(0, (work->width() - w) / 2),
                 work->top() + std::max(0, (work->height() - h) / 2));
  }
  return window;
}

// The web view and its page: a private profile, the bridge's channel and its script injected at document
// creation, drops watched, load events passed to the page channel.
void make_page(Shell& s, QWidget* window, const QColor& background) {
  // Private profile: the page's cookies and storage are not kept between runs.
  s.profile = new QWebEngineProfile(window);
  s.page = new shell::ShellPage(s.profile, window);
  s.page->setBackgroundColor(background);
  auto* settings = s.page->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  plateforme::permissions::install(s.page, [&s](const QUrl& origin) { return s.is_own_origin(origin); });

  s.bridge = new shell::Bridge(window);
  s.channel = new QWebChannel(window);
  s.channel->registerObject(QStringLiteral("tarvBridge"), s.bridge);
  s.page->setWebChannel(s.channel);
  QWebEngineScript boot;
  boot.setName("tarv-bridge");
  boot.setInjectionPoint(QWebEngineScript::DocumentCreation);
  boot.setWorldId(QWebEngineScript::MainWorld);
  boot.setRunsOnSubFrames(false);
  boot.setSourceCode(QString::fromStdString(bridge_bootstrap(s)));
  s.page->scripts().insert(boot);

  s.view = new QWebEngineView(window);
  s.view->setPage(s.page);
  s.view->setAcceptDrops(true);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(s.view);
  s.drop_filter = new shell::DropFilter(window);
  s.drop_filter->watch(s.view);

  QObject::connect(s.page, &QWebEnginePage::loadStarted, [&s] { s.channel_page->load_started(); });
  QObject::connect(s.page, &QWebEnginePage::loadFinished, [&s](bool) {
    foundation::startup_mark("webview_dom_loaded");
    foundation::write_startup_profile(foundation::app_paths().documents_dir);
    s.channel_page->load_finished();
    // The tools' facts (versions, options) are read once the page is there, in the background and below the
    // window's priority: nothing competes with the start, and no job waits for them (jobs answer from what is
    // already known).
    tools::warm_tool_facts();
  });
}

// The hooks through which lower layers reach the window while it exists (removed by close_window).
void install_window_hooks(Shell& s, QWidget* window) {
  auto host = std::make_shared<QtWindowHost>();
  set_window_host(host);
  // The player reaches the window (its layer under the web view, fullscreen, freeze) through its own host.
  player::set_window_host(shell::make_player_host(window, s.view));
  // The sign-in window is centred on this one: its frame geometry, read on the GUI thread.
  sessions::set_main_window_geometry_hook([]() -> std::optional<sessions::WindowGeometry> {
    Shell* sh = g_shell;
    if (!sh || !sh->app || !sh->window) return std::nullopt;
    std::optional<sessions::WindowGeometry> g;
    auto read = [&] {
      if (!sh->window) return;
      QRect r = sh->window->frameGeometry();
      g = sessions::WindowGeometry{r.x(), r.y(), r.width(), r.height()};
    };
    if (sh->on_gui_thread()) read();
    else QMetaObject::invokeMethod(sh->app, read, Qt::BlockingQueuedConnection);
    return g;
  });
  foundation::set_save_dialog([host](const foundation::SaveDialogRequest& req) -> Json {
    auto paths =
        host->file_dialog(WindowHost::DialogKind::save, false, req.start_folder, req.proposed_name, req.filters);
    return paths.empty() ? Json() : Json(paths[0]);
  });
}

// SIGTERM runs the real shutdown: the handler only writes to a pipe the GUI thread watches.
void quit_on_sigterm(Shell& s, QWidget* window) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, [&s] {
      char buf[16];
      while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
      }
      foundation::log_info("SIGTERM received: quitting");
      // The end of the desktop session (logout, shutdown) ends the telemetry session without sending.
      plateforme::fenetre::run_session_end_hook();
      tray_quit(s);
    });
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
}

// After the loop: the window has really closed, nothing may wait for the page any more. The hooks go, the
// shutdown steps run, the web view and the page's server end, and the application object is released.
void close_window(Shell& s, QWidget* window) {
  s.backend->set_sink(nullptr);
  s.channel_page->close();
  set_window_host(nullptr);
  foundation::set_save_dialog(nullptr);
  s.invoker_ready = false;
  {
    std::lock_guard lock(s.bridge_mutex);
    s.bridge = nullptr;
  }
  ::signal(SIGTERM, SIG_DFL);

  ShutdownSteps steps = shutdown_hooks();
  // The player goes first in its step: its threads stop, the layer is detached and destroyed, then the engine
  // closes (the window's widgets still exist; this thread is the GUI thread).
  steps.close_player = [then = steps.close_player] {
    player::close_native_player();
    if (then) then();
  };
  steps.remove_tray_icon = [] { plateforme::tray::remove_in_gui(); };
  if (!steps.stop_running_job) steps.stop_running_job = [b = s.backend] { return b->_stop_running_job(); };
  if (!steps.stop_auth_popup) steps.stop_auth_popup = [] { return sign_in().stop_auth_popups(); };
  sessions::set_main_window_geometry_hook(nullptr);
  run_shutdown_cleanup(steps);
  link_probes().stop();  // no probe outlives the Backend it calls back
  player::set_window_host(nullptr);
  tools::finish_tool_facts_warmup();

  // The web view's processes end with the page and profile: the page goes before its profile. The page's
  // server stops after them, once nothing holds a connection to it.
  delete s.view;
  delete s.page;
  delete s.profile;
  delete window;
  s.server->stop();
  s.window = nullptr;
  s.page = nullptr;
  s.view = nullptr;
  desktop::set_card_presenter({});
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = nullptr;
  }
  s.app = nullptr;
  release_shell_application();
}

}  // namespace

int run_main_window(MainWindowOptions options) {
  // Bridge, timer and tray threads are detached and may outlive the loop by a moment: the shared state is
  // never freed (one per process).
  Shell& s = *new Shell();
  s.options = std::move(options);

  trace("Initializing Backend...");
  foundation::startup_mark("main_entered");
  s.backend = s.options.backend ? s.options.backend : std::make_shared<jobs::Backend>();
  // The tools' update pass waits while a job holds the slot.
  tools::set_job_running_hook([b = std::weak_ptr<jobs::Backend>(s.backend)] {
    auto backend = b.lock();
    return backend && backend->_job_running();
  });
  foundation::startup_mark("backend_created");
  set_startup_file(s.options.startup_file);

  const std::string system_theme = s.options.system_theme ? s.options.system_theme() : "light";
  s.scheme = startup_scheme(read_settings_object(), system_theme);
  const long long seconds = static_cast<long long>(std::time(nullptr));
  const std::string query = page_query(seconds, s.options.startup_file.has_value(), s.options.history_tab, s.scheme);

  // The application object of an earlier question at start-up is the one the window uses.
  QApplication& app = shell_application(s.options.argv ? &s.options.argc : nullptr, s.options.argv);
  app.setQuitOnLastWindowClosed(false);  // the loop ends on a real close only (closeEvent quits it)
  s.app = &app;
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = &s;
  }
  // The road into the page, before anything may evaluate there. TARV_SINK_QUEUE_BYTES (tests) sets the
  // callback queue's bound.
  {
    size_t bound = CALLBACK_QUEUE_MAX_BYTES;
    if (const char* b = std::getenv("TARV_SINK_QUEUE_BYTES"))
      bound = std::max<size_t>(4096, std::strtoull(b, nullptr, 10));
    s.channel_page = PageChannel::create(*new QtPageHost(s), bound, stdout_line);
  }
  present_cards_in_window();

  trace("Creating window...");
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect();
  auto [w, h] = fit_window_size(WINDOW_W, WINDOW_H, work.width(), work.height());
  trace("Window size: " + std::to_string(w) + "x" + std::to_string(h));

  if (!start_page_server(s)) {
    std::lock_guard lock(g_shell_mutex);
    g_shell = nullptr;
    return 1;
  }

  const QColor background(s.scheme == "dark" ? BACKGROUND_DARK : BACKGROUND_LIGHT);
  auto* window = make_window(s, screen ? &work : nullptr, w, h, background);
  make_page(s, window, background);

  // The page callback channel opens once the window exists.
  s.backend->set_sink(s.channel_page->sink());
  foundation::startup_mark("window_object_created");
  install_window_hooks(s, window);

  if (!s.options.tray_start) QTimer::singleShot(CENTER_DELAY_MS, window, [&s] { center_window(s); });
  if (s.options.start_servers) s.options.start_servers();
  if (s.options.on_window_ready) s.options.on_window_ready();
  QTimer::singleShot(SETTINGS_PUSH_DELAY_MS, window, [&s] {
    foundation::start_thread("settings-push", [&s] { send_settings_to_frontend(s); }).detach();
  });

  quit_on_sigterm(s, window);

  const QUrl address(
      QString::fromStdString("http://127.0.0.1:" + std::to_string(s.port) + "/" + s.token + "/index.html" + query));
  s.view->load(address);
  foundation::startup_mark("before_webview_start");
  trace("Starting webview loop...");
  window->show();
  const int rc = app.exec();
  (void)rc;

  close_window(s, window);
  return 0;
}

}  // namespace tarv::app
