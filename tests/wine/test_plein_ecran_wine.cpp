// The player's window steps on real windows (under wine in CI): the one-operation fullscreen switch and
// its restore, the WM_WINDOWPOSCHANGED scope, and the monitor snapshot with its guard.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/log_capture.h"
#include "plateforme/plateforme_fenetre.h"
#include "plateforme/plateforme_plein_ecran.h"

namespace pe = tarv::plateforme::plein_ecran;
namespace fw = tarv::plateforme::fenetre;

namespace {

void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < end);
}

// A window procedure that runs the function a SendMessage hands it: the UI-thread hand-over of the tests.
constexpr UINT WM_RUN_FUNCTION = WM_APP + 7;
LRESULT CALLBACK test_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_RUN_FUNCTION) {
    (*reinterpret_cast<const std::function<void()>*>(l))();
    return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

const wchar_t* test_class() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = test_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TarvWineFullscreen";
    RegisterClassW(&wc);
    return L"TarvWineFullscreen";
  }();
  return name;
}

HWND test_window(DWORD style, int x, int y, int w, int h) {
  HWND hwnd = CreateWindowExW(0, test_class(), L"Tarv plein ecran", style, x, y, w, h, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  pump(30);
  return hwnd;
}

pe::Handle H(HWND h) { return reinterpret_cast<pe::Handle>(h); }

pe::WindowRect monitor_rect(HWND h) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
  const RECT& r = mi.rcMonitor;
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

TEST(WineFullscreen, ScreensAndWindowScale) {
  HWND h = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 120, 320, 240);
  const auto m = monitor_rect(h);
  const auto [l, high] = pe::plus_grand_ecran();
  EXPECT_GE(l, m.width);
  EXPECT_GE(high, m.height);
  EXPECT_DOUBLE_EQ(pe::echelle_fenetre(H(h)), GetDpiForWindow(h) / 96.0);
  EXPECT_DOUBLE_EQ(pe::echelle_fenetre(0), 1.0);  // not a window: no DPI
  DestroyWindow(h);
}

TEST(WineFullscreen, EntryCoversTheMonitorAndExitRestoresStyleAndRectangle) {
  HWND h = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 120, 640, 480);
  ASSERT_NE(h, nullptr);
  const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  const pe::WindowRect before = pe::window_rect(H(h));
  pe::WindowFullscreen pef;
  EXPECT_FALSE(pef.prior().has_value());

  pef.basculer_fenetre(H(h), true);
  pump(30);
  ASSERT_TRUE(pef.prior().has_value());
  EXPECT_EQ(pef.prior()->style, style);
  EXPECT_EQ(pef.prior()->rect, before);
  const LONG_PTR fullscreen_style = GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_EQ(fullscreen_style, style & pe::NO_FRAME_MASK);  // exactly the frame bits cleared
  EXPECT_EQ(fullscreen_style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(fullscreen_style & WS_VISIBLE, 0);
  EXPECT_EQ(pe::window_rect(H(h)), monitor_rect(h));
  EXPECT_FALSE(IsZoomed(h));

  // The exit callback runs once, inside the one SetWindowPos, when the old size is already back.
  int calls = 0;
  pe::WindowRect seen{};
  pef.basculer_fenetre(H(h), false, [&] {
    ++calls;
    seen = pe::window_rect(H(h));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, before);
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE), style);
  EXPECT_EQ(pe::window_rect(H(h)), before);
  EXPECT_TRUE(pef.prior().has_value());  // left in place: a repeated exit restores the same again
  pef.basculer_fenetre(H(h), false);
  EXPECT_EQ(pe::window_rect(H(h)), before);
  DestroyWindow(h);
}

TEST(WineFullscreen, ChangeScopeCallsBackOnceWhateverHappens) {
  LogCapture j;
  HWND h = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300, 200);
  HWND other = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 50, 300, 200);
  int calls = 0;
  const std::function<void()> count = [&] { ++calls; };

  // Another window of the thread moving does not count: the callback comes once, after the block.
  pe::au_changement_de_fenetre(H(h), count, [&] { SetWindowPos(other, nullptr, 410, 60, 310, 210, pe::SWITCH_FLAGS); });
  EXPECT_EQ(calls, 1);

  // The window's own change: once, during the block; later messages leave it alone.
  calls = 0;
  int during = -1;
  pe::au_changement_de_fenetre(H(h), count, [&] {
    SetWindowPos(h, nullptr, 60, 60, 320, 220, pe::SWITCH_FLAGS);
    during = calls;
    SetWindowPos(h, nullptr, 70, 70, 330, 230, pe::SWITCH_FLAGS);
  });
  EXPECT_EQ(during, 1);
  EXPECT_EQ(calls, 1);

  // A callback failing inside the hook is logged and goes no further; the window still changed.
  EXPECT_NO_THROW(pe::au_changement_de_fenetre(
      H(h), [] { throw std::runtime_error("rappel casse"); },
      [&] { SetWindowPos(h, nullptr, 80, 80, 340, 240, pe::SWITCH_FLAGS); }));
  EXPECT_EQ(pe::window_rect(H(h)), (pe::WindowRect{80, 80, 340, 240}));
  const auto lines = j.numbered();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "20 _au_changement_de_fenetre : rappel casse");

  // A late callback's failure reaches the caller; a block's failure is passed on after the late call,
  // and the hook is gone afterwards (the window's next change calls nothing).
  EXPECT_THROW(pe::au_changement_de_fenetre(
                   H(h), [] { throw std::runtime_error("tard"); }, [] {}),
               std::runtime_error);
  calls = 0;
  EXPECT_THROW(pe::au_changement_de_fenetre(H(h), count, [] { throw std::logic_error("bloc"); }), std::logic_error);
  EXPECT_EQ(calls, 1);
  SetWindowPos(h, nullptr, 90, 90, 300, 200, pe::SWITCH_FLAGS);
  EXPECT_EQ(calls, 1);

  // Without a callback the block simply runs.
  bool ran = false;
  pe::au_changement_de_fenetre(H(h), {}, [&] { ran = true; });
  EXPECT_TRUE(ran);
  DestroyWindow(other);
  DestroyWindow(h);
}

