#pragma once
// Which hardware video encoders work on this machine: display adapters, the one-frame encoder probe,
// the hardware fingerprint, the probe cache and fallback log files, the in-process probe map, the GPU
// snapshot, and the page's encoder check. Thread-safe: the probe map is locked per operation; the
// files are rewritten whole (temp sibling + fsync + rename), the last writer wins.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::ffmpeg {

// ---- Display adapters ----

inline constexpr uint32_t DXGI_ADAPTER_FLAG_SOFTWARE = 2;
inline constexpr double ENCODER_PROBE_TIMEOUT_S = 15;

struct DxgiAdapterInfo {
  std::string name;
  uint32_t vendor_id = 0;
  uint32_t flags = 0;
  std::optional<uint32_t> device_id;  // none: a short record (counts as 0)
  std::optional<std::string> driver;  // none: a short record (counts as "")
};

// Result of listing the adapters. `unsupported` is the "no adapter listing on this platform" kind
// (DXGI absent, or on Linux no DRM class folder at all); `error` then holds its message.
struct AdapterListing {
  bool ok = false;
  bool unsupported = false;
  std::string error;
  std::vector<DxgiAdapterInfo> adapters;
};

// Windows: DXGI. Linux: the DRM class folder (/sys/class/drm, or $TARV_DRM_SYSFS_DIR), one record per
// cardN with its PCI vendor/device ids, the driver module version and the PCI name when pci.ids exists.
AdapterListing enumerate_dxgi_adapters();
// Same, from an explicit DRM class folder (tests and diagnostics).
AdapterListing enumerate_drm_adapters(const std::filesystem::path& drm_class_dir);

// One entry per known vendor, first hardware adapter wins: {"vendor","name","vendorId"}.
Json gpu_adapters_by_vendor(const std::vector<DxgiAdapterInfo>& raw);
std::optional<std::string> gpu_encoder_vendor(const std::string& name);
// "VVVV:DDDD:driver|...#ffmpeg=<size>"; `ffmpeg_path` empty = the configured ffmpeg.
std::string gpu_hardware_fingerprint(const std::vector<DxgiAdapterInfo>& raw, const std::string& ffmpeg_path = "");

struct EncoderProbeResult {
  bool usable = false;
  std::string reason;
};

// Encodes one black 256x256 frame with `name` to the null output. Blocks at most the time-out plus
// the kill; a hanging ffmpeg is killed and reported as "probe timed out after <t>s".
EncoderProbeResult probe_video_encoder(const Json& name, const std::string& ffmpeg_path = "",
                                       double timeout_s = ENCODER_PROBE_TIMEOUT_S);

// The page's adapter list: {"ok":true,"adapters":[...]} or {"ok":false,"error":...}.
Json list_gpu_adapters();

// ---- Probe map, cache, fallback log, snapshot ----

inline constexpr const char* GPU_PROBE_DEFINITIVE_REFUSAL = "no capable devices found";
inline constexpr size_t GPU_FALLBACKS_KEPT = 20;

// The process-wide probe map: encoder name -> {"available","reason"[,"cached":true]}, insertion order.
namespace probe_map {
std::optional<Json> get(const std::string& name);
void put(const std::string& name, const Json& verdict);
void erase(const std::string& name);
std::vector<std::pair<std::string, Json>> copy();
void clear();  // tests only
}  // namespace probe_map

std::filesystem::path _gpu_probe_cache_file();
std::filesystem::path _gpu_fallbacks_file();
bool gpu_probe_result_is_lasting(const Json& result);
Json load_cached_gpu_encoders(const std::string& fingerprint);  // ordered object name -> verdict
void save_cached_gpu_encoders(const Json& fingerprint, const Json& encoders);
void forget_cached_gpu_encoder(const std::string& name);
void record_gpu_fallback(const std::string& encoder, const std::string& replacement,
                         const std::optional<std::string>& error_line);
Json gpu_diagnostic_snapshot();

// ---- The page's encoder check ----

struct ProbeCallOptions {
  double probe_timeout_s = ENCODER_PROBE_TIMEOUT_S;
  double join_extra_s = 5;  // each probe thread is waited for probe_timeout_s + join_extra_s
  std::string ffmpeg_path;  // empty: the configured ffmpeg
  // Each info line also goes to the page's job log through this (may be empty).
  std::function<void(const std::string&)> job_log;
  // Adapter listing (tests may inject one); empty: enumerate_dxgi_adapters.
  std::function<AdapterListing()> list_adapters;
};

// {"ok":true,"encoders":{name:{"available","reason"}}} or {"ok":false,"error":"names must be a list"}.
Json probe_video_encoders(const Json& names, const ProbeCallOptions& options = {});

}  // namespace tarv::ffmpeg
