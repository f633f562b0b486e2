/*
 * Starts threads whose failures are reported instead of ending the process. A started thread first
 * names itself, then run_guarded gives it an alternate signal stack, runs the body and turns an
 * escaping exception into a ThreadFailure for the current handler. That handler lives in one
 * process-wide slot behind a mutex, and a copy is taken out before the call. The POSIX and Windows
 * branches differ in how they name threads, keep stack room and collect stack lines.
 */
#include "foundation/threads.h"

#include <cxxabi.h>
#ifndef _WIN32
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#else
#include <windows.h>

#include "foundation/wide_text.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace tarv::foundation {
namespace {

std::mutex& slot_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may fail during exit
  return *m;
}
ThreadFailureHandler& slot() {
  // Callers hold slot_mutex while they use the returned reference.
  static ThreadFailureHandler* h = new ThreadFailureHandler(default_thread_failure);
  return *h;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence free as the deleter. When it fails, the raw
  // type name is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(name);
}

#ifndef _WIN32
// The alternate stack of one thread, released when the thread ends.
struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    // The stack is switched off before its memory is freed; otherwise a later signal on this
    // thread could run on released memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(mem);
  }
};
#endif

}  // namespace

void default_thread_failure(const ThreadFailure& f) {
  std::string text = "Exception in thread " + (f.thread_name.empty() ? std::string("?") : f.thread_name) + ":\n";
  for (const auto& l : f.stack) text += l + "\n";
  text += f.type + ": " + f.message + "\n";
  std::fputs(text.c_str(), stderr);
}

ThreadFailureHandler thread_failure_handler() {
  std::lock_guard l(slot_mutex());
  // Returns a copy made under the lock. The handler then runs unlocked, so it may itself read or
  // replace the slot without deadlock.
  return slot();
}

void set_thread_failure_handler(ThreadFailureHandler handler) {
  std::lock_guard l(slot_mutex());
  // An empty handler puts the default back, so the slot always holds something callable.
  slot() = handler ? std::move(handler) : ThreadFailureHandler(default_thread_failure);
}

std::string current_exception_type() {
  if (auto* t = abi::__cxa_current_exception_type()) return demangle(t->name());
  return "unknown";
}

std::string current_exception_message() {
  try {
    // Rethrowing is how the message is reached: the inner catch clauses then sort the exception by
    // type.
    auto e = std::current_exception();
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    // Not a std::exception: there is no message to give.
  }
  return "";
}

std::vector<std::string> stack_lines(int skip) {
  std::vector<std::string> out;
#ifndef _WIN32
  // Holds the 64 innermost frames; on a deeper stack the outermost calls are left out.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return out;
  // Outermost call first, as a report of an uncaught failure reads.
  for (int i = n - 1; i >= skip; --i) out.push_back(std::string("  ") + names[i]);
  // backtrace_symbols returns one malloc block holding both the pointers and the texts, so a
  // single free releases it all.
  std::free(names);
#endif
  return out;
}

void ensure_alt_signal_stack() {
#ifndef _WIN32
  // Its destructor runs at thread end, which is what releases the stack.
  thread_local AltStack alt;
  if (alt.mem) return;
  stack_t cur{};
  // A stack installed by someone else stays in place, and alt.mem stays null so the destructor
  // leaves it alone.
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // the thread has one
  const size_t size = 64 * 1024;
  void* mem = std::malloc(size);
  if (!mem) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  // Recorded only after the system accepted the stack; from here on the destructor owns the
  // memory.
  alt.mem = mem;
#else
  // Windows: room kept for the unhandled-exception filter after a stack overflow on this thread.
  thread_local bool done = false;
  if (done) return;
  done = true;
  ULONG guarantee = 64 * 1024;
  ::SetThreadStackGuarantee(&guarantee);
#endif
}

#ifdef _WIN32
namespace {
// SetThreadDescription / GetThreadDescription exist from Windows 10 1607 on: looked up, not linked.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
FARPROC kernel32_proc(const char* name) {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  return k ? ::GetProcAddress(k, name) : nullptr;
}
}  // namespace
#endif

void set_os_thread_name(const std::string& name) {
  if (name.empty()) return;
#ifndef _WIN32
  // At most 15 bytes, never ending inside a UTF-8 character: back up while the first byte left out
  // continues the character before it.
  size_t end = std::min<size_t>(name.size(), 15);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  // Linux allows 16 bytes with the closing zero and refuses longer names outright, so the cut must
  // come first. With 14 ASCII letters and then a two-byte character, byte 15 is a continuation
  // byte and the cut falls back to 14.
  const std::string cut = name.substr(0, end);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
#else
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(kernel32_proc("SetThreadDescription")));
  if (!set) return;
  const std::wstring wide = utf8_to_wide(name);
  if (wide.empty()) return;
  set(::GetCurrentThread(), wide.c_str());
#endif
}

std::string os_thread_name() {
#ifndef _WIN32
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
#else
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(kernel32_proc("GetThreadDescription")));
  if (!get) return "";
  PWSTR text = nullptr;
  if (FAILED(get(::GetCurrentThread(), &text)) || !text) return "";
  // Copied before the release, because the system allocated the text and the caller must free it.
  std::string out = wide_to_utf8(text);
  ::LocalFree(text);
  return out;
#endif
}

void run_guarded(const std::string& name, const std::function<void()>& body) {
  // Must come before the body, since a stack overflow leaves no room to set this up.
  ensure_alt_signal_stack();
  try {
    body();
  } catch (const ThreadExit&) {
  } catch (...) {
    ThreadFailure f;
    try {
      f.type = current_exception_type();
      f.message = current_exception_message();
      // Leaves out the two innermost frames, normally stack_lines and this function, which say
      // nothing about the failure.
      f.stack = stack_lines(2);
      f.thread_name = name;
      auto handler = thread_failure_handler();
      if (handler) handler(f);
    } catch (...) {
      // The failure handler must not throw; the thread ends quietly.
    }
  }
}

std::thread start_thread(std::string name, std::function<void()> body) {
  // The closure owns both the name and the body, so the caller's copies may go before the thread
  // runs.
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_os_thread_name(name);
    run_guarded(name, body);
  });
}

std::jthread start_jthread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
    set_os_thread_name(name);
    // Capturing by reference is enough, as run_guarded returns before st and body go away.
    run_guarded(name, [&] { body(st); });
  });
}

}  // namespace tarv::foundation
