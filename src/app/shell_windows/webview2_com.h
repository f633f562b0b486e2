// The system web view's COM interfaces as the Windows shell uses them, declared here from their published
// layouts: each interface lists every method of its published form in published order (the method table is
// the contract, so a method we never call still takes its slot), and each identifier is the published one.
// Only the loader function and the interfaces the page hosting needs are declared.
//
// Every method has a body answering E_NOTIMPL through `unimplemented` (the real runtime's own tables replace
// these bodies; an object of our own overrides what it answers), so an object of our own that implements a
// few methods of a long interface stays small. Strings handed out by the runtime are CoTaskMemAlloc'ed and
// freed by the caller; events hand their arguments out only for the duration of the call.
// Windows only; the calls are made on the thread that created the environment (the UI thread).
#pragma once
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace tarv::app::wv2 {

// A refused call of a method no object here implements: the hook (set by an object library of our own that
// wants to see such calls) answers, else E_NOTIMPL. One per module.
inline HRESULT (*unimplemented_hook)(const char* what) = nullptr;
// Called by the default method bodies with a literal such as "ICoreWebView2::Reload". Whatever the
// hook returns becomes the method's result, so a hook that only records calls must itself return a
// failure code. The pointer is read without a lock, so it should be set before calls can arrive on
// other threads.
inline HRESULT unimplemented(const char* what) { return unimplemented_hook ? unimplemented_hook(what) : E_NOTIMPL; }

// Declares one slot of a method table together with its default body. `params` carries its own
// parentheses, so commas inside it do not split the macro's arguments. The first argument is only
// a label for the hook's text and need not match the struct's name: the handlers use short ones.
// STDMETHODCALLTYPE is part of the binary contract on 32-bit builds, where a different calling
// convention would corrupt the stack.
#define TARV_WV2_M(iface, name, params) \
  virtual HRESULT STDMETHODCALLTYPE name params { return unimplemented(#iface "::" #name); }

// Filled in by an add_ method and handed back by value to the matching remove_ method. A token
// means something only to the object and the event that issued it, so it has to be kept for as
// long as the handler may need removing.
struct EventToken {
  int64_t value = 0;
};
// COREWEBVIEW2_COLOR: alpha, red, green, blue; passed by value (four bytes, in a register).
struct Color {
  // The order of the members is the binary layout, and it differs from a GDI COLORREF, so the two
  // cannot be copied into each other. Color{0, 0, 0, 0} is fully transparent and Color{255, 255,
  // 255, 255} is opaque white.
  BYTE A, R, G, B;
};
// Both structures cross the COM boundary by value, so a change of size would shift what the
// runtime reads. The check covers the size only: swapping two members of Color would still
// compile.
static_assert(sizeof(EventToken) == 8 && sizeof(Color) == 4);

// The fixed int underlying type matches the int parameters of the profile's colour scheme methods.
// A value converts to int by itself when it is set; a getter needs a plain int variable, since an
// enum's address is not an int pointer.
enum PreferredColorScheme : int { COLOR_SCHEME_AUTO = 0, COLOR_SCHEME_LIGHT = 1, COLOR_SCHEME_DARK = 2 };
// The values get_PermissionKind writes. Newer runtimes can report kinds above 6, so code that
// branches on the kind needs a default case.
enum PermissionKind : int {
  PERMISSION_UNKNOWN = 0,
  PERMISSION_MICROPHONE = 1,
  PERMISSION_CAMERA = 2,
  PERMISSION_GEOLOCATION = 3,
  PERMISSION_NOTIFICATIONS = 4,
  PERMISSION_OTHER_SENSORS = 5,
  PERMISSION_CLIPBOARD_READ = 6,
};
// The answer a permission handler gives through put_State. DEFAULT leaves the decision to the
// runtime's usual behaviour, so a request that must not prompt the user needs ALLOW or DENY.
enum PermissionState : int { PERMISSION_STATE_DEFAULT = 0, PERMISSION_STATE_ALLOW = 1, PERMISSION_STATE_DENY = 2 };
// Passed as the int of the controller's MoveFocus. NEXT and PREVIOUS enter the page as the Tab key
// would, from its first or its last element; PROGRAMMATIC names no direction.
enum MoveFocusReason : int { MOVE_FOCUS_PROGRAMMATIC = 0, MOVE_FOCUS_NEXT = 1, MOVE_FOCUS_PREVIOUS = 2 };

// Declared ahead because the interfaces refer to each other: the handlers come first in the file
// and take the environment, the controller and the event arguments, while the environment in turn
// takes the controller's handler.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2Profile;
struct ICoreWebView2ControllerOptions;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2ObjectCollectionView;

// ---------------------------------------------------------------- handlers (implemented by the shell)

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Slot 3 of the table, after the three methods of IUnknown. Those three have no default body
  // here, so an object of our own must still write QueryInterface, AddRef and Release. Check
  // errorCode before touching `result`, and take a reference on it to keep the environment after
  // Invoke returns.
  TARV_WV2_M(EnvironmentCompleted, Invoke, (HRESULT errorCode, ICoreWebView2Environment* result))
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The end of both ways to create a controller, with options or without. As with the environment,
  // the pointer is usable only when errorCode reports success, and the handler needs its own
  // reference to keep the controller past this call.
  TARV_WV2_M(ControllerCompleted, Invoke, (HRESULT errorCode, ICoreWebView2Controller* result))
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value arrives as JSON text, not as the raw value: a script that yields the string
  // ok gives "ok" with its quotes, and one that yields undefined gives null. The text must be
  // copied if it is needed after Invoke.
  TARV_WV2_M(ExecuteScriptCompleted, Invoke, (HRESULT errorCode, LPCWSTR resultObjectAsJson))
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // `id` names the registered script and is what RemoveScriptToExecuteOnDocumentCreated takes
  // later, so a script that may be withdrawn needs its id copied here.
  TARV_WV2_M(AddScriptCompleted, Invoke, (HRESULT errorCode, LPCWSTR id))
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  // Runs before the navigation goes ahead. Its arguments offer no deferral, so a decision to
  // cancel has to be made inside Invoke.
  TARV_WV2_M(NavigationStarting, Invoke, (ICoreWebView2 * sender, ICoreWebView2NavigationStartingEventArgs* args))
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  // Raised for failed navigations as well as successful ones; get_IsSuccess on the arguments tells
  // them apart.
  TARV_WV2_M(NavigationCompleted, Invoke, (ICoreWebView2 * sender, ICoreWebView2NavigationCompletedEventArgs* args))
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // `args` has the first form's type. A message that carries objects such as files is reached by
  // asking it for IID_WebMessageReceivedEventArgs2.
  TARV_WV2_M(WebMessageReceived, Invoke, (ICoreWebView2 * sender, ICoreWebView2WebMessageReceivedEventArgs* args))
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  // Raised when the page asks for another window. Unless the handler marks the request handled or
  // supplies a web view, the runtime opens a window of its own.
  TARV_WV2_M(NewWindowRequested, Invoke, (ICoreWebView2 * sender, ICoreWebView2NewWindowRequestedEventArgs* args))
};
struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  // The handler answers through put_State on `args`, before it returns or, with a deferral, later.
  TARV_WV2_M(PermissionRequested, Invoke, (ICoreWebView2 * sender, ICoreWebView2PermissionRequestedEventArgs* args))
};

// ---------------------------------------------------------------- environment

struct ICoreWebView2Environment : IUnknown {
  // Creation is asynchronous: the HRESULT returned here only says whether the request was
  // accepted, and the controller comes through the handler. This first form owns slots 3 to 7, so
  // the next form starts at slot 8. Inserting, removing or reordering a line in it would make
  // every later call in the chain reach the wrong function.
  TARV_WV2_M(ICoreWebView2Environment, CreateCoreWebView2Controller,
             (HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler))
  TARV_WV2_M(ICoreWebView2Environment, CreateWebResourceResponse,
             (IStream*, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers, IUnknown** response))
  TARV_WV2_M(ICoreWebView2Environment, get_BrowserVersionString, (LPWSTR * versionInfo))
  TARV_WV2_M(ICoreWebView2Environment, add_NewBrowserVersionAvailable, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Environment, remove_NewBrowserVersionAvailable, (EventToken))
};
struct ICoreWebView2Environment2 : ICoreWebView2Environment {
  // Each numbered form derives from the one before, so its methods follow the inherited ones in
  // the table. A pointer to a later form also serves as any earlier one, but the other direction
  // needs QueryInterface: an older runtime's table simply ends sooner, and a plain cast would call
  // past its end.
  TARV_WV2_M(ICoreWebView2Environment2, CreateWebResourceRequest,
             (LPCWSTR uri, LPCWSTR method, IStream*, LPCWSTR headers, IUnknown** request))
};
struct ICoreWebView2Environment3 : ICoreWebView2Environment2 {
  // Types this header does not declare appear as IUnknown. That keeps the slot and the pointer
  // size right but gives up type checking: any COM object compiles as `handler`, and a wrong one
  // fails only at run time.
  TARV_WV2_M(ICoreWebView2Environment3, CreateCoreWebView2CompositionController, (HWND, IUnknown* handler))
  TARV_WV2_M(ICoreWebView2Environment3, CreateCoreWebView2PointerInfo, (IUnknown * *pointerInfo))
};
struct ICoreWebView2Environment4 : ICoreWebView2Environment3 {
  TARV_WV2_M(ICoreWebView2Environment4, GetAutomationProviderForWindow, (HWND, IUnknown** provider))
};
struct ICoreWebView2Environment5 : ICoreWebView2Environment4 {
  // An add_ and its remove_ take two consecutive slots, here 12 and 13. Both are needed even where
  // a handler is never removed, or the later forms would move up by one.
  TARV_WV2_M(ICoreWebView2Environment5, add_BrowserProcessExited, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Environment5, remove_BrowserProcessExited, (EventToken))
};
struct ICoreWebView2Environment6 : ICoreWebView2Environment5 {
  TARV_WV2_M(ICoreWebView2Environment6, CreatePrintSettings, (IUnknown * *printSettings))
};
struct ICoreWebView2Environment7 : ICoreWebView2Environment6 {
  // The string is allocated for the caller, who releases it with CoTaskMemFree; the same holds for
  // the other LPWSTR results the runtime returns.
  TARV_WV2_M(ICoreWebView2Environment7, get_UserDataFolder, (LPWSTR * value))
};
struct ICoreWebView2Environment8 : ICoreWebView2Environment7 {
  // Three methods, at slots 16 to 18; the next form adds one at 19, which puts the first method of
  // the tenth form at 20.
  TARV_WV2_M(ICoreWebView2Environment8, add_ProcessInfosChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Environment8, remove_ProcessInfosChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2Environment8, GetProcessInfos, (IUnknown * *value))
};
struct ICoreWebView2Environment9 : ICoreWebView2Environment8 {
  TARV_WV2_M(ICoreWebView2Environment9, CreateContextMenuItem, (LPCWSTR label, IStream*, int kind, IUnknown** item))
};
// Controllers with options (a private profile) since this form.
struct ICoreWebView2Environment10 : ICoreWebView2Environment9 {
  // The order of use is fixed: create the options object, set the profile name or private mode on
  // it, then pass it to CreateCoreWebView2ControllerWithOptions. The profile is chosen when the
  // controller is created, so changing the options afterwards does not move an existing web view
  // to another one.
  TARV_WV2_M(ICoreWebView2Environment10, CreateCoreWebView2ControllerOptions,
             (ICoreWebView2ControllerOptions * *options))
  TARV_WV2_M(ICoreWebView2Environment10, CreateCoreWebView2ControllerWithOptions,
             (HWND parentWindow, ICoreWebView2ControllerOptions* options,
              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler))
  TARV_WV2_M(ICoreWebView2Environment10, CreateCoreWebView2CompositionControllerWithOptions,
             (HWND, ICoreWebView2ControllerOptions*, IUnknown* handler))
};

// What the environment is created with: the runtime reads these through the getters of an object of the
// host's own.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // Here the roles are reversed: the host implements the getters and the runtime calls them. A
  // returned string must therefore come from CoTaskMemAlloc, because the runtime frees it. A
  // getter left to its default body answers E_NOTIMPL and does not write to `value`. The setters
  // keep their places between the getters even if the host fills its object in another way.
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments, (LPCWSTR value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, get_Language, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, put_Language, (LPCWSTR value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion, (LPCWSTR value))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL * allow))
  TARV_WV2_M(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL allow))
};

