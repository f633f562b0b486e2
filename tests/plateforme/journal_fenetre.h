// The window layer's log lines ("<level> <text>") recorded for as long as the object lives. Tests only;
// built natively and by mingw-w64 for the wine tests.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "plateforme/plateforme_fenetre.h"

struct Journaux {
  std::mutex m;
  std::vector<std::string> lignes;
  Journaux() {
    tarv::plateforme::fenetre::set_log_sink([this](int niveau, const std::string& l) {
      std::lock_guard lock(m);
      lignes.push_back(std::to_string(niveau) + " " + l);
    });
  }
  ~Journaux() { tarv::plateforme::fenetre::set_log_sink({}); }
  Journaux(const Journaux&) = delete;
  Journaux& operator=(const Journaux&) = delete;
  // The lines so far, read under the lock (the layer may log from another thread).
  std::vector<std::string> copie() {
    std::lock_guard lock(m);
    return lignes;
  }
};
