// The rows of the page-API table, grouped by owning subsystem, in the class's declaration order.
#include "app/page_api.h"
#include "ipc/extension_browsers.h"
#include "servers/page_methods.h"
#include "servers/video_server.h"

namespace tarv::app {

using jobs::Backend;
using Args = const std::vector<Json>&;

// A row holds the method name, its parameters in call order, the subsystem number, a flag and the
// function to run. page_api() calls this once and keeps the rows for the life of the process.
// call_page_method binds by position and passes exactly one value per declared parameter, so a
// function may read a[i] only for an i below its row's parameter count: a new a[2] needs a third
// parameter in the list. find_page_method returns the first match, so a second row under the same
// name would not be reached through it.
std::vector<PageMethod> build_page_api_table() {
  std::vector<PageMethod> t;

  // ---- Subsystem 1: Application foundation ----
  t.push_back({"save_app_settings", {{"settings_json", {}}}, 1, false,
               [](Backend& b, Args a) { return b.save_app_settings(a[0]); }});
  t.push_back({"load_app_settings", {}, 1, false, [](Backend& b, Args) { return b.load_app_settings(); }});
  // The empty {} after a parameter's name is an empty optional, the same as the std::nullopt
  // written in later rows: the parameter has no default and a call without it is refused. Json()
  // and Json(nullptr) mean something else, a default whose value is null, so replacing one
  // spelling with the other changes which calls are accepted.
  t.push_back({"save_settings", {{"settings", {}}}, 1, false,
               [](Backend& b, Args a) { return b.save_settings(a[0]); }});
  t.push_back({"get_settings", {}, 1, false, [](Backend& b, Args) { return b.get_settings(); }});
  t.push_back({"save_custom_presets", {{"presets_json", {}}}, 1, false,
               [](Backend& b, Args a) { return b.save_custom_presets(a[0]); }});
  t.push_back({"load_custom_presets", {}, 1, false, [](Backend& b, Args) { return b.load_custom_presets(); }});
  t.push_back({"save_custom_gif_presets", {{"presets_json", {}}}, 1, false,
               [](Backend& b, Args a) { return b.save_custom_gif_presets(a[0]); }});
  t.push_back({"load_custom_gif_presets", {}, 1, false, [](Backend& b, Args) { return b.load_custom_gif_presets(); }});
  t.push_back({"save_custom_image_presets", {{"presets_json", {}}}, 1, false,
               [](Backend& b, Args a) { return b.save_custom_image_presets(a[0]); }});
  t.push_back({"load_custom_image_presets", {}, 1, false,
               [](Backend& b, Args) { return b.load_custom_image_presets(); }});
  // The second parameter may be left out: a call with [true] reaches the backend as true, false.
  t.push_back({"export_presets_dialog", {{"is_gif_mode", {}}, {"is_image_mode", Json(false)}}, 1, false,
               [](Backend& b, Args a) { return b.export_presets_dialog(a[0], a[1]); }});
  // Both values are required and are told apart only by position, level first.
  t.push_back({"log_frontend", {{"level", {}}, {"message", {}}}, 1, false,
               [](Backend& b, Args a) { return b.log_frontend(a[0], a[1]); }});
  t.push_back({"get_history", {}, 1, false, [](Backend& b, Args) { return b.get_history(); }});
  t.push_back({"add_to_history", {{"item", {}}}, 1, false, [](Backend& b, Args a) { return b.add_to_history(a[0]); }});
  t.push_back({"remove_history_item", {{"item_id", {}}}, 1, false,
               [](Backend& b, Args a) { return b.remove_history_item(a[0]); }});
  t.push_back({"clear_history", {}, 1, false, [](Backend& b, Args) { return b.clear_history(); }});

  // ---- Subsystem 4: External tools manager ----
  t.push_back({"update_binaries", {}, 4, false, [](Backend& b, Args) { return b.update_binaries(); }});
  t.push_back({"get_ytdlp_version", {}, 4, false, [](Backend& b, Args) { return b.get_ytdlp_version(); }});
  t.push_back({"update_gallery_dl", {}, 4, false, [](Backend& b, Args) { return b.update_gallery_dl(); }});
  t.push_back({"get_update_status", {}, 4, false, [](Backend& b, Args) { return b.get_update_status(); }});
  // A call with [] and a call with [null] look the same to the backend: both arrive as null.
  t.push_back({"check_for_updates", {{"components", Json(nullptr)}}, 4, false,
               [](Backend& b, Args a) { return b.check_for_updates(a[0]); }});

  // ---- Subsystem 5: Back-end core and job runner ----
  {
    // Turns a parameter that may be null into an optional text. An empty text stays a text and is
    // not treated as absent, and any other type, such as a number, makes get throw, which
    // call_page_method returns as an "Invalid argument" failure.
    auto opt_text = [](const Json& v) -> std::optional<std::string> {
      if (v.is_null()) return std::nullopt;
      return v.get<std::string>();
    };
    // Only args is required: a call with one text arrives as that text, true, [0, 100] and null.
    // The function captures opt_text by value because the row outlives this block; a reference
    // would dangle once the block ends.
    t.push_back({"run_ffmpeg",
                 {{"args", std::nullopt},
                  {"signal_completion", Json(true)},
                  {"progress_range", Json::array({0, 100})},
                  {"cleanup_input_path", Json(nullptr)}},
                 5,
                 true,
                 [opt_text](Backend& b, Args a) {
                   // args has to be a single text here, unlike in run_ytdlp, which passes its
                   // first value on as JSON. A list makes get throw and the caller receives
                   // "Invalid argument for run_ffmpeg: ...". The progress range is not converted,
                   // so its shape is not checked at this point.
                   return b.run_ffmpeg(a[0].get<std::string>(), a[1].get<bool>(), a[2], opt_text(a[3]));
                 }});
    // Arguments cannot be skipped: a caller that wants to set only gallery_title, the tenth, must
    // also give the nine before it. None of the defaults is a text, and the argument-list form
    // below depends on that to find where the caller's texts end. A text default here would slip
    // into the yt-dlp arguments.
    t.push_back({"run_ytdlp",
                 {{"args", std::nullopt},
                  {"signal_completion", Json(true)},
                  {"progress_range", Json::array({0, 100})},
                  {"cookies_txt", Json(nullptr)},
                  {"gallery_dl_range", Json(nullptr)},
                  {"confirmed_image_gallery", Json(false)},
                  {"gallery_expected_count", Json(nullptr)},
                  {"gallery_images_only", Json(false)},
                  {"gallery_convert_to_temp", Json(false)},
                  {"gallery_title", Json(nullptr)}},
                 5,
                 true,
                 [opt_text](Backend& b, Args a) {
                   // A call whose positional arguments are all texts, with a text where the completion flag
                   // goes, carries the yt-dlp argument list itself (a shell-friendly form of the argv call).
                   if (a[0].is_string() && a[1].is_string()) {
                     // Example: the call ["-f", "best", "URL"] arrives as those three texts
                     // followed by seven defaults, the first of them null, so argv becomes ["-f",
                     // "best", "URL"]. At most ten texts fit in this form, because
                     // call_page_method refuses an eleventh argument.
                     Json argv = Json::array();
                     for (const auto& v : a) {
                       // Stops at the first value that is not a text instead of skipping it, so a
                       // text after a gap is dropped: "a", "b", null, "c" gives ["a", "b"].
                       if (!v.is_string()) break;
                       argv.push_back(v);
                     }
                     // Only the list goes on. Options cannot be combined with this form: in "a",
                     // "b", [0, 50] the range ends the loop and has no other effect.
                     return b.run_ytdlp(argv);
                   }
                   // A call with one text also gets here, since a[1] is then the default true and
                   // not a text. The count is read only when it is not null, because get would
                   // throw on null; a count of 0 is a number and is passed on as 0, distinct from
                   // no count.
                   std::optional<long long> count;
                   if (!a[6].is_null()) count = a[6].get<long long>();
                   // The four flags must be real JSON booleans. A 1 or an explicit null in their
                   // place makes get throw, and the call fails with "Invalid argument for
                   // run_ytdlp" before the backend method is entered. The first value and the
                   // range go on as JSON, without conversion here.
                   return b.run_ytdlp(a[0], a[1].get<bool>(), a[2], opt_text(a[3]), opt_text(a[4]), a[5].get<bool>(),
                                      count, a[7].get<bool>(), a[8].get<bool>(), opt_text(a[9]));
                 }});
    t.push_back({"cancel_download", {}, 5, false, [](Backend& b, Args) { return b.cancel_download(); }});
    t.push_back({"pause_download", {}, 5, false, [](Backend& b, Args) { return b.pause_download(); }});
    t.push_back({"resume_download", {}, 5, false, [](Backend& b, Args) { return b.resume_download(); }});
    t.push_back({"get_last_run_commands", {}, 5, false, [](Backend& b, Args) { return b.get_last_run_commands(); }});
    t.push_back({"report_frontend_ready", {}, 5, false, [](Backend& b, Args) { return b.report_frontend_ready(); }});
  }

  // ---- Subsystem 6: Encoder and ffmpeg argument policy ----
  t.push_back({"list_gpu_adapters", {}, 6, false, [](Backend& b, Args) { return b.list_gpu_adapters(); }});
  // An empty call is refused with "probe_video_encoders is missing its argument 'names'." A caller
  // with no names to give must still pass a value, such as null or an empty list, and that value
  // reaches the backend unchanged.
  t.push_back({"probe_video_encoders", {{"names", std::nullopt}}, 6, false,
               [](Backend& b, Args a) { return b.probe_video_encoders(a[0]); }});

  // ---- Subsystem 7: Download dispatch and output rules ----
  t.push_back({"start_download",
               {{"command", {}},
                {"cookies_txt", Json(nullptr)},
                {"gallery_dl_range", Json(nullptr)},
                {"confirmed_image_gallery", Json(false)},
                {"gallery_expected_count", Json(nullptr)},
                {"gallery_images_only", Json(false)}},
               7, true, [](Backend& b, Args a) { return b.start_download(a[0], a[1], a[2], a[3], a[4], a[5]); }});
  // With one argument the backend gets null for alternates, exactly as if the caller had passed
  // null.
  t.push_back({"open_file", {{"path", {}}, {"alternates", Json(nullptr)}}, 7, false,
               [](Backend& b, Args a) { return b.open_file(a[0], a[1]); }});
  t.push_back({"open_file_location", {{"path", {}}}, 7, false,
               [](Backend& b, Args a) { return b.open_file_location(a[0]); }});

  // ---- Subsystem 8: Remote media information ----
  t.push_back({"probe_gallery_post", {{"url", {}}, {"cookies_txt", Json(nullptr)}}, 8, false,
               [](Backend& b, Args a) { return b.probe_gallery_post(a[0], a[1]); }});
  // To set quoted, the caller has to fill the place of cookies_txt as well: [url, null, true] asks
  // for it without cookies, while [url, true] would put true where the cookies go.
  t.push_back({"get_gallery_post_preview", {{"url", {}}, {"cookies_txt", Json(nullptr)}, {"quoted", Json(false)}}, 8,
               false, [](Backend& b, Args a) { return b.get_gallery_post_preview(a[0], a[1], a[2]); }});
  t.push_back({"cancel_video_info", {}, 8, false, [](Backend& b, Args) { return b.cancel_video_info(); }});
  {
    // Built as a named object, not inside push_back like its neighbours, so that ends_with can be
    // set by name before the row is moved into the table. The object is left moved-from
    // afterwards, so further changes to the row belong before the push.
    PageMethod batch{"start_video_info_batch",
                     {{"batch_id", {}}, {"targets", {}}, {"skip_cookies", Json(false)}},
                     8,
                     false,
                     [](Backend& b, Args a) { return b.start_video_info_batch(a[0], a[1], a[2]); }};
    batch.ends_with = "onVideoInfoBatchDone";
    t.push_back(std::move(batch));
  }
  t.push_back({"get_playlist_urls", {{"playlist_url", {}}}, 8, false,
               [](Backend& b, Args a) { return b.get_playlist_urls(a[0]); }});
  // The order differs from the other rows that take cookies: cookies_txt is fourth here, after
  // skip_cookies and playlist_item_index. A call that gives cookies must therefore give all four,
  // for example [url, false, null, cookies].
  t.push_back({"get_video_info",
               {{"url", {}}, {"skip_cookies", Json(false)}, {"playlist_item_index", Json(nullptr)},
                {"cookies_txt", Json(nullptr)}},
               8, false, [](Backend& b, Args a) { return b.get_video_info(a[0], a[1], a[2], a[3]); }});

  // ---- Subsystem 9: Site sessions and sign-in ----
  t.push_back({"fetch_remote_thumbnail", {{"image_url", {}}, {"page_url", {}}}, 9, false,
               [](Backend& b, Args a) { return b.fetch_remote_thumbnail(a[0], a[1]); }});
  t.push_back({"open_auth_window", {{"service", {}}, {"url", {}}}, 9, false,
               [](Backend& b, Args a) { return b.open_auth_window(a[0], a[1]); }});
  t.push_back({"check_auth_status", {}, 9, false, [](Backend& b, Args) { return b.check_auth_status(); }});
  // The service is named by the caller and goes on as received; the row checks neither its type
  // nor whether such a service exists.
  t.push_back({"verify_service_session", {{"service_name", {}}}, 9, false,
               [](Backend& b, Args a) { return b.verify_service_session(a[0]); }});
  t.push_back({"delete_service_cookies", {{"service_name", {}}}, 9, false,
               [](Backend& b, Args a) { return b.delete_service_cookies(a[0]); }});
  t.push_back({"clean_auth_profile", {}, 9, false, [](Backend& b, Args) { return b.clean_auth_profile(); }});

  // ---- Subsystem 10: GIF conversion ----
  t.push_back({"run_gif_conversion", {{"gif_params", {}}, {"progress_range", Json::array({0, 100})}}, 10, true,
               [](Backend& b, Args a) { return b.run_gif_conversion(a[0], a[1]); }});

  // ---- Subsystem 11: Image conversion and frames ----
  t.push_back({"run_image_conversion", {{"image_params", {}}, {"progress_range", Json::array({0, 100})}}, 11, true,
               [](Backend& b, Args a) { return b.run_image_conversion(a[0], a[1]); }});
  // The parameter's name is what a caller reads when the argument is left out:
  // "release_frame_video is missing its argument 'cle'." Renaming it changes that message but not
  // how calls are bound, which goes by position.
  t.push_back({"release_frame_video", {{"cle", std::nullopt}}, 11, false,
               [](Backend& b, Args a) { return b.release_frame_video(a[0]); }});
  // params is one JSON value handed over whole. call_page_method checks that it is present, not
  // what it contains, so a missing or wrong field inside it is not noticed before the backend
  // method. The same holds for the other rows that take a single params.
  t.push_back({"frame_thumbnail", {{"params", std::nullopt}}, 11, false,
               [](Backend& b, Args a) { return b.frame_thumbnail(a[0]); }});
  t.push_back({"player_capture_frame", {}, 11, false, [](Backend& b, Args) { return b.player_capture_frame(); }});
  // Both coordinates are required; a call with only the first is refused with a message that names
  // fy.
  t.push_back({"player_pick_color", {{"fx", std::nullopt}, {"fy", std::nullopt}}, 11, false,
               [](Backend& b, Args a) { return b.player_pick_color(a[0], a[1]); }});

  // ---- Subsystem 13: Media information report ----
  t.push_back({"get_media_details", {{"file_path", std::nullopt}}, 13, false, [](Backend& b, Args a) -> Json {
                 // A null or a number is answered here with the method's own kind of error;
                 // without this test the get below would throw and the caller would see "Invalid
                 // argument for get_media_details". A call with no argument at all does not come
                 // this far, because call_page_method refuses it first.
                 if (!a[0].is_string()) return Json{{"ok", false}, {"error", "File not found"}};
                 return b.get_media_details(a[0].get<std::string>());
               }});

  // ---- Subsystem 14: Local input probing ----
  t.push_back({"list_media_files", {{"folder_path", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.list_media_files(a[0]); }});
  t.push_back({"list_selection_subtitle_languages", {{"input_path", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.list_selection_subtitle_languages(a[0]); }});
  t.push_back({"list_subtitle_tracks", {{"file_path", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.list_subtitle_tracks(a[0]); }});
  t.push_back({"probe_input_kinds", {{"paths", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.probe_input_kinds(a[0]); }});
  t.push_back({"get_local_file_info", {{"file_path", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.get_local_file_info(a[0]); }});
  t.push_back({"generate_thumbnail", {{"file_path", std::nullopt}}, 14, false,
               [](Backend& b, Args a) { return b.generate_thumbnail(a[0]); }});
  // input_name may be left out and then arrives as null, while an empty call is still refused for
  // want of file_path.
  t.push_back({"get_output_specs", {{"file_path", std::nullopt}, {"input_name", Json(nullptr)}}, 14, false,
               [](Backend& b, Args a) { return b.get_output_specs(a[0], a[1]); }});

  // ---- Subsystem 15: Contact sheets ----
  t.push_back({"generate_contact_sheet", {{"params", std::nullopt}}, 15, false,
               [](Backend& b, Args a) { return b.generate_contact_sheet(a[0]); }});
  t.push_back({"save_contact_sheet_image", {{"params", std::nullopt}}, 15, false,
               [](Backend& b, Args a) { return b.save_contact_sheet_image(a[0]); }});
  t.push_back({"cancel_contact_sheet_frames", {}, 15, false,
               [](Backend& b, Args) { return b.cancel_contact_sheet_frames(); }});
  t.push_back({"contact_sheet_frames", {{"params", std::nullopt}}, 15, false,
               [](Backend& b, Args a) { return b.contact_sheet_frames(a[0]); }});

  // ---- Subsystem 16: Main window and shell ----
  auto s16 = [&t](std::string name, std::vector<PageParam> params,
                  std::function<Json(Backend&, const std::vector<Json>&)> call) {
    // The helper fixes the subsystem number and the flag, so a row that needs other values has to
    // be pushed directly. Its parameters are taken by value and moved into the row, which spares a
    // second copy of the strings, lists and functions.
    t.push_back(PageMethod{std::move(name), std::move(params), 16, false, std::move(call)});
  };
  s16("get_startup_file", {}, [](Backend& b, Args) { return b.get_startup_file(); });
  s16("window_minimize", {}, [](Backend& b, Args) { return b.window_minimize(); });
  s16("window_toggle_maximize", {}, [](Backend& b, Args) { return b.window_toggle_maximize(); });
  s16("window_close", {}, [](Backend& b, Args) { return b.window_close(); });
  s16("window_state", {}, [](Backend& b, Args) { return b.window_state(); });
  s16("window_reveal", {}, [](Backend& b, Args) { return b.window_reveal(); });
  s16("window_start_move", {}, [](Backend& b, Args) { return b.window_start_move(); });
  s16("window_start_resize", {{"edge", {}}}, [](Backend& b, Args a) { return b.window_start_resize(a[0]); });
  s16("resize_window", {{"mode", {}}}, [](Backend& b, Args a) { return b.resize_window(a[0]); });
  s16("apply_resize_instant", {{"mode", {}}}, [](Backend& b, Args a) { return b.apply_resize_instant(a[0]); });
  s16("flash_taskbar_icon", {}, [](Backend& b, Args) { return b.flash_taskbar_icon(); });
  // progress has no default, but null is accepted as a value. A call that gives only progress
  // arrives with the state "normal".
  s16("set_taskbar_progress", {{"progress", std::nullopt}, {"state", Json("normal")}},
      [](Backend& b, Args a) { return b.set_taskbar_progress(a[0], a[1]); });
  s16("delete_file", {{"file_path", std::nullopt}}, [](Backend& b, Args a) { return b.delete_file(a[0]); });
  s16("create_directory", {{"dir_path", std::nullopt}}, [](Backend& b, Args a) { return b.create_directory(a[0]); });
  s16("count_images_in_folder", {{"folder_path", std::nullopt}},
      [](Backend& b, Args a) { return b.count_images_in_folder(a[0]); });
  s16("get_desktop_shell", {}, [](Backend& b, Args) { return b.get_desktop_shell(); });
  s16("browse_input", {}, [](Backend& b, Args) { return b.browse_input(); });
  // Json() is a null value, so both parameters are optional: [] arrives as null, null. To give a
  // directory without a file name, the caller passes null first.
  s16("browse_output", {{"default_filename", Json()}, {"directory", Json()}},
      [](Backend& b, Args a) { return b.browse_output(a[0], a[1]); });
  s16("browse_media_folder", {}, [](Backend& b, Args) { return b.browse_media_folder(); });
  s16("set_frame_scheme", {{"scheme", std::nullopt}}, [](Backend& b, Args a) { return b.set_frame_scheme(a[0]); });
  s16("set_dark_frame", {{"on", std::nullopt}}, [](Backend& b, Args a) { return b.set_dark_frame(a[0]); });

  // ---- Subsystem 20: Local media servers (process-wide servers, not Backend state) ----
  auto s20 = [&t](std::string name, std::vector<PageParam> params, std::function<Json(const std::vector<Json>&)> call) {
    // Adapts a function that takes only the arguments to the signature the table needs, by
    // ignoring the backend. The inner function owns call through its capture; holding it by
    // reference would leave the row with a dangling reference as soon as the helper returns.
    t.push_back(PageMethod{std::move(name), std::move(params), 20, false,
                           [call = std::move(call)](Backend&, Args a) { return call(a); }});
  };
  s20("image_preview_url", {{"file_path", std::nullopt}}, [](Args a) { return servers::image_preview_url(a[0]); });
  s20("release_image_previews", {}, [](Args) { return servers::release_image_previews(); });
  s20("image_preview_remote_url", {{"url", std::nullopt}}, [](Args a) { return servers::image_preview_remote_url(a[0]); });
  s20("park_remote_image_previews", {}, [](Args) { return servers::park_remote_image_previews(); });
  s20("release_remote_image_previews", {}, [](Args) { return servers::release_remote_image_previews(); });
  s20("start_video_server", {{"file_path", std::nullopt}}, [](Args a) { return servers::start_video_server(a[0]); });
  s20("stop_video_server", {}, [](Args) { return servers::stop_video_server(); });

  // ---- Subsystem 21: Local IPC and browser-extension bridge (process-wide, not Backend state) ----
  auto s21 = [&t](std::string name, std::vector<PageParam> params, std::function<Json(const std::vector<Json>&)> call) {
    // The same adaptation as for the media servers, under number 21: the row owns the function and
    // drops the backend it is given.
    t.push_back(PageMethod{std::move(name), std::move(params), 21, false,
                           [call = std::move(call)](Backend&, Args a) { return call(a); }});
  };
  s21("extension_files_available", {}, [](Args) { return ipc::extension_files_available(); });
  s21("show_extension_files", {{"browser", std::nullopt}}, [](Args a) { return ipc::show_extension_files(a[0]); });
  // The row name is what callers use and need not match the function behind it: the next row,
  // extension_link_state, runs extension_link_state_payload.
  s21("extension_link_state", {}, [](Args) { return ipc::extension_link_state_payload(); });
  s21("extension_browsers", {}, [](Args) { return ipc::extension_browsers(); });
  s21("extension_install", {{"key", std::nullopt}}, [](Args a) { return ipc::extension_install(a[0]); });

  // ---- Subsystem 22: Desktop integration and notifications ----
  t.push_back({"register_context_menu", {}, 22, false, [](Backend& b, Args) { return b.register_context_menu(); }});
  t.push_back({"unregister_context_menu", {}, 22, false, [](Backend& b, Args) { return b.unregister_context_menu(); }});
  t.push_back({"is_context_menu_registered", {}, 22, false,
               [](Backend& b, Args) { return b.is_context_menu_registered(); }});
  // A notification without a target needs only two arguments; the backend then gets null as the
  // third.
  t.push_back({"notify_windows", {{"title", {}}, {"message", {}}, {"target_path", Json(nullptr)}}, 22, false,
               [](Backend& b, Args a) { return b.notify_windows(a[0], a[1], a[2]); }});
  t.push_back({"get_launch_at_startup", {}, 22, false, [](Backend& b, Args) { return b.get_launch_at_startup(); }});
  t.push_back({"set_launch_at_startup", {{"enabled", {}}}, 22, false,
               [](Backend& b, Args a) { return b.set_launch_at_startup(a[0]); }});

  // ---- Subsystem 23: Account sign-in ----
  t.push_back({"account_get", {}, 23, false, [](Backend& b, Args) { return b.account_get(); }});
  // Binding is by position and the row does not look at the contents, so swapped values would be
  // passed on without an error. The order here is email, password.
  t.push_back({"account_sign_in", {{"email", {}}, {"password", {}}}, 23, false,
               [](Backend& b, Args a) { return b.account_sign_in(a[0], a[1]); }});
  // The name comes first here, so the email is a[0] when signing in and a[1] when creating an
  // account. Changing the parameter list means changing the function's indexes and the callers
  // together.
  t.push_back({"account_create", {{"name", {}}, {"email", {}}, {"password", {}}}, 23, false,
               [](Backend& b, Args a) { return b.account_create(a[0], a[1], a[2]); }});
  t.push_back({"account_accept_terms", {}, 23, false, [](Backend& b, Args) { return b.account_accept_terms(); }});
  t.push_back({"account_reset_password", {{"email", {}}}, 23, false,
               [](Backend& b, Args a) { return b.account_reset_password(a[0]); }});
  t.push_back({"account_sign_in_google", {}, 23, false, [](Backend& b, Args) { return b.account_sign_in_google(); }});
  t.push_back({"account_cancel_google", {}, 23, false, [](Backend& b, Args) { return b.account_cancel_google(); }});
  t.push_back({"account_sign_out", {}, 23, false, [](Backend& b, Args) { return b.account_sign_out(); }});

  // ---- Subsystem 24: Diagnostics, crash reports and telemetry ----
  t.push_back({"export_diagnostic_report", {}, 24, false, [](Backend& b, Args) { return b.export_diagnostic_report(); }});
  t.push_back({"telemetry_count", {{"key", {}}}, 24, false, [](Backend& b, Args a) { return b.telemetry_count(a[0]); }});
  t.push_back({"report_preview", {}, 24, false, [](Backend& b, Args) { return b.report_preview(); }});
  // attach_log defaults to true, so a caller that does not want the log attached has to pass false
  // explicitly. A call with a kind and a message only arrives as kind, message, true, null, null.
  t.push_back({"send_report",
               {{"kind", {}}, {"message", {}}, {"attach_log", Json(true)}, {"error_code", Json()}, {"context", Json()}},
               24, false, [](Backend& b, Args a) { return b.send_report(a[0], a[1], a[2], a[3], a[4]); }});
  t.push_back({"open_support_link", {}, 24, false, [](Backend& b, Args) { return b.open_support_link(); }});

  // ---- Subsystem 17: Native player engine ----
  auto s17 = [&t](std::string name, std::vector<PageParam> params,
                  std::function<Json(Backend&, const std::vector<Json>&)> call) {
    // Same shape as the helper for subsystem 16, with number 17. It refers to the local table, so
    // it may be used only inside this function.
    t.push_back(PageMethod{std::move(name), std::move(params), 17, false, std::move(call)});
  };
  s17("player_available", {}, [](Backend& b, Args) { return b.player_available(); });
  s17("player_open", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_open(a[0]); });
  s17("player_state", {}, [](Backend& b, Args) { return b.player_state(); });
  s17("player_tracks", {}, [](Backend& b, Args) { return b.player_tracks(); });
  s17("player_command", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_command(a[0]); });
  s17("player_close", {}, [](Backend& b, Args) { return b.player_close(); });
  s17("player_cancel_open", {}, [](Backend& b, Args) { return b.player_cancel_open(); });
  s17("player_release", {}, [](Backend& b, Args) { return b.player_release(); });
  s17("audio_spectrum", {{"path", std::nullopt}}, [](Backend& b, Args a) { return b.audio_spectrum(a[0]); });
  s17("audio_waveform", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.audio_waveform(a[0]); });
  // Pushed directly because this row carries number 18, and the helper above would stamp it with
  // 17.
  t.push_back({"player_diag", {{"params", std::nullopt}}, 18, false, [](Backend& b, Args a) { return b.player_diag(a[0]); }});

  // ---- Subsystem 18: Native player composition ----
  auto s18 = [&t](std::string name, std::vector<PageParam> params,
                  std::function<Json(Backend&, const std::vector<Json>&)> call) {
    t.push_back(PageMethod{std::move(name), std::move(params), 18, false, std::move(call)});
  };
  s18("player_fullscreen", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_fullscreen(a[0]); });
  // Unlike player_fullscreen, this one may be called with no argument and then gets null. An
  // explicit null gives the same result.
  s18("player_fullscreen_figer", {{"params", Json(nullptr)}},
      [](Backend& b, Args a) { return b.player_fullscreen_figer(a[0]); });
  s18("player_fullscreen_degeler", {{"params", Json(nullptr)}},
      [](Backend& b, Args a) { return b.player_fullscreen_degeler(a[0]); });
  s18("player_switch", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_switch(a[0]); });
  s18("player_show", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_show(a[0]); });
  s18("player_move", {{"params", std::nullopt}}, [](Backend& b, Args a) { return b.player_move(a[0]); });
  // params is optional when hiding but required by player_show, so a caller cannot treat the two
  // as symmetrical: [] is accepted here and refused there.
  s18("player_hide", {{"params", Json(nullptr)}}, [](Backend& b, Args a) { return b.player_hide(a[0]); });

  // ---- Subsystem 25: Self-update ----
  // These take no arguments; extra ones from the page are ignored.
  t.push_back({"get_app_version", {}, 25, false, [](Backend& b, Args) { return b.get_app_version(); }, "", true});
  t.push_back({"get_app_update_state", {}, 25, false, [](Backend& b, Args) { return b.get_app_update_state(); }, "", true});
  t.push_back({"take_updated_notice", {}, 25, false, [](Backend& b, Args) { return b.take_updated_notice(); }, "", true});
  t.push_back({"check_app_update", {}, 25, false, [](Backend& b, Args) { return b.check_app_update(); }, "", true});
  t.push_back({"install_app_update", {}, 25, false, [](Backend& b, Args) { return b.install_app_update(); }, "", true});

  // The rows keep only the functions moved into them, not the helpers that refer to the local
  // table, so nothing in the returned value points back into this function.
  return t;
}

}  // namespace tarv::app
