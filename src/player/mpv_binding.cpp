// Run-time loading of libmpv and the binding of its client functions.
#include "foundation/os_files.h"
#include "player/mpv_binding.h"

#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/os_library.h"
#include "foundation/paths.h"

namespace tarv::player {

// Our records stand for libmpv's own structures; the engine reads libmpv's memory through them.
static_assert(sizeof(_MpvEvent) == sizeof(mpv_event));
// Equal sizes alone would not reveal two swapped members or a shifted one, so the offsets are
// compared as well. A mismatch stops the build instead of letting the engine read the wrong bytes
// of an event at run time.
static_assert(offsetof(_MpvEvent, event_id) == offsetof(mpv_event, event_id));
static_assert(offsetof(_MpvEvent, error) == offsetof(mpv_event, error));
static_assert(offsetof(_MpvEvent, reply_userdata) == offsetof(mpv_event, reply_userdata));
static_assert(offsetof(_MpvEvent, data) == offsetof(mpv_event, data));
static_assert(sizeof(_MpvLogMessage) == sizeof(mpv_event_log_message));
static_assert(offsetof(_MpvLogMessage, prefix) == offsetof(mpv_event_log_message, prefix));
static_assert(offsetof(_MpvLogMessage, level) == offsetof(mpv_event_log_message, level));
static_assert(offsetof(_MpvLogMessage, text) == offsetof(mpv_event_log_message, text));
static_assert(offsetof(_MpvLogMessage, log_level) == offsetof(mpv_event_log_message, log_level));
static_assert(sizeof(_MpvNode) == sizeof(mpv_node));
static_assert(offsetof(_MpvNode, u) == offsetof(mpv_node, u));
static_assert(offsetof(_MpvNode, format) == offsetof(mpv_node, format));
// The union inside `mpv_node` has no type name of its own, so its size is taken from the member of
// a temporary. `sizeof` does not evaluate the expression.
static_assert(sizeof(_MpvNodeU) == sizeof(mpv_node{}.u));
static_assert(sizeof(_MpvNodeList) == sizeof(mpv_node_list));
static_assert(offsetof(_MpvNodeList, num) == offsetof(mpv_node_list, num));
static_assert(offsetof(_MpvNodeList, values) == offsetof(mpv_node_list, values));
static_assert(offsetof(_MpvNodeList, keys) == offsetof(mpv_node_list, keys));
static_assert(sizeof(_MpvByteArray) == sizeof(mpv_byte_array));
static_assert(offsetof(_MpvByteArray, data) == offsetof(mpv_byte_array, data));
static_assert(offsetof(_MpvByteArray, size) == offsetof(mpv_byte_array, size));
// Inside this namespace the bare names are our `inline constexpr` integers, while the `::` names
// are the enumerators of <mpv/client.h>. Dropping the `::` would compare each constant with itself
// and prove nothing.
static_assert(MPV_FORMAT_STRING == ::MPV_FORMAT_STRING && MPV_FORMAT_FLAG == ::MPV_FORMAT_FLAG &&
              MPV_FORMAT_INT64 == ::MPV_FORMAT_INT64 && MPV_FORMAT_DOUBLE == ::MPV_FORMAT_DOUBLE &&
              MPV_FORMAT_NODE_MAP == ::MPV_FORMAT_NODE_MAP && MPV_FORMAT_BYTE_ARRAY == ::MPV_FORMAT_BYTE_ARRAY);
static_assert(MPV_EVENT_NONE == ::MPV_EVENT_NONE && MPV_EVENT_SHUTDOWN == ::MPV_EVENT_SHUTDOWN &&
              MPV_EVENT_LOG_MESSAGE == ::MPV_EVENT_LOG_MESSAGE && MPV_EVENT_END_FILE == ::MPV_EVENT_END_FILE &&
              MPV_EVENT_FILE_LOADED == ::MPV_EVENT_FILE_LOADED &&
              MPV_EVENT_PLAYBACK_RESTART == ::MPV_EVENT_PLAYBACK_RESTART);

namespace {

void* open_library(const std::string& path, std::string* error) { return foundation::load_library(path, error); }
void* symbol(void* handle, const char* name) { return foundation::library_symbol(handle, name); }

// Stores the address of `name` in `out` and answers whether it was found. The message is written
// only while `error` is still empty, so after several misses it names the first one met and later
// ones do not overwrite it.
template <class F>
bool bind(void* handle, const char* name, F& out, std::string* error) {
  out = reinterpret_cast<F>(symbol(handle, name));
  if (!out && error && error->empty()) *error = std::string("undefined symbol: ") + name;
  return out != nullptr;
}

}  // namespace

void* MpvLib::lookup(const char* name) const { return handle ? symbol(handle, name) : nullptr; }

// The lock is held through the whole load, so two threads asking for the same path get one load
// and share one `MpvLib`. The key is the path's text: two spellings of the same file make two
// entries. A failure is not stored, so a later call tries again.
std::shared_ptr<const MpvLib> load_mpv(const std::string& path, std::string* error) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const MpvLib>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  // A local text is used because `bind` relies on it starting empty, whereas the caller's `error`
  // may be null or already hold something.
  std::string err;
  void* h = open_library(path, &err);
  if (!h) {
    if (error) *error = err;
    return nullptr;
  }
  auto lib = std::make_shared<MpvLib>();
  lib->path = path;
  lib->handle = h;
  // The single `&` is deliberate: unlike `&&` it does not stop at the first false, so all the
  // look-ups run and the pointers that exist are filled in whatever else is missing.
  bool ok = bind(h, "mpv_create", lib->create, &err) & bind(h, "mpv_initialize", lib->initialize, &err) &
            bind(h, "mpv_terminate_destroy", lib->terminate_destroy, &err) &
            bind(h, "mpv_set_option_string", lib->set_option_string, &err) &
            bind(h, "mpv_set_property_string", lib->set_property_string, &err) &
            bind(h, "mpv_get_property_string", lib->get_property_string, &err) &
            bind(h, "mpv_get_property", lib->get_property, &err) & bind(h, "mpv_command", lib->command, &err) &
            bind(h, "mpv_wait_event", lib->wait_event, &err) & bind(h, "mpv_free", lib->free, &err) &
            bind(h, "mpv_request_log_messages", lib->request_log_messages, &err);
  if (!ok) {
    if (error) *error = err;
    return nullptr;
  }
  // The pixel sample's two functions are optional: their absence only fails the sample.
  lib->command_ret = reinterpret_cast<decltype(lib->command_ret)>(symbol(h, "mpv_command_ret"));
  lib->free_node_contents = reinterpret_cast<decltype(lib->free_node_contents)>(symbol(h, "mpv_free_node_contents"));
  // Not part of `ok`: a library without this function still loads, and the pointer stays null, so
  // callers must test it before use.
  lib->observe_property = reinterpret_cast<decltype(lib->observe_property)>(symbol(h, "mpv_observe_property"));
  // Stored once the pointers are filled in, and handed out as const from here on, so readers on
  // other threads need no lock for the fields.
  loaded[path] = lib;
  return lib;
}

