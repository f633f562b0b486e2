// Two more local-pipe services for the browser extension's channel: the connected client's process id
// (so a server can check which program talks to it) and a client's one request and whole reply.
// Any thread; each call blocks its thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/plateforme_ipc.h"

namespace tarv::plateforme {

// The process id of the client connected to this instance (Linux SO_PEERCRED, Windows the pipe's client
// process id); none when nothing is connected.
std::optional<Pid> peer_pid(PipeHandle handle);

// Client request and reply on one connection: connects to `name` (retrying until `wait_ms`), checks the
// server runs as the same user, writes all of `request`, then reads the server's whole answer until it
// closes, at most `max_reply` bytes, each read bounded by `timeout_ms`. None when the server is absent,
// foreign, silent past the time-out, or says more than `max_reply` (`*too_long` is then set).
std::optional<std::string> request_reply(const std::string& name, std::string_view request, int wait_ms, int timeout_ms,
                                         std::size_t max_reply, bool* too_long = nullptr);

}  // namespace tarv::plateforme
