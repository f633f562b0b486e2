// Serving a bound loopback HTTP server (cpp-httplib's Server, or anything with listen_after_bind, is_running
// and stop) on a thread of its own. The server ignores a stop() that comes before its listen loop has
// begun, and the join would then wait for ever; so the start returns only once the loop runs (or has
// already given up), and a stop after it always ends the thread. Any thread; the stop from any thread but
// the serving one.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/threads.h"

namespace tarv::foundation {

template <class Server>
std::thread start_listening(std::string name, Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t = start_thread(std::move(name), [&server, ended] {
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done.store(true); }  // also when the loop throws
    } mark{*ended};
    server.listen_after_bind();
  });
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

// Stops a server started with start_listening and waits for its thread; safe to call twice.
template <class Server>
void stop_listening(Server& server, std::thread& t) {
  if (!t.joinable()) return;
  server.stop();
  t.join();
}

}  // namespace tarv::foundation