struct ICoreWebView2ControllerOptions : IUnknown {
  // Obtained from the tenth form of the environment. The flags are BOOL, a 4-byte integer, so a
  // getter needs a BOOL variable: the address of a 1-byte bool would not fit.
  TARV_WV2_M(ICoreWebView2ControllerOptions, get_ProfileName, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2ControllerOptions, put_ProfileName, (LPCWSTR value))
  TARV_WV2_M(ICoreWebView2ControllerOptions, get_IsInPrivateModeEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2ControllerOptions, put_IsInPrivateModeEnabled, (BOOL value))
};

// ---------------------------------------------------------------- controller

struct ICoreWebView2Controller : IUnknown {
  // Ties the web view to a parent window. The runtime does not follow the parent's size by itself:
  // the host sends new bounds, in the parent's client coordinates, when the window is resized, and
  // calls NotifyParentWindowPositionChanged when it moves. Close shuts the web view down, after
  // which calls on it fail. get_CoreWebView2, the last slot of this form at 25, gives the page's
  // interface with a reference the caller releases.
  TARV_WV2_M(ICoreWebView2Controller, get_IsVisible, (BOOL * isVisible))
  TARV_WV2_M(ICoreWebView2Controller, put_IsVisible, (BOOL isVisible))
  TARV_WV2_M(ICoreWebView2Controller, get_Bounds, (RECT * bounds))
  TARV_WV2_M(ICoreWebView2Controller, put_Bounds, (RECT bounds))
  TARV_WV2_M(ICoreWebView2Controller, get_ZoomFactor, (double* zoomFactor))
  TARV_WV2_M(ICoreWebView2Controller, put_ZoomFactor, (double zoomFactor))
  TARV_WV2_M(ICoreWebView2Controller, add_ZoomFactorChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Controller, remove_ZoomFactorChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2Controller, SetBoundsAndZoomFactor, (RECT bounds, double zoomFactor))
  TARV_WV2_M(ICoreWebView2Controller, MoveFocus, (int reason))
  TARV_WV2_M(ICoreWebView2Controller, add_MoveFocusRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Controller, remove_MoveFocusRequested, (EventToken))
  TARV_WV2_M(ICoreWebView2Controller, add_GotFocus, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Controller, remove_GotFocus, (EventToken))
  TARV_WV2_M(ICoreWebView2Controller, add_LostFocus, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Controller, remove_LostFocus, (EventToken))
  TARV_WV2_M(ICoreWebView2Controller, add_AcceleratorKeyPressed, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2Controller, remove_AcceleratorKeyPressed, (EventToken))
  TARV_WV2_M(ICoreWebView2Controller, get_ParentWindow, (HWND * parentWindow))
  TARV_WV2_M(ICoreWebView2Controller, put_ParentWindow, (HWND parentWindow))
  TARV_WV2_M(ICoreWebView2Controller, NotifyParentWindowPositionChanged, ())
  TARV_WV2_M(ICoreWebView2Controller, Close, ())
  TARV_WV2_M(ICoreWebView2Controller, get_CoreWebView2, (ICoreWebView2 * *coreWebView2))
};
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  // These two follow the 23 methods of the first form, at slots 26 and 27. A background with alpha
  // 0 lets what lies behind the web view show wherever the page itself paints nothing; the web
  // view accepts alpha 0 or 255 here, not values between.
  TARV_WV2_M(ICoreWebView2Controller2, get_DefaultBackgroundColor, (Color * backgroundColor))
  TARV_WV2_M(ICoreWebView2Controller2, put_DefaultBackgroundColor, (Color backgroundColor))
};

