// The method-table positions the Windows code relies on, checked by calling through interface declarations
// on a probe object whose slot i answers i: the DirectComposition and DXGI slot constants of the video layer
// against mingw-w64's own dcomp.h and dxgi.h, and our web-view declarations against the published positions.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <dcomp.h>
#include <dxgi.h>

#include <array>
#include <utility>

#include "app/shell_windows/webview2_com.h"
#include "plateforme/plateforme_composition.h"

namespace {

// An object whose method table's slot i returns i whatever it is called with (x64 has one calling
// convention; the arguments are left in their registers).
template <size_t I>
HRESULT STDMETHODCALLTYPE answer_slot() {
  // Only the slot number comes back and no argument is read, so the tests below can pass null for
  // out pointers and handlers. Small positive numbers are also success codes as HRESULT values.
  return static_cast<HRESULT>(I);
}
// The index sequence 0, 1, 2 and so on is expanded into one answer_slot function per index, so
// each position holds the function that returns that same position.
template <size_t... I>
constexpr std::array<void*, sizeof...(I)> slot_table(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&answer_slot<I>)...};
}
// The table must reach past the highest slot that a test calls, because a call beyond its end
// would read a stray address. The highest web-view position listed below is 105, which 128 entries
// cover.
const std::array<void*, 128> g_table = slot_table(std::make_index_sequence<128>{});

// A COM interface pointer leads to an object whose first field is the address of its method table.
// The table pointer must therefore stay the first member, and the struct must have no virtual
// functions of its own, or calls would go through the wrong address.
struct Probe {
  const void* const* table = g_table.data();
  template <class I>
  I* as() {
    // No reference is counted and no interface is asked for. The same probe passes for whichever
    // interface is named, and the pointer is good only while the probe lives.
    return reinterpret_cast<I*>(this);
  }
};

namespace comp = tarv::plateforme::composition;
namespace wv2 = tarv::app::wv2;

}  // namespace

TEST(ComSlots, CompositionConstantsMatchTheSystemHeaders) {
  Probe p;
  EXPECT_EQ(p.as<IUnknown>()->QueryInterface(IID_IUnknown, nullptr), comp::IUNKNOWN_QUERY_INTERFACE);
  // Release returns an unsigned count, here slot 2's answer, so it is cast before being compared
  // with the constant. It frees nothing, and the probe is still used afterwards.
  EXPECT_EQ(static_cast<int>(p.as<IUnknown>()->Release()), comp::IUNKNOWN_RELEASE);
  // This interface extends the device interface that declares Commit and CreateVisual, so one
  // pointer reaches those slots and CreateTargetForHwnd, which comes after them.
  auto* device = p.as<IDCompositionDesktopDevice>();
  EXPECT_EQ(device->Commit(), comp::DCOMP_COMMIT);
  EXPECT_EQ(device->CreateVisual(static_cast<IDCompositionVisual2**>(nullptr)), comp::DCOMP_CREATE_VISUAL);
  EXPECT_EQ(device->CreateTargetForHwnd(nullptr, TRUE, nullptr), comp::DCOMP_CREATE_TARGET);
  EXPECT_EQ(p.as<IDCompositionTarget>()->SetRoot(nullptr), comp::TARGET_SET_ROOT);
  auto* visual = p.as<IDCompositionVisual>();
  // The setters are overloaded for a plain value and for an animation object, and each overload
  // has its own slot. The float argument selects the one being checked.
  EXPECT_EQ(visual->SetOffsetX(1.0f), comp::VISUEL_SET_OFFSET_X);
  EXPECT_EQ(visual->SetOffsetY(1.0f), comp::VISUEL_SET_OFFSET_Y);
  // A matrix value selects the matrix overload of SetTransform rather than the one taking a
  // transform object. The clip rectangle below does the same for SetClip.
  const D2D_MATRIX_3X2_F matrix{};
  EXPECT_EQ(visual->SetTransform(matrix), comp::VISUEL_SET_TRANSFORM_MAT);
  const D2D_RECT_F clip{};
  EXPECT_EQ(visual->SetClip(clip), comp::VISUEL_SET_CLIP_RECT);
  EXPECT_EQ(visual->SetContent(nullptr), comp::VISUEL_SET_CONTENT);
  EXPECT_EQ(visual->AddVisual(nullptr, TRUE, nullptr), comp::VISUAL_ADD);
  // Inherited methods count too: three from IUnknown, four from IDXGIObject and one from
  // IDXGIDeviceSubObject fill slots 0 to 7, and this is the tenth method after them, so it answers
  // 17.
  EXPECT_EQ(p.as<IDXGISwapChain>()->GetLastPresentCount(nullptr), comp::SWAPCHAIN_GET_LAST_PRESENT_COUNT);
}

