// The local video server: one local media file streamed to the page's own media element over loopback HTTP
// with byte ranges, so the page can seek anywhere in a file of any size. Bound to 127.0.0.1 on a port of the
// system's choice, kept bound while it runs; every URL carries the run's 128-bit token. Its state (server,
// port, current file) is process-wide behind one mutex; start and stop are serialised. Any thread.
#pragma once
#include <string>

#include "foundation/json.h"

namespace tarv::servers {

inline constexpr size_t VIDEO_COPY_BLOCK_BYTES = 65536;
// The most one call hands the system to send from the file at once (where it sends from the file cache).
inline constexpr size_t VIDEO_SEND_BYTES = 4 << 20;

// The page's own origin ("http://127.0.0.1:<port>"), given by the window shell at start-up: OPTIONS and GET
// answer with it in Access-Control-Allow-Origin when the request's Origin is exactly it.
void set_video_page_origin(const std::string& origin);

// {ok: true, url} or {ok: false, error, url: ""}. A regular file only, a media file by its content in no
// hidden folder and outside the program's data (ffmpeg::page_media_input_problem); a running server keeps its
// port and serves the new file from the next request on.
Json start_video_server(const Json& file_path);
// Stops the server (a later start gets a new port and token): {ok: true} in every case.
Json stop_video_server();

// "video/x-matroska" for ".MKV", "video/mp4" for anything unknown.
std::string video_content_type(const std::string& path);

// The answer to a Range header on a file of `size` bytes (the rules of the server, exposed for tests).
struct RangeAnswer {
  int status = 200;  // 200 whole file, 206 part, 416 unsatisfiable, 500 malformed
  unsigned long long start = 0, length = 0;
  std::string content_range;  // "bytes 0-99/5000", "bytes */5000" or empty
};
RangeAnswer answer_range(const std::string& range_header, unsigned long long size);

// Tests: the running server's port and token (0 and "" when stopped).
int video_server_port();
std::string video_server_token();

}  // namespace tarv::servers
