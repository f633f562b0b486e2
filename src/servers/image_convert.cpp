/*
 * Turns an image into a PNG or JPEG through an ffmpeg child process, and downloads remote images
 * under strict limits. A conversion builds its command line from the source, runs it with a time
 * and output cap, and accepts the result only if it starts with the expected signature. Bytes in
 * memory travel through the child's standard input, while a file is named on the command line. The
 * fetch maps the outcome of the HTTP call to either data or a sentence for the user.
 */
#include "foundation/os_files.h"
#include "servers/image_convert.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "ffmpeg/tool_env.h"
#include "plateforme/child_process.h"
#include "tools/http_fetch.h"
#include "foundation/text.h"

namespace tarv::servers {
namespace {
std::atomic<bool> g_allow_loopback_fetch{false};

using foundation::ascii_lower;
}  // namespace

std::vector<std::string> convert_command(const ImageSource& source, const std::string& fmt) {
  const bool jpeg = fmt == "jpeg";
  std::vector<std::string> a = {ffmpeg::ffmpeg_path(), "-hide_banner", "-loglevel", "error"};
  // Keeps ffmpeg from reading commands on standard input; for a source in memory that same input
  // carries the image.
  if (!source.in_memory) a.push_back("-nostdin");
  // Only image demuxers: a file named .tif that is really a playlist must not open other files or URLs. A
  // file is read by the single-image demuxer (codec from its extension, no pattern); bytes are probed among
  // the image pipe demuxers.
  std::string input = "pipe:0";
  if (source.in_memory) {
    a.insert(a.end(), {"-format_whitelist", std::string(IMAGE_DEMUXER_WHITELIST), "-protocol_whitelist", "pipe"});
  } else {
    // With an error code, `absolute` reports a failure instead of throwing; the path is then used
    // as it was given.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(foundation::path_from_utf8(source.text), ec);
    a.insert(a.end(),
             {"-format_whitelist", "image2", "-protocol_whitelist", "file", "-f", "image2", "-pattern_type", "none"});
    // EXR normally stores linear light; decoding it with the sRGB curve keeps the preview from
    // looking too dark.
    if (ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(source.text).extension())) == ".exr")
      a.insert(a.end(), {"-apply_trc", "iec61966_2_1"});
    input =
        "file:" + (ec ? source.text : foundation::path_to_utf8(abs));  // never read as an option or another protocol
  }
  const std::string edge = std::to_string(IMAGE_VIEWER_MAX_EDGE);
  // Only ever shrinks and keeps the proportions: 8000 x 2000 gives a box of 4096 x 2000, hence
  // 4096 x 1024, while 1000 x 500 stays as it is.
  a.insert(a.end(), {"-i", input, "-frames:v", "1", "-vf",
                     "scale=w='min(" + edge + ",iw)':h='min(" + edge + ",ih)':force_original_aspect_ratio=decrease"});
  if (jpeg) a.insert(a.end(), {"-c:v", "mjpeg", "-q:v", "3"});
  else a.insert(a.end(), {"-pix_fmt", "rgba", "-c:v", "png", "-compression_level", "1"});
  a.insert(a.end(), {"-f", "image2pipe", "-"});
  return a;
}

std::optional<std::string> image_viewer_convert(const ImageSource& source, const std::string& fmt) {
  const bool jpeg = fmt == "jpeg";
  plateforme::SplitCaptureOptions o;
  o.max_bytes = IMAGE_VIEWER_CONVERT_MAX_OUT;
  if (source.in_memory) {
    // Refused before the bytes are copied for the child.
    if (source.text.size() > plateforme::STDIN_STREAM_MAX_BYTES) return std::nullopt;
    o.stdin_stream = std::make_shared<const std::string>(source.text);
  }
  auto r = plateforme::run_capture_split(convert_command(source, fmt), IMAGE_VIEWER_CONVERT_TIMEOUT_S, o);
  // Truncated output must be refused here, since a cut image still begins with the right signature
  // and would pass the test below.
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out_truncated) return std::nullopt;
  // The lengths are explicit so that exactly these leading bytes are compared.
  const std::string_view sig = jpeg ? std::string_view("\xFF\xD8", 2) : std::string_view("\x89PNG", 4);
  if (r.out.size() < sig.size() || std::string_view(r.out).substr(0, sig.size()) != sig) return std::nullopt;
  return std::move(r.out);
}

void set_allow_loopback_fetch(bool allow) { g_allow_loopback_fetch = allow; }

FetchResult image_viewer_fetch(const std::string& url) {
  tools::HttpOptions o;
  o.timeout_s = IMAGE_VIEWER_REMOTE_TIMEOUT_S;
  // A host that sends a byte now and then never holds the preview longer than this, redirects included.
  o.total_timeout_s = IMAGE_VIEWER_REMOTE_TOTAL_S;
  o.max_bytes = IMAGE_VIEWER_REMOTE_MAX_ONE;
  o.headers = {std::string("User-Agent: ") + IMAGE_VIEWER_REMOTE_UA,
               "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8"};
  o.max_redirects = 5;
  o.allow_plain_http = true;
  o.public_addresses_only = true;
  o.allow_loopback = g_allow_loopback_fetch;
  auto r = tools::http_get(url, o);
  FetchResult out;
  if (r.ok) {
    out.data = std::move(r.body);
    return out;
  }
  // The causes are tested from the most specific to the general. A status is quoted only when it
  // lies outside 200 to 299 and the error is the server's own HTTP answer, so a 404 gives "The
  // image server answered 404."; a refused connection or a time-out gets the last sentence.
  if (r.too_large) {
    out.error = "Image too large to preview.";
  } else if (r.cause == "address") {
    out.error = "This image is on a local or private address: such addresses are not fetched.";
  } else if (r.status >= 100 && (r.status < 200 || r.status > 299) && r.cause == "server" &&
             r.error.rfind("HTTP Error ", 0) == 0) {
    out.error = "The image server answered " + std::to_string(r.status) + ".";
  } else {
    out.error = "Unable to reach the image server.";
  }
  return out;
}

}  // namespace tarv::servers
