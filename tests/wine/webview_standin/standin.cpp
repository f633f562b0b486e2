// A stand-in for the system web view's runtime for the tests under wine, where no such runtime exists. It
// is built two ways from this one source: as a loader library beside a test program (WebView2Loader.dll,
// exporting the loader's environment-creation function), and as an installed runtime's entry library
// (<folder>\EBWebView\x64\EmbeddedBrowserWebView.dll, exporting the runtime's own creation function), which
// a test registers where an installed runtime records its folder. It answers with objects whose method
// tables are the published ones: the
// environment, controller options, the controller, the web view, its settings and profile, and the event
// arguments. Like the runtime it answers asynchronously on the thread that created the environment (through
// that thread's message loop), refuses calls from another thread, and keeps one page: Navigate fires the
// starting and completed events, added document scripts are kept, ExecuteScript answers through its handler.
//
// It also plays the page: a control command posts a web message as the page's bridge would, drops files,
// follows a link, opens a new window or asks for a permission; every call it received and every event it
// fired is written to a journal that the test reads. Control: tarv_standin_command (in the same process) or,
// when TARV_STANDIN_PIPE names a pipe, one JSON command per line on \\.\pipe\NAME (another process).
//
// Built with TARV_STANDIN_SITES, a web view with a lasting profile (not in private mode) also loads the
// pages it navigates to, as a browser would: it fetches each http or https page (a loopback site's own
// certificate accepted), and keeps the lasting cookies the site sets in a Chromium cookie database under its
// profile folder (EBWebView\Default\Network\Cookies, table `cookies`), where the program's readers look.
#include "app/shell_windows/webview2_com.h"
// windows.h first
#include <objbase.h>

#include <nlohmann/json.hpp>
#ifdef TARV_STANDIN_SITES
#include <sqlite3.h>
#include <winhttp.h>
#endif

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarv::app::wv2;
using Json = nlohmann::ordered_json;
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

