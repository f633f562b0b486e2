#include "app/config_startup.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "config/runtime.h"
#include "convert/backend_convert.h"
#include "convert/frames.h"
#include "download/pipeline_services.h"
#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "mediainfo/media_report.h"
#ifndef _WIN32
#endif
#include "plateforme/plateforme_process.h"
#include "tools/node_runtime.h"
#include "tools/tool_paths.h"

namespace tarv::app {
namespace fs = std::filesystem;

void resolve_tools_for_startup() {
  // The tools manager settles the four paths and puts ffmpeg's folder first on PATH; the encoder policy
  // and the media report keep their own copies of the ffmpeg and ffprobe paths.
  auto t = tools::resolve_tool_paths();
  if (!t.ffmpeg.empty()) ffmpeg::set_ffmpeg_path(foundation::path_to_utf8(t.ffmpeg));
  if (!t.ffprobe.empty()) {
    ffmpeg::set_ffprobe_path(foundation::path_to_utf8(t.ffprobe));
    mediainfo::set_ffprobe_path(foundation::path_to_utf8(t.ffprobe));
  }
}

void register_conversions() {
  download::set_gif_converter(convert::gif_converter_in_job);
  download::set_image_converter(convert::image_converter_in_job);
  download::set_frames_pipeline(convert::pipeline_frames_url);
  // No maker for the HDR frame render: the Linux off-screen engine's screenshots are libmpv's software
  // conversion of the decoded frame, which does not tone-map (an HDR10 frame with its mastering data came out
  // with its highlights clipped), so an HDR frame is tone-mapped by ffmpeg's chain instead.
}

void settle_install_and_tools(const std::vector<std::string>& argv, const ToolResolver& resolve_tools,
                              const StartupMark& mark) {
  auto paths = foundation::app_paths();
  auto note = [&](const char* label) {
    if (mark) mark(label);
  };

  config::StartupValues v;
  v.html_path = paths.base_dir;
  for (auto part : config::HTML_RELATIVE_PARTS) v.html_path /= foundation::path_from_utf8(part);
  if (resolve_tools) resolve_tools();
  else resolve_tools_for_startup();
  note("binary_paths_resolved");
  // Every yt-dlp run, whoever starts it, is handed its JavaScript runtime (installed on first use on Windows).
  plateforme::set_ytdlp_runtime_hook(tools::with_js_runtime);
  register_conversions();

  // Under the data root, not the data folder: TARV_DATA_DIR does not move the sign-in profile.
  if (paths.auth_profile_dir.empty()) {
    paths.auth_profile_dir =
        paths.user_data_root / foundation::path_from_utf8(std::string(config::AUTH_PROFILE_DIR_NAME));
    foundation::set_app_paths(paths);
  }

  std::vector<std::string> rest;
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  auto args = config::scan_startup_arguments(rest, cwd);
  v.startup_history = args.history;
  config::set_startup_values(v);
  config::set_startup_file(args.file);
  config::set_startup_files(args.files, args.missing);

  config::reset_detected_browser();
  note("browser_detection_deferred");
}

}  // namespace tarv::app
