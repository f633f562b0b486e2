// The player's timer service.
#include "player/minuteurs.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarv::player {

// Shared state of the service. `mu` guards every field. It is held through a shared_ptr that each
// `lancer` thread copies, so a task that outlasts the service still has a valid counter to
// decrement.
struct ServiceMinuteurs::Etat {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable cv_taches;
  Horloge horloge;
  // Due time -> (id, action); ids break ties in arming order.
  std::multimap<double, std::pair<uint64_t, std::function<void()>>> file;
  uint64_t prochain_id = 1;
  bool arret = false;
  int taches = 0;
  std::thread fil;
  bool fil_lance = false;
};

namespace {

double horloge_stable() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void executer(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    foundation::log_error(std::string("lecteur : minuteur : ") + e.what());
  } catch (...) {
    foundation::log_error("lecteur : minuteur : erreur inconnue");
  }
}

}  // namespace

ServiceMinuteurs::ServiceMinuteurs() : etat_(std::make_shared<Etat>()) {}

ServiceMinuteurs::~ServiceMinuteurs() { arreter(); }

// The clock is copied under the lock and called outside it. `mu` is not recursive, so this must
// not be called with it held.
double ServiceMinuteurs::maintenant() const {
  Horloge h;
  {
    std::lock_guard l(etat_->mu);
    h = etat_->horloge;
  }
  return h ? h() : horloge_stable();
}

void ServiceMinuteurs::set_horloge(Horloge h) {
  std::lock_guard l(etat_->mu);
  etat_->horloge = std::move(h);
  // Wakes the loop so that it looks again at which clock rules it.
  etat_->cv.notify_all();
}

std::shared_ptr<ServiceMinuteurs::Arme> ServiceMinuteurs::creer(double delai_s, std::function<void()> action) {
  auto a = std::make_shared<Arme>();
  a->service_ = this;
  a->delai_s_ = delai_s;
  a->action_ = std::move(action);
  return a;
}

void ServiceMinuteurs::Arme::demarrer() {
  auto& e = *service_->etat_;
  // Read before the lock is taken, because `maintenant` locks `mu` itself.
  double t = service_->maintenant() + delai_s_;
  std::lock_guard l(e.mu);
  // A second start, a start after `cancel` and a start after `arreter` all do nothing.
  if (e.arret || id_ != 0 || !action_) return;
  id_ = e.prochain_id++;
  e.file.emplace(t, std::make_pair(id_, std::move(action_)));
  if (!e.fil_lance) {
    e.fil_lance = true;
    e.fil = foundation::start_thread("player-timers", [s = service_] { s->boucle(); });
  }
  // The new timer may be due before the one the thread is sleeping for.
  e.cv.notify_all();
}

void ServiceMinuteurs::Arme::cancel() {
  auto& e = *service_->etat_;
  std::lock_guard l(e.mu);
  action_ = nullptr;  // not started yet: it never will be
  if (id_ == 0) return;
  // The queue is ordered by due time, so the id is searched linearly. No match means the timer has
  // fired or was dropped.
  for (auto it = e.file.begin(); it != e.file.end(); ++it)
    if (it->second.first == id_) {
      e.file.erase(it);
      break;
    }
}

void ServiceMinuteurs::boucle() {
  auto& e = *etat_;
  std::unique_lock l(e.mu);
  while (!e.arret) {
    if (e.horloge) {  // injected clock: the tests fire
      e.cv.wait(l);
      continue;
    }
    if (e.file.empty()) {
      e.cv.wait(l);
      continue;
    }
    double reste = e.file.begin()->first - horloge_stable();
    if (reste > 0) {
      // One sleep lasts an hour at most, then the remainder is computed again: 7200 s left takes
      // at least two sleeps.
      e.cv.wait_for(l, std::chrono::duration<double>(std::min(reste, 3600.0)));
      continue;
    }
    auto action = std::move(e.file.begin()->second.second);
    e.file.erase(e.file.begin());
    // Released during the action, which may itself start or cancel timers.
    l.unlock();
    executer(action);
    l.lock();
  }
}

int ServiceMinuteurs::declencher_echus() {
  int n = 0;
  while (true) {
    // Declared outside the locked block so that the action runs, and is destroyed, after the lock
    // is released.
    std::function<void()> action;
    {
      std::lock_guard l(etat_->mu);
      if (etat_->arret || etat_->file.empty()) break;
      double now = etat_->horloge ? etat_->horloge() : horloge_stable();
      if (etat_->file.begin()->first > now) break;
      action = std::move(etat_->file.begin()->second.second);
      etat_->file.erase(etat_->file.begin());
    }
    executer(action);
    ++n;
  }
  return n;
}

size_t ServiceMinuteurs::en_attente() const {
  std::lock_guard l(etat_->mu);
  return etat_->file.size();
}

void ServiceMinuteurs::lancer(std::function<void()> tache) {
  auto e = etat_;
  {
    std::lock_guard l(e->mu);
    if (e->arret) return;
    // Counted before the thread exists, so `arreter` cannot see zero while a task is about to
    // start.
    ++e->taches;
  }
  foundation::start_thread("player-timer-task", [e, tache = std::move(tache)] {
    executer(tache);
    std::lock_guard l(e->mu);
    --e->taches;
    e->cv_taches.notify_all();
  }).detach();
}

void ServiceMinuteurs::arreter(double attente_max_s) {
  std::thread fil;
  {
    std::unique_lock l(etat_->mu);
    etat_->arret = true;
    etat_->file.clear();
    etat_->cv.notify_all();
    // Moved out under the lock: a second call finds an empty thread and has nothing to join.
    fil = std::move(etat_->fil);
    // A task (a release) may wait for the engine lock; it is given a bounded time, then left to end alone.
    etat_->cv_taches.wait_for(l, std::chrono::duration<double>(attente_max_s), [&] { return etat_->taches == 0; });
  }
  if (fil.joinable()) {
    // An action running on the timer thread may call this, and a thread cannot join itself.
    if (fil.get_id() == std::this_thread::get_id()) fil.detach();
    else fil.join();
  }
}

ServiceMinuteurs& minuteurs() {
  static auto* s = new ServiceMinuteurs();
  return *s;
}

}  // namespace tarv::player
