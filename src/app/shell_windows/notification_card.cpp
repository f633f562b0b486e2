// The app's own notification card on Windows (notification_card.h): measured, shaped, animated and closed
// on its own thread with GDI and a layered window.
#ifdef _WIN32
#include "app/shell_windows/notification_card.h"

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <algorithm>
#include <memory>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarv::app::winshell {
using plateforme::detail::widen;

namespace {

// The ids share one window, and the WM_TIMER branch tells the phases apart by them. SetTimer
// repeats until KillTimer, so each phase has to stop its own timer.
constexpr UINT_PTR SLIDE_TIMER = 1, FADE_TIMER = 2, REST_TIMER = 3;
// The slide takes 9 ticks of 14 ms, nominally 126 ms. The rest timer starts together with it, so
// the 3000 ms include the slide.
constexpr int SLIDE_STEPS = 9, SLIDE_STEP_MS = 14, REST_MS = 3000, FADE_STEP_MS = 26;
constexpr int TEXT_LEFT = 51, TEXT_RIGHT_SPACE = 18, MIN_W = 196, MAX_W = 440;
constexpr int RIGHT_MARGIN = 16, BOTTOM_MARGIN = 60, START_BEYOND = 8, ICON_CENTRE_X = 26, ICON_SIDE = 32;
constexpr COLORREF WHITE = RGB(0xff, 0xff, 0xff), BORDER = RGB(0xeb, 0xea, 0xe8), MAIN_TEXT = RGB(0x1a, 0x1a, 0x18),
                   META_TEXT = RGB(0x8f, 0x8e, 0x89);

// The card's state, owned by its thread. The window holds only a raw pointer to it, so it must
// outlive the message loop in run_card.
struct Card {
  std::wstring head, meta;
  std::function<void()> on_click;
  int w = MIN_W, h = 46, radius = 23;
  int x_start = 0, x_final = 0, y = 0;
  // Tick counter shared by the slide and the fade; it goes back to 0 between them.
  int step = 0;
  // Set before the window is destroyed, so a second close request does nothing.
  bool done = false;
  HFONT main_font = nullptr, meta_font = nullptr;
  HICON icon = nullptr;
};

// Called only when the requested family exists, so one call is proof enough; returning 0 stops the
// enumeration.
int CALLBACK has_family(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// The first of the card's families the system has.
std::wstring font_family(HDC dc) {
  for (const wchar_t* family : {L"Hanken Grotesk", L"Poppins"}) {
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    // The structure is zeroed and one character is held back, so the name stays terminated.
    wcsncpy(lf.lfFaceName, family, LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(dc, &lf, has_family, reinterpret_cast<LPARAM>(&found), 0);
    if (found) return family;
  }
  return L"Segoe UI";
}

// The negative height asks for character height rather than cell height. At 96 dpi, 10 points give
// MulDiv(10, 96, 72) = 13 pixels; at 144 dpi they give 20.
HFONT make_font(const std::wstring& family, int points, bool bold, int dpi) {
  return CreateFontW(-MulDiv(points, dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, family.c_str());
}

// The previous font is selected back, because a font still selected in a device context must not
// be deleted.
int text_width(HDC dc, HFONT font, const std::wstring& text) {
  if (text.empty()) return 0;
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  return size.cx;
}

void set_alpha(HWND hwnd, double a) {
  // Clamped, then rounded to the nearest byte: 0.5 becomes 128 and 1.0 becomes 255.
  SetLayeredWindowAttributes(hwnd, 0, static_cast<BYTE>(std::clamp(a, 0.0, 1.0) * 255.0 + 0.5), LWA_ALPHA);
}

void paint(HWND hwnd, Card& c) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT all{0, 0, c.w, c.h};
  HBRUSH white = CreateSolidBrush(WHITE);
  FillRect(dc, &all, white);
  DeleteObject(white);
  // The outline: two whole circles at the ends and the two straight edges between them.
  HPEN pen = CreatePen(PS_SOLID, 1, BORDER);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Ellipse(dc, 1, 1, 2 * c.radius + 1, c.h);
  Ellipse(dc, c.w - 2 * c.radius, 1, c.w, c.h);
  MoveToEx(dc, c.radius, 1, nullptr);
  LineTo(dc, c.w - c.radius, 1);
  MoveToEx(dc, c.radius, c.h - 2, nullptr);
  LineTo(dc, c.w - c.radius, c.h - 2);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(pen);
  if (c.icon)
    DrawIconEx(dc, ICON_CENTRE_X - ICON_SIDE / 2, c.h / 2 - ICON_SIDE / 2, c.icon, ICON_SIDE, ICON_SIDE, 0, nullptr,
               DI_NORMAL);
  SetBkMode(dc, TRANSPARENT);
  auto line = [&](const std::wstring& text, HFONT font, COLORREF colour, int centre_y) {
    HGDIOBJ old = SelectObject(dc, font);
    SetTextColor(dc, colour);
    // Anchored on its left edge and vertical centre; neither wrapped nor shortened.
    RECT r{TEXT_LEFT, centre_y - c.h, c.w + 4096, centre_y + c.h};
    // DT_NOPREFIX draws an ampersand as itself instead of underlining the next letter.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
  };
  if (c.meta.empty()) {
    line(c.head, c.main_font, MAIN_TEXT, c.h / 2);
  } else {
    // Two lines sit around the middle: at height 58 their centres are 21 and 39.
    line(c.head, c.main_font, MAIN_TEXT, c.h / 2 - 8);
    line(c.meta, c.meta_font, META_TEXT, c.h / 2 + 10);
  }
  EndPaint(hwnd, &ps);
}

// DestroyWindow runs WM_DESTROY before it returns, which ends the loop. The Card itself stays
// valid until run_card returns.
void close_card(HWND hwnd, Card& c) {
  if (c.done) return;
  c.done = true;
  DestroyWindow(hwnd);
}

LRESULT CALLBACK card_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* c = reinterpret_cast<Card*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Messages that come before the pointer is stored, and WM_NCCREATE itself, whose pointer was
  // read too early, take the default handling that lets creation go on.
  if (!c) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_PAINT: paint(hwnd, *c); return 0;
    // Claims the background is erased; paint fills the whole card, so a separate erase would only
    // flicker.
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_LBUTTONDOWN:
      // The main window comes up; the card closes at once, without the fade.
      try {
        if (c->on_click) c->on_click();
      } catch (...) {
        // The card closes whatever the main window does.
      }
      close_card(hwnd, *c);
      return 0;
    case WM_TIMER:
      if (wparam == SLIDE_TIMER) {
        c->step = std::min(c->step + 1, SLIDE_STEPS);
        const double t = static_cast<double>(c->step) / SLIDE_STEPS;
        // Fast at first, then slowing down: at step 3 of 9, t is 0.33 and ease 0.56, so over half
        // the distance is already covered.
        const double ease = 1 - (1 - t) * (1 - t);
        const int x = c->x_start + static_cast<int>((c->x_final - c->x_start) * ease);
        SetWindowPos(hwnd, nullptr, x, c->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        set_alpha(hwnd, t >= 1.0 ? 1.0 : ease);
        if (t >= 1.0) KillTimer(hwnd, SLIDE_TIMER);
      } else if (wparam == REST_TIMER) {
        KillTimer(hwnd, REST_TIMER);
        c->step = 0;
        SetTimer(hwnd, FADE_TIMER, FADE_STEP_MS, nullptr);
      } else if (wparam == FADE_TIMER) {
        // Each tick takes off 0.16. The fifth leaves 0.20; the sixth leaves 0.04, under the 0.05
        // limit, and closes the card after about 156 ms.
        const double a = 1.0 - (++c->step) * 0.16;
        if (a <= 0.05) close_card(hwnd, *c);
        else set_alpha(hwnd, a);
      }
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, SLIDE_TIMER);
      KillTimer(hwnd, REST_TIMER);
      KillTimer(hwnd, FADE_TIMER);
      // Ends the message loop of this card's thread only.
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void run_card(Card* c) {
  // Sized in device pixels, the fonts at the screen's scale.
  using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Looked up at run time because older Windows versions lack the function. It must come before
  // the measurements and the window, and it affects this thread alone.
  if (auto set = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext"))))
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Read before the card exists, both to give the foreground back and to detect a fullscreen
  // window.
  HWND previous = GetForegroundWindow();
  c->h = c->meta.empty() ? 46 : 58;
  c->radius = c->h / 2;

  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  const std::wstring family = screen ? font_family(screen) : L"Segoe UI";
  c->main_font = make_font(family, 10, true, dpi > 0 ? dpi : 96);
  c->meta_font = make_font(family, 8, false, dpi > 0 ? dpi : 96);
  int text_w = screen ? text_width(screen, c->main_font, c->head) : 0;
  if (screen && !c->meta.empty()) text_w = std::max(text_w, text_width(screen, c->meta_font, c->meta));
  if (screen) ReleaseDC(nullptr, screen);
  // A text 300 pixels wide gives 51 + 300 + 18 = 369. One of 100 is raised to 196, and one of 500
  // is held at 440 and cut by the window's edge.
  c->w = std::max(MIN_W, std::min(MAX_W, TEXT_LEFT + text_w + TEXT_RIGHT_SPACE));

  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  if (sw <= 0 || sh <= 0) sw = 1920, sh = 1080;
  // On a 1920 pixel screen, a card 369 wide rests at x = 1535 and starts at 1928, just out of
  // sight.
  c->x_final = sw - c->w - RIGHT_MARGIN;
  c->y = sh - c->h - BOTTOM_MARGIN;
  c->x_start = sw + START_BEYOND;
  // A fullscreen window in front keeps the card below it.
  bool fullscreen = false;
  if (previous) {
    RECT r{};
    if (GetWindowRect(previous, &r)) fullscreen = r.right - r.left >= sw && r.bottom - r.top >= sh;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  c->icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ICON_SIDE, ICON_SIDE, 0));
  WNDCLASSW wc{};
  wc.lpfnWndProc = card_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_HAND);
  wc.lpszClassName = NOTIFICATION_CARD_CLASS;
  RegisterClassW(&wc);  // again for each card: an existing class is kept
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, NOTIFICATION_CARD_CLASS,
                              c->head.c_str(), WS_POPUP, c->x_start, c->y, c->w, c->h, nullptr, nullptr, instance, c);
  if (!hwnd) {
    foundation::log_error("_notify_toast_window failed: the card's window (" + std::to_string(GetLastError()) + ")");
  } else {
    // Fully transparent before it is shown, so the first slide tick is what makes it appear.
    set_alpha(hwnd, 0.0);
    // The extra pixel makes up for the region leaving out its right and bottom edges. The system
    // owns the region after this call.
    SetWindowRgn(hwnd, CreateRoundRectRgn(0, 0, c->w + 1, c->h + 1, 2 * c->radius, 2 * c->radius), TRUE);
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    SetWindowPos(hwnd, fullscreen ? HWND_NOTOPMOST : HWND_TOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    if (previous) SetForegroundWindow(previous);
    SetTimer(hwnd, SLIDE_TIMER, SLIDE_STEP_MS, nullptr);
    SetTimer(hwnd, REST_TIMER, REST_MS, nullptr);
    MSG msg;
    // Stops on WM_QUIT (0) and on an error (-1) alike.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Freed only after the loop, since paint uses them until the window is gone; a failed window
  // creation reaches this too.
  if (c->icon) DestroyIcon(c->icon);
  if (c->main_font) DeleteObject(c->main_font);
  if (c->meta_font) DeleteObject(c->meta_font);
}

}  // namespace

bool show_notification_card(const std::string& headline, const std::string& sub, std::function<void()> on_click) {
  auto card = std::make_unique<Card>();
  card->head = widen(headline.empty() ? std::string("Done") : headline);
  card->meta = widen(sub);
  card->on_click = std::move(on_click);
  try {
    // The thread is detached, so the captured pointer is what keeps the Card alive until run_card
    // ends.
    std::shared_ptr<Card> shared(std::move(card));
    foundation::start_thread("notification-card", [shared] { run_card(shared.get()); }).detach();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("_notify_toast_window thread start failed: ") + e.what());
    return false;
  }
  // Says only that the thread started; a window that fails to open later is logged there and not
  // reported to the caller.
  return true;
}

}  // namespace tarv::app::winshell
#endif
