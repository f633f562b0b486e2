/*
 * Streams one granted media file at a time to the page over loopback HTTP, with byte ranges so
 * that a player can seek. Starting checks and grants the path, then either swaps the file of the
 * running listener or binds a new one with a fresh random token, and returns a URL carrying that
 * token. Workers parse each request head, check host, method, route and token, work out the range
 * and send the bytes. Callers and workers share one process-wide state: its fields are guarded by
 * `mu`, while `lifecycle` keeps starts and stops from overlapping and is taken before `mu`.
 */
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
#include <vector>

#include "foundation/os_files.h"
#include "ffmpeg/media_sniff.h"
#include "foundation/folders.h"
#include "foundation/os_net.h"
#include "foundation/paths.h"
#include "servers/loopback/bounded_server.h"
#include "servers/loopback/granted_file.h"
#include "tools/tools_support.h"
#include "foundation/threads.h"
#include "foundation/text.h"

namespace tarv::servers {
namespace {

using foundation::ascii_lower;
// HTTP's optional white space around header values and range numbers.
constexpr std::string_view HTTP_BLANKS = " \t";
std::optional<unsigned long long> integer(const std::string& text) {
  std::string t = foundation::trim(text, HTTP_BLANKS);
  // At most 19 digits, so the largest value, 9999999999999999999, still fits in 64 bits and stoull
  // below cannot throw. A sign, an inner blank or an empty text gives none.
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(t);
}

// Media elements keep a connection or two per video; a paused one may not read for a while.
ServerBounds video_server_bounds() {
  ServerBounds b;
  b.name = "video-server";
  // A worker stays with its request until the last body byte is sent, so this is also the number
  // of transfers that can run at once.
  b.workers = 16;
  // max_per_peer keeps its default 0, which means a quarter of this cap: 16 connections for a peer
  // other than the owner.
  b.max_connections = 64;
  b.payload_max_bytes = 0;
  // HEAD passes the listener but `answer` has no branch for it and replies 501.
  b.methods = {"GET", "HEAD", "OPTIONS"};
  b.idle_keep_s = 30;
  // Also the limit `answer` puts on each wait for the socket when it sends the file directly.
  b.write_timeout_s = 60;
  return b;
}

// The process-wide state: one listener at a time.
struct State {
  // Held through a whole start or stop, including the wait for the workers. Workers take only
  // `mu`, so they can finish while a stop holds this.
  std::mutex lifecycle;  // start and stop, one at a time
  std::mutex mu;         // the fields below
  // Null means not running; start looks at this to choose between swapping the file and binding
  // anew.
  std::unique_ptr<BoundedListener> listener;
  int port = 0;
  std::string token;
  // An empty path means nothing is granted, and requests get 404.
  GrantedFile file;
  // Not cleared by a stop, so it holds for the next listener too. While empty, no answer names an
  // allowed origin.
  std::string page_origin;
};
State& state() {
  static auto* s = new State();  // never destroyed: connection threads may outlive main's objects
  return *s;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool keep_alive = true;
};

// Takes the request head that starts `buffer` (the listener only hands over complete heads); false for
// garbage.
bool read_request(std::string& buffer, Request& req) {
  // The blank line ends the head. The four bytes are erased with it, and whatever follows stays in
  // the buffer as the start of the next request on this connection.
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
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
  // Version 1.1 keeps the connection by default and any other version closes it; a Connection
  // header of exactly "close" or "keep-alive" then overrides this.
  req.keep_alive = version == "HTTP/1.1";
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    // A line without a colon is skipped rather than failing the request. When a name is repeated,
    // the last value replaces the earlier ones.
    if (colon == std::string::npos) continue;
    req.headers[ascii_lower(foundation::trim(h.substr(0, colon), HTTP_BLANKS))] =
        foundation::trim(h.substr(colon + 1), HTTP_BLANKS);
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

// The raw value of the first parameter with this name, without percent-decoding. A missing
// parameter and an empty one both give "", so callers cannot tell them apart.
std::string query_value(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  // `<=` lets an empty last piece be looked at; the loop ends because the final piece sets pos to
  // rest.size() + 1.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = amp + 1;
  }
  return "";
}

// Answers the request at the head of the connection; true keeps the connection for the next one.
bool answer(BoundedConnection& c, int port, const std::string& token) {
  const std::string host_a = "127.0.0.1:" + std::to_string(port), host_b = "localhost:" + std::to_string(port);
  Request req;
  if (!read_request(c.buffer(), req)) return false;
  std::string origin_header;
  {
    // The origin is compared and copied under the lock since the page origin can be set while
    // requests run. It must match exactly; otherwise the header is left out and the browser keeps
    // the answer from a script of another origin.
    std::lock_guard lock(state().mu);
    auto o = req.headers.find("origin");
    if (o != req.headers.end() && !state().page_origin.empty() && o->second == state().page_origin)
      origin_header = state().page_origin;
  }
  auto simple = [&](int status, std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
    // The length tells the client where the body ends, which a kept connection needs before its
    // next answer. A failed write returns false and so closes the connection.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    const std::string out = head_of(status, headers, req.keep_alive) + body;
    return c.write_all(out.data(), out.size()) && req.keep_alive;
  };
  const auto host = req.headers.find("host");
  if (host == req.headers.end() || (host->second != host_a && host->second != host_b)) return simple(404, {}, "");
  if (req.method == "OPTIONS") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!origin_header.empty()) h.emplace_back("Access-Control-Allow-Origin", origin_header);
    h.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.emplace_back("Access-Control-Allow-Headers", "Range");
    return simple(200, h, "");
  }
  if (req.method != "GET") return simple(501, {}, "");
  const std::string route = req.target.substr(0, req.target.find('?'));
  GrantedFile file;
  {
    std::lock_guard lock(state().mu);
    // `token` belongs to the listener that received the request. After a stop the state's token is
    // empty, so a late worker finds no file and answers 404 instead of serving a later listener's
    // file.
    if (state().token == token) file = state().file;
  }
  // Wrong route, no grant and wrong key share one answer, so the reply does not tell which check
  // failed.
  if (route != "/video" || file.path.empty() || query_value(req.target, "k") != token) return simple(404, {}, "");
  // The file is opened again only as it was granted: a link, a FIFO or another file put in its place is
  // not served.
  const int in = open_granted_file(file);
  // Status is taken from the open descriptor, not the path, so the size used for the range belongs
  // to the file being sent.
  const auto st = in < 0 ? std::nullopt : foundation::file_status(in);
  if (!st) {
    if (in >= 0) foundation::close_file(in);
    return simple(404, {}, "");
  }
  // From here on every return closes the descriptor through this object; the failure branch above
  // had to do it by hand.
  struct Closer {
    int fd;
    ~Closer() { foundation::close_file(fd); }
  } closer{in};
  const unsigned long long size = static_cast<unsigned long long>(st->size);
  auto range = req.headers.find("range");
  RangeAnswer ans = answer_range(range == req.headers.end() ? "" : range->second, size);
  if (ans.status == 500) return simple(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Invalid Range header");
  if (ans.status == 416) return simple(416, {{"Content-Range", ans.content_range}}, "");
  std::vector<std::pair<std::string, std::string>> h;
  if (ans.status == 206) h.emplace_back("Content-Range", ans.content_range);
  h.emplace_back("Content-Type", video_content_type(file.path));
  h.emplace_back("Content-Length", std::to_string(ans.length));
  h.emplace_back("Accept-Ranges", "bytes");
  if (!origin_header.empty()) h.emplace_back("Access-Control-Allow-Origin", origin_header);
  h.emplace_back("Cache-Control", "no-cache");
  const std::string head = head_of(ans.status, h, req.keep_alive);
  // Once the head is out, the status and length are promised. Any later failure can only be shown
  // by closing the connection, hence the plain `return false` below.
  if (!c.write_all(head.data(), head.size())) return false;
  // A file that got shorter ends the connection.
  unsigned long long pos = ans.start, left = ans.length;
  // The body goes from the file cache to the socket without passing through here, where the system can.
  const auto sock = static_cast<foundation::Socket>(c.socket());
  const int wait_ms = static_cast<int>(video_server_bounds().write_timeout_s * 1000);
  while (left > 0) {
    // pos and left move by what was really sent, so a partial send just goes round again.
    const long long r = foundation::send_file_some(sock, in, pos, std::min<unsigned long long>(left, VIDEO_SEND_BYTES));
    if (r == -2) break;  // no such call here: copied below
    if (r > 0) {
      pos += static_cast<unsigned long long>(r);
      left -= static_cast<unsigned long long>(r);
      continue;
    }
    // Zero means the file has no more bytes at pos although left says otherwise. Of the failures,
    // only a full socket is worth waiting for.
    if (r == 0 || foundation::last_socket_failure() != foundation::SocketFailure::would_block) return false;
    foundation::SocketWait w{sock, true, false};
    // The time limit starts anew at each stall, so a slow client that keeps reading may take far
    // longer in total than wait_ms.
    if (foundation::wait_sockets(&w, 1, wait_ms) <= 0) return false;
  }
  // Allocated only if the direct send gave up with bytes left. The copy continues from the same
  // pos and left, so no byte is repeated or skipped.
  std::unique_ptr<char[]> block(left > 0 ? new char[VIDEO_COPY_BLOCK_BYTES] : nullptr);
  while (left > 0) {
    const long long r =
        foundation::read_at(in, block.get(), std::min<unsigned long long>(left, VIDEO_COPY_BLOCK_BYTES), pos);
    if (r <= 0 || !c.write_all(block.get(), static_cast<size_t>(r))) return false;
    pos += static_cast<unsigned long long>(r);
    left -= static_cast<unsigned long long>(r);
  }
  return req.keep_alive;
}

// `answer` reads only `k`. The time in `t` makes URLs differ between calls, so a player given a
// new file under the same token sees a new address.
std::string url_for(int port, const std::string& token) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return "http://127.0.0.1:" + std::to_string(port) + "/video?k=" + token + "&t=" + std::to_string(ms);
}

