// The application's end of the browser extension's channel: one framed request per connection (4-byte
// little-endian length, then UTF-8 JSON), one framed reply, then the server closes. Only the bridge that
// the user's own browser starts may talk to it: the peer's executable must be one of the allowed files.
// Accept threads and connection threads run for the life of the process; any thread may start it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace tarv::ipc {

// "Message length out of bounds." and the other replies the server builds itself.
inline constexpr std::uint32_t EXTENSION_MAX_BODY_BYTES = 1048576;

// The reply bytes for a JSON value: the body as UTF-8 with non-ASCII characters written as themselves,
// after its byte length (unsigned 32-bit little-endian).
std::string extension_frame(const Json& reply);
// The body as a request: strict UTF-8, no byte-order mark, one JSON value. None when malformed.
std::optional<Json> decode_extension_body(std::string_view body);
// The little-endian length of a 4-byte prefix.
std::uint32_t frame_length(std::string_view prefix4);

struct ExtensionServerOptions {
  std::string pipe_name;  // the platform pipe name (a socket in the runtime folder on Linux)
  // The request's reply (the dispatcher); runs on the connection's thread.
  std::function<Json(const Json& message)> handle;
  // The files a peer's program may be (the bridge copy; the staged bridge in a development run). A peer
  // whose program (Linux /proc/PID/exe, Windows the pipe client's image path) is none of them is closed
  // without a reply.
  std::vector<std::filesystem::path> allowed_peers;
  // Piggyback keys added to every object reply: sorted services without a usable session, and the
  // settings' extPrefsAt (only when > 0).
  std::function<std::vector<std::string>()> services_needing_session;
  std::function<long long()> ext_prefs_at;
  int acceptors = 4;
  int read_timeout_ms = 10000;  // a silent client is dropped after this
  int max_connections = 32;     // connections served at once; more wait in the socket's backlog
};

// Starts the accept threads once per pipe name; false when the options are unusable.
bool start_extension_job_server(ExtensionServerOptions options);

// The reply to one connection's bytes as the server would build it, before the piggyback keys: exposed
// for tests. `body` none: the prefix announced an out-of-bounds length.
Json extension_reply_for(const std::optional<std::string>& body, const std::function<Json(const Json&)>& handle);

}  // namespace tarv::ipc
