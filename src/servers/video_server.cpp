#include "servers/video_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/os_files.h"
#include "foundation/os_net.h"
#include "tools/tools_support.h"
#include "foundation/threads.h"
#include "foundation/text.h"

namespace tarv::servers {
namespace {

using foundation::NO_SOCKET;
using foundation::Socket;
using foundation::ascii_lower;
// HTTP's optional white space around header values and range numbers.
constexpr std::string_view HTTP_BLANKS = " \t";
std::optional<unsigned long long> integer(const std::string& text) {
  std::string t = foundation::trim(text, HTTP_BLANKS);
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(t);
}

// The process-wide state: one listener at a time.
struct State {
  std::mutex lifecycle;  // start and stop, one at a time
  std::mutex mu;         // the fields below
  Socket listen_fd = NO_SOCKET;
  int port = 0;
  std::string token;
  std::string file;
  std::string page_origin;
  std::thread accept_thread;
  std::shared_ptr<std::atomic<bool>> stopping;
};
State& state() {
  static auto* s = new State();  // never destroyed: connection threads may outlive main's objects
  return *s;
}

bool send_all(Socket fd, const char* data, size_t n) {
  while (n > 0) {
    long long w = foundation::send_some(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool keep_alive = true;
};

// Reads one request head (at most 16 KiB); false when the client went away or sent garbage.
bool read_request(Socket fd, std::string& buffer, Request& req) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 16384) return false;
    char chunk[4096];
    long long r = foundation::recv_some(fd, chunk, sizeof chunk);
    if (r <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(r));
  }
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = line.substr(s2 + 1);
  req.keep_alive = version == "HTTP/1.1";
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    req.headers[ascii_lower(foundation::trim(h.substr(0, colon), HTTP_BLANKS))] = foundation::trim(h.substr(colon + 1), HTTP_BLANKS);
  }
  auto conn = req.headers.find("connection");
  if (conn != req.headers.end()) {
    const std::string v = ascii_lower(conn->second);
    if (v == "close") req.keep_alive = false;
    if (v == "keep-alive") req.keep_alive = true;
  }
  return true;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
  }
  return "Error";
}

std::string head_of(int status, const std::vector<std::pair<std::string, std::string>>& headers, bool keep_alive) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return h;
}

std::string query_value(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = amp + 1;
  }
  return "";
}