// ---------------------------------------------------------------- the web view

struct ICoreWebView2 : IUnknown {
  // The page itself. Handlers and start-up scripts belong before the first Navigate: an event
  // raised earlier is not repeated for a late handler, and a script added with
  // AddScriptToExecuteOnDocumentCreated runs only in documents created afterwards. The form has 58
  // methods, slots 3 to 60. Only the events with a declared handler type are checked by the
  // compiler; the others accept any IUnknown.
  TARV_WV2_M(ICoreWebView2, get_Settings, (ICoreWebView2Settings * *settings))
  TARV_WV2_M(ICoreWebView2, get_Source, (LPWSTR * uri))
  TARV_WV2_M(ICoreWebView2, Navigate, (LPCWSTR uri))
  TARV_WV2_M(ICoreWebView2, NavigateToString, (LPCWSTR htmlContent))
  TARV_WV2_M(ICoreWebView2, add_NavigationStarting, (ICoreWebView2NavigationStartingEventHandler*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_NavigationStarting, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_ContentLoading, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_ContentLoading, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_SourceChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_SourceChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_HistoryChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_HistoryChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_NavigationCompleted, (ICoreWebView2NavigationCompletedEventHandler*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_NavigationCompleted, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_FrameNavigationStarting, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_FrameNavigationStarting, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_FrameNavigationCompleted, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_FrameNavigationCompleted, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_ScriptDialogOpening, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_ScriptDialogOpening, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_PermissionRequested, (ICoreWebView2PermissionRequestedEventHandler*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_PermissionRequested, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_ProcessFailed, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_ProcessFailed, (EventToken))
  TARV_WV2_M(ICoreWebView2, AddScriptToExecuteOnDocumentCreated,
             (LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler))
  TARV_WV2_M(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, (LPCWSTR id))
  TARV_WV2_M(ICoreWebView2, ExecuteScript, (LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler))
  TARV_WV2_M(ICoreWebView2, CapturePreview, (int imageFormat, IStream*, IUnknown* handler))
  TARV_WV2_M(ICoreWebView2, Reload, ())
  TARV_WV2_M(ICoreWebView2, PostWebMessageAsJson, (LPCWSTR webMessageAsJson))
  TARV_WV2_M(ICoreWebView2, PostWebMessageAsString, (LPCWSTR webMessageAsString))
  TARV_WV2_M(ICoreWebView2, add_WebMessageReceived, (ICoreWebView2WebMessageReceivedEventHandler*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_WebMessageReceived, (EventToken))
  TARV_WV2_M(ICoreWebView2, CallDevToolsProtocolMethod,
             (LPCWSTR methodName, LPCWSTR parametersAsJson, IUnknown* handler))
  TARV_WV2_M(ICoreWebView2, get_BrowserProcessId, (UINT32 * value))
  TARV_WV2_M(ICoreWebView2, get_CanGoBack, (BOOL * canGoBack))
  TARV_WV2_M(ICoreWebView2, get_CanGoForward, (BOOL * canGoForward))
  TARV_WV2_M(ICoreWebView2, GoBack, ())
  TARV_WV2_M(ICoreWebView2, GoForward, ())
  TARV_WV2_M(ICoreWebView2, GetDevToolsProtocolEventReceiver, (LPCWSTR eventName, IUnknown** receiver))
  TARV_WV2_M(ICoreWebView2, Stop, ())
  TARV_WV2_M(ICoreWebView2, add_NewWindowRequested, (ICoreWebView2NewWindowRequestedEventHandler*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_NewWindowRequested, (EventToken))
  TARV_WV2_M(ICoreWebView2, add_DocumentTitleChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_DocumentTitleChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2, get_DocumentTitle, (LPWSTR * title))
  TARV_WV2_M(ICoreWebView2, AddHostObjectToScript, (LPCWSTR name, VARIANT* object))
  TARV_WV2_M(ICoreWebView2, RemoveHostObjectFromScript, (LPCWSTR name))
  TARV_WV2_M(ICoreWebView2, OpenDevToolsWindow, ())
  TARV_WV2_M(ICoreWebView2, add_ContainsFullScreenElementChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_ContainsFullScreenElementChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2, get_ContainsFullScreenElement, (BOOL * containsFullScreenElement))
  TARV_WV2_M(ICoreWebView2, add_WebResourceRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_WebResourceRequested, (EventToken))
  TARV_WV2_M(ICoreWebView2, AddWebResourceRequestedFilter, (LPCWSTR uri, int resourceContext))
  TARV_WV2_M(ICoreWebView2, RemoveWebResourceRequestedFilter, (LPCWSTR uri, int resourceContext))
  TARV_WV2_M(ICoreWebView2, add_WindowCloseRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2, remove_WindowCloseRequested, (EventToken))
};
struct ICoreWebView2_2 : ICoreWebView2 {
  // Starts at slot 61. get_Environment leads from a page back to the environment that made it, so
  // code that holds only the web view can still ask for a later form of the environment.
  TARV_WV2_M(ICoreWebView2_2, add_WebResourceResponseReceived, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_2, remove_WebResourceResponseReceived, (EventToken))
  TARV_WV2_M(ICoreWebView2_2, NavigateWithWebResourceRequest, (IUnknown * request))
  TARV_WV2_M(ICoreWebView2_2, add_DOMContentLoaded, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_2, remove_DOMContentLoaded, (EventToken))
  TARV_WV2_M(ICoreWebView2_2, get_CookieManager, (IUnknown * *cookieManager))
  TARV_WV2_M(ICoreWebView2_2, get_Environment, (ICoreWebView2Environment * *environment))
};
struct ICoreWebView2_3 : ICoreWebView2_2 {
  // TrySuspend works only while the controller is hidden, so put_IsVisible(FALSE) has to come
  // first. A folder mapping lasts until it is cleared under the same host name.
  TARV_WV2_M(ICoreWebView2_3, TrySuspend, (IUnknown * handler))
  TARV_WV2_M(ICoreWebView2_3, Resume, ())
  TARV_WV2_M(ICoreWebView2_3, get_IsSuspended, (BOOL * isSuspended))
  TARV_WV2_M(ICoreWebView2_3, SetVirtualHostNameToFolderMapping, (LPCWSTR hostName, LPCWSTR folderPath, int accessKind))
  TARV_WV2_M(ICoreWebView2_3, ClearVirtualHostNameToFolderMapping, (LPCWSTR hostName))
};
struct ICoreWebView2_4 : ICoreWebView2_3 {
  // Both events are typed as IUnknown, since neither their handlers nor their arguments are
  // declared in this header. Using one means declaring its interfaces first, again with every
  // method in published order.
  TARV_WV2_M(ICoreWebView2_4, add_FrameCreated, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_4, remove_FrameCreated, (EventToken))
  TARV_WV2_M(ICoreWebView2_4, add_DownloadStarting, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_4, remove_DownloadStarting, (EventToken))
};
struct ICoreWebView2_5 : ICoreWebView2_4 {
  TARV_WV2_M(ICoreWebView2_5, add_ClientCertificateRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_5, remove_ClientCertificateRequested, (EventToken))
};
struct ICoreWebView2_6 : ICoreWebView2_5 {
  // A form with a single method still counts: it holds slot 79, and leaving it out would shift
  // each form derived from it.
  TARV_WV2_M(ICoreWebView2_6, OpenTaskManagerWindow, ())
};
struct ICoreWebView2_7 : ICoreWebView2_6 {
  // The settings object is the one CreatePrintSettings returns on the sixth form of the
  // environment; here both sides know it only as IUnknown.
  TARV_WV2_M(ICoreWebView2_7, PrintToPdf, (LPCWSTR resultFilePath, IUnknown* printSettings, IUnknown* handler))
};
struct ICoreWebView2_8 : ICoreWebView2_7 {
  // Seven methods, slots 81 to 87. Muting has a setter because the host decides it; whether audio
  // is playing is a state of the page and can only be read or watched.
  TARV_WV2_M(ICoreWebView2_8, add_IsMutedChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_8, remove_IsMutedChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2_8, get_IsMuted, (BOOL * value))
  TARV_WV2_M(ICoreWebView2_8, put_IsMuted, (BOOL value))
  TARV_WV2_M(ICoreWebView2_8, add_IsDocumentPlayingAudioChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_8, remove_IsDocumentPlayingAudioChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2_8, get_IsDocumentPlayingAudio, (BOOL * value))
};
struct ICoreWebView2_9 : ICoreWebView2_8 {
  // The corner is an enumeration in the published form and an int here, which has the same size.
  // POINT is 8 bytes and is passed by value to the setter, but by address to the getter.
  TARV_WV2_M(ICoreWebView2_9, add_IsDefaultDownloadDialogOpenChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_9, remove_IsDefaultDownloadDialogOpenChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2_9, get_IsDefaultDownloadDialogOpen, (BOOL * value))
  TARV_WV2_M(ICoreWebView2_9, OpenDefaultDownloadDialog, ())
  TARV_WV2_M(ICoreWebView2_9, CloseDefaultDownloadDialog, ())
  TARV_WV2_M(ICoreWebView2_9, get_DefaultDownloadDialogCornerAlignment, (int* value))
  TARV_WV2_M(ICoreWebView2_9, put_DefaultDownloadDialogCornerAlignment, (int value))
  TARV_WV2_M(ICoreWebView2_9, get_DefaultDownloadDialogMargin, (POINT * value))
  TARV_WV2_M(ICoreWebView2_9, put_DefaultDownloadDialogMargin, (POINT value))
};
struct ICoreWebView2_10 : ICoreWebView2_9 {
  TARV_WV2_M(ICoreWebView2_10, add_BasicAuthenticationRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_10, remove_BasicAuthenticationRequested, (EventToken))
};
struct ICoreWebView2_11 : ICoreWebView2_10 {
  // Compared with CallDevToolsProtocolMethod of the first form, this one takes a session id in
  // front of the method name. All three are strings, so arguments given in the wrong order would
  // still compile.
  TARV_WV2_M(ICoreWebView2_11, CallDevToolsProtocolMethodForSession,
             (LPCWSTR sessionId, LPCWSTR methodName, LPCWSTR parametersAsJson, IUnknown* handler))
  TARV_WV2_M(ICoreWebView2_11, add_ContextMenuRequested, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_11, remove_ContextMenuRequested, (EventToken))
};
struct ICoreWebView2_12 : ICoreWebView2_11 {
  TARV_WV2_M(ICoreWebView2_12, add_StatusBarTextChanged, (IUnknown*, EventToken*))
  TARV_WV2_M(ICoreWebView2_12, remove_StatusBarTextChanged, (EventToken))
  TARV_WV2_M(ICoreWebView2_12, get_StatusBarText, (LPWSTR * value))
};
// The profile (and with it the preferred colour scheme) since this form.
struct ICoreWebView2_13 : ICoreWebView2_12 {
  // Slot 105, the deepest of the web view's chain: it is correct only while each earlier form
  // keeps its exact number of methods. The returned profile carries a reference for the caller to
  // release.
  TARV_WV2_M(ICoreWebView2_13, get_Profile, (ICoreWebView2Profile * *value))
};

struct ICoreWebView2Profile : IUnknown {
  // The settings stored with the browser data rather than with one page: web views that share a
  // profile share them, so a colour scheme set through one applies to the others. The scheme
  // travels as an int holding a PreferredColorScheme value.
  TARV_WV2_M(ICoreWebView2Profile, get_ProfileName, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2Profile, get_IsInPrivateModeEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Profile, get_ProfilePath, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2Profile, get_DefaultDownloadFolderPath, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2Profile, put_DefaultDownloadFolderPath, (LPCWSTR value))
  TARV_WV2_M(ICoreWebView2Profile, get_PreferredColorScheme, (int* value))
  TARV_WV2_M(ICoreWebView2Profile, put_PreferredColorScheme, (int value))
};

// ---------------------------------------------------------------- settings

struct ICoreWebView2Settings : IUnknown {
  // Nine pairs of getter and setter, slots 3 to 20. Changes generally take effect at the next
  // navigation, so settings meant for the first page must be made before it is loaded. With web
  // messages disabled, the page's messages no longer reach the WebMessageReceived handler.
  TARV_WV2_M(ICoreWebView2Settings, get_IsScriptEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_IsScriptEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_IsWebMessageEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_IsWebMessageEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_IsStatusBarEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_IsStatusBarEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_AreDevToolsEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_AreDevToolsEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_AreHostObjectsAllowed, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_AreHostObjectsAllowed, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_IsZoomControlEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_IsZoomControlEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, (BOOL value))
};
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  // Slots 21 and 22. The user agent is a string, so the getter's result is freed by the caller,
  // while the setter's text stays the caller's own.
  TARV_WV2_M(ICoreWebView2Settings2, get_UserAgent, (LPWSTR * value))
  TARV_WV2_M(ICoreWebView2Settings2, put_UserAgent, (LPCWSTR value))
};
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  // Governs the browser's own shortcuts, such as find, print and reload; ordinary text editing
  // keys keep working when it is off.
  TARV_WV2_M(ICoreWebView2Settings3, get_AreBrowserAcceleratorKeysEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, (BOOL value))
};
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  // Two independent switches: turning off password saving leaves the general form filling as it
  // was.
  TARV_WV2_M(ICoreWebView2Settings4, get_IsPasswordAutosaveEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings4, put_IsPasswordAutosaveEnabled, (BOOL value))
  TARV_WV2_M(ICoreWebView2Settings4, get_IsGeneralAutofillEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings4, put_IsGeneralAutofillEnabled, (BOOL value))
};
struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  // Separate from the zoom control setting of the first form, which covers the keyboard and the
  // mouse wheel; preventing all zooming by the user takes both.
  TARV_WV2_M(ICoreWebView2Settings5, get_IsPinchZoomEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings5, put_IsPinchZoomEnabled, (BOOL value))
};
struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  TARV_WV2_M(ICoreWebView2Settings6, get_IsSwipeNavigationEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled, (BOOL value))
};
struct ICoreWebView2Settings7 : ICoreWebView2Settings6 {
  // The int is a set of bits, one for each toolbar item to hide, so several items are combined
  // with a bitwise or.
  TARV_WV2_M(ICoreWebView2Settings7, get_HiddenPdfToolbarItems, (int* value))
  TARV_WV2_M(ICoreWebView2Settings7, put_HiddenPdfToolbarItems, (int value))
};
struct ICoreWebView2Settings8 : ICoreWebView2Settings7 {
  TARV_WV2_M(ICoreWebView2Settings8, get_IsReputationCheckingRequired, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings8, put_IsReputationCheckingRequired, (BOOL value))
};
// The page's CSS drag areas as the window's title bar since this form.
struct ICoreWebView2Settings9 : ICoreWebView2Settings8 {
  // Slots 37 and 38, at the end of a chain of nine forms. An older runtime refuses this interface
  // in QueryInterface, so the caller needs a path that does without it.
  TARV_WV2_M(ICoreWebView2Settings9, get_IsNonClientRegionSupportEnabled, (BOOL * value))
  TARV_WV2_M(ICoreWebView2Settings9, put_IsNonClientRegionSupportEnabled, (BOOL value))
};

