// The web view's environment through a loader beside the program or the installed runtime's entry library
// (webview_environment.h), and what a window tells the person when neither can give one.
#ifdef _WIN32
#include "app/shell_windows/webview_environment.h"

#include "app/shell_windows/com_objects.h"
// windows.h first
#include <atomic>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/paths.h"
#include "plateforme/plateforme_bureau.h"
#include "support/webview2.h"

namespace tarv::app::winshell {
namespace fs = std::filesystem;
using namespace wv2;
using plateforme::detail::widen;

namespace {

LPWSTR co_string(const std::string& s) {
  const std::wstring w = widen(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

class EnvironmentOptions final : public Object<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::string arguments) : arguments_(std::move(arguments)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give("", value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(std::string(support::WEBVIEW2_MIN_VERSION), value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }

 private:
  static HRESULT give(const std::string& text, LPWSTR* value) {
    if (!value) return E_POINTER;
    *value = co_string(text);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  std::string arguments_;
};

bool is_file(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string last_error_text(const char* step, const fs::path& what) {
  return std::string(step) + " " + foundation::path_to_utf8(what) + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

fs::path loader_beside_program() { return foundation::app_paths().base_dir / LOADER_DLL; }

IUnknown* make_environment_options(const std::string& browser_arguments) {
  return new EnvironmentOptions(browser_arguments);
}

namespace {

// Loads `library` (never freed: the runtime's objects live in it for the rest of the process) and calls its
// export `name` through `call`; the outcome goes into `out`.
template <class Fn, class Call>
void call_export(const fs::path& library, DWORD load_flags, const char* name, const Call& call, EnvironmentStart& out) {
  out.source = foundation::path_to_utf8(library);
  HMODULE module = LoadLibraryExW(library.wstring().c_str(), nullptr, load_flags);
  if (!module) {
    out.error = last_error_text("loading", library);
    return;
  }
  auto create = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!create) {
    out.error = foundation::path_to_utf8(library.filename()) + " has no " + name;
    return;
  }
  const HRESULT hr = call(create);
  if (FAILED(hr)) {
    out.error = "environment " + hr_text(hr);
    return;
  }
  out.status = EnvironmentStart::Status::started;
}

// The handler of a first creation: a failure starts the creation once more, answered to `done` whatever its
// outcome; a success goes to `done` at once.
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* make_retrying_handler(
    CreateEnvironmentInternalFn create, int type, const std::wstring& data, const std::string& arguments,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  done->AddRef();
  auto keep = std::shared_ptr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      done, [](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) { h->Release(); });
  return EnvironmentCompleted::make([create, type, data, arguments, keep](HRESULT hr, ICoreWebView2Environment* env) {
    if (SUCCEEDED(hr) && env) return keep->Invoke(hr, env);
    Ref<IUnknown> options(make_environment_options(arguments));
    const HRESULT again = create(true, type, data.empty() ? nullptr : data.c_str(), options.get(), keep.get());
    if (FAILED(again)) return keep->Invoke(hr, nullptr);
    return S_OK;
  });
}

}  // namespace

EnvironmentStart start_environment(const EnvironmentRequest& request,
                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  EnvironmentStart out;
  std::error_code ec;
  // A loader library beside the program wins: it finds the runtime, and applies the overrides, by its own rules.
  if (!request.loader.empty() && is_file(request.loader)) {
    if (!request.user_data_folder.empty()) fs::create_directories(request.user_data_folder, ec);
    const std::wstring data = request.user_data_folder.wstring();
    const LPCWSTR folder = data.empty() ? nullptr : data.c_str();
    Ref<IUnknown> options(make_environment_options(request.browser_arguments));
    call_export<CreateEnvironmentFn>(
        request.loader, 0, CREATE_ENVIRONMENT_EXPORT,
        [&](CreateEnvironmentFn create) { return create(nullptr, folder, options.get(), done); }, out);
    return out;
  }

  // No loader: this program is the loader, and honours what the loader honours (support/webview2.h): a profile
  // folder and browser arguments given to every program, a fixed-version runtime's folder, the channel order.
  const support::WebView2Overrides overrides = support::webview2_overrides();
  const fs::path data_folder =
      overrides.user_data_folder.empty() ? request.user_data_folder : fs::path(widen(overrides.user_data_folder));
  if (!data_folder.empty()) fs::create_directories(data_folder, ec);
  std::string arguments = request.browser_arguments;
  // The runtime reads the arguments' environment variable itself; a policy's are handed over here.
  if (!overrides.additional_arguments.empty() && !foundation::get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"))
    arguments += (arguments.empty() ? "" : " ") + overrides.additional_arguments;

  // The installed runtime's own entry, found where the loader would look (or the fixed-version folder named).
  const auto runtime = support::find_installed_webview2_runtime();
  out.version = runtime.version;
  if (runtime.outcome == support::WebView2Runtime::Outcome::missing) {
    out.status = EnvironmentStart::Status::no_runtime;
    return out;
  }
  if (runtime.outcome == support::WebView2Runtime::Outcome::too_old) {
    out.status = EnvironmentStart::Status::too_old;
    return out;
  }
  // Its dependencies lie beside it. A creation that fails is tried once more, as the loader does: a runtime
  // that was being updated, or a browser process still ending, often answers the second time.
  const int type = runtime.fixed ? RUNTIME_TYPE_EMBEDDED : RUNTIME_TYPE_INSTALLED;
  const fs::path library(widen(runtime.client_library));
  const std::wstring data = data_folder.wstring();
  Ref<IUnknown> options(make_environment_options(arguments));
  call_export<CreateEnvironmentInternalFn>(
      library, LOAD_WITH_ALTERED_SEARCH_PATH, CREATE_ENVIRONMENT_INTERNAL_EXPORT,
      [&](CreateEnvironmentInternalFn create) {
        auto* retry = make_retrying_handler(create, type, data, arguments, done);
        HRESULT hr = create(true, type, data.empty() ? nullptr : data.c_str(), options.get(), retry);
        retry->Release();
        if (FAILED(hr)) hr = create(true, type, data.empty() ? nullptr : data.c_str(), options.get(), done);
        return hr;
      },
      out);
  return out;
}

std::string tell_environment_failure(std::intptr_t owner, const std::string& title, const EnvironmentStart& start,
                                     bool offer_shown) {
  const HWND hwnd = reinterpret_cast<HWND>(owner);
  const std::wstring caption = widen(title);
  auto offer = [&](const std::string& text) {
    const int answer = MessageBoxW(hwnd, widen(text).c_str(), caption.c_str(), support::WEBVIEW2_BOX_STYLE);
    if (answer == support::IDYES_ANSWER) plateforme::open_url(std::string(config::WEBVIEW2_DOWNLOAD_URL));
    return answer == support::IDYES_ANSWER;
  };
  switch (start.status) {
    case EnvironmentStart::Status::started: return {};
    case EnvironmentStart::Status::no_runtime:
      if (offer_shown) return "web view runtime missing (already offered at start)";
      return offer(support::WEBVIEW2_BOX_TEXT) ? "web view runtime missing: download page opened"
                                               : "web view runtime missing";
    case EnvironmentStart::Status::too_old:
      return std::string("web view runtime too old (") + start.version + ")" +
             (offer(support::webview2_too_old_text(start.version)) ? ": download page opened" : "");
    case EnvironmentStart::Status::failed:
      MessageBoxW(hwnd, widen(support::webview2_failed_text(start.version, start.error)).c_str(), caption.c_str(),
                  MB_OK | MB_ICONERROR);
      return "web view failed to start: " + start.error;
  }
  return {};
}

}  // namespace tarv::app::winshell
#endif
