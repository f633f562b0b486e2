// The player's timer service.
#include "player/timer_service.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarv::player {

// Shared with the background task threads, whose own reference keeps the lock and the task counter
// alive if they outlast the service.
struct TimerService::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable cv_tasks;
  Clock clock;
  // Due time -> (id, action); ids break ties in arming order.
  std::multimap<double, std::pair<uint64_t, std::function<void()>>> queue;
  // Starts at 1 because an `Armed` reads id 0 as "not started".
  uint64_t next_id = 1;
  bool stopping = false;
  int tasks = 0;
  std::thread worker;
  bool worker_started = false;
};

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An exception leaving a thread's function would end the process, so it is caught and logged here.
void run_guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("lecteur : minuteur : ") + e.what());
  } catch (...) {
    foundation::log_error("lecteur : minuteur : erreur inconnue");
  }
}

}  // namespace

TimerService::TimerService() : state_(std::make_shared<State>()) {}

TimerService::~TimerService() { stop(); }

double TimerService::now() const {
  Clock h;
  {
    std::lock_guard l(state_->mu);
    h = state_->clock;
  }
  return h ? h() : steady_seconds();
}

void TimerService::set_clock(Clock h) {
  std::lock_guard l(state_->mu);
  state_->clock = std::move(h);
  state_->cv.notify_all();
}

std::shared_ptr<TimerService::Armed> TimerService::create(double delay_s, std::function<void()> action) {
  auto a = std::make_shared<Armed>();
  a->service_ = this;
  a->delay_s_ = delay_s;
  a->action_ = std::move(action);
  return a;
}

void TimerService::Armed::start() {
  auto& e = *service_->state_;
  // Read before locking: `now` takes the same mutex, which is not recursive.
  double t = service_->now() + delay_s_;
  std::lock_guard l(e.mu);
  // A second start does nothing, nor does one after `cancel`, which emptied the action.
  if (e.stopping || id_ != 0 || !action_) return;
  id_ = e.next_id++;
  e.queue.emplace(t, std::make_pair(id_, std::move(action_)));
  if (!e.worker_started) {
    e.worker_started = true;
    e.worker = foundation::start_thread("player-timers", [s = service_] { s->loop(); });
  }
  e.cv.notify_all();
}

void TimerService::Armed::cancel() {
  auto& e = *service_->state_;
  std::lock_guard l(e.mu);
  action_ = nullptr;  // not started yet: it never will be
  // The id stays set after firing, so a late cancel searches the queue, finds nothing and changes
  // nothing.
  if (id_ == 0) return;
  for (auto it = e.queue.begin(); it != e.queue.end(); ++it)
    if (it->second.first == id_) {
      e.queue.erase(it);
      break;
    }
}

void TimerService::loop() {
  auto& e = *state_;
  std::unique_lock l(e.mu);
  while (!e.stopping) {
    // Due times are then in the injected clock's seconds and cannot be compared with the steady
    // clock; the thread sleeps until notified.
    if (e.clock) {  // injected clock: the tests fire
      e.cv.wait(l);
      continue;
    }
    if (e.queue.empty()) {
      e.cv.wait(l);
      continue;
    }
    double remaining = e.queue.begin()->first - steady_seconds();
    if (remaining > 0) {
      // A notification ends the wait early, so a newly armed, earlier timer is taken into account.
      // Long waits are sliced: one of 7200 s takes two rounds of 3600 s.
      e.cv.wait_for(l, std::chrono::duration<double>(std::min(remaining, 3600.0)));
      continue;
    }
    // Taken out of the queue before unlocking, so it can't fire twice; run unlocked, so the action
    // may itself arm or cancel timers.
    auto action = std::move(e.queue.begin()->second.second);
    e.queue.erase(e.queue.begin());
    l.unlock();
    run_guarded(action);
    l.lock();
  }
}

int TimerService::fire_due() {
  int n = 0;
  while (true) {
    std::function<void()> action;
    {
      std::lock_guard l(state_->mu);
      if (state_->stopping || state_->queue.empty()) break;
      // The injected clock is called with the lock held here, so it must not call back into the
      // service.
      double now = state_->clock ? state_->clock() : steady_seconds();
      if (state_->queue.begin()->first > now) break;
      action = std::move(state_->queue.begin()->second.second);
      state_->queue.erase(state_->queue.begin());
    }
    run_guarded(action);
    ++n;
  }
  return n;
}

size_t TimerService::pending() const {
  std::lock_guard l(state_->mu);
  return state_->queue.size();
}

void TimerService::run_task(std::function<void()> task) {
  auto e = state_;
  {
    std::lock_guard l(e->mu);
    if (e->stopping) return;
    // Counted before the thread exists, so a `wait_tasks` right after this call already sees the
    // task.
    ++e->tasks;
  }
  foundation::start_thread("player-timer-task", [e, task = std::move(task)] {
    run_guarded(task);
    std::lock_guard l(e->mu);
    --e->tasks;
    e->cv_tasks.notify_all();
  }).detach();
}

bool TimerService::wait_tasks(double max_wait_s) {
  std::unique_lock l(state_->mu);
  return state_->cv_tasks.wait_for(l, std::chrono::duration<double>(max_wait_s), [&] { return state_->tasks == 0; });
}

void TimerService::stop(double max_wait_s) {
  std::thread worker;
  {
    std::unique_lock l(state_->mu);
    state_->stopping = true;
    state_->queue.clear();
    state_->cv.notify_all();
    worker = std::move(state_->worker);
    // A task (a release) may wait for the engine lock; it is given a bounded time, then left to end alone.
    state_->cv_tasks.wait_for(l, std::chrono::duration<double>(max_wait_s), [&] { return state_->tasks == 0; });
  }
  if (worker.joinable()) {
    // An action may call `stop` on the timer thread itself, and a thread cannot join itself.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
}

TimerService& timers() {
  static auto* s = new TimerService();
  return *s;
}

}  // namespace tarv::player
