/*
 * Measures the two text lines, builds a pill-shaped window around them and runs its life as chains
 * of single-shot timers. The constructor settles text, layout, icon and mask once, and painting
 * only reads them. start() sets off two chains, the slide at once and the fade after the rest
 * time. The end of the fade and a left click both finish in destroy_once(), whose done_ flag stops
 * any chain still pending. The card has no outside owner, so closing it is what frees it.
 */
#include "app/shell/notification_card_qt.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "foundation/os_files.h"
#include "foundation/paths.h"

namespace tarv::app::shell {

namespace {
constexpr int TEXT_X = 51;
constexpr int TEXT_RIGHT = 18;
constexpr int MIN_W = 196;
constexpr int MAX_W = 440;
constexpr int SLIDE_FRAMES = 10;
constexpr int SLIDE_MS = 14;
constexpr int REST_MS = 3000;
constexpr int FADE_MS = 26;

QString pick_family() {
  const QStringList families = QFontDatabase::families();
  for (const char* f : {"Hanken Grotesk", "Poppins"})
    if (families.contains(QString::fromUtf8(f))) return QString::fromUtf8(f);
  return QStringLiteral("Segoe UI");  // not installed here: the font system substitutes its own sans
}

QFont card_font(const QString& family, int points, bool bold) {
  QFont f(family, points);
  f.setBold(bold);
  return f;
}
}  // namespace

CardLayout card_layout(int text_w, bool has_meta, int sw, int sh) {
  CardLayout l;
  l.h = has_meta ? 58 : 46;
  l.radius = l.h / 2;
  // The sum is clamped: a 200 px text gives 51 + 200 + 18 = 269, a 100 px text gives 169 and is
  // raised to 196, and a 400 px text gives 469 and is cut to 440.
  l.w = std::max(MIN_W, std::min(MAX_W, TEXT_X + text_w + TEXT_RIGHT));
  // On a 1920 x 1080 screen a card 269 wide with a meta line rests at x 1635, y 962, and starts at
  // x 1928, just past the right edge.
  l.x_final = sw - l.w - 16;
  l.y = sh - l.h - 60;
  l.x_start = sw + 8;
  return l;
}

// Quadratic ease-out, quick at first and slow at the end: step 3 gives 1 - (2/3)² = 0.56, and step
// 9 or later gives exactly 1.
double card_slide_opacity(int step) {
  const double t = std::min(1.0, step / 9.0);
  return 1.0 - (1.0 - t) * (1.0 - t);
}

// Falls in a straight line: step 5 gives 0.20 and step 6 gives 0.04, which is under the 0.05 limit
// where fade_out() closes the card.
double card_fade_opacity(int step) { return 1.0 - step * 0.16; }

NotificationCard::NotificationCard(const std::string& headline, const std::string& sub, std::function<void()> on_click)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint),
      on_click_(std::move(on_click)) {
  head_ = headline.empty() ? QStringLiteral("Done") : QString::fromStdString(headline);
  meta_ = QString::fromStdString(sub);
  family_ = pick_family();
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(QStringLiteral("Tarv notification"));
  int text_w = QFontMetrics(card_font(family_, 10, true)).horizontalAdvance(head_);
  // The wider of the two lines decides, each measured in the same font that paintEvent() draws it
  // with.
  if (!meta_.isEmpty()) text_w = std::max(text_w, QFontMetrics(card_font(family_, 8, false)).horizontalAdvance(meta_));
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect g = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
  layout_ = card_layout(text_w, !meta_.isEmpty(), g.width() > 0 ? g.width() : 1920, g.height() > 0 ? g.height() : 1080);
  const std::filesystem::path icon = foundation::app_paths().base_dir / "assets" / "tarv_icon_64.png";
  QImage img(QString::fromStdString(foundation::path_to_utf8(icon)));
  // An icon that cannot be loaded leaves icon_ null; the card then shows its text alone.
  if (!img.isNull()) {
    // Every second pixel of every second row, as the card always showed it (32 x 32 for the 64 x 64 file).
    QImage half(img.width() / 2, img.height() / 2, QImage::Format_ARGB32);
    const QImage src = img.convertToFormat(QImage::Format_ARGB32);
    // Halving rounds down, so 2 * x and 2 * y stay inside the source even when its sides are odd.
    for (int y = 0; y < half.height(); ++y)
      for (int x = 0; x < half.width(); ++x) half.setPixel(x, y, src.pixel(2 * x, 2 * y));
    icon_ = QPixmap::fromImage(half);
  }
  setFixedSize(layout_.w, layout_.h);
  // The pill: two end circles and the band between them.
  const int d = 2 * layout_.radius;
  QRegion pill(QRect(0, 0, d, layout_.h), QRegion::Ellipse);
  pill += QRegion(QRect(layout_.w - d, 0, d, layout_.h), QRegion::Ellipse);
  // With w 269 and radius 29 the circles start at x 0 and 211, and the band runs from 29 to 240,
  // joining their centres.
  pill += QRegion(QRect(layout_.radius, 0, layout_.w - d, layout_.h));
  setMask(pill);
}

