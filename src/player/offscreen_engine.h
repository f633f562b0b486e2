// An engine that renders off screen: libmpv's OpenGL render API into a small framebuffer of a windowless EGL
// context (the surfaceless platform where the driver has it, else the default display), driven by a thread
// of its own. Nothing is shown anywhere; the engine's screenshots of the video go through the GPU renderer,
// tone mapping included, exactly as the player draws a frame. Linux only (EGL is loaded at run time).
#pragma once
#include <memory>
#include <string>

#include "player/moteur_video.h"

namespace tarv::player {

// The render API's side of the frame size: the framebuffer the engine draws into (the screenshots keep the
// video's own size).
inline constexpr int OFFSCREEN_SIDE = 64;

// `options` with the window-bound GPU output (vo, gpu-api, gpu-context, d3d11-*) replaced by the render API
// output; every other option kept in its place.
MpvOptions offscreen_options(const MpvOptions& options);

// An engine of the player library with those options; none with the reason in `error` (no library, no EGL
// or GL context, libmpv's refusal). Its `fermer` stops the render thread and frees the GL resources first.
// The window's video layer never sees it.
std::shared_ptr<MoteurVideo> create_offscreen_engine(const MpvOptions& options, std::string* error);

}  // namespace tarv::player
