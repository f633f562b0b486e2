// The page API as the product defines it: every method the page may call, its owner, its positional
// parameters in order and the default of each optional one (JSON text; no "=" means required).
// One line per method: "owner name param[=default] ...". The table test checks the registered rows against
// it in both directions.
//
// PAGE_API_REACHED_OTHERWISE names the methods that no module of the page calls through ui/src/api.ts (a
// module the page's entry loads, in its code), each with the route that reaches it instead and why
// ("name: via METHOD, FILE, FUNCTION: reason", where the page calls METHOD and FILE calls FUNCTION behind it;
// or "name: no-op: reason"). The test checks that each route exists. A method neither called by the page nor
// listed here fails the method-list test, and so does a listed one the page does call, or one whose reason is
// that it is not wired yet: a gap is wired into the page, not marked.
#pragma once

namespace tarv::testing {

inline constexpr const char* PAGE_API_REFERENCE = R"(
1 save_app_settings settings_json
1 load_app_settings
1 save_settings settings
1 get_settings
1 save_custom_presets presets_json
1 load_custom_presets
1 save_custom_gif_presets presets_json
1 load_custom_gif_presets
1 save_custom_image_presets presets_json
1 load_custom_image_presets
1 export_presets_dialog is_gif_mode is_image_mode=false
1 log_frontend level message
1 get_history
1 add_to_history item
1 remove_history_item item_id
1 clear_history
4 update_binaries
4 get_ytdlp_version
4 update_gallery_dl
4 get_gallery_dl_version
4 get_update_status
4 check_for_updates components=null
5 get_last_run_commands
5 report_frontend_ready
5 run_ffmpeg args signal_completion=true progress_range=[0,100] cleanup_input_path=null
5 run_ytdlp args signal_completion=true progress_range=[0,100] cookies_txt=null gallery_dl_range=null confirmed_image_gallery=false gallery_expected_count=null gallery_images_only=false gallery_convert_to_temp=false gallery_title=null
5 cancel_download
5 pause_download
5 resume_download
6 probe_video_encoders names job_log=true
6 list_gpu_adapters
7 open_file path alternates=null
7 open_file_location path
7 start_download command cookies_txt=null gallery_dl_range=null confirmed_image_gallery=false gallery_expected_count=null gallery_images_only=false
8 probe_gallery_post url cookies_txt=null
8 get_gallery_post_preview url cookies_txt=null quoted=false
8 cancel_video_info
8 start_video_info_batch batch_id targets skip_cookies=false
8 get_playlist_urls playlist_url
8 get_video_info url skip_cookies=false playlist_item_index=null cookies_txt=null
9 fetch_remote_thumbnail image_url page_url
9 open_auth_window service url
9 check_auth_status
9 verify_service_session service_name
9 delete_service_cookies service_name
9 clean_auth_profile
10 run_gif_conversion gif_params progress_range=[0,100]
11 run_image_conversion image_params progress_range=[0,100]
11 release_frame_video cle
11 frame_thumbnail params
11 player_capture_frame
11 player_pick_color fx fy
13 get_media_details file_path
14 list_media_files folder_path
14 list_selection_subtitle_languages input_path
14 list_subtitle_tracks file_path
14 probe_input_kinds paths
14 get_local_file_info file_path
14 generate_thumbnail file_path
14 get_output_specs file_path input_name=null
15 generate_contact_sheet params
15 save_contact_sheet_image params
15 cancel_contact_sheet_frames
15 contact_sheet_frames params
16 get_desktop_shell
16 browse_input
16 browse_output default_filename=null directory=null
16 browse_media_folder
16 set_frame_scheme scheme
16 set_dark_frame on
16 get_startup_file
16 delete_file file_path
16 create_directory dir_path
16 count_images_in_folder folder_path
16 check_output_folder folder_path
16 flash_taskbar_icon
16 window_minimize
16 window_toggle_maximize
16 window_close
16 window_state
16 window_reveal
16 window_start_move
16 window_start_resize edge
16 set_taskbar_progress progress state="normal"
16 apply_resize_instant mode
16 resize_window mode
17 player_available
17 player_open params
17 player_state
17 player_tracks
17 player_command params
17 player_close
17 player_cancel_open
17 player_release
17 audio_spectrum path
17 audio_waveform params
18 player_diag params
18 player_fullscreen params
18 player_fullscreen_figer params=null
18 player_fullscreen_degeler params=null
18 player_switch params
18 player_show params
18 player_move params
18 player_hide params=null
20 image_preview_url file_path
20 release_image_previews
20 image_preview_remote_url url
20 park_remote_image_previews
20 release_remote_image_previews
20 start_video_server file_path
20 stop_video_server
21 extension_files_available
21 show_extension_files browser
21 extension_link_state
21 extension_browsers
21 extension_install key
22 register_context_menu
22 unregister_context_menu
22 is_context_menu_registered
22 notify_windows title message target_path=null
22 get_launch_at_startup
22 set_launch_at_startup enabled
23 account_get
23 account_sign_in email password
23 account_create name email password
23 account_accept_terms
23 account_reset_password email
23 account_sign_in_google
23 account_cancel_google
23 account_sign_out
24 export_diagnostic_report
24 telemetry_count key
24 report_preview
24 send_report kind message attach_log=true error_code=null context=null
24 open_support_link
25 get_app_version
25 get_app_update_state
25 take_updated_notice
25 check_app_update
25 install_app_update
)";

inline constexpr const char* PAGE_API_REACHED_OTHERWISE = R"(
save_app_settings: via save_settings, src/foundation/settings.cpp, save_app_settings: the text form of save_settings, which stores the settings object through it
load_app_settings: via get_settings, src/foundation/settings.cpp, load_app_settings: the text form of get_settings, which reads the settings through it
update_binaries: via check_for_updates, src/tools/update_calls.cpp, update_binaries: a step of check_for_updates (the "yt-dlp" component) and of the automatic tool update loop
update_gallery_dl: via check_for_updates, src/tools/update_calls.cpp, update_gallery_dl: a step of check_for_updates (the "gallery-dl" component) and of the automatic tool update loop
run_ffmpeg: via start_download, src/download/dispatch.cpp, run_ffmpeg: start_download runs each ffmpeg phase of a job command through it
run_ytdlp: via start_download, src/download/dispatch.cpp, run_ytdlp: start_download runs each yt-dlp phase of a job command through it
run_image_conversion: via start_download, src/convert/frame_videos.cpp, run_image_conversion: start_download's image and frame pipelines run it inside their job
run_gif_conversion: via start_download, src/convert/backend_convert.cpp, run_gif_conversion: start_download's GIF pipelines run it inside their job
resize_window: no-op: answers ok and changes nothing; the window follows its own size
apply_resize_instant: no-op: answers ok and changes nothing; the window follows its own size
delete_file: via start_download, src/jobs/job_runner.cpp, remove_by_rule: the clean-up it serves is done inside start_download's jobs, under the same removal rule, so the page deletes nothing
player_open: via player_show, src/player/composition.cpp, player_open: player_show and player_switch open the source inside the composition
player_tracks: via player_show, src/player/backend_player.cpp, _filtrer_pistes_audio_url: player_show's answer and the media message carry the tracks, through the same filter
player_close: via player_hide, src/player/composition.cpp, player_close: player_hide closes the engine it does not keep
)";

}  // namespace tarv::testing
