// Whether the monitor that shows a window has HDR (advanced colour) switched on, and the one diagnostic line
// of an opened source's colour properties. The detection never fails: every failure answers (false, ...).
// Any thread.
#pragma once
#include <cstdint>
#include <string>

namespace tarv::player {

class MoteurVideo;

struct HdrScreen {
  bool est_hdr = false;
  std::string nom_ecran = "?";
};

// Windows reads the display configuration of the window's monitor; Linux has no such interface and answers
// (false, "?").
HdrScreen ecran_est_en_hdr(intptr_t hwnd);

// INFO "diagnostic HDR (<source>) : name=value | ..." over the twenty colour properties, "None" when unread.
void _journaliser_diagnostic_hdr(MoteurVideo& moteur, const std::string& source);

}  // namespace tarv::player