// ---------------------------------------------------------------- event arguments

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // get_Uri gives the target before it loads, and put_Cancel(TRUE) stops it. A server redirect
  // raises the event again with the same navigation id and IsRedirected set, so one id can be seen
  // more than once before its completed event.
  TARV_WV2_M(NavigationStartingEventArgs, get_Uri, (LPWSTR * uri))
  TARV_WV2_M(NavigationStartingEventArgs, get_IsUserInitiated, (BOOL * value))
  TARV_WV2_M(NavigationStartingEventArgs, get_IsRedirected, (BOOL * value))
  TARV_WV2_M(NavigationStartingEventArgs, get_RequestHeaders, (IUnknown * *headers))
  TARV_WV2_M(NavigationStartingEventArgs, get_Cancel, (BOOL * cancel))
  TARV_WV2_M(NavigationStartingEventArgs, put_Cancel, (BOOL cancel))
  TARV_WV2_M(NavigationStartingEventArgs, get_NavigationId, (UINT64 * navigationId))
};
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // The navigation id pairs this with the starting event. Comparing ids matters when a new
  // navigation replaces an unfinished one, because the old one then completes as a failure after
  // the new one was requested.
  TARV_WV2_M(NavigationCompletedEventArgs, get_IsSuccess, (BOOL * isSuccess))
  TARV_WV2_M(NavigationCompletedEventArgs, get_WebErrorStatus, (int* status))
  TARV_WV2_M(NavigationCompletedEventArgs, get_NavigationId, (UINT64 * navigationId))
};
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // get_WebMessageAsJson works for any message, with a string shown in quotes.
  // TryGetWebMessageAsString fails when the page posted something other than a string, so its
  // result must be checked before the text is used. get_Source tells which document sent the
  // message.
  TARV_WV2_M(WebMessageReceivedEventArgs, get_Source, (LPWSTR * source))
  TARV_WV2_M(WebMessageReceivedEventArgs, get_WebMessageAsJson, (LPWSTR * webMessageAsJson))
  TARV_WV2_M(WebMessageReceivedEventArgs, TryGetWebMessageAsString, (LPWSTR * webMessageAsString))
};
// The objects the page posted with its message (postMessageWithAdditionalObjects): dropped files.
struct ICoreWebView2WebMessageReceivedEventArgs2 : ICoreWebView2WebMessageReceivedEventArgs {
  // Slot 6, after the three methods of the first form. The objects are reachable only while the
  // message is being handled, so the paths are to be copied out before the handler returns.
  TARV_WV2_M(WebMessageReceivedEventArgs2, get_AdditionalObjects, (ICoreWebView2ObjectCollectionView * *value))
};
struct ICoreWebView2ObjectCollectionView : IUnknown {
  // Valid indexes run from 0 to the count minus 1. Each entry comes as a plain IUnknown: asking it
  // for IID_ICoreWebView2File shows whether it is a file, and a refusal means the page posted
  // another kind of object.
  TARV_WV2_M(ICoreWebView2ObjectCollectionView, get_Count, (UINT32 * value))
  TARV_WV2_M(ICoreWebView2ObjectCollectionView, GetValueAtIndex, (UINT32 index, IUnknown** value))
};
struct ICoreWebView2File : IUnknown {
  // The full path on disk, which the page's own script is not given; this is why files are passed
  // as objects instead of as text.
  TARV_WV2_M(ICoreWebView2File, get_Path, (LPWSTR * path))
};
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  // Two ways to answer: put_Handled(TRUE) alone suppresses the runtime's window, and put_NewWindow
  // sends the content to another web view. The deferral, which would allow an answer after Invoke,
  // comes back as IUnknown because its own interface is not declared here.
  TARV_WV2_M(NewWindowRequestedEventArgs, get_Uri, (LPWSTR * uri))
  TARV_WV2_M(NewWindowRequestedEventArgs, put_NewWindow, (ICoreWebView2 * newWindow))
  TARV_WV2_M(NewWindowRequestedEventArgs, get_NewWindow, (ICoreWebView2 * *newWindow))
  TARV_WV2_M(NewWindowRequestedEventArgs, put_Handled, (BOOL handled))
  TARV_WV2_M(NewWindowRequestedEventArgs, get_Handled, (BOOL * handled))
  TARV_WV2_M(NewWindowRequestedEventArgs, get_IsUserInitiated, (BOOL * isUserInitiated))
  TARV_WV2_M(NewWindowRequestedEventArgs, GetDeferral, (IUnknown * *deferral))
  TARV_WV2_M(NewWindowRequestedEventArgs, get_WindowFeatures, (IUnknown * *value))
};
struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  // The kind and the state are int forms of PermissionKind and PermissionState. The handler reads
  // the kind and the address, then writes the state; leaving it alone keeps the default.
  TARV_WV2_M(PermissionRequestedEventArgs, get_Uri, (LPWSTR * uri))
  TARV_WV2_M(PermissionRequestedEventArgs, get_PermissionKind, (int* kind))
  TARV_WV2_M(PermissionRequestedEventArgs, get_IsUserInitiated, (BOOL * isUserInitiated))
  TARV_WV2_M(PermissionRequestedEventArgs, get_State, (int* state))
  TARV_WV2_M(PermissionRequestedEventArgs, put_State, (int state))
  TARV_WV2_M(PermissionRequestedEventArgs, GetDeferral, (IUnknown * *deferral))
};

