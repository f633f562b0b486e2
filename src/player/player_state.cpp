/*
 * Holds both state objects as function-local statics, so concurrent first calls construct each
 * exactly once.
 */
#include "player/player_state.h"

namespace tarv::player {

EngineState& engine_state() {
  static EngineState state;
  return state;
}

CompositionState& composition_state() {
  static CompositionState state;
  return state;
}

}  // namespace tarv::player