// The positions published for the runtime's interfaces (IUnknown's three first).
TEST(ComSlots, WebViewDeclarationsSitAtThePublishedPositions) {
  Probe p;
  struct Case {
    const char* what;
    // Filled while the array is being built, so all the calls have been made before the first
    // comparison.
    HRESULT got;
    int published;
  };
  // A method missing or added in a declaration shifts those after it: with one missing before
  // put_Bounds, the call would answer 5 instead of 6. Derived interfaces also check the length of
  // their base, as Controller's get_CoreWebView2 at 25 is followed by Controller2's
  // put_DefaultBackgroundColor at 27.
  const Case cases[] = {
      {"Environment::CreateCoreWebView2Controller",
       p.as<wv2::ICoreWebView2Environment>()->CreateCoreWebView2Controller(nullptr, nullptr), 3},
      {"Environment10::CreateCoreWebView2ControllerOptions",
       p.as<wv2::ICoreWebView2Environment10>()->CreateCoreWebView2ControllerOptions(nullptr), 20},
      {"Environment10::CreateCoreWebView2ControllerWithOptions",
       p.as<wv2::ICoreWebView2Environment10>()->CreateCoreWebView2ControllerWithOptions(nullptr, nullptr, nullptr), 21},
      {"EnvironmentOptions::get_AdditionalBrowserArguments",
       p.as<wv2::ICoreWebView2EnvironmentOptions>()->get_AdditionalBrowserArguments(nullptr), 3},
      {"EnvironmentOptions::get_TargetCompatibleBrowserVersion",
       p.as<wv2::ICoreWebView2EnvironmentOptions>()->get_TargetCompatibleBrowserVersion(nullptr), 7},
      {"EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount",
       p.as<wv2::ICoreWebView2EnvironmentOptions>()->get_AllowSingleSignOnUsingOSPrimaryAccount(nullptr), 9},
      {"ControllerOptions::put_IsInPrivateModeEnabled",
       p.as<wv2::ICoreWebView2ControllerOptions>()->put_IsInPrivateModeEnabled(TRUE), 6},
      {"Controller::put_IsVisible", p.as<wv2::ICoreWebView2Controller>()->put_IsVisible(TRUE), 4},
      {"Controller::put_Bounds", p.as<wv2::ICoreWebView2Controller>()->put_Bounds(RECT{}), 6},
      {"Controller::MoveFocus", p.as<wv2::ICoreWebView2Controller>()->MoveFocus(0), 12},
      {"Controller::NotifyParentWindowPositionChanged",
       p.as<wv2::ICoreWebView2Controller>()->NotifyParentWindowPositionChanged(), 23},
      {"Controller::Close", p.as<wv2::ICoreWebView2Controller>()->Close(), 24},
      {"Controller::get_CoreWebView2", p.as<wv2::ICoreWebView2Controller>()->get_CoreWebView2(nullptr), 25},
      {"Controller2::put_DefaultBackgroundColor",
       p.as<wv2::ICoreWebView2Controller2>()->put_DefaultBackgroundColor(wv2::Color{}), 27},
      {"WebView::get_Settings", p.as<wv2::ICoreWebView2>()->get_Settings(nullptr), 3},
      {"WebView::Navigate", p.as<wv2::ICoreWebView2>()->Navigate(nullptr), 5},
      {"WebView::add_NavigationStarting", p.as<wv2::ICoreWebView2>()->add_NavigationStarting(nullptr, nullptr), 7},
      {"WebView::add_NavigationCompleted", p.as<wv2::ICoreWebView2>()->add_NavigationCompleted(nullptr, nullptr), 15},
      {"WebView::add_PermissionRequested", p.as<wv2::ICoreWebView2>()->add_PermissionRequested(nullptr, nullptr), 23},
      {"WebView::AddScriptToExecuteOnDocumentCreated",
       p.as<wv2::ICoreWebView2>()->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr), 27},
      {"WebView::ExecuteScript", p.as<wv2::ICoreWebView2>()->ExecuteScript(nullptr, nullptr), 29},
      {"WebView::PostWebMessageAsJson", p.as<wv2::ICoreWebView2>()->PostWebMessageAsJson(nullptr), 32},
      {"WebView::add_WebMessageReceived", p.as<wv2::ICoreWebView2>()->add_WebMessageReceived(nullptr, nullptr), 34},
      {"WebView::add_NewWindowRequested", p.as<wv2::ICoreWebView2>()->add_NewWindowRequested(nullptr, nullptr), 44},
      {"WebView::remove_WindowCloseRequested",
       p.as<wv2::ICoreWebView2>()->remove_WindowCloseRequested(wv2::EventToken{}), 60},
      {"WebView_2::get_CookieManager", p.as<wv2::ICoreWebView2_2>()->get_CookieManager(nullptr), 66},
      {"WebView_13::get_Profile", p.as<wv2::ICoreWebView2_13>()->get_Profile(nullptr), 105},
      {"Profile::put_PreferredColorScheme", p.as<wv2::ICoreWebView2Profile>()->put_PreferredColorScheme(0), 9},
      {"Settings::put_IsStatusBarEnabled", p.as<wv2::ICoreWebView2Settings>()->put_IsStatusBarEnabled(FALSE), 10},
      {"Settings9::put_IsNonClientRegionSupportEnabled",
       p.as<wv2::ICoreWebView2Settings9>()->put_IsNonClientRegionSupportEnabled(TRUE), 38},
      {"NavigationStartingEventArgs::put_Cancel",
       p.as<wv2::ICoreWebView2NavigationStartingEventArgs>()->put_Cancel(TRUE), 8},
      {"WebMessageReceivedEventArgs::get_WebMessageAsJson",
       p.as<wv2::ICoreWebView2WebMessageReceivedEventArgs>()->get_WebMessageAsJson(nullptr), 4},
      {"WebMessageReceivedEventArgs2::get_AdditionalObjects",
       p.as<wv2::ICoreWebView2WebMessageReceivedEventArgs2>()->get_AdditionalObjects(nullptr), 6},
      {"ObjectCollectionView::GetValueAtIndex",
       p.as<wv2::ICoreWebView2ObjectCollectionView>()->GetValueAtIndex(0, nullptr), 4},
      {"File::get_Path", p.as<wv2::ICoreWebView2File>()->get_Path(nullptr), 3},
      {"NewWindowRequestedEventArgs::put_Handled",
       p.as<wv2::ICoreWebView2NewWindowRequestedEventArgs>()->put_Handled(TRUE), 6},
      {"PermissionRequestedEventArgs::put_State", p.as<wv2::ICoreWebView2PermissionRequestedEventArgs>()->put_State(0),
       7},
  };
  // EXPECT_EQ carries on after a mismatch, so one run lists every misplaced method by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.published) << c.what;
}
