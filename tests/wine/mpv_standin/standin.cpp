// A stand-in for the player library (libmpv-2.dll) on Windows, for the wine tests of the player's composition
// path: wine cannot make a composition swapchain, so this library answers the client-API functions the
// player binds as the patched library does for them, and hands out under "display-swapchain" the address of
// a stand-in swapchain object with a real method table (QueryInterface answers IDXGISwapChain, AddRef and
// Release count, GetLastPresentCount answers one present). It decodes nothing: a file that exists "loads"
// as one 1280 x 720 video track.
//
// What a test steers, through the opened file's name:
//   "audioonly"   one audio track, no picture and no swapchain;
//   "noswapchain" the property never appears;
//   "badswapchain" the property carries the address of an object that is no swapchain.
// The swapchain appears at the third read of the property after the load, as the real one comes a little
// after the file is loaded. The command "tarv-standin-new-output" makes the engine re-create its output as a
// reconfiguration does: a new swapchain, told to an observer of the property (the old one stays alive until
// the engine ends, in case a layer still shows it). The command "tarv-standin-lost-device" loses the engine's
// device as a driver reset does: the property reads 0 from then on, told to its observer, and no output comes
// back on that engine. An absolute seek moves "time-pos" to its target. Variants of the build (compile definitions):
//   TARV_MPV_STANDIN_API      the client API version answered (default 2.0);
//   TARV_MPV_STANDIN_REFUSE   an option name refused by mpv_set_option_string (-5).
// Options mpv 0.35 does not know ("background-color") are refused as it refuses them.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <mpv/client.h>

#ifndef TARV_MPV_STANDIN_API
#define TARV_MPV_STANDIN_API MPV_MAKE_VERSION(2, 0)
#endif
#ifndef TARV_MPV_STANDIN_REFUSE
#define TARV_MPV_STANDIN_REFUSE ""
#endif

namespace {

using HResult = int32_t;
constexpr HResult OK = 0;
constexpr HResult NO_INTERFACE = static_cast<HResult>(0x80004002u);
constexpr HResult NOT_IMPLEMENTED = static_cast<HResult>(0x80004001u);

// IDXGISwapChain {310D36A0-D2E7-4C0A-AA04-6A9D23B8886A} and IUnknown, as they lie in memory.
constexpr uint8_t IID_SWAPCHAIN[16] = {0xA0, 0x36, 0x0D, 0x31, 0xE7, 0xD2, 0x0A, 0x4C,
                                       0xAA, 0x04, 0x6A, 0x9D, 0x23, 0xB8, 0x88, 0x6A};
constexpr uint8_t IID_UNKNOWN[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};

struct Swapchain {
  void* const* table;
  std::atomic<long> refs{1};
  bool answers = true;  // false: an object that is no swapchain
};

HResult __stdcall sc_query(void* self, const uint8_t* iid, void** out) {
  auto* s = static_cast<Swapchain*>(self);
  if (s->answers && (std::memcmp(iid, IID_SWAPCHAIN, 16) == 0 || std::memcmp(iid, IID_UNKNOWN, 16) == 0)) {
    s->refs.fetch_add(1);
    *out = self;
    return OK;
  }
  *out = nullptr;
  return NO_INTERFACE;
}
unsigned long __stdcall sc_add_ref(void* self) {
  return static_cast<unsigned long>(static_cast<Swapchain*>(self)->refs.fetch_add(1) + 1);
}
unsigned long __stdcall sc_release(void* self) {
  auto* s = static_cast<Swapchain*>(self);
  const long n = s->refs.fetch_sub(1) - 1;
  if (n == 0) delete s;
  return static_cast<unsigned long>(n);
}
HResult __stdcall sc_last_present_count(void*, uint32_t* n) {
  *n = 1;
  return OK;
}
HResult __stdcall sc_not_implemented(void*) { return NOT_IMPLEMENTED; }

// IUnknown's three, then IDXGIObject's four, IDXGIDeviceSubObject's one and IDXGISwapChain's ten: slot 17 is
// GetLastPresentCount.
void* const* swapchain_table() {
  static void* table[18];
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& slot : table) slot = reinterpret_cast<void*>(&sc_not_implemented);
    table[0] = reinterpret_cast<void*>(&sc_query);
    table[1] = reinterpret_cast<void*>(&sc_add_ref);
    table[2] = reinterpret_cast<void*>(&sc_release);
    table[17] = reinterpret_cast<void*>(&sc_last_present_count);
  });
  return table;
}