namespace {

// Private to the dispatch window. The message's lparam carries a heap-allocated std::function that
// the window procedure takes over, so nothing else may post this number to that window.
constexpr UINT RUN_MESSAGE = WM_APP + 7;
const HRESULT WRONG_THREAD = static_cast<HRESULT>(0x8001010EL);  // RPC_E_WRONG_THREAD
// What the web view and the controller answer to guarded calls once Close has run.
const HRESULT INVALID_STATE = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---------------------------------------------------------------- the runtime's state

struct Runtime {
  // Guards the journal and the rules, which the pipe thread and the UI thread both reach. It is
  // not recursive, so record, call and event must not be called while it is held: each of them
  // ends in taking it.
  std::mutex m;
  std::vector<Json> journal;
  // Set by the first environment creation that passes its checks. Until then it is 0, which is no
  // thread's id, so on_ui answers false and guarded calls would be refused.
  DWORD ui_thread = 0;
  HWND dispatch = nullptr;  // message-only window on the UI thread
  struct Rule {
    // Looked for as a plain substring of the script's text, case and spaces included. A rule sent
    // without "contains" gets an empty one and so matches whatever script is run.
    std::string contains;
    // Handed to the script's handler word for word. It has to be JSON text already, so a string
    // result needs its own quotes inside.
    std::string result;
  };
  std::vector<Rule> rules;        // newest first
  std::wstring user_data_folder;  // the environment's profile folder
};
// The one shared state of the process, made on first use. It is not deleted, so the detached pipe
// thread and late window messages can still use it while the process winds down its static
// objects.
Runtime& rt() {
  static Runtime* r = new Runtime();
  return *r;
}

// Adds one journal entry. The number "n" is taken under the same lock as the append, so it equals
// the entry's position: the first is 0, and a reader can ask for the entries from a given number
// on. The "ui" flag tells whether the recording thread is the one that created the environment.
void record(Json entry) {
  Runtime& r = rt();
  entry["ui"] = GetCurrentThreadId() == r.ui_thread;
  std::lock_guard lock(r.m);
  entry["n"] = r.journal.size();
  r.journal.push_back(std::move(entry));
}
void call(const std::string& name, Json args = Json::object()) {
  record(Json{{"what", "call"}, {"name", name}, {"args", std::move(args)}});
}
void event(const std::string& name, Json args = Json::object()) {
  record(Json{{"what", "event"}, {"name", name}, {"args", std::move(args)}});
}

bool on_ui() { return GetCurrentThreadId() == rt().ui_thread; }
// Used by the guards as their return value, so a refused call leaves a trace in the journal as
// well as an error for the caller. The call itself is then not journalled as "call".
HRESULT wrong_thread(const std::string& name) {
  record(Json{{"what", "wrong_thread"}, {"name", name}});
  return WRONG_THREAD;
}

LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == RUN_MESSAGE) {
    // Takes ownership of the function that later allocated, so it is freed after it has run and
    // also if it throws.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
    if (fn && *fn) (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Later, on the UI thread's message loop: how the runtime answers.
void later(std::function<void()> fn) {
  // The function travels as a raw pointer in the message. Once the post succeeds the window
  // procedure owns it; if the post fails nobody will receive it, so it is freed here and does not
  // run. Messages posted to one window arrive in posting order, so answers come back in the order
  // they were asked for.
  auto* heap = new std::function<void()>(std::move(fn));
  if (!PostMessageW(rt().dispatch, RUN_MESSAGE, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

// Runs `fn` on the UI thread and waits (control commands from other threads); false after 30 s. `fn` refers
// to the caller's frame, so a run given up on is skipped when the UI thread comes to it late, and one already
// running is waited for.
bool on_ui_wait(const std::function<void()>& fn) {
  // A wait on the UI thread for its own message loop could not end, so a call from that thread
  // runs the function directly.
  if (on_ui()) {
    fn();
    return true;
  }
  struct W {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  // Shared between the waiter and the queued function, because the function can come up after the
  // waiter has given up and returned. It then still has a valid W to look at, finds abandoned set
  // and leaves the dangling reference to fn alone.
  auto w = std::make_shared<W>();
  later([w, &fn] {
    // The lock is held for the whole run of fn. The waiter has to take the same mutex again before
    // wait_for can return, so it cannot leave its frame while fn is using it. If fn finishes just
    // past the limit, the predicate is checked once more, sees done and the result is still true.
    std::lock_guard l(w->m);
    if (w->abandoned) return;
    fn();
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->m);
  if (w->cv.wait_for(l, std::chrono::seconds(30), [&] { return w->done; })) return true;
  // Set with the lock held, so the queued function either ran to its end before this point or will
  // see the flag and skip. A post that failed ends here too, after the full wait.
  w->abandoned = true;
  return false;
}

// Makes a string the caller owns and frees with CoTaskMemFree, as COM's out strings are. The size
// counts the closing null: "ab" takes three wchar_t, six bytes on Windows. Null means no memory,
// which the getters turn into E_OUTOFMEMORY.
LPWSTR co_string(const std::string& s) {
  const std::wstring w = widen(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}
std::string text(LPCWSTR s) { return s ? narrow(s) : std::string(); }

#ifdef TARV_STANDIN_SITES
// ---------------------------------------------------------------- pages loaded as a browser would

struct Fetched {
  // True once an answer has arrived, whatever its status. A 404 has ok true; navigate judges the
  // status itself.
  bool ok = false;
  int status = 0;
  std::string error;
  // The raw Set-Cookie values in the order of the answer, one entry for each header, with their
  // attributes still attached.
  std::vector<std::string> set_cookies;
};

// One GET of an http or https page; a loopback https site's own certificate is accepted.
Fetched fetch(const std::string& url) {
  Fetched out;
  const std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  // Besides a malformed address, this also fails for a host or path that does not fit the buffers
  // above, so both cases end as "bad address".
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) {
    out.error = "bad address";
    return out;
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  HINTERNET session = WinHttpOpen(L"TarvStandIn", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  // Each handle depends on the one before. A failed step leaves the rest null and the code falls
  // through to the error branch, with that step's error still the last one.
  HINTERNET connection = session ? WinHttpConnect(session, host, parts.nPort, 0) : nullptr;
  HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                                      WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0)
                                 : nullptr;
  // Compared with the literal address only. A site reached as "localhost" or under another name
  // gets WinHTTP's ordinary certificate check. The option has to be set before the request is
  // sent, since the check happens during the handshake.
  if (request && https && std::wstring(host) == L"127.0.0.1") {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (request && WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                        nullptr);
    out.status = static_cast<int>(status);
    out.ok = true;
    // WinHTTP advances index on each successful call, so repeated Set-Cookie headers come out one
    // after another until a query fails. The size comes back in bytes without the closing null: 22
    // bytes make a string of 11 characters.
    for (DWORD index = 0;;) {
      wchar_t value[4096];
      DWORD bytes = sizeof value;
      if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_SET_COOKIE, nullptr, value, &bytes, &index)) break;
      out.set_cookies.push_back(narrow(std::wstring(value, bytes / sizeof(wchar_t))));
    }
    // The body is read to its end, as a page load does.
    for (;;) {
      char buffer[8192];
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer, sizeof buffer, &got) || got == 0) break;
    }
  } else {
    // Read before the handles are closed below, since closing them may change the thread's last
    // error.
    out.error = "WinHTTP error " + std::to_string(GetLastError());
  }
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  return out;
}

// The lasting cookies of the answer (Max-Age or Expires) in the profile's cookie database; how many.
int keep_cookies(const std::string& host, const std::vector<std::string>& set_cookies) {
  const std::wstring folder = rt().user_data_folder;
  if (folder.empty()) return 0;
  std::wstring dir = folder;
  // CreateDirectoryW makes just the last part of a path, so the folders are made one level at a
  // time. Its result is ignored because it also fails for a folder that exists; a real failure
  // shows when the database cannot be opened.
  for (const wchar_t* part : {L"\\EBWebView", L"\\Default", L"\\Network"}) {
    dir += part;
    CreateDirectoryW(dir.c_str(), nullptr);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(narrow(dir + L"\\Cookies").c_str(), &db) != SQLITE_OK) {
    // sqlite3_open can hand out a connection even when it fails, and that one needs closing too.
    // Closing a null pointer does nothing.
    sqlite3_close(db);
    return 0;
  }
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, "
               "name TEXT NOT NULL, value TEXT NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL, "
               "is_persistent INTEGER NOT NULL, UNIQUE (host_key, name, path))",
               nullptr, nullptr, nullptr);
  int kept = 0;
  for (const auto& header : set_cookies) {
    // Splits "sid=abc; Max-Age=3600" at the first '=' (3) and the first ';' (7): the name is "sid"
    // and the value is the 7 - 3 - 1 = 3 characters after the '='. If the first '=' comes after
    // the first ';', it belongs to an attribute and the cookie has no name, so the header is
    // skipped.
    const size_t eq = header.find('=');
    const size_t end = header.find(';');
    if (eq == std::string::npos || (end != std::string::npos && eq > end)) continue;
    // Attribute names are case-insensitive, so the search runs on a lower-case copy while name and
    // value are cut from the untouched header. A cookie with neither attribute lasts for the
    // session only and is not written.
    std::string lower = header;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("max-age=") == std::string::npos && lower.find("expires=") == std::string::npos) continue;
    const std::string name = header.substr(0, eq);
    const std::string value = header.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    sqlite3_stmt* st = nullptr;
    // The creation time, expiry, path and persistent flag are fixed values, not taken from the
    // header. With host, name and path as the unique key, a cookie sent again by the same host
    // replaces its earlier row and still counts as kept.
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO cookies VALUES (13300000000000000, ?, ?, ?, '/', 13400000000000000, 1)",
                       -1, &st, nullptr);
    // The three parameters are host, name and value, numbered from 1. SQLITE_TRANSIENT makes
    // SQLite copy the text at once, so the statement does not depend on the strings' lifetime.
    sqlite3_bind_text(st, 1, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_DONE) ++kept;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return kept;
}
#endif

// ---------------------------------------------------------------- COM object base

template <class I>
class Obj : public I {
 public:
  // Virtual because Release deletes through this base class. Derived classes rely on it to give up
  // what they hold: the collection its files, the controller its view, the view its settings and
  // profile.
  virtual ~Obj() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // The same pointer serves for each interface a class names in answers, which works because
    // these are versions of one interface, the newer extending the older. An interface version
    // that answers does not list is refused with E_NOINTERFACE, even if the object's method table
    // covers it.
    if (IsEqualIID(riid, IID_IUnknown) || answers(riid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local, since the object may be gone by the time it is returned.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Tells whether the class offers this interface. IUnknown is handled by QueryInterface and need
  // not be listed.
  virtual bool answers(REFIID riid) = 0;

 private:
  // Starts at one: whoever calls new owns that first reference and must either release it or hand
  // it to the caller.
  std::atomic<ULONG> refs_{1};
};

// The registered handlers of one event. The map is ordered by token and tokens count upwards, so
// handlers run in the order they were added. It has no lock: add is reached through guarded calls
// and the events fire on the UI thread.
template <class T>
struct Handlers {
  std::map<int64_t, T*> by_token;
  // Begins at 1, so a zero-filled token does not match a handler. Tokens are not reused after a
  // removal.
  int64_t next = 1;
  HRESULT add(T* h, EventToken* token) {
    if (!h || !token) return E_INVALIDARG;
    // This reference keeps the handler alive until remove gives it back. The host may release its
    // own as soon as the add call returns.
    h->AddRef();
    token->value = next++;
    by_token[token->value] = h;
    return S_OK;
  }
  HRESULT remove(EventToken token) {
    auto it = by_token.find(token.value);
    if (it != by_token.end()) {
      it->second->Release();
      by_token.erase(it);
    }
    // An unknown or already removed token is no error, so removing twice is harmless to the count:
    // the reference is given back once.
    return S_OK;
  }
  // A copy, so a handler that removes itself does not disturb the loop.
  std::vector<T*> all() {
    std::vector<T*> v;
    for (auto& [_, h] : by_token) {
      // Each copied pointer carries a reference of its own, so a handler removed by another one
      // during the loop stays valid until its turn. The caller must release each entry after
      // invoking it. A handler removed this way is still called in that round.
      h->AddRef();
      v.push_back(h);
    }
    return v;
  }
};

// ---------------------------------------------------------------- event arguments

class StartingArgs : public Obj<ICoreWebView2NavigationStartingEventArgs> {
 public:
  StartingArgs(std::string uri, bool user, uint64_t id) : uri_(std::move(uri)), user_(user), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return (*uri = co_string(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = user_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return *v = cancel_, S_OK; }
  // The choice must be made before the handler returns: navigate reads it right after the last
  // handler. With several handlers the last value written counts.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    call("NavigationStartingEventArgs::put_Cancel", {{"cancel", v != 0}});
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return *v = id_, S_OK; }
  bool cancelled() const { return cancel_ != FALSE; }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_NavigationStartingEventArgs); }

 private:
  std::string uri_;
  BOOL user_;
  uint64_t id_;
  BOOL cancel_ = FALSE;
};

class CompletedArgs : public Obj<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs(bool success, uint64_t id) : success_(success), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override { return *v = success_, S_OK; }
  // A failed navigation reports 15 whatever the reason, be it a cancelled start or a page that did
  // not load.
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* v) override { return *v = success_ ? 0 : 15, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return *v = id_, S_OK; }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_NavigationCompletedEventArgs); }

 private:
  BOOL success_;
  uint64_t id_;
};

