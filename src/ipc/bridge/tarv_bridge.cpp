// tarv_bridge: the native-messaging host the browser starts for Tarv's extension. It reads the browser's
// frames on standard input (4-byte length in native order, then JSON), passes each request unchanged to
// the running application as one framed message on the extension channel, and writes the application's
// reply back to the browser in the browser's framing. What cannot be passed on gets a small
// {ok: false, code, message} instead, so the extension always hears back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "foundation/json.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "ipc/extension_server.h"
#include "ipc/extension_validation.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"

namespace {
constexpr std::uint32_t MAX_REQUEST_BYTES = 1048576;      // what the application accepts
constexpr std::size_t MAX_BROWSER_REPLY_BYTES = 1048576;  // what the browser accepts from a host
constexpr int CONNECT_WAIT_MS = 1500;
constexpr int REPLY_TIMEOUT_MS = 60000;  // a page call or a link probe may take a while

bool read_exact(std::FILE* in, char* buf, std::size_t n) { return std::fread(buf, 1, n, in) == n; }

void write_frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::fwrite(&n, 4, 1, stdout);  // native order, as the browser reads it
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

void write_refusal(const char* code, const char* message) {
  write_frame(tarv::foundation::py_dumps(tarv::ipc::extension_refusal(code, message)));
}
}  // namespace

int main(int argc, char** argv) {
  // The channel's name; tests pass their own with --pipe NAME.
  std::string pipe(tarv::config::EXTENSION_PIPE_NAME);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--pipe") == 0) pipe = argv[i + 1];
  tarv::plateforme::ignore_sigpipe();
  // The browser's frames are bytes: a length byte 0x1A must not end the input, nor 0x0A gain a CR.
  tarv::foundation::binary_standard_streams();
  for (;;) {
    std::uint32_t n = 0;
    if (!read_exact(stdin, reinterpret_cast<char*>(&n), 4)) return 0;  // the browser closed the channel
    if (n == 0 || n > MAX_REQUEST_BYTES) {
      write_refusal("REQUEST_TOO_LARGE", "The request is too large.");
      return 1;  // the rest of the stream cannot be trusted to be in step
    }
    std::string body(n, '\0');
    if (!read_exact(stdin, body.data(), n)) return 0;
    std::string frame(4, '\0');
    frame[0] = static_cast<char>(n & 0xFF);
    frame[1] = static_cast<char>((n >> 8) & 0xFF);
    frame[2] = static_cast<char>((n >> 16) & 0xFF);
    frame[3] = static_cast<char>((n >> 24) & 0xFF);
    frame += body;
    bool too_long = false;
    auto reply = tarv::plateforme::request_reply(pipe, frame, CONNECT_WAIT_MS, REPLY_TIMEOUT_MS,
                                                 MAX_BROWSER_REPLY_BYTES + 4, &too_long);
    if (too_long) {
      write_refusal("REPLY_TOO_LARGE", "The reply is too large for the browser.");
      continue;
    }
    if (!reply || reply->size() < 4) {
      write_refusal("APP_NOT_RUNNING", "Tarv is not running.");
      continue;
    }
    const std::uint32_t len = tarv::ipc::frame_length(*reply);
    if (len != reply->size() - 4) {
      write_refusal("APP_ERROR", "The reply was cut short.");
      continue;
    }
    if (len > MAX_BROWSER_REPLY_BYTES) {
      write_refusal("REPLY_TOO_LARGE", "The reply is too large for the browser.");
      continue;
    }
    write_frame(reply->substr(4));
  }
}