// Serves one connection until the client closes it, asks to, or a response cannot be completed.
void serve_connection(Socket fd, int port, std::string token, std::shared_ptr<std::atomic<bool>> stopping) {
  foundation::set_receive_timeout(fd, 30);  // an idle connection is not kept for ever
  foundation::set_no_delay(fd);
  std::string buffer;
  const std::string host_a = "127.0.0.1:" + std::to_string(port), host_b = "localhost:" + std::to_string(port);
  for (;;) {
    Request req;
    if (stopping->load() || !read_request(fd, buffer, req)) break;
    std::string origin_header;
    {
      std::lock_guard lock(state().mu);
      auto o = req.headers.find("origin");
      if (o != req.headers.end() && !state().page_origin.empty() && o->second == state().page_origin)
        origin_header = state().page_origin;
    }
    auto simple = [&](int status, std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
      headers.emplace_back("Content-Length", std::to_string(body.size()));
      const std::string out = head_of(status, headers, req.keep_alive) + body;
      return send_all(fd, out.data(), out.size());
    };
    const auto host = req.headers.find("host");
    if (host == req.headers.end() || (host->second != host_a && host->second != host_b)) {
      if (!simple(404, {}, "") || !req.keep_alive) break;
      continue;
    }
    if (req.method == "OPTIONS") {
      std::vector<std::pair<std::string, std::string>> h;
      if (!origin_header.empty()) h.emplace_back("Access-Control-Allow-Origin", origin_header);
      h.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
      h.emplace_back("Access-Control-Allow-Headers", "Range");
      if (!simple(200, h, "") || !req.keep_alive) break;
      continue;
    }
    if (req.method != "GET") {
      if (!simple(501, {}, "") || !req.keep_alive) break;
      continue;
    }
    const std::string route = req.target.substr(0, req.target.find('?'));
    std::string file;
    {
      std::lock_guard lock(state().mu);
      if (state().token == token) file = state().file;
    }
    std::optional<foundation::FileStatus> st;
    if (route == "/video" && !file.empty() && query_value(req.target, "k") == token)
      st = foundation::file_status(foundation::path_from_utf8(file));
    if (!st || !st->regular()) {
      if (!simple(404, {}, "") || !req.keep_alive) break;
      continue;
    }
    const unsigned long long size = static_cast<unsigned long long>(st->size);
    auto range = req.headers.find("range");
    RangeAnswer ans = answer_range(range == req.headers.end() ? "" : range->second, size);
    if (ans.status == 500) {
      if (!simple(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Invalid Range header") || !req.keep_alive)
        break;
      continue;
    }
    if (ans.status == 416) {
      if (!simple(416, {{"Content-Range", ans.content_range}}, "") || !req.keep_alive) break;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> h;
    if (ans.status == 206) h.emplace_back("Content-Range", ans.content_range);
    h.emplace_back("Content-Type", video_content_type(file));
    h.emplace_back("Content-Length", std::to_string(ans.length));
    h.emplace_back("Accept-Ranges", "bytes");
    if (!origin_header.empty()) h.emplace_back("Access-Control-Allow-Origin", origin_header);
    h.emplace_back("Cache-Control", "no-cache");
    const std::string head = head_of(ans.status, h, req.keep_alive);
    if (!send_all(fd, head.data(), head.size())) break;
    // The file is opened only now; a file that cannot be read, or got shorter, ends the connection.
    int in = foundation::open_file(foundation::path_from_utf8(file), foundation::OPEN_READ | foundation::OPEN_NON_BLOCKING);
    bool complete = in >= 0;
    unsigned long long pos = ans.start, left = ans.length;
    std::unique_ptr<char[]> block(new char[VIDEO_COPY_BLOCK_BYTES]);
    while (complete && left > 0) {
      long long r = foundation::read_at(in, block.get(), std::min<unsigned long long>(left, VIDEO_COPY_BLOCK_BYTES), pos);
      if (r <= 0 || !send_all(fd, block.get(), static_cast<size_t>(r))) {
        complete = false;
        break;
      }
      pos += static_cast<unsigned long long>(r);
      left -= static_cast<unsigned long long>(r);
    }
    if (in >= 0) foundation::close_file(in);
    if (!complete || !req.keep_alive) break;
  }
  foundation::close_connection(fd);
}

void accept_loop(Socket listen_fd, int port, std::string token, std::shared_ptr<std::atomic<bool>> stopping) {
  for (;;) {
    bool retry = false;
    Socket fd = foundation::accept_connection(listen_fd, &retry);
    if (fd == NO_SOCKET) {
      if (stopping->load()) return;
      if (retry) {
        // An interrupted call or an aborted connection, or no descriptor free for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    if (stopping->load()) {
      foundation::close_connection(fd);
      return;
    }
    // A thread per connection: a seek never waits behind an open stream.
    try {
      foundation::start_thread("video-connection", [fd, port, token, stopping] { serve_connection(fd, port, token, stopping); })
          .detach();
    } catch (...) {
      foundation::close_connection(fd);
    }
  }
}

std::string url_for(int port, const std::string& token) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "http://127.0.0.1:" + std::to_string(port) + "/video?k=" + token + "&t=" + std::to_string(ms);
}

Json not_found() { return Json{{"ok", false}, {"error", "File not found"}, {"url", ""}}; }

}  // namespace

std::string video_content_type(const std::string& path) {
  static const std::map<std::string, std::string> table = {
      {".mp4", "video/mp4"},  {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".avi", "video/avi"},  {".m4v", "video/mp4"},   {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},  {".wav", "audio/wav"},   {".flac", "audio/flac"},      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},  {".opus", "audio/ogg"}};
  size_t slash = path.find_last_of('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "video/mp4";
  auto it = table.find(ascii_lower(path.substr(dot)));
  return it == table.end() ? "video/mp4" : it->second;
}

RangeAnswer answer_range(const std::string& header, unsigned long long size) {
  RangeAnswer a;
  if (foundation::trim(header, HTTP_BLANKS).empty()) {
    a.status = 200;
    a.length = size;
    return a;
  }
  std::string v = header;
  for (size_t p; (p = v.find("bytes=")) != std::string::npos;) v.erase(p, 6);
  const size_t dash = v.find('-');
  if (dash == std::string::npos) {
    a.status = 500;
    return a;
  }
  const std::string start_text = v.substr(0, dash);
  std::string end_text = v.substr(dash + 1);
  end_text = end_text.substr(0, end_text.find('-'));  // further pieces are ignored
  auto unsatisfiable = [&] {
    a.status = 416;
    a.content_range = "bytes */" + std::to_string(size);
    return a;
  };
  unsigned long long start, end;
  if (foundation::trim(start_text, HTTP_BLANKS).empty()) {
    auto n = integer(end_text);
    if (!n) {
      a.status = 500;
      return a;
    }
    if (*n == 0 || size == 0) return unsatisfiable();
    start = size > *n ? size - *n : 0;
    end = size - 1;
  } else {
    auto s = integer(start_text);
    std::optional<unsigned long long> e;
    if (!foundation::trim(end_text, HTTP_BLANKS).empty()) e = integer(end_text);
    if (!s || (!foundation::trim(end_text, HTTP_BLANKS).empty() && !e)) {
      a.status = 500;
      return a;
    }
    if (size == 0 || *s >= size) return unsatisfiable();
    start = *s;
    end = std::min(e.value_or(size - 1), size - 1);
    if (start > end) return unsatisfiable();
  }
  a.status = 206;
  a.start = start;
  a.length = end - start + 1;
  a.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
  return a;
}

void set_video_page_origin(const std::string& origin) {
  std::lock_guard lock(state().mu);
  state().page_origin = origin;
}

Json start_video_server(const Json& file_path) {
  try {
    if (!file_path.is_string()) return not_found();
    const std::string path = file_path.get<std::string>();
    auto st = path.empty() ? std::nullopt : foundation::file_status(foundation::path_from_utf8(path));
    if (!st || !st->regular()) return not_found();
    State& s = state();
    std::lock_guard life(s.lifecycle);
    {
      std::lock_guard lock(s.mu);
      if (s.listen_fd != NO_SOCKET) {
        s.file = path;
        return Json{{"ok", true}, {"url", url_for(s.port, s.token)}};
      }
    }
    // Bound here and kept: no gap in which another program could take the port.
    int port = 0;
    std::string error;
    Socket fd = foundation::listen_loopback(128, &port, &error);
    if (fd == NO_SOCKET) return Json{{"ok", false}, {"error", error}, {"url", ""}};
    const std::string token = tools::random_hex(32);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(s.mu);
      s.listen_fd = fd;
      s.port = port;
      s.token = token;
      s.file = path;
      s.stopping = stopping;
    }
    s.accept_thread =
        foundation::start_thread("video-accept", [fd, port, token, stopping] { accept_loop(fd, port, token, stopping); });
    return Json{{"ok", true}, {"url", url_for(port, token)}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}, {"url", ""}};
  }
}

Json stop_video_server() {
  try {
    State& s = state();
    std::lock_guard life(s.lifecycle);
    Socket fd = NO_SOCKET;
    {
      std::lock_guard lock(s.mu);
      if (s.listen_fd == NO_SOCKET) return Json{{"ok", true}};
      fd = s.listen_fd;
      if (s.stopping) s.stopping->store(true);
      s.listen_fd = NO_SOCKET;
      s.port = 0;
      s.token.clear();
      s.file.clear();
    }
    foundation::interrupt_listener(fd);  // wakes the accept loop
    if (s.accept_thread.joinable()) s.accept_thread.join();
    foundation::release_listener(fd);
  } catch (...) {
  }
  return Json{{"ok", true}};
}

int video_server_port() {
  std::lock_guard lock(state().mu);
  return state().port;
}
std::string video_server_token() {
  std::lock_guard lock(state().mu);
  return state().token;
}

}  // namespace tarv::servers
