// Names of the player's types for headers that only pass them by reference or pointer.
#pragma once

namespace tarv::player {
class Couche;
class MoteurVideo;
class MpvOptions;
class WindowHost;
}  // namespace tarv::player
