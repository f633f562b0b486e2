// Rows of the main window and shell (app/shell_methods.h).
#include "app/pageapi/rows.h"
#include "app/shell_common/shell_methods.h"

namespace tarv::app::pageapi {

// Adds the window, taskbar, file and folder-picking calls to the page's method table. Each row
// pairs a name and parameter list with a lambda that passes the arguments by position to the shell
// function of the same name and returns its Json unchanged. Nothing runs here: the lambdas are
// stored in t for later calls.
void add_shell_rows(Rows& t) {
  auto row = [&t](std::string name, std::vector<PageParam> params, std::function<Json(Args)> call) {
    t.push_back(plain_row(std::move(name), std::move(params), owner::shell, std::move(call)));
  };
  row("get_startup_file", {}, [](Args) { return get_startup_file(); });
  row("window_minimize", {}, [](Args) { return window_minimize(); });
  row("window_toggle_maximize", {}, [](Args) { return window_toggle_maximize(); });
  row("window_close", {}, [](Args) { return window_close(); });
  row("window_state", {}, [](Args) { return window_state(); });
  row("window_reveal", {}, [](Args) { return window_reveal(); });
  row("window_start_move", {}, [](Args) { return window_start_move(); });
  row("window_start_resize", {{"edge", {}}}, [](Args a) { return window_start_resize(a[0]); });
  row("resize_window", {{"mode", {}}}, [](Args a) { return resize_window(a[0]); });
  row("apply_resize_instant", {{"mode", {}}}, [](Args a) { return apply_resize_instant(a[0]); });
  row("flash_taskbar_icon", {}, [](Args) { return flash_taskbar_icon(); });
  // The lambda reads a[1] unchecked, so an omitted state must already have been filled in with its
  // default, "normal"; progress has no default.
  row("set_taskbar_progress", {{"progress", std::nullopt}, {"state", Json("normal")}},
      [](Args a) { return set_taskbar_progress(a[0], a[1]); });
  // delete_file needs the Backend, which the row helper's Args-only callback can't receive, so
  // this row is built field by field.
  t.push_back({"delete_file", {{"file_path", std::nullopt}}, owner::shell, false, [](Backend& b, Args a) {
                 return delete_file(b, a[0]);
               }});
  row("create_directory", {{"dir_path", std::nullopt}}, [](Args a) { return create_directory(a[0]); });
  row("count_images_in_folder", {{"folder_path", std::nullopt}}, [](Args a) { return count_images_in_folder(a[0]); });
  row("check_output_folder", {{"folder_path", std::nullopt}}, [](Args a) { return check_output_folder(a[0]); });
  row("get_desktop_shell", {}, [](Args) { return get_desktop_shell(); });
  row("browse_input", {}, [](Args) { return browse_input(); });
  // Json() is a default of null, unlike std::nullopt, which gives no default: left out, both
  // arguments mean null.
  row("browse_output", {{"default_filename", Json()}, {"directory", Json()}},
      [](Args a) { return browse_output(a[0], a[1]); });
  row("browse_media_folder", {}, [](Args) { return browse_media_folder(); });
  row("set_frame_scheme", {{"scheme", std::nullopt}}, [](Args a) { return set_frame_scheme(a[0]); });
  row("set_dark_frame", {{"on", std::nullopt}}, [](Args a) { return set_dark_frame(a[0]); });
}

}  // namespace tarv::app::pageapi
