// One-shot timers on one small service thread: armed with a delay and an action, cancellable, fired once.
// The clock can be replaced (tests then fire due timers themselves with `fire_due`), and the
// service is stopped at exit: pending timers are dropped and its threads are waited for (bounded).
// Also runs the short-lived background tasks of the player (releases asked from the UI thread).
// Any thread; actions run on the service's thread (or the tests' thread) and never under its lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarv::player {

// A timer as its owner sees it: `cancel` before it fired means it never fires; after, nothing.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

// The timer of a record that never stays in its slot: cancelling it does nothing.
class MinuteurInerte : public Timer {
 public:
  void cancel() override {}
};

class TimerService {
 public:
  using Clock = std::function<double()>;  // monotonic seconds

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // A timer that calls `action` once, `delay_s` after `start` is called, unless cancelled before.
  class Armed : public Timer {
   public:
    void start();
    void cancel() override;

   private:
    friend class TimerService;
    TimerService* service_ = nullptr;
    uint64_t id_ = 0;
    double delay_s_ = 0;
    std::function<void()> action_;
  };
  std::shared_ptr<Armed> create(double delay_s, std::function<void()> action);

  // Runs `task` on a background thread of its own now (never on the caller's); it is waited for at exit.
  void run_task(std::function<void()> task);

  // Waits at most `max_wait_s` until no background task is running; whether none is left.
  bool wait_tasks(double max_wait_s);

  double now() const;
  // Tests: an injected clock (none: the steady clock). With one, timers fire only from `fire_due`.
  void set_clock(Clock h);
  // Fires, on the calling thread, every started timer whose time has come; how many fired.
  int fire_due();
  // Started timers still waiting.
  size_t pending() const;
  // Exit: drops the waiting timers, lets a running action end, joins the thread; later timers never fire.
  // Waits at most `max_wait_s` for background tasks still running.
  void stop(double max_wait_s = 5.0);

  struct State;

 private:
  void loop();
  std::shared_ptr<State> state_;
};

// The process's service (never destroyed: timers may outlive static destruction otherwise).
TimerService& timers();

}  // namespace tarv::player
