// Page methods of the media information report and of local input probing: thin wrappers that never throw.
#include "jobs/backend.h"
#include "mediainfo/local_input.h"
#include "mediainfo/media_report.h"

namespace tarv::jobs {

// Catches everything, so a failure below reaches the page as an ordinary answer with "ok" false.
Json Backend::get_media_details(const std::string& file_path) {
  try {
    return mediainfo::get_media_details(file_path);
  } catch (...) {
    return Json{{"ok", false}, {"error", "Unable to read media information"}};
  }
}

namespace {
// Null, numbers and other non-strings become an empty path instead of a type error from get().
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Runs `f` at once, before returning, which is why the callers' lambdas may capture their
// arguments by reference.
template <class F>
Json guarded(F&& f, const Json& failure) {
  try {
    return f();
  } catch (...) {
    // The exception's own text is dropped; the page gets the fixed answer its method prepared.
    return failure;
  }
}
}  // namespace

Json Backend::list_media_files(const Json& folder_path) {
  return guarded([&] { return mediainfo::list_media_files(folder_path); },
                 Json{{"ok", false}, {"error", "Unable to list the folder"}, {"files", Json::array()}});
}

// Fails as a bare empty array, with no "ok" or "error" to tell the page why.
Json Backend::list_selection_subtitle_languages(const Json& input_path) {
  return guarded([&] { return mediainfo::list_selection_subtitle_languages(input_path); }, Json::array());
}

Json Backend::list_subtitle_tracks(const Json& file_path) {
  return guarded([&] { return mediainfo::list_subtitle_tracks(text_or_empty(file_path)); },
                 Json{{"ok", false}, {"error", "Unable to read subtitle tracks"}, {"tracks", Json::array()}});
}

// The paths go on as the page sent them, with no check of their JSON type here.
Json Backend::probe_input_kinds(const Json& paths) {
  return guarded([&] { return mediainfo::probe_input_kinds(paths); },
                 Json{{"ok", false}, {"error", "Unable to probe the files"}, {"kinds", Json::object()}});
}

// The failure answer fills title, thumbnail, duration and specs with empty values, so these keys
// are present even then.
Json Backend::get_local_file_info(const Json& file_path) {
  return guarded([&] { return mediainfo::get_local_file_info(text_or_empty(file_path)); },
                 Json{{"ok", false}, {"error", "Unable to read this file"}, {"title", ""}, {"thumbnail", ""},
                      {"duration", 0.0}, {"specs", Json::array()}});
}

Json Backend::generate_thumbnail(const Json& file_path) {
  return guarded([&] { return mediainfo::generate_thumbnail(text_or_empty(file_path)); },
                 Json{{"ok", false}, {"error", "Failed to generate thumbnail"}});
}

// Unlike the single-file methods above, passes both values on as raw JSON, not through
// text_or_empty.
Json Backend::get_output_specs(const Json& file_path, const Json& input_name) {
  return guarded([&] { return mediainfo::get_output_specs(file_path, input_name); },
                 Json{{"ok", false}, {"specs", Json::array()}, {"error", "Unable to describe the output"}});
}

}  // namespace tarv::jobs
