// What a link holds before it is downloaded: the link card of yt-dlp's info records, the gallery-dl preview of
// a post, the item counts of galleries and playlists, and the pieces the probes share (run keys, failure
// cards, safe probe links, tool runs with split outputs). The pure parts are exposed for tests and fuzzing.
// Any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "jobs/backend.h"

namespace tarv::download {

class LinkProbes;

// The base failure card (ok false, error, empty title/thumbnail/thumbnails, is_playlist false, platform,
// count 0, duration 0.0).
Json video_info_failure(const std::string& error, const std::string& platform = "web");

// The link card of yt-dlp "--dump-json" output. `amplify_check` runs the X own-video test when it is needed
// (absent: the test answers "borrowed" with an empty preview). Never throws.
using AmplifyCheck = std::function<std::pair<bool, Json>()>;
Json summarize_video_info_output(const std::string& url, std::string_view output,
                                 std::optional<long long> playlist_item_index, bool is_playlist_url,
                                 bool cookies_failed, const AmplifyCheck& amplify_check);

// A link as a probe takes it: trimmed, http(s) only (anything else could be read as a tool option). None
// for other values.
std::optional<std::string> probe_link(const Json& url);
// A link listed flat as a playlist: "playlist" anywhere, a SoundCloud set, or a "list" query without "v".
bool is_playlist_link(std::string_view url);

// The run key of a probe command: the temporary jar's path replaced by "jar:" + the jar's fingerprint.
std::vector<std::string> run_memo_key(const std::vector<std::string>& cmd,
                                      const std::optional<std::string>& jar_path = std::nullopt,
                                      const std::optional<std::string>& jar_txt = std::nullopt);

// The empty gallery preview (13 keys, no imageSpecs).
Json empty_gallery_preview();
// gallery-dl's "--simulate -j" answer read by the shape of its entries.
struct GalleryWalk {
  bool parsed = false;                    // the output was one JSON value
  std::optional<std::string> login_wall;  // the message of the first error entry naming a sign-in wall
  Json preview;                           // the preview (ok true) when parsed and no login wall
  size_t media = 0;                       // media entries found
};
GalleryWalk walk_gallery_json(std::string_view output);

// Lines of a count probe's output that are items: not blank, not beginning with "[" (gallery-dl's log lines).
std::vector<std::string> counted_lines(std::string_view output);
// gallery-dl's error output points to a missing sign-in.
bool gallery_sign_in_error(std::string_view stderr_text);

// Counts a post's media with gallery-dl --simulate (20 s; X posts once more with quoted posts).
Json _probe_gallery_count(const std::string& url, const std::optional<std::string>& cookies_txt = std::nullopt,
                          bool quoted = false);
// Counts a page's playlist entries with yt-dlp's flat listing (20 s).
Json _probe_playlist_count(const std::string& url, const std::optional<std::string>& cookies_txt = std::nullopt);

// One tool run of a probe: both outputs apart (UTF-8 with replacement), a time-out that kills the tree, the
// install folder as working folder, UTF-8 output options and environment. With `probes`, the process is one
// of their cancellable processes while it runs.
struct ToolRun {
  bool started = false;
  std::string start_error;
  int returncode = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};
ToolRun run_tool_probe(const std::vector<std::string>& argv, double timeout_s, LinkProbes* probes = nullptr);

// A link as it may appear in the job log: scheme, host and path, query values and fragment masked.
std::string mask_link_for_log(std::string_view url);

// The common start of a yt-dlp probe command ("--js-runtimes" only when the installed yt-dlp knows it).
std::vector<std::string> ytdlp_probe_command(bool flat_playlist, bool with_socket_timeout = true);

// The accepted targets of a batch, in order: (id, url) of each record whose id and url are truthy.
std::vector<std::pair<Json, std::string>> accepted_batch_targets(const Json& targets);

}  // namespace tarv::download