bool file_exists(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  const DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

char* copy_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

struct mpv_handle {
  std::mutex mu;
  std::map<std::string, std::string> props;
  std::deque<mpv_event_id> events;
  mpv_event current{};
  Swapchain* swapchain = nullptr;
  std::deque<Swapchain*> former;  // the swapchains of outputs made before, released with the engine
  std::string file;
  int swapchain_reads = 0;
  std::map<std::string, uint64_t> observed;  // property name -> the observer's reply tag
  mpv_event_property change{};
  int64_t change_value = 0;
  std::deque<int64_t> told;  // the value each queued property change carries, in order
  bool device_lost = false;

  void tell(int64_t value) {
    if (!observed.count("display-swapchain")) return;
    told.push_back(value);
    events.push_back(MPV_EVENT_PROPERTY_CHANGE);
  }

  void new_output() {
    if (!swapchain) return;
    former.push_back(swapchain);
    swapchain = new Swapchain{swapchain_table()};
    tell(static_cast<int64_t>(reinterpret_cast<uintptr_t>(swapchain)));
  }

  void lose_device() {
    if (!swapchain) return;
    former.push_back(swapchain);
    swapchain = nullptr;
    device_lost = true;
    tell(0);
  }

  void load(const std::string& path) {
    file = path;
    if (!file_exists(path)) {
      events.push_back(MPV_EVENT_START_FILE);
      events.push_back(MPV_EVENT_END_FILE);
      return;
    }
    const bool audio = path.find("audioonly") != std::string::npos;
    props["track-list/count"] = "1";
    props["track-list/0/type"] = audio ? "audio" : "video";
    props["track-list/0/id"] = "1";
    props["track-list/0/codec"] = audio ? "mp3" : "h264";
    props["track-list/0/default"] = "yes";
    props["track-list/0/selected"] = "yes";
    props["track-list/0/albumart"] = "no";
    props["media-title"] = path.substr(path.find_last_of("/\\") + 1);
    props["duration"] = "2.000000";
    props["time-pos"] = "0.000000";
    props["eof-reached"] = "no";
    props["idle-active"] = "no";
    if (audio) {
      props["audio-params/format"] = "floatp";
      props["current-tracks/audio/codec"] = "mp3";
      props["current-tracks/audio/id"] = "1";
    } else {
      props["video-params/pixelformat"] = "yuv420p";
      props["width"] = props["dwidth"] = "1280";
      props["height"] = props["dheight"] = "720";
      props["current-vo"] = "gpu";
    }
    swapchain_reads = 0;
    events.push_back(MPV_EVENT_START_FILE);
    events.push_back(MPV_EVENT_FILE_LOADED);
    events.push_back(MPV_EVENT_PLAYBACK_RESTART);
  }

  // The swapchain's address once the output is configured, or 0.
  int64_t swapchain_value() {
    if (file.empty() || props["track-list/0/type"] != "video" || file.find("noswapchain") != std::string::npos ||
        device_lost)
      return 0;
    if (++swapchain_reads < 3) return 0;
    if (!swapchain) {
      swapchain = new Swapchain{swapchain_table()};
      swapchain->answers = file.find("badswapchain") == std::string::npos;
      // As the library tells an observer the value the property takes once it is there.
      tell(static_cast<int64_t>(reinterpret_cast<uintptr_t>(swapchain)));
    }
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(swapchain));
  }
};

