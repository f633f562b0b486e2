// The engine of a frame render on Windows: the player library with its Direct3D 11 composition output, whose
// surface is never attached to a window or a visual (the window's layer never prepares it, never sees it).
// Only its screenshots of the video are used. One call's own engine, created, used and closed on one thread.
#pragma once
#include <memory>
#include <string>

#include "player/moteur_video.h"

namespace tarv::player {

// `options` as this library takes them (mpv 0.35 has no "gpu-next": "gpu" draws through the same Direct3D
// 11 context); every other option kept in its place.
MpvOptions private_engine_options(const MpvOptions& options);

// An engine of the installed player library with those options; none with the reason in `error` (no
// library, a library that cannot serve, libmpv's refusal).
std::shared_ptr<MoteurVideo> create_private_engine(const MpvOptions& options, std::string* error);

}  // namespace tarv::player