class File : public Obj<ICoreWebView2File> {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* v) override { return (*v = co_string(path_)) ? S_OK : E_OUTOFMEMORY; }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2File); }

 private:
  std::string path_;
};

// The files of a drop, as the host reads them from a message. The collection owns one reference to
// each file and gives out another with GetValueAtIndex, so a file the host keeps outlives the
// collection.
class Objects : public Obj<ICoreWebView2ObjectCollectionView> {
 public:
  explicit Objects(const std::vector<std::string>& paths) {
    for (const auto& p : paths) files_.push_back(new File(p));
  }
  ~Objects() override {
    for (auto* f : files_) f->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* v) override { return *v = static_cast<UINT32>(files_.size()), S_OK; }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i, IUnknown** v) override {
    // Valid indexes run from 0 to the count less one. Past the end the out pointer is left as it
    // was.
    if (i >= files_.size()) return E_INVALIDARG;
    files_[i]->AddRef();
    *v = files_[i];
    return S_OK;
  }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2ObjectCollectionView); }

 private:
  std::vector<File*> files_;
};

class MessageArgs : public Obj<ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs(std::string source, std::string json, std::vector<std::string> files)
      : source_(std::move(source)), json_(std::move(json)), files_(std::move(files)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return (*v = co_string(source_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    return (*v = co_string(json_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    // Parsed without exceptions. The JSON text "hi" in its quotes gives hi without them; an
    // object, a number or text that does not parse gives null and E_INVALIDARG, so the host has to
    // use the JSON getter for those.
    auto j = Json::parse(json_, nullptr, false);
    if (!j.is_string()) {
      *v = nullptr;
      return E_INVALIDARG;
    }
    return (*v = co_string(j.get<std::string>())) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** v) override {
    call("WebMessageReceivedEventArgs2::get_AdditionalObjects");
    *v = new Objects(files_);
    return S_OK;
  }

 protected:
  bool answers(REFIID riid) override {
    return IsEqualIID(riid, IID_WebMessageReceivedEventArgs) || IsEqualIID(riid, IID_WebMessageReceivedEventArgs2);
  }

 private:
  std::string source_, json_;
  std::vector<std::string> files_;
};

class NewWindowArgs : public Obj<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return (*v = co_string(uri_)) ? S_OK : E_OUTOFMEMORY; }
  // The final value goes back to the test as "handled" in the new_window command's answer. No
  // window is opened in either case.
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    call("NewWindowRequestedEventArgs::put_Handled", {{"handled", v != 0}});
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return *v = handled_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = TRUE, S_OK; }
  bool handled() const { return handled_ != FALSE; }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_NewWindowRequestedEventArgs); }

 private:
  std::string uri_;
  BOOL handled_ = FALSE;
};

