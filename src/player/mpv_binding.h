// libmpv's client API as the player engine uses it: the identifiers, the records libmpv fills in (checked
// member for member against <mpv/client.h>), the entry points bound by name with their full prototypes from
// a library file loaded at run time, and where that file is found. Loading a library never unloads it.
// Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <mpv/client.h>

namespace tarv::player {

// The library's file name in the install folder's bin (Windows) and the Linux soname.
inline constexpr const char* MPV_DLL_NAME = "libmpv-2.dll";
inline constexpr const char* MPV_SO_NAME = "libmpv.so.2";

inline constexpr int MPV_FORMAT_STRING = 1;
inline constexpr int MPV_FORMAT_FLAG = 3;
inline constexpr int MPV_FORMAT_INT64 = 4;
inline constexpr int MPV_FORMAT_DOUBLE = 5;
inline constexpr int MPV_FORMAT_NODE_MAP = 8;
inline constexpr int MPV_FORMAT_BYTE_ARRAY = 9;

inline constexpr int MPV_EVENT_NONE = 0;
inline constexpr int MPV_EVENT_SHUTDOWN = 1;
inline constexpr int MPV_EVENT_LOG_MESSAGE = 2;
inline constexpr int MPV_EVENT_END_FILE = 7;
inline constexpr int MPV_EVENT_FILE_LOADED = 8;
inline constexpr int MPV_EVENT_PLAYBACK_RESTART = 21;

// A warning repeated in a loop is written at its first occurrence and then every this many times.
inline constexpr int MPV_LOG_REPETITION = 1000;
// A refused HTTP request of the stream in a libmpv log line; group 1 is the status code.
inline constexpr const char* REFUS_FLUX_PATTERN = R"(HTTP error (401|403|429)\b)";

struct _MpvEvent {
  int32_t event_id;
  int32_t error;
  uint64_t reply_userdata;
  void* data;
};

// mpv_event_property: a watched property's new value (MPV_EVENT_PROPERTY_CHANGE).
struct _MpvEventProperty {
  const char* name;
  int32_t format;
  void* data;
};

struct _MpvLogMessage {
  const char* prefix;
  const char* level;
  const char* text;
  int32_t log_level;
};

struct _MpvNode;
struct _MpvNodeList {
  int32_t num;
  _MpvNode* values;
  char** keys;
};
struct _MpvByteArray {
  void* data;
  size_t size;
};
union _MpvNodeU {
  char* string;
  int32_t flag;
  int64_t int64;
  double double_;
  _MpvNodeList* list;
  _MpvByteArray* ba;
};
struct _MpvNode {
  _MpvNodeU u;
  int32_t format;
};

// The loaded library with its entry points. `handle` serves further look-ups by name (the render API).
struct MpvLib {
  std::string path;
  void* handle = nullptr;
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
  decltype(&::mpv_set_option_string) set_option_string = nullptr;
  decltype(&::mpv_set_property_string) set_property_string = nullptr;
  decltype(&::mpv_get_property_string) get_property_string = nullptr;
  decltype(&::mpv_get_property) get_property = nullptr;
  decltype(&::mpv_command) command = nullptr;
  decltype(&::mpv_wait_event) wait_event = nullptr;
  decltype(&::mpv_free) free = nullptr;
  decltype(&::mpv_request_log_messages) request_log_messages = nullptr;
  // Bound on first use by the pixel sample.
  decltype(&::mpv_command_ret) command_ret = nullptr;
  // Optional too: without it the composition swapchain is read at open and show only.
  decltype(&::mpv_observe_property) observe_property = nullptr;
  decltype(&::mpv_free_node_contents) free_node_contents = nullptr;

  // The address of `name` in the library, or null.
  void* lookup(const char* name) const;
};

// Loads the library at `path` (once per path for the process) and binds the eleven client functions.
// None with the loader's message in `error` when the file cannot be loaded or a function is missing.
std::shared_ptr<const MpvLib> load_mpv(const std::string& path, std::string* error);

// The options the Windows engine cannot do without (its composition output): a library that refuses one of
// them is not used.
inline constexpr std::pair<const char*, const char*> MPV_WINDOWS_REQUIRED_OPTIONS[] = {
    {"vo", "gpu"},
    {"gpu-api", "d3d11"},
    {"gpu-context", "d3d11"},
    {"d3d11-output-mode", "composition"},
    {"d3d11-composition-size", "64x64"}};

// Why the library at `path` cannot serve the player, or none when it can: it does not load or lacks a
// function, its client API is not the 2.x one this program is built for, or (Windows) it refuses an option
// of MPV_WINDOWS_REQUIRED_OPTIONS on a fresh instance. Asked once per path for the process; the first answer
// of a refused library is logged.
std::optional<std::string> mpv_library_problem(const std::string& path);

// Where the library is: bin/libmpv.so.2 of the install folder (Windows: bin/libmpv-2.dll), else on Linux
// the system's libmpv.so.2 as the loader finds it, given as its absolute path. None when absent.
std::optional<std::string> mpv_dll_path();
// The same search in a given install folder; `system` also asks the system's loader.
std::optional<std::string> mpv_dll_path_in(const std::filesystem::path& base_dir, bool system);

}  // namespace tarv::player
