// The app's own notification card on Linux, over Qt, drawn when the desktop's notification service does not answer: a
// white pill at the bottom right of the primary screen with the icon, a bold main line and an optional grey meta line.
// It slides in from the right edge, starts fading 3000 ms after its first frame and closes itself; a click shows the
// main window and closes it at once. It never takes the focus and has no task-bar entry. GUI thread only.
#pragma once
#include <functional>
#include <string>

#include <QPixmap>
#include <QWidget>

namespace tarv::app::shell {

struct CardLayout {
  int w = 0, h = 0, radius = 0;
  int x_final = 0, x_start = 0, y = 0;
};
// The card's size and places on a screen of sw x sh for a text column `text_w` wide (meta line or not).
CardLayout card_layout(int text_w, bool has_meta, int sw, int sh);
// Slide-in opacity of frame 0..9 (the eased share of the distance) and fade-out opacity of step 0..
double card_slide_opacity(int step);
double card_fade_opacity(int step);

class NotificationCard : public QWidget {
 public:
  // `on_click` runs on the GUI thread when the card is clicked.
  NotificationCard(const std::string& headline, const std::string& sub, std::function<void()> on_click);
  // Starts the slide-in; the card deletes itself once closed.
  void start();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  void slide_in(int step);
  void fade_out(int step);
  void destroy_once();

  QString head_, meta_, family_;
  QPixmap icon_;
  CardLayout layout_;
  bool done_ = false;
  std::function<void()> on_click_;
};

// Shows one card (GUI thread); returns at once.
void show_notification_card(const std::string& headline, const std::string& sub, std::function<void()> on_click);

}  // namespace tarv::app::shell
