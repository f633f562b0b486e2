#include "download/pipeline_services.h"

#include <mutex>

#include "mediainfo/local_input.h"

namespace tarv::download {
namespace {
std::mutex mu;
CodecReader codec_reader;
Converter gif, image;
FramesPipeline frames;
}  // namespace

void set_codec_reader(CodecReader reader) {
  std::lock_guard l(mu);
  codec_reader = std::move(reader);
}

LocalCodecs read_local_codecs(const std::string& path) {
  CodecReader r;
  {
    std::lock_guard l(mu);
    r = codec_reader;
  }
  try {
    return r ? r(path) : codecs_from_local_card(path);
  } catch (...) {
    return {};
  }
}

LocalCodecs codecs_from_local_card(const std::string& path) {
  // The local file card's own probe: its vcodec/acodec keys are the codecs the edit-safe rewrite needs.
  Json card = mediainfo::get_local_file_info(path);
  LocalCodecs out;
  if (card.value("ok", false) != true) return out;
  out.ok = true;
  out.vcodec = card.value("vcodec", "");
  out.acodec = card.value("acodec", "");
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
