// The extension pipe server: accept threads over the platform's local pipes, one thread per connection,
// the peer checked, the request read with a time-out and handed to the dispatcher, the reply framed.
#include "foundation/os_files.h"
#include "ipc/extension_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/pyjson.h"
#include "foundation/threads.h"
#include "foundation/utf8.h"
#include "ipc/extension_peer.h"
#include "ipc/extension_validation.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"
#include "plateforme/plateforme_extension.h"

namespace tarv::ipc {
namespace fs = std::filesystem;

std::uint32_t frame_length(std::string_view p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

std::string extension_frame(const Json& reply) {
  foundation::PyDumpOptions o;
  o.ensure_ascii = false;
  const std::string body = foundation::py_dumps(reply, o);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  out[0] = static_cast<char>(n & 0xFF);
  out[1] = static_cast<char>((n >> 8) & 0xFF);
  out[2] = static_cast<char>((n >> 16) & 0xFF);
  out[3] = static_cast<char>((n >> 24) & 0xFF);
  return out + body;
}

std::optional<Json> decode_extension_body(std::string_view body) {
  // The JSON reader would skip a byte-order mark silently; the channel refuses it.
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF && static_cast<unsigned char>(body[1]) == 0xBB &&
      static_cast<unsigned char>(body[2]) == 0xBF)
    return std::nullopt;
  if (!foundation::is_valid_utf8(body)) return std::nullopt;
  return foundation::parse_json(body);
}

Json extension_reply_for(const std::optional<std::string>& body, const std::function<Json(const Json&)>& handle) {
  if (!body) return extension_refusal("BAD_REQUEST", "Message length out of bounds.");
  auto message = decode_extension_body(*body);
  if (!message) return extension_refusal("BAD_REQUEST", "Malformed JSON.");
  try {
    return handle ? handle(*message) : extension_refusal("APP_ERROR", "no handler");
  } catch (const std::exception& e) {
    return extension_refusal("APP_ERROR", e.what());
  }
}

namespace {
struct Server {
  ExtensionServerOptions options;
  std::vector<fs::path> allowed;  // resolved at each check: the bridge copy may be placed after the start
  std::atomic<int> active{0};
  std::mutex slots_mutex;
  std::condition_variable slots_cv;
};

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return {};
  return foundation::path_to_utf8(c);  // UTF-8 on both systems, as the peer's path comes
}

bool peer_allowed(const Server& s, plateforme::PipeHandle h) {
  // The platform layer already dropped peers of another user; here the peer's program must be a bridge.
  auto pid = plateforme::peer_pid(h);
  if (!pid) return false;
  auto image = plateforme::process_image_path(*pid);
  if (!image) return false;
  // Both sides resolved to their real files, so a link or a relative path names what it points to; a
  // program that was replaced while it ran ("(deleted)") resolves to nothing and is refused.
  std::optional<std::string> peer = canonical_text(foundation::path_from_utf8(*image));
  if (peer->empty()) return false;
  std::vector<std::string> allowed;
  for (const auto& p : s.allowed) allowed.push_back(canonical_text(p));
  return extension_peer_allowed(peer, allowed, plateforme::IS_WINDOWS);
}

void serve_client(const std::shared_ptr<Server>& s, plateforme::PipeHandle h) {
  try {
    if (!peer_allowed(*s, h)) {
      plateforme::disconnect_and_close(h);
      return;
    }
    plateforme::set_read_timeout(h, s->options.read_timeout_ms / 1000.0);
    auto prefix = plateforme::read_exact(h, 4);
    if (!prefix) {
      plateforme::disconnect_and_close(h);
      return;
    }
    const std::uint32_t n = frame_length(*prefix);
    std::optional<std::string> body;
    if (n >= 1 && n <= EXTENSION_MAX_BODY_BYTES) {
      body = plateforme::read_exact(h, n);
      if (!body) {
        plateforme::disconnect_and_close(h);
        return;
      }
    }
    Json reply = extension_reply_for(body, s->options.handle);
    if (reply.is_object()) {
      try {
        if (s->options.services_needing_session) {
          auto services = s->options.services_needing_session();
          std::sort(services.begin(), services.end());
          if (!services.empty()) reply["needsSession"] = services;
        }
        if (s->options.ext_prefs_at) {
          const long long at = s->options.ext_prefs_at();
          if (at > 0) reply["extPrefsAt"] = at;
        }
      } catch (...) {
        // The reply leaves the optional facts out.
      }
    }
    plateforme::write_all(h, extension_frame(reply));
    plateforme::flush(h);
  } catch (...) {
    // The extension went away; it asks again when it comes back.
  }
  plateforme::disconnect_and_close(h);
}

void accept_loop(std::shared_ptr<Server> s) {
  for (;;) {
    auto h = plateforme::create_pipe_server(s->options.pipe_name, true, plateforme::PIPE_UNLIMITED_INSTANCES,
                                            static_cast<int>(EXTENSION_MAX_BODY_BYTES));
    if (!h) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    // At most max_connections are served at once; the next accept waits for a free slot.
    {
      std::unique_lock lock(s->slots_mutex);
      s->slots_cv.wait(lock, [&] { return s->active.load() < s->options.max_connections; });
      ++s->active;
    }
    auto release = [s] {
      {
        std::lock_guard lock(s->slots_mutex);
        --s->active;
      }
      s->slots_cv.notify_one();
    };
    if (!plateforme::wait_for_client(*h)) {
      plateforme::close_handle(*h);
      release();
      continue;
    }
    try {
      foundation::start_thread("extension-client", [s, h = *h, release] {
        serve_client(s, h);
        release();
      }).detach();
    } catch (...) {
      plateforme::disconnect_and_close(*h);
      release();
    }
  }
}

std::mutex g_started_mutex;
std::set<std::string> g_started;
}  // namespace

bool start_extension_job_server(ExtensionServerOptions options) {
  if (options.pipe_name.empty() || !options.handle || options.acceptors < 1 || options.max_connections < 1)
    return false;
  {
    std::lock_guard lock(g_started_mutex);
    if (!g_started.insert(options.pipe_name).second) return true;
  }
  auto s = std::make_shared<Server>();
  s->allowed = options.allowed_peers;
  s->options = std::move(options);
  for (int i = 0; i < s->options.acceptors; ++i)
    foundation::start_thread("extension-accept", [s] { accept_loop(s); }).detach();
  return true;
}

}  // namespace tarv::ipc
