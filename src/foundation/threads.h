// The one way threads of the program start: every thread is named at the operating-system level (what
// `top -H`, debuggers and crash dumps show) and its body runs inside run_guarded, which gives it an
// alternate signal stack (so a stack overflow still reaches the fault handler) and turns an exception that
// escapes the body into one call of the process-wide thread failure handler; only that thread ends.
// Any thread.
#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarv::foundation {

// Thrown by code that wants its thread to end quietly: the failure handler is not called.
struct ThreadExit {};

// One failure of a thread body: the exception's readable type name, its message, the stack lines seen
// where it was caught (outermost call first) and the thread's name ("" when unnamed).
struct ThreadFailure {
  std::string type;
  std::string message;
  std::vector<std::string> stack;
  std::string thread_name;
};

using ThreadFailureHandler = std::function<void(const ThreadFailure&)>;

// The thread failure slot: read it before replacing it so a new handler can chain to the previous one.
// At process start it holds the default printing to standard error.
ThreadFailureHandler thread_failure_handler();
void set_thread_failure_handler(ThreadFailureHandler handler);
void default_thread_failure(const ThreadFailure& failure);

// The readable type name of the exception being handled (inside a catch block), demangled.
std::string current_exception_type();
// The message of the exception being handled ("" when it is not a std::exception).
std::string current_exception_message();
// The calling thread's stack as text lines, outermost call first (glibc's backtrace; none elsewhere).
std::vector<std::string> stack_lines(int skip = 1);

// Gives the calling thread its own alternate signal stack (once per thread; freed when the thread ends).
void ensure_alt_signal_stack();

// Names the calling thread for the operating system: Linux keeps the first 15 bytes (cut on a UTF-8
// character boundary), Windows the whole name. Nothing happens for an empty name or where the system has
// no such call.
void set_os_thread_name(const std::string& name);
// The calling thread's name as the operating system holds it ("" when it cannot be read).
std::string os_thread_name();

// Runs `body` under the guard described above. Never lets an exception out.
void run_guarded(const std::string& name, const std::function<void()>& body);

// std::thread / std::jthread named `name` for the system, whose body runs under run_guarded.
std::thread start_thread(std::string name, std::function<void()> body);
std::jthread start_jthread(std::string name, std::function<void(std::stop_token)> body);

// A value computed on a thread of its own, started as start_thread starts one: what std::async gives,
// with the thread named. `get` waits for the value (an exception of the body comes out of it); the
// destructor waits for the thread, so the body may use the caller's locals by reference.
template <class T>
class Beside {
 public:
  Beside() = default;
  Beside(std::string name, std::function<T()> body) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
    future_ = task->get_future();
    thread_ = start_thread(std::move(name), [task] { (*task)(); });
  }
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&& other) noexcept {
    join();
    future_ = std::move(other.future_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Beside() { join(); }

  // A value is or will be there that `get` has not taken yet.
  bool valid() const { return future_.valid(); }
  // The value is there: `get` will not wait.
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait() const { future_.wait(); }
  T get() { return future_.get(); }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::future<T> future_;
  std::thread thread_;
};

}  // namespace tarv::foundation
