// The never-attached engine of a frame render (private_engine.h).
#include "player/private_engine.h"

#include "player/mpv_binding.h"

namespace tarv::player {

MpvOptions private_engine_options(const MpvOptions& options) {
  MpvOptions o = options;
  if (const std::string* vo = o.get("vo"); vo && *vo == "gpu-next") o.set("vo", "gpu");
  return o;
}

std::shared_ptr<MoteurVideo> create_private_engine(const MpvOptions& options, std::string* error) {
  auto fail = [&](std::string e) -> std::shared_ptr<MoteurVideo> {
    if (error) *error = std::move(e);
    return nullptr;
  };
  auto dll = mpv_dll_path();
  if (!dll) return fail("no player library");
  if (auto problem = mpv_library_problem(*dll)) return fail(*problem);
  const MpvOptions o = private_engine_options(options);
  // No render hook: the window's layer must never take this engine for one of its own.
  return MoteurVideo::creer(*dll, &o, error, MoteurVideo::PrepareRender{});
}

}  // namespace tarv::player
