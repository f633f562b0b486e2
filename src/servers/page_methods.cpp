#include "servers/page_methods.h"

#include "ffmpeg/media_sniff.h"
#include "servers/image_server.h"

namespace tarv::servers {

Json image_preview_url(const Json& file_path) {
  try {
    if (!file_path.is_string()) return Json{{"ok", false}, {"error", "File not found"}};
    // The page's one input rule: a picture by its content, in no hidden place, outside the program's own.
    if (auto bad = ffmpeg::page_input_problem(file_path.get<std::string>()))
      return Json{{"ok", false}, {"error", ffmpeg::page_input_refusal(*bad)}};
    return image_viewer().url_for(file_path.get<std::string>());
  } catch (...) {
    return Json{{"ok", false}, {"error", "Unable to read image"}};
  }
}

Json release_image_previews() {
  try {
    image_viewer().release();
  } catch (...) {
    // The page asked for a release; an answer is given whatever the viewer did.
  }
  return Json{{"ok", true}};
}

Json image_preview_remote_url(const Json& url) {
  try {
    if (!url.is_string()) return Json{{"ok", false}, {"error", "Invalid image URL"}};
    return image_viewer().url_for_remote(url.get<std::string>());
  } catch (...) {
    return Json{{"ok", false}, {"error", "Unable to load image"}};
  }
}

Json park_remote_image_previews() {
  try {
    image_viewer().park_remote();
  } catch (...) {
    // The page asked for a release; an answer is given whatever the viewer did.
  }
  return Json{{"ok", true}};
}

Json release_remote_image_previews() {
  bool released = false;
  try {
    released = image_viewer().release_remote("input change");
  } catch (...) {
    // The page asked for a release; released stays false.
  }
  return Json{{"ok", true}, {"released", released}};
}

}  // namespace tarv::servers
