#include "foundation/os_files.h"
#include "ipc/handoff.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "ffmpeg/media_sniff.h"
#include "foundation/os_files.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"
#include "foundation/text.h"

namespace tarv::ipc {
namespace pf = tarv::plateforme;

namespace {

constexpr size_t MAX_HANDOFF_BYTES = 64 * 1024;  // a path, never more
constexpr int MAX_HANDOFF_CONNECTIONS = 16;      // senders served at once; more wait in the backlog
constexpr double HANDOFF_READ_TIMEOUT_S = 2.0;   // a sender has this long to say everything
// Instances of the pipe at once: the one waiting for the next sender beside every connection being served.
constexpr int HANDOFF_PIPE_INSTANCES = MAX_HANDOFF_CONNECTIONS + 1;
constexpr auto CREATE_RETRY = std::chrono::seconds(2);  // after a failed creation of the next instance

std::atomic<int> g_active{0};
const std::string PIPE_NAME(config::HANDOFF_PIPE_NAME);
constexpr size_t MAX_SHOW_ANSWER_BYTES = 64;

std::mutex g_show_mu;
std::function<bool()> g_show_answer;

void serve_connection(pf::PipeHandle h, const std::shared_ptr<std::function<void(const std::string&)>>& handler) {
  struct Release {
    ~Release() { --g_active; }
  } release;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(HANDOFF_READ_TIMEOUT_S);
  pf::set_read_timeout(h, HANDOFF_READ_TIMEOUT_S);
  bool complete = false;
  const std::string asks_answer = show_request();
  while (std::chrono::steady_clock::now() < deadline) {
    bool timed_out = false;
    auto piece = pf::read_some(h, 4096, &timed_out);
    if (!piece) {
      // The end of the stream completes the hand-off even when this thread sees it late (a busy machine);
      // only a read that waited out its time-out is a stall.
      complete = !timed_out;
      break;
    }
    text += *piece;
    if (text == asks_answer) {
      // The sender waits for the answer on this connection: no end of stream comes first.
      std::function<bool()> bring_forward;
      {
        std::lock_guard lock(g_show_mu);
        bring_forward = g_show_answer;
      }
      bool shown = false;
      try {
        if (bring_forward) {
          shown = bring_forward();
        } else {
          (*handler)(text);
          shown = true;
        }
      } catch (const std::exception& e) {
        foundation::log_error(std::string("hand-off show failed: ") + e.what());
      } catch (...) {
        // Not a std::exception: nothing to log; the hand-off is answered as not shown.
      }
      pf::write_all(h, shown ? "shown\n" : "not shown\n");
      pf::disconnect_and_close(h);
      return;
    }
    if (text.size() > MAX_HANDOFF_BYTES) break;
    pf::set_read_timeout(
        h, std::max(0.05, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count()));
  }
  // A sender that stalls past the deadline or sends too much is dropped, whatever it sent.
  if (!complete || text.size() > MAX_HANDOFF_BYTES) text.clear();
  pf::disconnect_and_close(h);
  if (text.empty()) return;
  try {
    (*handler)(text);
  } catch (const std::exception& e) {
    foundation::log_error(std::string("hand-off handler failed: ") + e.what());
  } catch (...) {
    // Not a std::exception: nothing to log; the connection is already closed.
  }
}

}  // namespace

bool send_to_handoff(const std::string& text, int wait_ms) { return pf::send_to_pipe(PIPE_NAME, text, wait_ms); }

std::string show_request() { return std::string(config::HANDOFF_SHOW_MARKER) + "\n"; }

void set_show_answer(std::function<bool()> bring_forward) {
  std::lock_guard lock(g_show_mu);
  g_show_answer = std::move(bring_forward);
}

bool ask_running_instance_to_show(int answer_ms) {
  auto answer = pf::request_reply(PIPE_NAME, show_request(), 0, answer_ms, MAX_SHOW_ANSWER_BYTES);
  return answer && foundation::trim(*answer, " \t\r\n") == "shown";
}

HandoffKind classify_handoff(const std::string& text) {
  std::string t = foundation::trim(text, " \t\r\n");
  if (t == config::HANDOFF_SHOW_MARKER) return HandoffKind::Show;
  if (t == config::HANDOFF_HISTORY_MARKER) return HandoffKind::History;
  if (t.empty() || t.find('\0') != std::string::npos) return HandoffKind::Refused;
  const std::string_view kind = config::media_info_kind_of(t);
  if (kind.empty()) return HandoffKind::Refused;
  const auto path = foundation::path_from_utf8(t);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return HandoffKind::Refused;
  // A name says nothing: a note called .mp4 is refused (and said) like any other file that is not media.
  // Subtitles are text, taken by their kind.
  if (kind != "subtitle" &&
      ffmpeg::page_media_input_problem(path, {}, true) == std::optional<std::string>("not a media file"))
    return HandoffKind::Refused;
  return HandoffKind::File;
}

std::string handoff_path(const std::string& text) { return foundation::trim(text, " \t\r\n"); }

std::vector<std::string> handoff_paths(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = foundation::trim(text.substr(at, end - at), " \t\r");
    if (!line.empty()) out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::optional<std::string> handoff_refusal(const std::string& text) {
  const std::string t = foundation::trim(text, " \t\r\n");
  if (t.empty() || t.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  std::string name = foundation::path_to_utf8(foundation::path_from_utf8(t).filename());
  if (name.size() > 200) name = name.substr(0, 200);
  const bool there = std::filesystem::exists(foundation::path_from_utf8(t), ec);
  return name + (there ? " - Tarv cannot open this file: it is not a video, a sound or a picture."
                       : " - Tarv cannot open this file: it was not found.");
}

bool start_handoff_server(std::function<void(const std::string& text)> handler) {
  auto first = pf::create_pipe_server(PIPE_NAME, false, HANDOFF_PIPE_INSTANCES, 4096);
  if (!first) return false;
  auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(handler));
  // The acceptor lives as long as the process; a stalled sender only holds its own thread.
  foundation::start_thread("handoff-accept", [first = *first, shared]() mutable {
    std::optional<pf::PipeHandle> h = first;
    for (;;) {
      // At the cap, the next sender waits until a connection ends. No instance waits meanwhile (a sender
      // would connect to it, write and leave with nobody serving it: on Windows its text would be lost); the
      // connections being served keep the name there, so a later launch finds the pipe busy, not gone.
      while (g_active.load() >= MAX_HANDOFF_CONNECTIONS) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The next instance, made as soon as the last sender is being served; a failed creation is tried again
      // (the acceptor never ends: a later launch must always find the pipe).
      while (!h && !(h = pf::create_pipe_server(PIPE_NAME, false, HANDOFF_PIPE_INSTANCES, 4096)))
        std::this_thread::sleep_for(CREATE_RETRY);
      const pf::PipeHandle served = *h;
      h.reset();
      if (pf::wait_for_client(served)) {
        ++g_active;
        try {
          foundation::start_thread("handoff-client", [served, shared] { serve_connection(served, shared); }).detach();
        } catch (...) {
          --g_active;
          pf::disconnect_and_close(served);
        }
      } else {
        pf::close_handle(served);
        // Out of descriptors (or another failure): wait instead of spinning on the same pending client.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }).detach();
  return true;
}

}  // namespace tarv::ipc
