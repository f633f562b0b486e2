// Local input probing: the kind of a local file (by extension and by a short ffprobe read), its subtitle
// tracks, the quick card with its thumbnail, thumbnails on request, the specs of a job's output file and the
// media files of a folder. Every function runs on its caller's thread, waits for its own child processes
// (killed at their time-outs) and keeps no state between calls; any thread, several at once.
#pragma once
#include <string>

#include "foundation/json.h"

namespace tarv::mediainfo {

// "video", "audio", "image", "animation" or "unsupported" from ffprobe's stream entries (null: none).
std::string classify_probed_streams(const Json& streams);

// {ok, kinds: {path: kind}} for at most the first 200 entries, or {ok: false, error: "paths must be a list"}.
Json probe_input_kinds(const Json& paths);

// {ok, tracks: [{index, label, language, codec, text, convertible, default, forced}]} or {ok: false, error,
// tracks: []}. `text`: a text track ffmpeg can write as text; `convertible`: ffmpeg can decode the track.
Json list_subtitle_tracks(const std::string& file_path);
// The languages of the text subtitle tracks of a "|MULTI|" selection, each once, in order of appearance.
Json list_selection_subtitle_languages(const Json& input_path);
// The text tracks of a file as the card offers them: [{code, name, language}].
Json _sous_titres_proposables(const std::string& file_path);

// The quick card of one local file (LocalFileInfo), or its failure form.
Json get_local_file_info(const std::string& file_path);
inline constexpr double LOCAL_INFO_PROBE_TIMEOUT_S = 60;

// {ok, thumbnail: data URI} of a file, or of the newest video/picture of a folder; {ok: false, error}.
Json generate_thumbnail(const std::string& file_path);

// The produced file of a job (given, or found in its output folder) with its specs and history detail.
Json get_output_specs(const Json& file_path, const Json& input_name);

// The media files directly in a folder: {ok, files: [{name, path, ext, type, size, mtime}]}.
Json list_media_files(const Json& folder_path);

// "data:image/jpeg;base64,..." of a file's bytes.
std::string jpeg_data_uri(const std::string& bytes);

}  // namespace tarv::mediainfo
