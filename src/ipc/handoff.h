// The file hand-off: a later launch sends its file path (raw UTF-8, one path per connection) to the
// running instance. Linux form: a Unix stream socket in the private runtime folder. The server may be
// started once per process; its callback runs on the server's own threads.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace tarv::ipc {

// Sends `text` to the running instance, retrying the connection until `wait_ms` has passed; true only
// when all of it was delivered.
bool send_to_handoff(const std::string& text, int wait_ms);

class HandoffServer {
 public:
  using Handler = std::function<void(const std::string& text)>;
  // Binds the socket (a stale socket file of a dead instance is replaced) and starts accepting; none when
  // the socket cannot be bound.
  static std::unique_ptr<HandoffServer> start(Handler handler);
  ~HandoffServer();
  HandoffServer(const HandoffServer&) = delete;
  HandoffServer& operator=(const HandoffServer&) = delete;

 private:
  struct Impl;
  explicit HandoffServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hand-off server's rule for a received text: the show marker (after trimming blanks) opens nothing;
// otherwise a path is accepted only when its extension is one the media-information tab inspects.
enum class HandoffKind { Show, File, Refused };
HandoffKind classify_handoff(const std::string& text);

}  // namespace tarv::ipc