Json not_found() { return Json{{"ok", false}, {"error", "File not found"}, {"url", ""}}; }

}  // namespace

std::string video_content_type(const std::string& path) {
  static const std::map<std::string, std::string> table = {
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".avi", "video/avi"}, {".m4v", "video/mp4"},   {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},
      {".aac", "audio/aac"}, {".wav", "audio/wav"},   {".flac", "audio/flac"},      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"}, {".opus", "audio/ogg"}};
  size_t slash = path.find_last_of('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/clip" has no extension and gets the
  // default type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "video/mp4";
  auto it = table.find(ascii_lower(path.substr(dot)));
  return it == table.end() ? "video/mp4" : it->second;
}

// Turns a Range header into a status, a start and a length. 200 is the whole file, 206 a part, 416
// a range outside the file, and 500 marks a header that cannot be parsed.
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
    // An empty file must leave here, because size - 1 below would wrap around.
    if (*n == 0 || size == 0) return unsatisfiable();
    // Suffix form, the last n bytes: with size 1000, "bytes=-200" gives 800-999, and "bytes=-5000"
    // starts at 0.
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
    // A missing or too large end becomes the last byte: with size 1000, "bytes=990-5000" gives
    // 990-999, length 10. "bytes=5-2" is refused on the next line.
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
    // Only a media file by its content, in no hidden folder and outside the program's data (a page asking for
    // a key or a cookie jar by any name gets nothing), on the machine's own drives: checked as named before the
    // grant opens anything, then as the grant resolved it.
    const auto& paths = foundation::app_paths();
    const std::vector<std::filesystem::path> own = {paths.documents_dir, paths.user_data_root, paths.base_dir};
    auto refused = [](const std::string& why) {
      return Json{{"ok", false}, {"error", "Not a media file the player may show: " + why}, {"url", ""}};
    };
    const std::string named = file_path.get<std::string>();
    if (auto bad = foundation::page_path_problem(named)) return refused(*bad);
    auto granted = grant_file(named);
    if (!granted) return not_found();
    for (const std::string& p : {named, granted->path})
      if (auto bad = ffmpeg::page_media_input_problem(foundation::path_from_utf8(p), own)) return refused(*bad);
    State& s = state();
    std::lock_guard life(s.lifecycle);
    {
      std::lock_guard lock(s.mu);
      if (s.listener) {
        // Port and token stay, so URLs handed out earlier now lead to the new file. A transfer
        // already under way keeps its own descriptor and finishes with the old one.
        s.file = *granted;
        return Json{{"ok", true}, {"url", url_for(s.port, s.token)}};
      }
    }
    // Bound here and kept: no gap in which another program could take the port.
    auto listener = std::make_unique<BoundedListener>(video_server_bounds());
    const int port = listener->bind();
    if (port <= 0) return Json{{"ok", false}, {"error", "the video server cannot bind a port"}, {"url", ""}};
    const std::string token = tools::random_hex(32);
    {
      // Filled before the listener starts, since a worker may answer at once and needs the token
      // and file in place.
      std::lock_guard lock(s.mu);
      s.port = port;
      s.token = token;
      s.file = *granted;
    }
    // Started without holding `mu`, which `answer` takes. Port and token are captured by value, so
    // each listener's requests are checked against its own pair.
    listener->start([port, token](BoundedConnection& c) { return answer(c, port, token); });
    std::lock_guard lock(s.mu);
    s.listener = std::move(listener);
    return Json{{"ok", true}, {"url", url_for(port, token)}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}, {"url", ""}};
  }
}

Json stop_video_server() {
  try {
    State& s = state();
    std::lock_guard life(s.lifecycle);
    std::unique_ptr<BoundedListener> listener;
    {
      std::lock_guard lock(s.mu);
      // Moved out under the lock but stopped after it is released: stop waits for the workers, and
      // one waiting for `mu` in `answer` would otherwise never finish.
      listener = std::move(s.listener);
      s.port = 0;
      s.token.clear();
      s.file = GrantedFile{};
    }
    if (listener) listener->stop();
  } catch (...) {
    // Stopping is best effort; the listener goes with the process.
  }
  return Json{{"ok", true}};
}

// 0 when the server is not running, as the token below is then empty.
int video_server_port() {
  std::lock_guard lock(state().mu);
  return state().port;
}
std::string video_server_token() {
  std::lock_guard lock(state().mu);
  return state().token;
}

}  // namespace tarv::servers
