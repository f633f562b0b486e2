/*
 * Builds the starting JSON objects of five separate state maps. Each call returns a fresh object,
 * so changing one result does not alter what a later call returns.
 */
#include "config/initial_state.h"

namespace tarv::config {

Json telemetry_initial_state() {
  // The counters start as an empty object rather than null, so entries can be added without
  // creating it first.
  return Json{{"id", nullptr},  {"started", nullptr}, {"counters", Json::object()},
              {"ended", false}, {"saved", 0.0},       {"phase", "starting"}};
}

Json app_update_initial_state() {
  return Json{{"status", "idle"}, {"version", nullptr}, {"notes", Json::array()}, {"done", 0},
              {"total", 0},       {"error", nullptr},   {"checked_at", nullptr},  {"path", nullptr}};
}

Json extension_build_initial_state() {
  return Json{{"seen", false},       {"reported", nullptr}, {"reported_at", nullptr},
              {"notified", nullptr}, {"version", nullptr},  {"packaged", false}};
}

Json cadre_initial_state() {
  return Json{{"proc", nullptr}, {"hwnd", 0}, {"etat_reduit_ou_agrandi", false}, {"garde", nullptr}};
}

Json reveal_initial_state() { return Json{{"hwnd", 0}}; }

}  // namespace tarv::config