TEST(WineGel, SnapshotCoversTheMonitorOnceAndNamesItsWindow) {
  HWND h = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
  std::vector<std::string> diags;
  pe::Gel gel([](const std::function<void()>& f) { f(); },
              [&](const std::string& s, const std::string& d) { diags.push_back(s + " " + d); });
  gel.figer_ecran(H(h));
  const pe::Handle fige = gel.fige();
  ASSERT_NE(fige, 0);
  HWND w = reinterpret_cast<HWND>(fige);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(static_cast<uint32_t>(GetWindowLongPtrW(w, GWL_EXSTYLE)) & pe::SNAPSHOT_STYLE_EX, pe::SNAPSHOT_STYLE_EX);
  EXPECT_NE(GetWindowLongPtrW(w, GWL_STYLE) & WS_POPUP, 0);
  EXPECT_EQ(pe::window_rect(fige), monitor_rect(h));
  EXPECT_NE(GetForegroundWindow(), w);  // never activated
  ASSERT_EQ(diags.size(), 1u);
  const auto m = monitor_rect(h);
  EXPECT_EQ(diags[0].rfind("fige pose | " + std::to_string(m.width) + "x" + std::to_string(m.height) + " | ", 0), 0u)
      << diags[0];

  gel.figer_ecran(H(h));  // a second freeze keeps the one in place
  EXPECT_EQ(gel.fige(), fige);
  EXPECT_EQ(diags.size(), 1u);

  EXPECT_FALSE(gel.degeler_sur_interface(fige + 4));  // another window's removal leaves it
  EXPECT_EQ(gel.fige(), fige);
  EXPECT_TRUE(gel.degeler_sur_interface(fige));
  EXPECT_EQ(gel.fige(), 0);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(gel.degeler_sur_interface());
  DestroyWindow(h);
}

TEST(WineGel, GuardRemovesOnlyItsOwnSnapshotThroughTheUiThread) {
  HWND h = test_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
  std::mutex dm;
  std::vector<std::string> diags;
  std::vector<std::pair<pe::Handle, pe::Handle>> removals;  // the snapshot before and after each removal
  pe::Gel* g = nullptr;
  std::atomic<bool> second_placed{false};
  // The guard's thread hands its removal to this (UI) thread, which serves it while pumping.
  pe::Gel gel(
      [&](const std::function<void()>& f) {
        // The first guard is held until the newer snapshot is in place, whatever the machine's speed.
        for (int i = 0; i < 2000 && !second_placed.load(); ++i) Sleep(5);
        const std::function<void()> record = [&] {
          const pe::Handle before = g->fige();
          f();
          std::lock_guard lock(dm);
          removals.emplace_back(before, g->fige());
        };
        SendMessageW(h, WM_RUN_FUNCTION, 0, reinterpret_cast<LPARAM>(&record));
      },
      [&](const std::string& s, const std::string& d) {
        std::lock_guard lock(dm);
        diags.push_back(s + " " + d);
      });
  g = &gel;

  // Removed by the page first, then a new snapshot: the first guard must leave the new one alone.
  gel.figer_ecran(H(h));
  const pe::Handle first = gel.fige();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(gel.degeler_sur_interface(first));
  pump(150);
  gel.figer_ecran(H(h));
  const pe::Handle second = gel.fige();
  second_placed.store(true);
  ASSERT_NE(second, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gel.fige() != 0 && std::chrono::steady_clock::now() < until) pump(20);
  EXPECT_EQ(gel.fige(), 0);
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(second)));
  pump(50);
  std::lock_guard lock(dm);
  // The first guard found the newer snapshot and left it; the second removed its own.
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0], (std::pair<pe::Handle, pe::Handle>{second, second}));
  EXPECT_EQ(removals[1], (std::pair<pe::Handle, pe::Handle>{second, 0}));
  ASSERT_EQ(diags.size(), 3u);
  EXPECT_EQ(diags[2], "fige retiree par le garde-fou");
  DestroyWindow(h);
}

}  // namespace
