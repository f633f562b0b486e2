// Small COM helpers of the Windows shell (Windows only): a counted reference, a counted object of our own, the handler
// objects the web view calls back (one class per handler interface, each forwarding Invoke to a function),
// and the runtime's strings.
// Windows only. A handler may be called on the thread that registered it only (the UI thread).
#pragma once
#ifdef _WIN32
#include "app/shell_windows/webview2_com.h"
// windows.h first
#include <objbase.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "plateforme/plateforme_windows_util.h"

namespace tarv::app::wv2 {

// One reference to a COM object: released at the end, moved but not copied.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // A new reference to `p` (AddRef'ed), none for null.
  static Ref share(T* p) {
    if (p) p->AddRef();
    return Ref(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The slot a COM call fills; what was held goes first.
  T** put() {
    reset();
    return &p_;
  }
  // QueryInterface for another interface; none when the object does not answer it.
  template <class U>
  Ref<U> as(const GUID& iid) const {
    Ref<U> out;
    if (p_) {
      void* v = nullptr;
      if (SUCCEEDED(p_->QueryInterface(iid, &v)) && v) out = Ref<U>(static_cast<U*>(v));
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

// An object of our own that the runtime holds: IUnknown answering one interface, with a count; deleted
// at the last Release.
template <class I, const GUID& Iid>
class Object : public I {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A handler object: Invoke forwarding to `fn`. An exception of `fn` becomes E_FAIL (nothing crosses into
// the runtime).
template <class I, const GUID& Iid, class... A>
class Handler final : public Object<I, Iid> {
 public:
  using Fn = std::function<HRESULT(A...)>;
  static I* make(Fn fn) { return new Handler(std::move(fn)); }

  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    try {
      return fn_ ? fn_(a...) : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  Fn fn_;
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ScriptCompleted =
    Handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using AddScriptCompleted = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                   IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler, IID_NavigationStartingEventHandler,
                                   ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler, IID_NavigationCompletedEventHandler,
                                    ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using MessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceivedEventHandler,
                                ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_NewWindowRequestedEventHandler,
                                   ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using PermissionRequested = Handler<ICoreWebView2PermissionRequestedEventHandler, IID_PermissionRequestedEventHandler,
                                    ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;

// A string the runtime handed out (CoTaskMemAlloc'ed) as UTF-8, freed; "" for null.
inline std::string take_string(LPWSTR s) {
  if (!s) return {};
  std::string out = plateforme::detail::narrow(s);
  CoTaskMemFree(s);
  return out;
}

// "0x" and the HRESULT's eight hex digits, for log lines.
inline std::string hr_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

}  // namespace tarv::app::wv2
#endif
