// tarv_bridge: the native-messaging host the browser starts for Tarv's extension. It reads the browser's
// frames on standard input (4-byte length in native order, then JSON), passes each request unchanged to
// the running application as one framed message on the extension channel, and writes the application's
// reply back to the browser in the browser's framing. What cannot be passed on gets a small
// {ok: false, code, message} instead, so the extension always hears back. "Open Tarv" (showApp) with no
// application running starts the program of the install the bridge belongs to, then passes the request on.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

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

#ifndef _WIN32
constexpr int START_WAIT_MS = 60000;  // a first start of the window, web engine included

bool asks_to_show_app(const std::string& body) {
  const tarv::Json request = tarv::Json::parse(body, nullptr, false);
  return request.is_object() && request.value("type", tarv::Json()) == "showApp";
}

// The program of the install this bridge is part of (<install>/bridge/tarv_bridge, <install>/tarv): the
// package's /usr/lib/tarv/tarv, or a build's stage. None for a copy of the bridge elsewhere (a per-user copy
// names no program), so nothing but the install's own program is ever started.
std::optional<std::string> own_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  const auto exe = tarv::foundation::path_from_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
  if (exe.parent_path().filename() != "bridge") return std::nullopt;
  const std::string program = tarv::foundation::path_to_utf8(exe.parent_path().parent_path() / "tarv");
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

// Starts the program on its own, outside the browser's session of this host: its standard streams are not the
// browser's channel, and it outlives the bridge (the browser ends the host when the popup closes).
bool start_program(const std::string& program) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// The application's reply to `frame`, starting the program first when the request is "Open Tarv" and no
// application answers.
std::optional<std::string> reply_to(const std::string& pipe, const std::string& frame, const std::string& body,
                                    bool* too_long) {
  auto reply = tarv::plateforme::request_reply(pipe, frame, CONNECT_WAIT_MS, REPLY_TIMEOUT_MS,
                                               MAX_BROWSER_REPLY_BYTES + 4, too_long);
#ifndef _WIN32
  if ((reply && reply->size() >= 4) || *too_long || !asks_to_show_app(body)) return reply;
  const auto program = own_program();
  if (!program || !start_program(*program)) return reply;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_WAIT_MS);
  while (std::chrono::steady_clock::now() < until) {
    reply = tarv::plateforme::request_reply(pipe, frame, CONNECT_WAIT_MS, REPLY_TIMEOUT_MS, MAX_BROWSER_REPLY_BYTES + 4,
                                            too_long);
    if ((reply && reply->size() >= 4) || *too_long) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
#else
  (void)body;
#endif
  return reply;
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
    auto reply = reply_to(pipe, frame, body, &too_long);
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
