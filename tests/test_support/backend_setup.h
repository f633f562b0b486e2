// The set-up every test of a real Backend shares: the program's folders all inside one temporary data
// folder (log included) and the system's tools from /usr/bin. Header-only: the tests that include it link
// the tools library themselves.
#pragma once
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "tools/tool_paths.h"

namespace tarv::testing {

// Documents, data, profile, tool and install folders under `data`; the app log at data/app.log.
inline void use_data_folder(const std::filesystem::path& data) {
  foundation::AppPaths p;
  p.documents_dir = data;
  p.user_data_root = data;
  p.auth_profile_dir = data / "AuthProfile";
  p.persistent_bin_dir = data / "bin";
  p.base_dir = data / "base";
  foundation::set_app_paths(p);
  foundation::setup_app_logger(data / "app.log");
}

// ffmpeg, ffprobe and gallery-dl from /usr/bin; yt-dlp from `ytdlp` (a test may put a stand-in there).
inline void use_system_tools(const std::string& ytdlp = "/usr/bin/yt-dlp") {
  tools::ToolPaths t;
  t.ffmpeg = "/usr/bin/ffmpeg";
  t.ffprobe = "/usr/bin/ffprobe";
  t.ytdlp = ytdlp;
  t.gallery_dl = "/usr/bin/gallery-dl";
  tools::set_tool_paths(t);
}

}  // namespace tarv::testing