void NotificationCard::start() {
  // Transparent and off-screen before show(), so the card does not flash at full opacity before
  // the first frame.
  setWindowOpacity(0.0);
  move(layout_.x_start, layout_.y);
  show();
  slide_in(0);
  // Counted from here, not from the end of the slide, which needs about 9 x 14 = 126 ms and so is
  // normally over long before. Passing `this` as context makes Qt drop the timer if the card is
  // deleted first.
  QTimer::singleShot(REST_MS, this, [this] { fade_out(0); });
}

void NotificationCard::slide_in(int step) {
  // Deletion on close is deferred to the event loop, so a timer can still fire on a card that is
  // already closed.
  if (done_) return;
  const double t = std::min(1.0, step / 9.0);
  const double ease = card_slide_opacity(step);
  move(static_cast<int>(layout_.x_start + (layout_.x_final - layout_.x_start) * ease), layout_.y);
  setWindowOpacity(t >= 1.0 ? 1.0 : ease);
  if (t < 1.0 && step + 1 < SLIDE_FRAMES) QTimer::singleShot(SLIDE_MS, this, [this, step] { slide_in(step + 1); });
}

void NotificationCard::fade_out(int step) {
  if (done_) return;
  const double a = card_fade_opacity(step);
  if (a <= 0.05) {
    destroy_once();
    return;
  }
  setWindowOpacity(a);
  QTimer::singleShot(FADE_MS, this, [this, step] { fade_out(step + 1); });
}

void NotificationCard::destroy_once() {
  if (done_) return;
  // Set before close(), so that a nested call returns at once.
  done_ = true;
  close();
}

void NotificationCard::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (on_click_) {
    try {
      on_click_();
    } catch (...) {
      // A click handler's failure must not unwind into Qt's event loop.
    }
  }
  // Reached with no handler, and also after one that threw, so a left click closes the card in
  // each case.
  destroy_once();
}

void NotificationCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor("#ffffff"));
  const int r = layout_.radius, w = layout_.w, h = layout_.h;
  p.setPen(QPen(QColor("#ebeae8"), 1));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(1, 1, 2 * r - 1, h - 2));
  p.drawEllipse(QRectF(w - 2 * r, 1, 2 * r - 1, h - 2));
  p.drawLine(r, 1, w - r, 1);
  p.drawLine(r, h - 1, w - r, h - 1);
  if (!icon_.isNull()) p.drawPixmap(26 - icon_.width() / 2, h / 2 - icon_.height() / 2, icon_);
  auto text_at = [&](const QString& t, const QFont& f, const QColor& c, int cy) {
    p.setFont(f);
    p.setPen(c);
    QFontMetrics fm(f);
    // drawText() takes a baseline, so cy is shifted to centre the line: ascent 14 and descent 4
    // put the baseline 5 px below cy.
    p.drawText(TEXT_X, cy + (fm.ascent() - fm.descent()) / 2, t);
  };
  if (!meta_.isEmpty()) {
    text_at(head_, card_font(family_, 10, true), QColor("#1a1a18"), h / 2 - 8);
    text_at(meta_, card_font(family_, 8, false), QColor("#8f8e89"), h / 2 + 10);
  } else {
    text_at(head_, card_font(family_, 10, true), QColor("#1a1a18"), h / 2);
  }
}

void show_notification_card(const std::string& headline, const std::string& sub, std::function<void()> on_click) {
  (new NotificationCard(headline, sub, std::move(on_click)))->start();
}

}  // namespace tarv::app::shell
