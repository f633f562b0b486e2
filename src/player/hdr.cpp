// The HDR diagnostic line, and the screen detection where the system offers none.
#include "player/hdr.h"

#include "config/backend_constants.h"
#include "foundation/log.h"
#include "player/moteur_video.h"
#include "player/player_rules.h"

namespace tarv::player {

#ifndef _WIN32
HdrScreen ecran_est_en_hdr(intptr_t) { return HdrScreen{}; }
#endif

void _journaliser_diagnostic_hdr(MoteurVideo& moteur, const std::string& source) {
  std::string resume;
  for (auto nom : config::backend::PROPRIETES_DIAGNOSTIC_HDR) {
    auto v = moteur.texte(std::string(nom));
    if (!resume.empty()) resume += " | ";
    resume += std::string(nom) + "=" + (v ? *v : "None");
  }
  foundation::log_info("diagnostic HDR ({}) : {}", source_for_log(source), resume);
}

}  // namespace tarv::player
