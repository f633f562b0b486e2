// The main window's rules that run everywhere: border colour, top inset, restore guard, reveal, main-window
// choice, top-edge resize, taskbar values, the tray's message table, the wait loop, the session-end hook,
// the web-view set-up order and the Linux answers of the window operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "plateforme/plateforme_fenetre.h"
#include "test_support/log_capture.h"

namespace fw = tarv::plateforme::fenetre;

TEST(FrameRules, BorderColour) {
  // The first argument lands in the lowest byte and the third in the highest: 236 is 0xEC, 235 is
  // 0xEB and 233 is 0xE9, so the result reads 0xE9EBEC.
  EXPECT_EQ(fw::colorref(236, 235, 233), 0xE9EBECu);
  EXPECT_EQ(fw::VOILE_COLORREF, 0x2C2D2Eu);
  struct Case {
    // A non-zero lecteur wins over voile, and a non-zero voile wins over the scheme; 0 means that
    // the source has no colour to give. Scheme names are matched exactly, so "Dark" gets the same
    // answer as "system" and the empty string.
    uint32_t lecteur, voile;
    const char* scheme;
    uint32_t want;
  } cases[] = {
      {0, 0, "light", 0xE9EBEC},
      {0, 0, "dark", 0x181A1A},
      {0, 0, "system", 0xFFFFFFFE},
      {0, 0, "", 0xFFFFFFFE},
      {0, 0, "Dark", 0xFFFFFFFE},
      {0, 0x2C2D2E, "light", 0x2C2D2E},
      {0x123456, 0x2C2D2E, "dark", 0x123456},
      {0x123456, 0, "", 0x123456},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::border_colour(c.lecteur, c.voile, c.scheme), c.want) << c.scheme;
}

TEST(FrameRules, MaximisedInsetAndClientTop) {
  std::vector<std::pair<int, unsigned>> asked;
  auto metrics = [&](int index, unsigned dpi) {
    asked.emplace_back(index, dpi);
    return index == 33 ? static_cast<int>(4 * dpi / 96) : static_cast<int>(4 * dpi / 96) + 0;
  };
  EXPECT_EQ(fw::maximised_top_inset(0, metrics), 8);
  EXPECT_EQ(asked, (std::vector<std::pair<int, unsigned>>{{33, 96}, {92, 96}})) << "DPI 0 reads as 96";
  EXPECT_EQ(fw::maximised_top_inset(144, metrics), 12);
  const std::intptr_t thick = 0x00CF0000, no_thick = 0x00CF0000 & ~0x40000;
  // With the flag true and the thick-frame bit present, the inset is added to the proposed top: -8
  // + 8 = 0. Without that bit, or with the flag false, the proposed top comes back unchanged.
  EXPECT_EQ(fw::nccalcsize_top(-8, true, thick, 8), 0);
  EXPECT_EQ(fw::nccalcsize_top(-8, true, no_thick, 8), -8) << "borderless fullscreen gets no inset";
  EXPECT_EQ(fw::nccalcsize_top(100, false, thick, 8), 100);
}

TEST(FrameRules, RestoreGuard) {
  const std::optional<std::pair<int, int>> guard = std::make_pair(800, 500);
  struct Case {
    std::optional<std::pair<int, int>> garde;
    unsigned flags;
    int cx, cy;
    bool changed;
    int want_cx, want_cy;
  } cases[] = {
      {std::nullopt, 0, 10, 20, false, 10, 20},  // no guard
      {guard, 0x0001, 10, 20, false, 10, 20},    // SWP_NOSIZE
      {guard, 0, 800, 500, false, 800, 500},     // already the guarded size
      {guard, 0x0004, 1920, 1040, true, 800, 500},
  };
  for (const auto& c : cases) {
    // hold_to_guard rewrites the size in place, so each row works on copies. The result must be
    // true only when the size really changed: 1920 x 1040 becomes 800 x 500, while a size already
    // equal to the guard reports false.
    int cx = c.cx, cy = c.cy;
    EXPECT_EQ(fw::hold_to_guard(c.garde, c.flags, cx, cy), c.changed);
    EXPECT_EQ(cx, c.want_cx);
    EXPECT_EQ(cy, c.want_cy);
  }
  // The two arguments are the state before and the state after. A restore ends only on the way out
  // of minimised or maximised, which is why false to false does not count.
  EXPECT_TRUE(fw::ends_restore(true, false));
  EXPECT_FALSE(fw::ends_restore(true, true)) << "minimised to maximised keeps the state";
  EXPECT_FALSE(fw::ends_restore(false, false));
  EXPECT_TRUE(fw::min_or_max(false, true));
  // These pairs pin the packing at its edges. A size of 0 x 0 must stay distinct from the packed
  // value 0, which means no guard. A signed 16-bit half would turn 65535 into -1, and an unsigned
  // one would turn -5 into 65531.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{800, 500}, {0, 0}, {-5, 7}, {65535, 1}}) {
    auto v = fw::unpack_guard(fw::pack_guard(w, h));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::make_pair(w, h));
  }
  EXPECT_FALSE(fw::unpack_guard(0).has_value());
}