#undef TARV_WV2_M

// ---------------------------------------------------------------- identifiers

constexpr GUID guid_of(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4,
                       uint8_t d5, uint8_t d6, uint8_t d7) {
  // The inner braces fill the 8-byte tail, whose bytes follow the order of the printed form. For
  // example, guid_of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11) is 00000001-0002-0003-0405-060708090A0B.
  // Being constexpr, the identifiers exist before any code runs, so static objects can use them.
  return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}
// clang-format off
inline constexpr GUID IID_EnvironmentCompletedHandler = guid_of(0x4E8A3389, 0xC9D8, 0x4BD2, 0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D);
// A handler of our own answers its QueryInterface for its matching identifier and for
// IID_IUnknown. The structs carry no uuid attribute, so __uuidof and IID_PPV_ARGS do not work on
// them: the identifier and the pointer type are paired by hand, and a mismatch compiles.
inline constexpr GUID IID_ControllerCompletedHandler = guid_of(0x6C4819F3, 0xC9B7, 0x4260, 0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C);
inline constexpr GUID IID_ExecuteScriptCompletedHandler = guid_of(0x49511172, 0xCC67, 0x4BCA, 0x99, 0x23, 0x13, 0x71, 0x12, 0xF4, 0xC4, 0xCC);
inline constexpr GUID IID_AddScriptCompletedHandler = guid_of(0xB99369F3, 0x9B11, 0x47B5, 0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17);
inline constexpr GUID IID_NavigationStartingEventHandler = guid_of(0x9ADBE429, 0xF36D, 0x432B, 0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3);
inline constexpr GUID IID_NavigationCompletedEventHandler = guid_of(0xD33A35BF, 0x1C49, 0x4F98, 0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C);
inline constexpr GUID IID_WebMessageReceivedEventHandler = guid_of(0x57213F19, 0x00E6, 0x49FA, 0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2);
inline constexpr GUID IID_NewWindowRequestedEventHandler = guid_of(0xD4C185FE, 0xC81C, 0x4989, 0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51);
inline constexpr GUID IID_PermissionRequestedEventHandler = guid_of(0x15E1C6A3, 0xC72A, 0x4DF3, 0x91, 0xD7, 0xD0, 0x97, 0xFB, 0xEC, 0x6B, 0xFD);

