#include "mediainfo/stream_facts.h"

#include <map>
#include <mutex>
#include <tuple>

#include "foundation/os_files.h"

namespace tarv::mediainfo {

namespace {

using Key = std::tuple<std::string, double, long long>;

std::mutex g_mutex;
std::map<Key, StreamFields> g_fields;

std::optional<Key> key_of(const std::string& path) {
  auto st = foundation::file_status(foundation::path_from_utf8(path));
  if (!st) return std::nullopt;
  return Key{path, st->mtime_s(), static_cast<long long>(st->size)};
}

}  // namespace

std::optional<StreamFields> remembered_stream_fields(const std::string& path) {
  auto key = key_of(path);
  if (!key) return std::nullopt;
  std::lock_guard lock(g_mutex);
  auto it = g_fields.find(*key);
  if (it == g_fields.end()) return std::nullopt;
  return it->second;
}

void remember_stream_fields(const std::string& path, const StreamFields& fields) {
  auto key = key_of(path);
  if (!key) return;
  std::lock_guard lock(g_mutex);
  if (g_fields.size() > 64) g_fields.clear();
  g_fields[*key] = fields;
}

std::optional<StreamFields> stream_fields_from_document(const Json& doc) {
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) return std::nullopt;
  for (const auto& st : doc["streams"]) {
    if (!st.is_object() || st.value("codec_type", Json("")) != Json("video")) continue;
    // ffprobe's order; a field its JSON leaves out (unknown) is printed by the plain form as "N/A" or
    // "unknown", which every reader of these fields takes as not known either.
    static const std::pair<const char*, const char*> NAMES[] = {
        {"sample_aspect_ratio", "N/A"}, {"pix_fmt", "unknown"},  {"color_transfer", "unknown"},
        {"color_primaries", "unknown"}, {"r_frame_rate", "0/0"}, {"avg_frame_rate", "0/0"}};
    StreamFields out;
    for (const auto& [name, absent] : NAMES) {
      auto it = st.find(name);
      if (it != st.end() && it->is_string()) out.emplace_back(name, it->get<std::string>());
      else if (it == st.end()) out.emplace_back(name, absent);
      else return std::nullopt;  // a form this reader does not know: let ffprobe be asked again
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace tarv::mediainfo