TEST(FrameRules, RevealIsTakenOnce) {
  // One round could pass by lucky scheduling, so the race is run 50 times, each on a fresh slot.
  for (int round = 0; round < 50; ++round) {
    fw::RevealSlot slot;
    slot.arm(0x1234);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // take() hands the armed value to one caller and 0 to the others, so counting non-zero answers
    // counts the winners. The threads hold references to the slot and the counter and must be
    // joined before either is read or destroyed.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { winners += slot.take() != 0 ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(slot.take(), 0);
  }
  // Linux: nothing is ever cloaked, so the page's reveal finds nothing.
  EXPECT_FALSE(fw::reveal_main());
}

TEST(FrameRules, MainWindowChoice) {
  using C = fw::Candidate;
  EXPECT_EQ(fw::window_area(0, 0, 200, 200), 40000);
  // The right edge lies left of the left edge here. The area is held at 0 instead of the product
  // -5 * 40 = -200.
  EXPECT_EQ(fw::window_area(10, 10, 5, 50), 0);
  EXPECT_EQ(fw::window_area(-32000, -32000, -31840, -31973), 160 * 27);
  // A candidate counts as titled when its title matches exactly and its area is strictly above
  // 40000. The largest titled one wins; when there is none, the largest of all candidates is
  // taken, and an empty list gives no window.
  struct Case {
    std::vector<C> candidates;
    std::optional<fw::Handle> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{1, "Tarv", 40000}}, 1},                                           // not titled, but the only one
      {{{1, "Tarv", 40000}, {2, "Tarv", 40200}}, 2},                       // 201 x 200 is titled
      {{{1, "Tarv", 40000}, {2, "Other", 90000}}, 2},                      // no titled: the largest of all
      {{{1, "Tarv", 50000}, {2, "Other", 90000}}, 1},                      // titled wins over larger untitled
      {{{1, "Tarv", 50000}, {2, "Tarv", 50000}}, 1},                       // equal: first met
      {{{1, "tarv", 90000}, {2, "Tarv ", 90000}, {3, "Tarv", 40001}}, 3},  // exact title only
  };
  for (const auto& c : cases) EXPECT_EQ(fw::choose_main_window(c.candidates, "Tarv"), c.want);
  EXPECT_EQ(fw::candidates_text({{1, "Tarv", 40200}, {22, "it's", 5}}), "[(1, 'Tarv', 40200), (22, 'it\\'s', 5)]");
  EXPECT_EQ(fw::candidates_text({}), "[]");
}

TEST(FrameRules, CentringAndTopEdgeResize) {
  // Half the spare space is added to the area's origin: (1920 - 1280) / 2 = 320 and (1040 - 800) /
  // 2 = 120. In the last case the origin is negative: -1920 + (1920 - 920) / 2 = -1420.
  EXPECT_EQ(fw::centred_position(0, 0, 1920, 1040, 1280, 800), std::make_pair(320, 120));
  EXPECT_EQ(fw::centred_position(0, 0, 1921, 1041, 1280, 800), std::make_pair(320, 120)) << "odd pixel right/down";
  EXPECT_EQ(fw::centred_position(100, 50, 1100, 850, 2000, 900), std::make_pair(100, 50)) << "larger: top-left";
  EXPECT_EQ(fw::centred_position(-1920, 0, 0, 1080, 920, 80), std::make_pair(-1420, 500));

  EXPECT_EQ(fw::resize_hit_test("top"), 12);
  EXPECT_EQ(fw::resize_hit_test("topleft"), 13);
  EXPECT_EQ(fw::resize_hit_test("topright"), 14);
  for (const char* e : {"bottom", "left", "right", "bottomleft", "bottomright", "", "Top"})
    EXPECT_FALSE(fw::resize_hit_test(e).has_value()) << e;
  // x fills the low 16 bits and y the next 16, each in two's complement: -100 is 0xFF9C and 20 is
  // 0x0014.
  EXPECT_EQ(fw::point_lparam(-100, 20), 0x0014FF9C);
  EXPECT_EQ(fw::point_lparam(300, 200), (200 << 16) | 300);
  // The packed value is not sign-extended: where intptr_t has 64 bits, (-1, -1) gives 0xFFFFFFFF
  // and not -1.
  EXPECT_EQ(fw::point_lparam(-1, -1), static_cast<std::intptr_t>(0xFFFFFFFFu));
  // The edge is checked before the window is looked for: there is no window in either call, yet a
  // bad edge gets its own message.
  EXPECT_EQ(fw::window_start_resize("bottom").error, "Unknown edge: bottom");
  EXPECT_EQ(fw::window_start_resize("top").error, "Window not found");
}