inline constexpr GUID IID_ICoreWebView2Environment = guid_of(0xB96D755E, 0x0319, 0x4E92, 0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC);
// Asked of an environment to reach controller options. A runtime without this form answers
// E_NOINTERFACE, which has to be handled before any of its methods is called.
inline constexpr GUID IID_ICoreWebView2Environment10 = guid_of(0xEE0EB9DF, 0x6F12, 0x46CE, 0xB5, 0x3F, 0x3F, 0x47, 0xB9, 0xC9, 0x28, 0xE0);
// The identifier the host's own options object must recognise, since the runtime asks for it on
// the IUnknown it was given.
inline constexpr GUID IID_ICoreWebView2EnvironmentOptions = guid_of(0x2FDE08A8, 0x1E9A, 0x4766, 0x8C, 0x05, 0x95, 0xA9, 0xCE, 0xB9, 0xD1, 0xC5);
inline constexpr GUID IID_ICoreWebView2ControllerOptions = guid_of(0x12AAE616, 0x8CCB, 0x44EC, 0xBC, 0xB3, 0xEB, 0x18, 0x31, 0x88, 0x16, 0x35);
inline constexpr GUID IID_ICoreWebView2Controller = guid_of(0x4D00C0D1, 0x9434, 0x4EB6, 0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F);
inline constexpr GUID IID_ICoreWebView2Controller2 = guid_of(0xC979903E, 0xD4CA, 0x4228, 0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB);
inline constexpr GUID IID_ICoreWebView2 = guid_of(0x76ECEACB, 0x0462, 0x4D94, 0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E);
// The forms between the first and this one have no identifier here. They need none once this one
// is granted, as inheritance brings their methods along; on a runtime too old for it, they could
// not be asked for singly.
inline constexpr GUID IID_ICoreWebView2_13 = guid_of(0xF75F09A8, 0x667E, 0x4983, 0x88, 0xD6, 0xC8, 0x77, 0x3F, 0x31, 0x5E, 0x84);
inline constexpr GUID IID_ICoreWebView2Profile = guid_of(0x79110AD3, 0xCD5D, 0x4373, 0x8B, 0xC3, 0xC6, 0x06, 0x58, 0xF1, 0x7A, 0x5F);
inline constexpr GUID IID_ICoreWebView2Settings = guid_of(0xE562E4F0, 0xD7FA, 0x43AC, 0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00);
// Only the first and the ninth form of the settings can be requested, so a setting from a form in
// between is reached through the ninth.
inline constexpr GUID IID_ICoreWebView2Settings9 = guid_of(0x0528A73B, 0xE92D, 0x49F4, 0x92, 0x7A, 0xE5, 0x47, 0xDD, 0xDA, 0xA3, 0x7D);
inline constexpr GUID IID_WebMessageReceivedEventArgs = guid_of(0x0F99A40C, 0xE962, 0x4207, 0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49);
// Asked of the arguments inside the message handler; its success says the runtime supports posted
// objects, not that this message has some.
inline constexpr GUID IID_WebMessageReceivedEventArgs2 = guid_of(0x06FC7AB7, 0xC90C, 0x4297, 0x93, 0x89, 0x33, 0xCA, 0x01, 0xCF, 0x6D, 0x5E);
inline constexpr GUID IID_ICoreWebView2ObjectCollectionView = guid_of(0x0F36FD87, 0x4F69, 0x4415, 0x98, 0xDA, 0x88, 0x8F, 0x89, 0xFB, 0x9A, 0x33);
inline constexpr GUID IID_ICoreWebView2File = guid_of(0xF2C19559, 0x6BC1, 0x4583, 0xA7, 0x57, 0x90, 0x02, 0x1B, 0xE9, 0xAF, 0xEC);
inline constexpr GUID IID_NavigationStartingEventArgs = guid_of(0x5B495469, 0xE119, 0x438A, 0x9B, 0x18, 0x76, 0x04, 0xF2, 0x5F, 0x2E, 0x49);
inline constexpr GUID IID_NavigationCompletedEventArgs = guid_of(0x30D68B7D, 0x20D9, 0x4752, 0xA9, 0xCA, 0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1);
inline constexpr GUID IID_NewWindowRequestedEventArgs = guid_of(0x34ACB11C, 0xFC37, 0x4418, 0x91, 0x32, 0xF9, 0xC2, 0x1D, 0x1E, 0xAF, 0xB9);
inline constexpr GUID IID_PermissionRequestedEventArgs = guid_of(0x973AE2EF, 0xFF18, 0x4894, 0x8F, 0xB2, 0x3C, 0x75, 0x8F, 0x04, 0x68, 0x10);
// clang-format on

