// The JobCommand grammar: which form a job text has, how its parameter text is cut and read into pairs,
// and the option records built from the pairs. Pure; any thread.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace tarv::linkrules {

enum class JobForm { GifLocal, ImageLocal, GifUrl, UrlMedia, ImageFramesUrl, ImageConversion, PlainYtdlp, PlainFfmpeg };

inline constexpr std::string_view GIF_LOCAL_MARKER = "|GIF_LOCAL_PIPELINE|";
inline constexpr std::string_view IMAGE_LOCAL_MARKER = "|IMAGE_LOCAL_PIPELINE|";
inline constexpr std::string_view GIF_URL_MARKER = "|GIF_PIPELINE|";
inline constexpr std::string_view URL_MEDIA_MARKER = "|URL_MEDIA_PIPELINE|";
inline constexpr std::string_view IMAGE_FRAMES_URL_MARKER = "|IMAGE_FRAMES_URL_PIPELINE|";
inline constexpr std::string_view IMAGE_CONVERSION_MARKER = "|IMAGE_CONVERSION_PIPELINE|";

JobForm job_form(std::string_view command);

// Pieces of a text cut at every occurrence of `marker` (like str.split).
std::vector<std::string> split_on(std::string_view text, std::string_view marker);
// The parameter text of the forms that cut at every marker: the piece after the first, before a second.
std::string params_between_markers(std::string_view command, std::string_view marker);
// The text before and after the first marker (the form's download command and the rest).
std::pair<std::string, std::string> cut_at_first(std::string_view command, std::string_view marker);

// key=value pairs of a parameter text, in order, later keys replacing earlier ones (insertion order kept).
using ParamMap = std::vector<std::pair<std::string, std::string>>;
ParamMap parse_pairs(std::string_view text);
std::optional<std::string> param(const ParamMap& map, std::string_view key);

// GifParams (all texts) and ImageParams (local form) as JSON objects with the fields the converters read.
Json gif_params_from(const ParamMap& map);
Json image_params_local_from(const ParamMap& map);
// The ImageParams keys a job command's pairs may set: the conversion settings. Sources, destinations and
// the folder the job removes at its end are set by code only.
bool is_image_setting_key(std::string_view key);

// The output path of a download command written as -o "path", if any.
std::optional<std::string> output_path_of(std::string_view download_command);

// %XX escapes read as UTF-8 (malformed escapes kept, invalid bytes -> U+FFFD, "+" kept).
std::string percent_decode(std::string_view text);
// The bytes of the %XX escapes as they are (malformed escapes kept), for a text of another charset.
std::string percent_decode_bytes(std::string_view text);
// The first n Unicode characters of a UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

// A page with one embedded <video>: yt-dlp's generic reader numbers it all the same (id "<page id>-1", title
// "<page title> (1)"). Given the video's info JSON record, the page's own id (the last part of its address
// without its extension, as the reader makes it) when the record is that one video, else none.
std::optional<std::string> single_page_embed_id(const Json& record);
// The page's title for that one video (its record's title without " (1)"), else none: the one naming rule of
// the link card, the download and the player.
std::optional<std::string> single_page_embed_title(const Json& record);

// The GIF pipeline's output name: folder / cleaned title _res_fps.gif, or the fallbacks.
std::string gif_pipeline_output(const ParamMap& map, const std::string& output_folder,
                                const std::optional<std::string>& title, const std::string& video_path);

}  // namespace tarv::linkrules