TEST(FrameRules, TaskbarValues) {
  // A state that is not recognised, such as "Paused" or the empty string, falls back to the flag
  // and value rule of "normal". Only "none" and "indeterminate" carry no value.
  struct Flag {
    const char* state;
    unsigned flag;
    bool value;
  } flags[] = {{"none", 0, false},  {"indeterminate", 1, false}, {"normal", 2, true}, {"error", 4, true},
               {"paused", 8, true}, {"Paused", 2, true},         {"", 2, true}};
  for (const auto& f : flags) {
    EXPECT_EQ(fw::taskbar_flag(f.state), f.flag) << f.state;
    EXPECT_EQ(fw::taskbar_sets_value(f.state), f.value) << f.state;
  }
  // Progress is held between 0 and 1, then counted in thousandths and truncated: 0.4567 gives 456
  // and 0.9999 gives 999, so the full 1000 is not shown early. Infinity is held to 1000, but NaN
  // has no place in the range and gives no value.
  struct Value {
    double progress;
    unsigned long long completed;
  } values[] = {{1.5, 1000}, {-0.2, 0},     {0.4567, 456}, {0.0, 0},
                {0.5, 500},  {0.9999, 999}, {1.0, 1000},   {std::numeric_limits<double>::infinity(), 1000}};
  for (const auto& v : values) EXPECT_EQ(fw::taskbar_completed(v.progress), v.completed) << v.progress;
  EXPECT_FALSE(fw::taskbar_completed(std::nan("")).has_value());

  // Parsing accepts surrounding spaces, exponents and "inf", and leaves out-of-range numbers such
  // as -0.2 as they are, since the clamping belongs to taskbar_completed. Hexadecimal and a
  // decimal comma are refused, with the input quoted in the error.
  struct Text {
    const char* text;
    std::optional<double> value;
  } texts[] = {{"0.4567", 0.4567},     {" 1 ", 1.0},          {"-0.2", -0.2},
               {"1e-1", 0.1},          {"abc", std::nullopt}, {"", std::nullopt},
               {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"inf", HUGE_VAL}};
  for (const auto& t : texts) {
    auto p = fw::progress_from_text(t.text);
    EXPECT_EQ(p.value, t.value) << t.text;
    if (!t.value) EXPECT_EQ(p.error, std::string("could not convert string to float: '") + t.text + "'");
  }
  EXPECT_EQ(fw::set_taskbar_progress(fw::progress_from_text("0.5"), "normal").error,
            "Taskbar progress is not available on Linux");
  EXPECT_FALSE(fw::flash_taskbar_icon(0).ok);
}

TEST(FrameRules, TrayMessageTable) {
  using A = fw::TrayAction;
  // For message 1025 only the low 16 bits of lparam choose the action, so 0x7FFF0203 acts like
  // 0x0203. The same number sent as the message itself goes to the default procedure. Message
  // 0x0016 ends the session only when wparam is non-zero.
  struct Case {
    unsigned msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    A want;
  } cases[] = {
      {1025, 1, 0x0203, A::show},      {1025, 1, 0x0205, A::menu},      {1025, 1, 0x0201, A::nothing},
      {1025, 1, 0x0202, A::nothing},   {1025, 1, 0x0200, A::nothing},   {1025, 1, 0x7FFF0203, A::show},
      {0x0002, 0, 0, A::quit_loop},    {0x0016, 1, 0, A::session_end},  {0x0016, 0, 0, A::nothing},
      {0x0011, 0, 0, A::default_proc}, {0x0010, 0, 0, A::default_proc}, {0x0203, 0, 0, A::default_proc},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::tray_message_action(c.msg, c.wparam, c.lparam), c.want) << c.msg;
}

TEST(FrameRules, WaitAndFocusLoop) {
  struct Run {
    double timeout, interval;
    int succeed_at;  // attempt number that answers true, 0 never
    bool want;
    int attempts;
    std::vector<double> sleeps;
  } runs[] = {
      {15.0, 0.25, 1, true, 1, {}},
      {15.0, 0.25, 3, true, 3, {0.25, 0.25}},
      {0.0, 0.25, 0, false, 1, {}},  // a zero time-out makes exactly one attempt
      {1.0, 0.25, 0, false, 5, {0.25, 0.25, 0.25, 0.25}},
  };
  for (const auto& r : runs) {
    // The clock is a plain variable that only the sleep callback moves, so no real time passes.
    // With a time-out of 1.0 and steps of 0.25, attempts fall at 100, 100.25, 100.5, 100.75 and
    // 101: five attempts and four sleeps, the last attempt being made at the deadline itself.
    // These steps are exact in binary, so the comparison has no rounding error.
    double now = 100.0;
    int attempts = 0;
    std::vector<double> sleeps;
    const bool got = fw::wait_and_focus(
        r.timeout, r.interval, [&] { return ++attempts == r.succeed_at; },
        [&](double s) {
          sleeps.push_back(s);
          now += s;
        },
        [&] { return now; });
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(attempts, r.attempts);
    EXPECT_EQ(sleeps, r.sleeps);
  }
}

