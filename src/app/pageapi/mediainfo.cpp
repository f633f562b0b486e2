// Rows of the media information report and of local input probing. Each runs its own short ffprobe/ffmpeg
// children on the calling thread; a failure of any kind answers the row's own error.
#include "app/pageapi/rows.h"
#include "foundation/os_files.h"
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
    if (auto refused = refused_place("get_media_details", a[0])) return *refused;
    return or_failure([&] { return mediainfo::get_media_details(a[0].get<std::string>()); },
                      page_failure("Unable to read media information"));
  }));

  t.push_back(plain_row("list_media_files", {{"folder_path", std::nullopt}}, owner::local_input, [](Args a) -> Json {
    if (auto refused = refused_place("list_media_files", a[0], {{"files", Json::array()}})) return *refused;
    return or_failure([&] { return mediainfo::list_media_files(a[0]); },
                      page_failure("Unable to list the folder", {{"files", Json::array()}}));
  }));
  t.push_back(plain_row(
      "list_selection_subtitle_languages", {{"input_path", std::nullopt}}, owner::local_input, [](Args a) -> Json {
        if (refused_place("list_selection_subtitle_languages", a[0])) return Json::array();
        return or_failure([&] { return mediainfo::list_selection_subtitle_languages(a[0]); }, Json::array());
      }));
  t.push_back(plain_row("list_subtitle_tracks", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) -> Json {
    if (auto refused = refused_place("list_subtitle_tracks", a[0], {{"tracks", Json::array()}})) return *refused;
    return or_failure([&] { return mediainfo::list_subtitle_tracks(text_or_empty(a[0])); },
                      page_failure("Unable to read subtitle tracks", {{"tracks", Json::array()}}));
  }));
  t.push_back(plain_row("probe_input_kinds", {{"paths", std::nullopt}}, owner::local_input, [](Args a) -> Json {
    if (auto refused = refused_place("probe_input_kinds", a[0], {{"kinds", Json::object()}})) return *refused;
    return or_failure([&] { return mediainfo::probe_input_kinds(a[0]); },
                      page_failure("Unable to probe the files", {{"kinds", Json::object()}}));
  }));
  t.push_back(plain_row("get_local_file_info", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) -> Json {
    if (auto refused = refused_input("get_local_file_info", text_or_empty(a[0]),
                                     {{"title", ""}, {"thumbnail", ""}, {"duration", 0.0}, {"specs", Json::array()}}))
      return *refused;
    return or_failure([&] { return mediainfo::get_local_file_info(text_or_empty(a[0])); },
                      Json{{"ok", false},
                           {"error", "Unable to read this file"},
                           {"title", ""},
                           {"thumbnail", ""},
                           {"duration", 0.0},
                           {"specs", Json::array()}});
  }));
  t.push_back(plain_row("generate_thumbnail", {{"file_path", std::nullopt}}, owner::local_input, [](Args a) -> Json {
    // A folder names the newest picture or video in it: that file is held to the rule where it is chosen.
    const std::string path = text_or_empty(a[0]);
    std::error_code ec;
    const bool folder =
        !foundation::page_path_problem(path) && std::filesystem::is_directory(foundation::path_from_utf8(path), ec);
    if (auto refused = folder ? refused_place("generate_thumbnail", a[0]) : refused_input("generate_thumbnail", path))
      return *refused;
    return or_failure([&] { return mediainfo::generate_thumbnail(text_or_empty(a[0])); },
                      page_failure("Failed to generate thumbnail"));
  }));
  t.push_back(plain_row(
      "get_output_specs", {{"file_path", std::nullopt}, {"input_name", Json(nullptr)}}, owner::local_input,
      [](Args a) -> Json {
        if (auto refused = refused_place("get_output_specs", a[0], {{"specs", Json::array()}})) return *refused;
        return or_failure([&] { return mediainfo::get_output_specs(a[0], a[1]); },
                          Json{{"ok", false}, {"specs", Json::array()}, {"error", "Unable to describe the output"}});
      }));
}

}  // namespace tarv::app::pageapi
