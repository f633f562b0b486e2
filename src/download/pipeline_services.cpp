/*
 * Keeps the replaceable converters and the frame pipeline behind one mutex, and reads a local
 * file's codecs from its info card. The getters return copies, so a conversion runs without
 * holding the lock and a later setter does not disturb it.
 */
#include "download/pipeline_services.h"

#include <mutex>

#include "mediainfo/local_input.h"

namespace tarv::download {
namespace {
std::mutex mu;
Converter gif, image;
FramesPipeline frames;
}  // namespace

LocalCodecs read_local_codecs(const std::string& path) {
  // The local file card's own probe: its vcodec/acodec keys are the codecs the edit-safe rewrite needs.
  LocalCodecs out;
  try {
    Json card = mediainfo::get_local_file_info(path);
    if (card.value("ok", false) != true) return out;
    out.ok = true;
    out.vcodec = card.value("vcodec", "");
    out.acodec = card.value("acodec", "");
  } catch (...) {
    // A fresh value, because ok may already be true when reading a codec key throws.
    return {};
  }
  return out;
}

void set_gif_converter(Converter c) {
  std::lock_guard l(mu);
  gif = std::move(c);
}
void set_image_converter(Converter c) {
  std::lock_guard l(mu);
  image = std::move(c);
}
void set_frames_pipeline(FramesPipeline p) {
  std::lock_guard l(mu);
  frames = std::move(p);
}
Converter gif_converter() {
  std::lock_guard l(mu);
  return gif;
}
Converter image_converter() {
  std::lock_guard l(mu);
  return image;
}
FramesPipeline frames_pipeline() {
  std::lock_guard l(mu);
  return frames;
}

}  // namespace tarv::download