TEST(FrameRules, SessionEndHookRunsOnce) {
  std::atomic<int> runs{0};
  // The hook throws after counting itself. A run that fails this way still counts as the one run,
  // so the caller that started it gets true and later calls get false.
  fw::set_session_end_hook([&] {
    ++runs;
    throw std::runtime_error("telemetry down");  // contained
  });
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ran += fw::run_session_end_hook() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(fw::run_session_end_hook());
  // The hook captures a local by reference, so it is removed before that local goes out of scope.
  fw::set_session_end_hook(nullptr);
}

namespace {
// Each override records its call, so the tests can compare the exact order. An empty string means
// success; a non-empty one is the error text, which fail_regions lets a test supply.
struct RecordingView : fw::WebViewFrame {
  std::vector<std::string> calls;
  std::string fail_regions;
  std::string native_handle(fw::Handle& out) override {
    calls.push_back("native_handle");
    out = 0;
    return {};
  }
  std::string enable_non_client_regions() override {
    calls.push_back("regions");
    return fail_regions;
  }
  std::string set_preferred_color_scheme(fw::ColorScheme s) override {
    calls.push_back(s == fw::ColorScheme::Auto ? "Auto" : s == fw::ColorScheme::Dark ? "Dark" : "Light");
    return {};
  }
};
}  // namespace

TEST(FrameRules, WebViewSetUpAndPageSchemeFields) {
  LogCapture capture;
  RecordingView view;
  fw::on_webview_core_ready(view, false);
  fw::on_navigation_completed(view);
  EXPECT_TRUE(view.calls.empty()) << "an unsuccessful initialisation does nothing";
  EXPECT_TRUE(capture.messages().empty());
  // cadre() is shared state that outlives a test, so the field is set here instead of trusting
  // what ran earlier.
  fw::cadre().scheme.store(0);
  fw::on_webview_core_ready(view, true);
  fw::on_navigation_completed(view);
  // A second completed navigation must add nothing: Auto appears once in the expected calls.
  fw::on_navigation_completed(view);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"regions", "Light", "Auto"})) << "absent scheme: Light first";
  view.calls.clear();
  // When enabling the regions fails, the set-up stops there: no scheme call follows, not even
  // after navigation, and the error text ends up in the single log line.
  view.fail_regions = "no core";
  fw::on_webview_core_ready(view, true);
  fw::on_navigation_completed(view);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"regions"}));
  const auto log = capture.messages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "_install_frameless : app-region indisponible (no core)");

  // The page's scheme and veil are recorded; on Linux no window takes the colour.
  auto& c = fw::cadre();
  // "system" is stored as 0 and "dark" as 2. The false result only says that no window took the
  // colour; the page's choice is recorded all the same.
  EXPECT_FALSE(fw::set_frame_scheme("system"));
  EXPECT_EQ(c.scheme_page.load(), 0);
  EXPECT_FALSE(fw::set_frame_scheme("dark"));
  EXPECT_EQ(c.scheme_page.load(), 2);
  EXPECT_EQ(fw::border_scheme(), "dark");
  // A player colour is planted first, so the steps below show which calls keep it: setting the
  // veil does, removing the veil clears it.
  c.bordure_lecteur.store(0x111111);
  EXPECT_FALSE(fw::set_dark_frame(true, false, 0)) << "no window object: nothing recorded";
  EXPECT_EQ(c.voile_page.load(), 0u);
  EXPECT_TRUE(fw::set_dark_frame(true, true, 0));
  EXPECT_EQ(c.voile_page.load(), 0x2C2D2Eu);
  EXPECT_EQ(c.bordure_lecteur.load(), 0x111111u);
  EXPECT_TRUE(fw::set_dark_frame(false, true, 0));
  EXPECT_EQ(c.voile_page.load(), 0u);
  EXPECT_EQ(c.bordure_lecteur.load(), 0u) << "removing the veil drops the player's colour";
  // With the page's scheme back at 0, border_scheme asks the startup source instead, and answers
  // with an empty string once that source is removed.
  c.scheme_page.store(0);
  fw::set_startup_scheme_source([] { return std::string("light"); });
  EXPECT_EQ(fw::border_scheme(), "light");
  fw::set_startup_scheme_source(nullptr);
  EXPECT_EQ(fw::border_scheme(), "");
}
