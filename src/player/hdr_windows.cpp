// HDR detection on Windows: the advanced-colour-enabled bit of the display target that shows the window's
// monitor, read from the display configuration. Compiled by the Windows builds only.
#ifdef _WIN32
#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/wide_text.h"
#include "player/hdr.h"

namespace tarv::player {

namespace {

// The records are the platform's; their sizes are the ones the display-configuration calls expect.
static_assert(sizeof(MONITORINFOEXW) == 104);
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO) == 32);

constexpr UINT32 ADVANCED_COLOR_ENABLED_BIT = 2;

}  // namespace

namespace {
HdrScreen detect(intptr_t hwnd) {
  HdrScreen r;
  HMONITOR mon = MonitorFromWindow(reinterpret_cast<HWND>(hwnd), MONITOR_DEFAULTTONEAREST);
  if (!mon) return r;
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(mon, &mi)) return r;
  r.nom_ecran = foundation::wide_to_utf8(mi.szDevice);
  UINT32 n_path = 0, n_mode = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &n_path, &n_mode) != ERROR_SUCCESS) return r;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(n_path);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(n_mode);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &n_path, paths.data(), &n_mode, modes.data(), nullptr) != ERROR_SUCCESS)
    return r;
  for (UINT32 i = 0; i < n_path && i < paths.size(); ++i) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME src{};
    src.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    src.header.size = sizeof(src);
    src.header.adapterId = paths[i].sourceInfo.adapterId;
    src.header.id = paths[i].sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&src.header) != ERROR_SUCCESS) continue;
    if (std::wstring(src.viewGdiDeviceName) != std::wstring(mi.szDevice)) continue;
    DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO info{};
    info.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO;
    info.header.size = sizeof(info);
    info.header.adapterId = paths[i].targetInfo.adapterId;
    info.header.id = paths[i].targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&info.header) != ERROR_SUCCESS) return r;
    r.est_hdr = (info.value & ADVANCED_COLOR_ENABLED_BIT) != 0;
    return r;
  }
  return r;
}
}  // namespace

HdrScreen ecran_est_en_hdr(intptr_t hwnd) {
  // An unexpected failure (an allocation for a display configuration) counts as an SDR screen.
  try {
    return detect(hwnd);
  } catch (const std::exception& e) {
    foundation::log_warning("detection HDR ecran : {}", e.what());
    return HdrScreen{};
  }
}

}  // namespace tarv::player
#endif