namespace {
std::optional<std::string> find_library_problem(const std::string& path) {
  std::string err;
  auto lib = load_mpv(path, &err);
  if (!lib) return "the player library could not be loaded (" + err + ")";
  using Version = unsigned long (*)();
  // The version packs the major number in the upper 16 bits and the minor in the lower 16:
  // 0x00020003 gives 2 from `v >> 16` and 3 from `v & 0xFFFF`. Only the major numbers are
  // compared, so a different minor passes. A library without this function counts as 0 and is
  // reported as 0.0.
  auto version = reinterpret_cast<Version>(lib->lookup("mpv_client_api_version"));
  const unsigned long v = version ? version() : 0;
  if ((v >> 16) != (MPV_CLIENT_API_VERSION >> 16))
    return fmt::format("the player library is too old or not the expected one (client API {}.{}; {}.x needed)", v >> 16,
                       v & 0xFFFF, MPV_CLIENT_API_VERSION >> 16);
#ifdef _WIN32
  // Set on an instance that is never initialised: nothing starts, only the options are read.
  mpv_handle* h = lib->create();
  if (!h) return std::string("the player library could not create an instance");
  std::optional<std::string> refused;
  // Stops at the first refusal, since one is enough to reject the library. The `break` rather than
  // a `return` lets the instance be destroyed below on both outcomes.
  for (const auto& [name, value] : MPV_WINDOWS_REQUIRED_OPTIONS) {
    const int r = lib->set_option_string(h, name, value);
    if (r < 0) {
      refused = fmt::format("the player library refuses the option {}={} ({})", name, value, r);
      break;
    }
  }
  lib->terminate_destroy(h);
  if (refused) return refused;
#endif
  return std::nullopt;
}
}  // namespace

// Good and bad answers are both kept, so a library replaced on disk under the same path is not
// examined again until the process restarts. The lock covers the whole check, which makes a second
// caller wait for the first one's answer and keeps the warning to a single line per path.
// `load_mpv` takes its own mutex inside this one and never this one, so the order cannot invert.
std::optional<std::string> mpv_library_problem(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> answers;
  std::lock_guard lock(mu);
  if (auto it = answers.find(path); it != answers.end()) return it->second;
  auto problem = find_library_problem(path);
  if (problem) foundation::log_warning("lecteur natif indisponible : {} -- {}", *problem, path);
  answers[path] = problem;
  return problem;
}

// Passing `ec` makes an unreadable or absent path count as "not a file" instead of throwing. The
// error itself is not looked at.
std::optional<std::string> mpv_dll_path_in(const std::filesystem::path& base_dir, bool system) {
  std::error_code ec;
#ifdef _WIN32
  (void)system;
  auto p = base_dir / "bin" / MPV_DLL_NAME;
  if (std::filesystem::is_regular_file(p, ec)) return foundation::path_to_utf8(p);
  return std::nullopt;
#else
  // With an empty base folder the joined path would be relative, "bin/libmpv.so.2", and would be
  // looked up in the current directory. The test avoids that and goes straight to the system's
  // search.
  if (!base_dir.empty()) {
    auto p = base_dir / "bin" / foundation::path_from_utf8(MPV_SO_NAME);
    if (std::filesystem::is_regular_file(p, ec)) return foundation::path_to_utf8(p);
  }
  if (!system) return std::nullopt;
  // The loader's own search (ld.so.cache, default folders); the absolute path of what it found. The
  // library stays loaded: engines load it again by this path and it is never unloaded.
  return foundation::system_library_path(MPV_SO_NAME);
#endif
}

std::optional<std::string> mpv_dll_path() { return mpv_dll_path_in(foundation::app_paths().base_dir, true); }

}  // namespace tarv::player