// The loader library's exported function that starts the runtime (or finds it running) and answers the
// environment through the handler, later, on the calling thread's message loop.
using CreateEnvironmentFn =
    HRESULT(STDMETHODCALLTYPE*)(LPCWSTR browserExecutableFolder, LPCWSTR userDataFolder, IUnknown* environmentOptions,
                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// A narrow string because GetProcAddress takes export names only in that form. The match is exact
// and case-sensitive, and the result is cast to CreateEnvironmentFn, so the name and that
// signature must change together.
inline constexpr const char* CREATE_ENVIRONMENT_EXPORT = "CreateCoreWebView2EnvironmentWithOptions";
// A bare file name: which copy is loaded depends on the folder the caller puts in front of it or
// on the system's search order.
inline constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";

// The installed runtime's own entry (its EmbeddedBrowserWebView.dll), which the loader's function calls: the
// same environment through the same handler. `runtimeType` 0 is the installed runtime, 1 a fixed-version one.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Belongs to CreateEnvironmentInternalFn, whose parameters differ from the loader's function.
// Casting this export to the other type would compile and then pass the wrong arguments.
inline constexpr const char* CREATE_ENVIRONMENT_INTERNAL_EXPORT = "CreateWebViewEnvironmentWithOptionsInternal";
// Passed as `runtimeType`; it has to agree with where the library was loaded from, a registered
// installation here and a separate folder for the other value.
inline constexpr int RUNTIME_TYPE_INSTALLED = 0;
// A fixed-version runtime, in a folder of its own that an override names (not registered).
inline constexpr int RUNTIME_TYPE_EMBEDDED = 1;

}  // namespace tarv::app::wv2
#endif
