#include "download/pipeline_services.h"

#include <mutex>

#include "jobs/job_support.h"
#include "plateforme/child_process.h"

namespace tarv::download {
namespace {
std::mutex mu;
CodecReader codec_reader;
Converter gif, image;
FramesPipeline frames;
constexpr double LOCAL_PROBE_TIMEOUT_S = 60.0;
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
    return r ? r(path) : probe_codecs_with_ffprobe(path);
  } catch (...) {
    return {};
  }
}

LocalCodecs probe_codecs_with_ffprobe(const std::string& path) {
  LocalCodecs out;
  auto r = plateforme::run_capture({jobs::tool_path("ffprobe"), "-v", "error", "-print_format", "json", "-show_entries",
                                    "stream=codec_type,codec_name:stream_disposition=attached_pic", "-i", path},
                                   LOCAL_PROBE_TIMEOUT_S);
  if (!r.started || r.timed_out || r.exit_code != 0) return out;
  // ffprobe's JSON goes to stdout; a warning line on the merged stream would come before the object.
  auto brace = r.output.find('{');
  if (brace == std::string::npos) return out;
  Json doc = Json::parse(r.output.substr(brace), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  out.ok = true;
  for (const auto& st : doc.value("streams", Json::array())) {
    if (!st.is_object()) continue;
    std::string type = st.value("codec_type", "");
    std::string name = st.value("codec_name", "");
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    bool attached = st.contains("disposition") && st["disposition"].is_object() &&
                    st["disposition"].value("attached_pic", 0) == 1;
    if (type == "video" && !attached && out.vcodec.empty()) out.vcodec = name;
    if (type == "audio" && out.acodec.empty()) out.acodec = name;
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
