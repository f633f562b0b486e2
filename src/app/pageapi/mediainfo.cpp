// Rows of the media information report and of local input probing. Each runs its own short ffprobe/ffmpeg
// children on the calling thread; a failure of any kind answers the row's own error.
#include "app/pageapi/rows.h"
#include "mediainfo/local_input.h"
#include "mediainfo/media_report.h"

namespace tarv::app::pageapi {

namespace {
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
}  // namespace

void add_mediainfo_rows(Rows& t) {
  // The labelled report of one local file (general, video, audio, subtitles, image, chapters). Blocks the
  // calling thread for the ffprobe run (at most 10 s, plus 10 s for HDR).
  t.push_back(plain_row("get_media_details", {{"file_path", std::nullopt}}, owner::media_report, [](Args a) -> Json {
    if (!a[0].is_string()) return page_failure("File not found");
    return or_failure([&] { return mediainfo::get_media_details(a[0].get<std::string>()); },
                      page_failure("Unable to read media information"));
  }));

  t.push_back(plain_row("list_media_files", {{"folder_path", std::nullopt}}, owner::local_input, [](Args a) {
    return or_failure([&] { return mediainfo::list_media_files(a[0]); },
                      page_failure("Unable to list the folder", {{"files", Json::array()}}));
  }));
  t.push_back(
      plain_row("list_selection_subtitle_languages", {{"input_path", std::nullopt}}, owner::local_input, [](Args a) {
        return or_failure([&] { return mediainfo::list_selection_subtitle_languages(a[0]); }, Json::array());
      }));
  t.push_back(plain_row("list_subtitle_tracks", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) {
    return or_failure([&] { return mediainfo::list_subtitle_tracks(text_or_empty(a[0])); },
                      page_failure("Unable to read subtitle tracks", {{"tracks", Json::array()}}));
  }));
  t.push_back(plain_row("probe_input_kinds", {{"paths", std::nullopt}}, owner::local_input, [](Args a) {
    return or_failure([&] { return mediainfo::probe_input_kinds(a[0]); },
                      page_failure("Unable to probe the files", {{"kinds", Json::object()}}));
  }));
  t.push_back(plain_row("get_local_file_info", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) {
    return or_failure([&] { return mediainfo::get_local_file_info(text_or_empty(a[0])); },
                      Json{{"ok", false},
                           {"error", "Unable to read this file"},
                           {"title", ""},
                           {"thumbnail", ""},
                           {"duration", 0.0},
                           {"specs", Json::array()}});
  }));
  t.push_back(plain_row("generate_thumbnail", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) {
    return or_failure([&] { return mediainfo::generate_thumbnail(text_or_empty(a[0])); },
                      page_failure("Failed to generate thumbnail"));
  }));
  t.push_back(plain_row(
      "get_output_specs", {{"file_path", std::nullopt}, {"input_name", Json(nullptr)}}, owner::local_input, [](Args a) {
        return or_failure([&] { return mediainfo::get_output_specs(a[0], a[1]); },
                          Json{{"ok", false}, {"specs", Json::array()}, {"error", "Unable to describe the output"}});
      }));
}

}  // namespace tarv::app::pageapi