extern "C" {

unsigned long mpv_client_api_version(void) { return TARV_MPV_STANDIN_API; }

const char* mpv_error_string(int error) { return error < 0 ? "error" : "success"; }

void mpv_free(void* data) { std::free(data); }

mpv_handle* mpv_create(void) { return new mpv_handle(); }

int mpv_initialize(mpv_handle*) { return 0; }

void mpv_terminate_destroy(mpv_handle* ctx) {
  if (!ctx) return;
  if (ctx->swapchain) sc_release(ctx->swapchain);
  for (Swapchain* s : ctx->former) sc_release(s);
  delete ctx;
}

int mpv_set_option_string(mpv_handle* ctx, const char* name, const char* data) {
  const std::string n = name;
  if (n == TARV_MPV_STANDIN_REFUSE || n == "background-color") return MPV_ERROR_OPTION_NOT_FOUND;
  std::lock_guard l(ctx->mu);
  ctx->props["options/" + n] = data;
  if (n == "pause") ctx->props["pause"] = data;
  return 0;
}

int mpv_set_property_string(mpv_handle* ctx, const char* name, const char* data) {
  std::lock_guard l(ctx->mu);
  ctx->props[name] = data;
  return 0;
}

char* mpv_get_property_string(mpv_handle* ctx, const char* name) {
  std::lock_guard l(ctx->mu);
  auto it = ctx->props.find(name);
  return it == ctx->props.end() ? nullptr : copy_text(it->second);
}

int mpv_get_property(mpv_handle* ctx, const char* name, mpv_format format, void* data) {
  std::lock_guard l(ctx->mu);
  const std::string n = name;
  if (n == "display-swapchain") {
    if (format != MPV_FORMAT_INT64) return MPV_ERROR_PROPERTY_FORMAT;
    const int64_t v = ctx->swapchain_value();
    if (v == 0) return MPV_ERROR_PROPERTY_UNAVAILABLE;
    *static_cast<int64_t*>(data) = v;
    return 0;
  }
  auto it = ctx->props.find(n);
  if (it == ctx->props.end()) return MPV_ERROR_PROPERTY_UNAVAILABLE;
  char* end = nullptr;
  const double d = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str()) return MPV_ERROR_PROPERTY_FORMAT;
  if (format == MPV_FORMAT_DOUBLE) *static_cast<double*>(data) = d;
  else if (format == MPV_FORMAT_INT64) *static_cast<int64_t*>(data) = static_cast<int64_t>(d);
  else return MPV_ERROR_PROPERTY_FORMAT;
  return 0;
}

int mpv_command(mpv_handle* ctx, const char** args) {
  if (!args || !args[0]) return MPV_ERROR_INVALID_PARAMETER;
  const std::string verb = args[0];
  std::lock_guard l(ctx->mu);
  if (verb == "loadfile" && args[1]) {
    ctx->load(args[1]);
    return 0;
  }
  if (verb == "tarv-standin-new-output") {
    ctx->new_output();
    return 0;
  }
  if (verb == "tarv-standin-lost-device") {
    ctx->lose_device();
    return 0;
  }
  if (verb == "seek") {
    if (args[1] && args[2] && std::string(args[2]) == "absolute") ctx->props["time-pos"] = args[1];
    ctx->events.push_back(MPV_EVENT_PLAYBACK_RESTART);
    return 0;
  }
  if (verb == "screenshot-to-file" && args[1]) {
    // What the test reads back is only that a file was written where it was asked.
    FILE* f = std::fopen(args[1], "wb");
    if (!f) return MPV_ERROR_COMMAND;
    std::fputs("\x89PNG\r\n\x1a\n", f);
    std::fclose(f);
    return 0;
  }
  return 0;
}

int mpv_command_ret(mpv_handle*, const char**, mpv_node*) { return MPV_ERROR_COMMAND; }

void mpv_free_node_contents(mpv_node*) {}

int mpv_request_log_messages(mpv_handle*, const char*) { return 0; }

int mpv_observe_property(mpv_handle* ctx, uint64_t reply_userdata, const char* name, mpv_format format) {
  if (!name || format != MPV_FORMAT_INT64) return MPV_ERROR_PROPERTY_FORMAT;
  std::lock_guard l(ctx->mu);
  ctx->observed[name] = reply_userdata;
  return 0;
}

mpv_event* mpv_wait_event(mpv_handle* ctx, double timeout) {
  {
    std::lock_guard l(ctx->mu);
    if (!ctx->events.empty()) {
      ctx->current = mpv_event{};
      ctx->current.event_id = ctx->events.front();
      ctx->events.pop_front();
      if (ctx->current.event_id == MPV_EVENT_PROPERTY_CHANGE) {
        ctx->change_value = ctx->told.empty() ? 0 : ctx->told.front();
        if (!ctx->told.empty()) ctx->told.pop_front();
        ctx->change = mpv_event_property{"display-swapchain", MPV_FORMAT_INT64, &ctx->change_value};
        ctx->current.reply_userdata = ctx->observed["display-swapchain"];
        ctx->current.data = &ctx->change;
      }
      return &ctx->current;
    }
  }
  if (timeout > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0.005 ? 1 : 5));
  std::lock_guard l(ctx->mu);
  ctx->current = mpv_event{};
  ctx->current.event_id = MPV_EVENT_NONE;
  return &ctx->current;
}

}  // extern "C"
