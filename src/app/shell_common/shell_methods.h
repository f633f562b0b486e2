// The page methods of the main window and shell, on both systems: window commands (through app::window_host(), or the
// platform's native window on Windows), the start-up file, taskbar and frame answers, the page's small file
// operations and the file dialogs. Each runs on its own bridge thread and never throws.
#pragma once
#include "foundation/json.h"
#include "jobs/fwd.h"

namespace tarv::app {

Json get_startup_file();
Json window_minimize();
Json window_toggle_maximize();
Json window_close();
Json window_state();
Json window_reveal();
Json window_start_move();
Json window_start_resize(const Json& edge);
Json resize_window(const Json& mode);
Json apply_resize_instant(const Json& mode);
Json flash_taskbar_icon();
Json set_taskbar_progress(const Json& progress, const Json& state);
Json set_frame_scheme(const Json& scheme);
Json set_dark_frame(const Json& on);
// Deletes a regular media or output file: one `backend`'s jobs reported, or one in the default output folder.
Json delete_file(jobs::Backend& backend, const Json& file_path);
// Makes a folder and its parents, only where a page's job may write (linkrules::output_folder_problem).
Json create_directory(const Json& dir_path);
Json count_images_in_folder(const Json& folder_path);
// Whether jobs can write into a folder the page names as their output: {ok: true, exists, writable}, or
// {ok: false, error} for one that is there but cannot be written (read-only, not the user's).
Json check_output_folder(const Json& folder_path);
Json get_desktop_shell();
Json browse_input();
Json browse_output(const Json& default_filename, const Json& directory);
Json browse_media_folder();

}  // namespace tarv::app