class PermissionArgs : public Obj<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::string uri, int kind) : uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return (*v = co_string(uri_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(int* v) override { return *v = kind_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_State(int* v) override { return *v = state_, S_OK; }
  // The last state written before the handlers return is what the permission command reports. If
  // no handler writes one, the test sees the default state.
  HRESULT STDMETHODCALLTYPE put_State(int v) override {
    call("PermissionRequestedEventArgs::put_State", {{"state", v}});
    state_ = v;
    return S_OK;
  }
  int state() const { return state_; }

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_PermissionRequestedEventArgs); }

 private:
  std::string uri_;
  int kind_;
  int state_ = PERMISSION_STATE_DEFAULT;
};

// ---------------------------------------------------------------- settings and profile

class Settings : public Obj<ICoreWebView2Settings9> {
 public:
// Makes a getter and a setter that share one entry of flags_, keyed by the setting's name. Both
// refuse other threads, but only the setter is journalled, so a test can read which settings the
// host changed and in what order.
#define STANDIN_FLAG(name)                                          \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {          \
    if (!on_ui()) return wrong_thread("Settings::get_" #name);      \
    *v = flags_[#name];                                             \
    return S_OK;                                                    \
  }                                                                 \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {           \
    if (!on_ui()) return wrong_thread("Settings::put_" #name);      \
    call("ICoreWebView2Settings::put_" #name, {{"value", v != 0}}); \
    flags_[#name] = v;                                              \
    return S_OK;                                                    \
  }
  STANDIN_FLAG(IsScriptEnabled)
  STANDIN_FLAG(IsWebMessageEnabled)
  STANDIN_FLAG(AreDefaultScriptDialogsEnabled)
  STANDIN_FLAG(IsStatusBarEnabled)
  STANDIN_FLAG(AreDevToolsEnabled)
  STANDIN_FLAG(AreDefaultContextMenusEnabled)
  STANDIN_FLAG(AreHostObjectsAllowed)
  STANDIN_FLAG(IsZoomControlEnabled)
  STANDIN_FLAG(IsBuiltInErrorPageEnabled)
  STANDIN_FLAG(IsNonClientRegionSupportEnabled)
#undef STANDIN_FLAG
  Settings() {
    // Gives each of the ten settings a starting value, so a getter finds an entry before the host
    // has set anything. Nine start on and one off.
    for (const char* on : {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
                           "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                           "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"})
      flags_[on] = TRUE;
    flags_["IsNonClientRegionSupportEnabled"] = FALSE;
  }
  // Without a thread check or journal entry, since it is asked by the view itself and not by the
  // host.
  bool web_messages() { return flags_["IsWebMessageEnabled"] != FALSE; }

 protected:
  bool answers(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2Settings) || IsEqualIID(riid, IID_ICoreWebView2Settings9);
  }

 private:
  std::map<std::string, BOOL> flags_;
};

class Profile : public Obj<ICoreWebView2Profile> {
 public:
  HRESULT STDMETHODCALLTYPE get_PreferredColorScheme(int* v) override {
    if (!on_ui()) return wrong_thread("ICoreWebView2Profile::get_PreferredColorScheme");
    *v = scheme_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(int v) override {
    if (!on_ui()) return wrong_thread("ICoreWebView2Profile::put_PreferredColorScheme");
    call("ICoreWebView2Profile::put_PreferredColorScheme", {{"value", v}});
    scheme_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override { return *v = in_private, S_OK; }
  // Written once by the web view's constructor from the controller's option. Besides answering the
  // getter, it decides in builds with TARV_STANDIN_SITES whether navigate loads pages and keeps
  // cookies.
  BOOL in_private = FALSE;

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2Profile); }

 private:
  int scheme_ = COLOR_SCHEME_AUTO;
};

// ---------------------------------------------------------------- the web view

class WebView : public Obj<ICoreWebView2_13> {
 public:
  // Settings and profile are made with the view and keep their first reference here until the
  // destructor. The host's getters add references of their own, so either object may outlive the
  // view.
  explicit WebView(bool in_private) : settings_(new Settings()), profile_(new Profile()) {
    profile_->in_private = in_private;
  }
  ~WebView() override {
    settings_->Release();
    profile_->Release();
  }
  // Set by the controller's Close. From then on the guarded methods answer INVALID_STATE, and the
  // control commands that play the page refuse to run.
  bool closed = false;

// The thread is checked first because closed is a plain bool used on the UI thread. The removal
// methods do not use this guard, so a host can still take its handlers back after closing the
// controller.
#define STANDIN_GUARD(name)                                  \
  if (!on_ui()) return wrong_thread("ICoreWebView2::" name); \
  if (closed) return INVALID_STATE;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    STANDIN_GUARD("get_Settings")
    settings_->AddRef();
    *v = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    STANDIN_GUARD("get_Source")
    return (*v = co_string(source_)) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_GUARD("Navigate")
    call("ICoreWebView2::Navigate", {{"uri", text(uri)}});
    const std::string target = text(uri);
    // The queued run needs the view alive after the host may have released it. The reference is
    // given back once navigate has finished, and S_OK is returned before any event has fired.
    AddRef();
    later([this, target] {
      navigate(target, false);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventToken* t) override {
    STANDIN_GUARD("add_NavigationStarting")
    call("ICoreWebView2::add_NavigationStarting");
    return starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return starting_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventToken* t) override {
    STANDIN_GUARD("add_NavigationCompleted")
    call("ICoreWebView2::add_NavigationCompleted");
    return completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) override {
    // The one removal that is journalled, so a test can see when the host stops listening for
    // completed navigations.
    call("ICoreWebView2::remove_NavigationCompleted");
    return completed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventToken* t) override {
    STANDIN_GUARD("add_WebMessageReceived")
    call("ICoreWebView2::add_WebMessageReceived");
    return messages_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return messages_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventToken* t) override {
    STANDIN_GUARD("add_NewWindowRequested")
    call("ICoreWebView2::add_NewWindowRequested");
    return new_windows_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) override { return new_windows_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventToken* t) override {
    STANDIN_GUARD("add_PermissionRequested")
    call("ICoreWebView2::add_PermissionRequested");
    return permissions_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken t) override { return permissions_.remove(t); }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    STANDIN_GUARD("AddScriptToExecuteOnDocumentCreated")
    const std::string id = std::to_string(++script_ids_);
    call("ICoreWebView2::AddScriptToExecuteOnDocumentCreated", {{"script", text(script)}, {"id", id}});
    if (h) {
      h->AddRef();
      later([h, id] {
        h->Invoke(S_OK, widen(id).c_str());
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    STANDIN_GUARD("ExecuteScript")
    const std::string body = text(script);
    call("ICoreWebView2::ExecuteScript", {{"script", body}, {"handler", h != nullptr}});
    if (h) {
      // The raw pointer is captured by the queued function, so it needs its own reference until
      // Invoke has returned.
      h->AddRef();
      // The answer is picked at the time of the call, not at delivery. A rule added while the
      // reply is still queued does not change it.
      const std::string result = answer_for(body);
      later([h, result] {
        event("ExecuteScript answered", {{"result", result}});
        h->Invoke(S_OK, widen(result).c_str());
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    STANDIN_GUARD("PostWebMessageAsJson")
    const std::string body = text(json);
    // Text that is not JSON is refused but still journalled, marked "refused", so a test can tell
    // a bad message from one that was not sent.
    if (Json::parse(body, nullptr, false).is_discarded()) {
      call("ICoreWebView2::PostWebMessageAsJson", {{"json", body}, {"refused", true}});
      return E_INVALIDARG;
    }
    call("ICoreWebView2::PostWebMessageAsJson", {{"json", body}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** v) override {
    STANDIN_GUARD("get_Profile")
    profile_->AddRef();
    *v = profile_;
    return S_OK;
  }
#undef STANDIN_GUARD

  // ---- the page's side (UI thread)

  void navigate(const std::string& uri, bool user) {
    const uint64_t id = ++navigation_ids_;
    auto* starting = new StartingArgs(uri, user, id);
    event("NavigationStarting", {{"uri", uri}, {"user", user}, {"id", id}});
    for (auto* h : starting_.all()) {
      h->Invoke(this, starting);
      h->Release();
    }
    // Read before the release, which may free the arguments if no handler kept them.
    const bool cancelled = starting->cancelled();
    starting->Release();
    // Changed before the completed handlers run, so get_Source already answers the new address
    // inside them. A cancelled navigation leaves the old one.
    if (!cancelled) source_ = uri;
    bool success = !cancelled;
    Json loaded = Json::object();
#ifdef TARV_STANDIN_SITES
    // A lasting profile's web view loads the page and keeps the site's lasting cookies.
    if (!cancelled && !profile_->in_private && (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0)) {
      // The load blocks the UI thread until the body has been read, so the completed event follows
      // with the outcome known.
      const Fetched page = fetch(uri);
      // 200 and 302 count as success, 404 and 500 do not. Cookies depend on page.ok alone, so an
      // error page that sets lasting cookies still has them kept.
      success = page.ok && page.status >= 200 && page.status < 400;
      const size_t from = uri.find("://") + 3;
      const size_t to = uri.find_first_of(":/", from);
      const int kept = page.ok ? keep_cookies(uri.substr(from, to - from), page.set_cookies) : 0;
      loaded = Json{{"status", page.status}, {"cookies_kept", kept}, {"error", page.error}};
    }
#endif
    auto* done = new CompletedArgs(success, id);
    event("NavigationCompleted", {{"uri", uri}, {"success", success}, {"id", id}, {"loaded", loaded}});
    for (auto* h : completed_.all()) {
      h->Invoke(this, done);
      h->Release();
    }
    done->Release();
  }

  void post_message(const std::string& json, const std::string& source, std::vector<std::string> files) {
    // With web messages switched off by the host, the message is dropped without an event entry in
    // the journal. The command that posted it still answers ok.
    if (!settings_->web_messages()) return;
    // A message without a source counts as sent by the page now shown. A command can name another
    // source, to see how the host treats a message from elsewhere.
    auto* args = new MessageArgs(source.empty() ? source_ : source, json, std::move(files));
    event("WebMessageReceived", {{"json", json}, {"source", source.empty() ? source_ : source}});
    for (auto* h : messages_.all()) {
      h->Invoke(this, args);
      h->Release();
    }
    args->Release();
  }

  bool new_window(const std::string& uri) {
    auto* args = new NewWindowArgs(uri);
    event("NewWindowRequested", {{"uri", uri}});
    for (auto* h : new_windows_.all()) {
      h->Invoke(this, args);
      h->Release();
    }
    const bool handled = args->handled();
    args->Release();
    return handled;
  }

  // Asks the handlers in turn and returns the state they leave behind. Nothing is remembered: the
  // same question asked again goes through the handlers again.
  int permission(const std::string& uri, int kind) {
    auto* args = new PermissionArgs(uri, kind);
    event("PermissionRequested", {{"uri", uri}, {"kind", kind}});
    for (auto* h : permissions_.all()) {
      h->Invoke(this, args);
      h->Release();
    }
    const int state = args->state();
    args->Release();
    return state;
  }

  const std::string& source() const { return source_; }

 protected:
  bool answers(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2) || IsEqualIID(riid, IID_ICoreWebView2_13);
  }

 private:
  // What the page answers a script: a rule of the test, else what the page's own code would make of the
  // shell's two script forms (a batch of callbacks that all ran; an evaluation whose value is null).
  std::string answer_for(const std::string& script) {
    {
      // The rules can be added from the pipe thread, so they are read under the lock, and the
      // inner braces end it with the search. Newest first means the latest matching rule wins:
      // after "f" and then "f()" were added, a script with "f()" gets the second one's result.
      std::lock_guard lock(rt().m);
      for (const auto& r : rt().rules)
        if (script.find(r.contains) != std::string::npos) return r.result;
    }
    // Starts-with tests on the exact text: rfind with position 0 matches at the beginning only. A
    // change in how the shell words these wrappers makes its scripts fall through to "null".
    if (script.rfind("(function(){var __e=[];", 0) == 0) return Json("[]").dump();
    if (script.rfind("(function(){var __v;", 0) == 0) return Json("{\"v\":null}").dump();
    return "null";
  }

  Settings* settings_;
  Profile* profile_;
  std::string source_ = "about:blank";
  uint64_t navigation_ids_ = 0;
  int script_ids_ = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> starting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> completed_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permissions_;
};

// The one web view of the process (the shell makes one), for the page's side of the control commands.
WebView* g_view = nullptr;

// ---------------------------------------------------------------- controller

class Controller : public Obj<ICoreWebView2Controller2> {
 public:
  // Also publishes the view through g_view, a plain pointer without a reference. It relies on the
  // controller staying alive, which the environment's create sees to. A second controller replaces
  // the first as the target of the commands.
  Controller(HWND parent, bool in_private) : parent_(parent), view_(new WebView(in_private)) { g_view = view_; }
  ~Controller() override { view_->Release(); }

#define STANDIN_GUARD(name)                                            \
  if (!on_ui()) return wrong_thread("ICoreWebView2Controller::" name); \
  if (closed_) return INVALID_STATE;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    STANDIN_GUARD("get_IsVisible")
    return *v = visible_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    STANDIN_GUARD("put_IsVisible")
    call("ICoreWebView2Controller::put_IsVisible", {{"value", v != 0}});
    // Kept for the getter and for the "state" command. No real window is shown, moved or painted
    // by this class.
    visible_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
    STANDIN_GUARD("get_Bounds")
    return *v = bounds_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
    STANDIN_GUARD("put_Bounds")
    call("ICoreWebView2Controller::put_Bounds", {{"bounds", {v.left, v.top, v.right, v.bottom}}});
    bounds_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    STANDIN_GUARD("MoveFocus")
    call("ICoreWebView2Controller::MoveFocus", {{"reason", reason}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    STANDIN_GUARD("get_ParentWindow")
    return *v = parent_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    STANDIN_GUARD("put_ParentWindow")
    parent_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    STANDIN_GUARD("NotifyParentWindowPositionChanged")
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    STANDIN_GUARD("Close")
    call("ICoreWebView2Controller::Close");
    // Both flags are needed, since the host may hold the view apart from the controller. A second
    // Close is refused by the guard and adds no journal entry.
    closed_ = true;
    view_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    STANDIN_GUARD("get_CoreWebView2")
    view_->AddRef();
    *v = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* v) override {
    STANDIN_GUARD("get_DefaultBackgroundColor")
    return *v = background_, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color v) override {
    STANDIN_GUARD("put_DefaultBackgroundColor")
    // The runtime takes a fully opaque or a fully transparent background only.
    if (v.A != 0 && v.A != 255) {
      call("ICoreWebView2Controller2::put_DefaultBackgroundColor", {{"argb", {v.A, v.R, v.G, v.B}}, {"refused", true}});
      return E_INVALIDARG;
    }
    call("ICoreWebView2Controller2::put_DefaultBackgroundColor", {{"argb", {v.A, v.R, v.G, v.B}}});
    background_ = v;
    return S_OK;
  }
#undef STANDIN_GUARD

  // These plain getters skip the guard, so the "state" command can still report on a controller
  // after Close. They must be called on the UI thread, as that command does.
  bool closed() const { return closed_; }
  HWND parent() const { return parent_; }
  bool visible() const { return visible_ != FALSE; }
  RECT bounds() const { return bounds_; }
  Color background() const { return background_; }

 protected:
  bool answers(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2Controller) || IsEqualIID(riid, IID_ICoreWebView2Controller2);
  }

 private:
  HWND parent_;
  WebView* view_;
  BOOL visible_ = FALSE;
  RECT bounds_{};
  Color background_{255, 255, 255, 255};
  bool closed_ = false;
};
// The latest controller made. Set on the UI thread just before the host's handler is told.
Controller* g_controller = nullptr;

class Options : public Obj<ICoreWebView2ControllerOptions> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override { return *v = in_private, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL v) override {
    call("ICoreWebView2ControllerOptions::put_IsInPrivateModeEnabled", {{"value", v != 0}});
    in_private = v;
    return S_OK;
  }
  // Read when a controller is requested. Changing the options object afterwards does not affect
  // that controller.
  BOOL in_private = FALSE;

 protected:
  bool answers(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2ControllerOptions); }
};

class Environment : public Obj<ICoreWebView2Environment10> {
 public:
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    if (!on_ui()) return wrong_thread("ICoreWebView2Environment::CreateCoreWebView2Controller");
    call("ICoreWebView2Environment::CreateCoreWebView2Controller", {{"parent", reinterpret_cast<intptr_t>(parent)}});
    return create(parent, false, h);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    return (*v = co_string("120.0.2210.91")) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** v) override {
    if (!on_ui()) return wrong_thread("ICoreWebView2Environment10::CreateCoreWebView2ControllerOptions");
    call("ICoreWebView2Environment10::CreateCoreWebView2ControllerOptions");
    *v = new Options();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerWithOptions(HWND parent, ICoreWebView2ControllerOptions* options,
                                          ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    if (!on_ui()) return wrong_thread("ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions");
    BOOL in_private = FALSE;
    // Asked through the interface, so the answer does not depend on which class implements it.
    // Without options the controller is not in private mode.
    if (options) options->get_IsInPrivateModeEnabled(&in_private);
    call("ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions",
         {{"parent", reinterpret_cast<intptr_t>(parent)}, {"in_private", in_private != 0}});
    return create(parent, in_private != 0, h);
  }

 protected:
  bool answers(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2Environment) || IsEqualIID(riid, IID_ICoreWebView2Environment10);
  }

 private:
  HRESULT create(HWND parent, bool in_private, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
    if (!h) return E_INVALIDARG;
    // Bad arguments are refused at once by the return value and the handler is not called. Only a
    // request that passes these checks is answered through the handler.
    if (!IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    h->AddRef();
    later([parent, in_private, h] {
      // The reference from new is not released after Invoke, unlike the environment's. It keeps
      // g_controller and g_view valid for the control commands after the host has let go of the
      // controller.
      auto* c = new Controller(parent, in_private);
      g_controller = c;
      event("controller created", {{"parent", reinterpret_cast<intptr_t>(parent)}});
      h->Invoke(S_OK, c);
      h->Release();
      // The runtime keeps its own reference for as long as the host holds the controller; so does this.
    });
    return S_OK;
  }
};

HRESULT record_unimplemented(const char* what) {
  record(Json{{"what", "unimplemented"}, {"name", what}});
  return E_NOTIMPL;
}

// ---------------------------------------------------------------- control

Json command(const Json& c) {
  const std::string cmd = c.value("cmd", std::string());
  Runtime& r = rt();
  if (cmd == "journal") {
    // "next" is the value to send as "from" next time. With 5 entries, from 3 returns entries 3
    // and 4 and next 5; asking again from 5 returns an empty list until something new is recorded.
    const size_t from = c.value("from", static_cast<size_t>(0));
    std::lock_guard lock(r.m);
    Json records = Json::array();
    for (size_t i = from; i < r.journal.size(); ++i) records.push_back(r.journal[i]);
    return Json{{"ok", true}, {"records", records}, {"next", r.journal.size()}};
  }
  if (cmd == "answer") {
    std::lock_guard lock(r.m);
    r.rules.insert(r.rules.begin(),
                   Runtime::Rule{c.value("contains", std::string()), c.value("result", std::string("null"))});
    return Json{{"ok", true}};
  }
  if (!r.dispatch) return Json{{"ok", false}, {"error", "no environment yet"}};
  // The answer that stands if the function below returns early. It is what the page commands get
  // both before a view exists and after it was closed, and an unknown command gets it too in those
  // cases.
  Json out{{"ok", false}, {"error", "no web view yet"}};
  const bool ran = on_ui_wait([&] {
    // Handled before the check for an open view, so a test can ask for the state at any stage
    // after the environment's creation, closed controllers included.
    if (cmd == "state") {
      out = Json{{"ok", true}, {"view", g_view != nullptr}};
      if (g_controller) {
        const RECT b = g_controller->bounds();
        const Color bg = g_controller->background();
        out["parent"] = reinterpret_cast<intptr_t>(g_controller->parent());
        out["visible"] = g_controller->visible();
        out["closed"] = g_controller->closed();
        out["bounds"] = {b.left, b.top, b.right, b.bottom};
        out["background"] = {bg.A, bg.R, bg.G, bg.B};
      }
      if (g_view) out["source"] = g_view->source();
      return;
    }
    if (!g_view || g_view->closed) return;
    if (cmd == "post") {
      g_view->post_message(c.value("message", Json::object()).dump(), c.value("source", std::string()), {});
      out = Json{{"ok", true}};
    } else if (cmd == "drop") {
      // A drop is a web message of a fixed form with the files as additional objects, so it takes
      // the same path as "post" and is likewise dropped when web messages are off.
      g_view->post_message(Json{{"tarv", "drop"}}.dump(), c.value("source", std::string()),
                           c.value("paths", std::vector<std::string>{}));
      out = Json{{"ok", true}};
    } else if (cmd == "navigate") {
      // Runs the navigation here and now, not through the queue, so both events have fired when
      // the answer is sent. The returned source is the old one if a handler cancelled, which is
      // how a test can tell.
      g_view->navigate(c.value("uri", std::string()), c.value("user", true));
      out = Json{{"ok", true}, {"source", g_view->source()}};
    } else if (cmd == "new_window") {
      out = Json{{"ok", true}, {"handled", g_view->new_window(c.value("uri", std::string()))}};
    } else if (cmd == "permission") {
      out = Json{{"ok", true}, {"state", g_view->permission(c.value("uri", std::string()), c.value("kind", 0))}};
    } else {
      out = Json{{"ok", false}, {"error", "unknown command: " + cmd}};
    }
  });
  if (!ran) return Json{{"ok", false}, {"error", "the UI thread did not answer"}};
  return out;
}

// One client at a time, one JSON command per line, one JSON answer per line.
void serve_pipe(std::wstring name) {
  for (;;) {
    HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    // A client may connect between the pipe's creation and this call. ConnectNamedPipe then fails
    // with ERROR_PIPE_CONNECTED, which means connected and goes on to the reading.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    // Belongs to one connection. A last line without its newline is thrown away when the client
    // leaves and does not run into the next client's first command.
    std::string buffer;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      buffer.append(chunk, got);
      // One read may bring part of a line or several lines. Whole lines are taken off the front
      // and answered in order; the rest waits for the next read.
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        Json c = Json::parse(line, nullptr, false);
        const std::string reply =
            (c.is_object() ? command(c) : Json{{"ok", false}, {"error", "not a JSON object"}}).dump() + "\n";
        DWORD written = 0;
        WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
      }
    }
    DisconnectNamedPipe(pipe);
    // The pipe allows one instance, so this one has to be closed before the loop can create the
    // next.
    CloseHandle(pipe);
  }
}

}  // namespace

namespace {

// What the runtime reads of the host's environment options, through their getters.
Json read_options(IUnknown* options) {
  Json out = Json::object();
  if (!options) return out;
  // QueryInterface adds a reference, given back by the Release at the end. An object without this
  // interface yields an empty result, the same as no options at all.
  ICoreWebView2EnvironmentOptions* o = nullptr;
  if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&o))) || !o)
    return out;
  // Copies the text and frees the getter's string, which belongs to this side after the call.
  // CoTaskMemFree accepts null.
  auto take = [](LPWSTR w) {
    std::string t = w ? narrow(w) : std::string();
    CoTaskMemFree(w);
    return t;
  };
  LPWSTR value = nullptr;
  if (SUCCEEDED(o->get_AdditionalBrowserArguments(&value))) out["additional_arguments"] = take(value);
  // Cleared so that the second getter does not start out with the pointer just freed.
  value = nullptr;
  if (SUCCEEDED(o->get_TargetCompatibleBrowserVersion(&value))) out["target_version"] = take(value);
  o->Release();
  return out;
}

// Both entries: the environment answers later, on this thread's message loop.
HRESULT create_environment(const char* entry, Json args, LPCWSTR user_data_folder, IUnknown* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& r = rt();
  tarv::app::wv2::unimplemented_hook = record_unimplemented;
  // The checks run before any state is set up. A call refused here returns its error directly,
  // without a journal entry and without claiming this thread as the UI thread.
  if (!handler) return E_INVALIDARG;
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  if (FAILED(apartment)) return CO_E_NOTINITIALIZED;
  // Answers are delivered by the calling thread's message loop, so the thread must be in a
  // single-threaded apartment, the process's main one or another.
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  // The runtime writes its own files there: an unwritable folder fails here.
  const std::wstring folder = user_data_folder ? user_data_folder : L"";
  if (!folder.empty()) {
    // The result is ignored because an existing folder fails too; the probe file decides. Only the
    // last part of the path is created, so a missing parent makes the probe fail and the call end
    // with access denied.
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring probe = folder + L"\\EBWebView.standin";
    HANDLE f = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    CloseHandle(f);
  }
  // Done once in the process. The first caller's thread becomes the UI thread and its folder the
  // profile that cookies go to; later environments share both, whatever they pass. The pipe thread
  // starts after the window is set, so its commands find a place to run.
  if (!r.dispatch) {
    r.ui_thread = GetCurrentThreadId();
    r.user_data_folder = folder;
    WNDCLASSW wc{};
    wc.lpfnWndProc = dispatch_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TarvWebViewStandIn";
    RegisterClassW(&wc);
    // A message-only window is not shown and gets no broadcasts. It belongs to this thread, so
    // functions posted to it run when this thread pumps its messages.
    r.dispatch = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    wchar_t pipe[256];
    if (GetEnvironmentVariableW(L"TARV_STANDIN_PIPE", pipe, 256) > 0)
      std::thread(serve_pipe, std::wstring(L"\\\\.\\pipe\\") + pipe).detach();
  }
  char env_args[2048] = {};
  GetEnvironmentVariableA("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", env_args, sizeof env_args);
  const Json given = read_options(options);
  args["user_data_folder"] = narrow(folder);
  args["options"] = options != nullptr;
  // As the runtime does: the environment variable, else the options' arguments.
  args["additional_arguments"] = env_args[0] ? std::string(env_args) : given.value("additional_arguments", "");
  args["target_version"] = given.value("target_version", "");
  call(entry, std::move(args));
  // Balanced in whichever of the two queued answers below is used, after Invoke has returned.
  handler->AddRef();
  // TARV_STANDIN_FAIL_ENVIRONMENTS=N: the first N creations of this process fail, answered through the handler
  // as a runtime that is being updated answers.
  static std::atomic<int> failures{-1};
  if (failures.load() < 0) {
    char n[16] = {};
    GetEnvironmentVariableA("TARV_STANDIN_FAIL_ENVIRONMENTS", n, sizeof n);
    int expected = -1;
    failures.compare_exchange_strong(expected, std::atoi(n));
  }
  if (failures.fetch_sub(1) > 0) {
    // The creation call itself still returns S_OK. The host learns of the failure from the handler
    // alone, which gets an error and a null environment.
    later([handler] {
      event("environment failed");
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
      handler->Release();
    });
    return S_OK;
  }
  later([handler] {
    auto* env = new Environment();
    event("environment created");
    handler->Invoke(S_OK, env);
    handler->Release();
    // Gives up the creator's reference. A host that wants to use the environment after its handler
    // returns must have added one of its own.
    env->Release();
  });
  return S_OK;
}

}  // namespace

extern "C" {

// The loader's function.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment("CreateCoreWebView2EnvironmentWithOptions", Json{{"browser_folder", text(browser_folder)}},
                            user_data_folder, options, handler);
}

// The installed runtime's own entry, which the loader calls.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type, LPCWSTR user_data_folder,
                                                IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The installed runtime (type 0) or a fixed-version one (type 1, a folder an override names) lives in such a
  // folder.
  if (runtime_type != 0 && runtime_type != 1) return E_INVALIDARG;
  // The runtime starts its browser process from its version folder (<version>\msedgewebview2.exe, beside
  // EBWebView\x64): a folder without it is a damaged runtime, which fails here as the real one does.
  HMODULE self = nullptr;
  // Finds this library's own path by the address of a function inside it, since a null module
  // would give the test program's path. Three parent_path steps climb from
  // <version>\EBWebView\x64\EmbeddedBrowserWebView.dll to <version>. The handle is taken without
  // raising the library's count, so there is nothing to free.
  wchar_t library[MAX_PATH] = {};
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);
  GetModuleFileNameW(self, library, MAX_PATH);
  const std::wstring browser =
      std::filesystem::path(library).parent_path().parent_path().parent_path() / L"msedgewebview2.exe";
  // Returned at once, before create_environment, so neither the handler nor the journal hears of
  // this failure.
  if (GetFileAttributesW(browser.c_str()) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return create_environment("CreateWebViewEnvironmentWithOptionsInternal",
                            Json{{"check_running_instance", check_running_instance}, {"runtime_type", runtime_type}},
                            user_data_folder, options, handler);
}

// Control from the same process: one JSON command; the answer's length, written into `out` when it fits.
__declspec(dllexport) int tarv_standin_command(const char* line, char* out, int out_size) {
  // A null line is parsed as empty text, which is not JSON, and gets the "not a JSON object"
  // answer instead of an exception.
  Json c = Json::parse(line ? line : "", nullptr, false);
  const std::string reply = (c.is_object() ? command(c) : Json{{"ok", false}, {"error", "not a JSON object"}}).dump();
  // The buffer needs room for the closing null as well: the 11 characters of {"ok":true} fit from
  // an out_size of 12. If it is too small nothing is written, and the returned length tells how
  // much is needed. The command has already run by then, so asking again repeats its effect.
  if (out && out_size > static_cast<int>(reply.size())) std::memcpy(out, reply.c_str(), reply.size() + 1);
  return static_cast<int>(reply.size());
}

}  // extern "C"
