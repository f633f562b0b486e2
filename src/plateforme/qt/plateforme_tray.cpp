/*
 * Shows a tray icon with a menu and passes clicks on to the caller's callbacks. start() checks an
 * atomic flag, then queues a task that stores the callbacks and builds the icon on the GUI thread,
 * the thread on which g_state is read and written without a lock. The menu asks the caller for its
 * lines again at each opening, so ids and labels follow the caller's current list. Until that
 * queued task has run there is no icon or menu, and the functions that need one do nothing.
 */
#include "plateforme/qt/plateforme_tray.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <future>
#include <mutex>

namespace tarv::plateforme::tray {
namespace {
struct State {
  QSystemTrayIcon* tray = nullptr;  // GUI thread only
  QMenu* menu = nullptr;
  std::function<MenuLines()> menu_items;
  std::function<void(int)> on_item;
  std::function<void()> on_open;
};
State g_state;                       // touched on the GUI thread only
// Set as the last step of create(); hiding the icon later leaves it set, so start() goes on
// answering true.
std::atomic<bool> g_created{false};  // read by start() on any thread

QIcon make_icon(const std::string& icon_path) {
  const QString path = QString::fromStdString(icon_path);
  if (!icon_path.empty() && QFileInfo::exists(path)) {
    QIcon icon(path);
    if (!icon.isNull()) return icon;
  }
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor("#e8a33d"));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(4, 4, 56, 56, 12, 12);
  p.setPen(QColor("#1a1a18"));
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(40);
  p.setFont(f);
  p.drawText(pm.rect(), Qt::AlignCenter, "T");
  // Painting ends before the pixmap is handed to the icon, since a pixmap should not be copied
  // while a painter is active on it.
  p.end();
  return QIcon(pm);
}

void fill_menu() {
  if (!g_state.menu) return;
  // Clearing deletes the actions the menu owns, and their click connections with them, so refills
  // do not pile up handlers.
  g_state.menu->clear();
  if (!g_state.menu_items) return;
  for (const auto& [id, label] : g_state.menu_items()) {
    QAction* a = g_state.menu->addAction(QString::fromStdString(label));
    a->setData(id);
    const int bound_id = id;  // each line keeps its own id
    QObject::connect(a, &QAction::triggered, a, [bound_id](bool) {
      try {
        if (g_state.on_item) g_state.on_item(bound_id);
      } catch (...) {
        // A menu handler's failure must not unwind into Qt's event loop.
      }
    });
  }
}

void create(const std::string& icon_path, const std::string& tooltip) {
  if (g_state.tray) return;
  auto* tray = new QSystemTrayIcon(make_icon(icon_path), qApp);
  tray->setToolTip(QString::fromStdString(tooltip));
  auto* menu = new QMenu();
  // Stored before fill_menu(), which returns at once while g_state.menu is null.
  g_state.menu = menu;
  fill_menu();
  QObject::connect(menu, &QMenu::aboutToShow, menu, [] { fill_menu(); });
  tray->setContextMenu(menu);
  QObject::connect(tray, &QSystemTrayIcon::activated, tray, [](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
      try {
        if (g_state.on_open) g_state.on_open();
      } catch (...) {
        // A click handler's failure must not unwind into Qt's event loop.
      }
    }
  });
  tray->show();
  g_state.tray = tray;
  g_created.store(true);
}
}  // namespace

bool available() {
  try {
    if (!QApplication::instance()) return false;
    return QSystemTrayIcon::isSystemTrayAvailable();
  } catch (...) {
    return false;
  }
}

bool run_in_gui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // A queued UI task that fails must not unwind into Qt's event loop.
        }
      },
      Qt::QueuedConnection);
  return true;
}

bool start(const std::string& icon_path, const std::string& tooltip, std::function<MenuLines()> menu_items,
           std::function<void(int)> on_item, std::function<void()> on_open) {
  // The callbacks passed to a call that ends here are ignored; the first ones stay in use.
  if (g_created.load()) return true;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  return run_in_gui([=] {
    if (g_state.tray) return;  // a second queued creation changes nothing
    g_state.menu_items = menu_items;
    g_state.on_item = on_item;
    g_state.on_open = on_open;
    create(icon_path, tooltip);
  });
}

void remove_in_gui() {
  if (g_state.tray) g_state.tray->hide();
}

bool trigger_line_for_test(int id) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // Shared with the queued body, so that a body running after the ten-second wait has expired
  // still has a promise to set.
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto body = [id, done] {
    bool found = false;
    if (g_state.menu) {
      emit g_state.menu->aboutToShow();
      for (QAction* a : g_state.menu->actions()) {
        if (a->data().toInt() == id) {
          a->trigger();
          found = true;
          break;
        }
      }
    }
    done->set_value(found);
  };
  // On the GUI thread the body must run directly: queued, it would wait for the very loop this
  // call is blocking.
  if (QThread::currentThread() == app->thread()) {
    body();
  } else {
    QMetaObject::invokeMethod(app, body, Qt::QueuedConnection);
  }
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return fut.get();
}

}  // namespace tarv::plateforme::tray
