// One-shot timers on one small service thread: armed with a delay and an action, cancellable, fired once.
// The clock can be replaced (tests then fire due timers themselves with `declencher_echus`), and the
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
class Minuteur {
 public:
  virtual ~Minuteur() = default;
  virtual void cancel() = 0;
};

// The timer of a record that never stays in its slot: cancelling it does nothing.
class MinuteurInerte : public Minuteur {
 public:
  void cancel() override {}
};

class ServiceMinuteurs {
 public:
  using Horloge = std::function<double()>;  // monotonic seconds

  ServiceMinuteurs();
  ~ServiceMinuteurs();
  ServiceMinuteurs(const ServiceMinuteurs&) = delete;
  ServiceMinuteurs& operator=(const ServiceMinuteurs&) = delete;

  // A timer that calls `action` once, `delai_s` after `demarrer` is called, unless cancelled before.
  class Arme : public Minuteur {
   public:
    void demarrer();
    void cancel() override;

   private:
    friend class ServiceMinuteurs;
    ServiceMinuteurs* service_ = nullptr;
    uint64_t id_ = 0;
    double delai_s_ = 0;
    std::function<void()> action_;
  };
  std::shared_ptr<Arme> creer(double delai_s, std::function<void()> action);

  // Runs `tache` on a background thread of its own now (never on the caller's); it is waited for at exit.
  void lancer(std::function<void()> tache);

  double maintenant() const;
  // Tests: an injected clock (none: the steady clock). With one, timers fire only from `declencher_echus`.
  void set_horloge(Horloge h);
  // Fires, on the calling thread, every started timer whose time has come; how many fired.
  int declencher_echus();
  // Started timers still waiting.
  size_t en_attente() const;
  // Exit: drops the waiting timers, lets a running action end, joins the thread; later timers never fire.
  // Waits at most `attente_max_s` for background tasks still running.
  void arreter(double attente_max_s = 5.0);

  struct Etat;

 private:
  void boucle();
  std::shared_ptr<Etat> etat_;
};

// The process's service (never destroyed: timers may outlive static destruction otherwise).
ServiceMinuteurs& minuteurs();

}  // namespace tarv::player
