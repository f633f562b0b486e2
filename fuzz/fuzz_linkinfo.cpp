// Fuzz targets of the link probes' readers of outside text. FUZZ_LINKINFO=1: the link card of yt-dlp output
// (the first line is the link). 2: gallery-dl's -j answer, the count lines and the sign-in words. 3: the info
// JSON store of any link (first line the link) in a private folder, with its lookup. 4: the key and tag scanners.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "infocache/infocache.h"
#include "download/link_probe.h"
#include "foundation/paths.h"

namespace {

std::pair<std::string, std::string> split_first(const std::string& text) {
  auto nl = text.find('\n');
  if (nl == std::string::npos) return {text, ""};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
#if FUZZ_LINKINFO == 1
  auto [url, output] = split_first(text);
  (void)tarv::download::summarize_video_info_output(url, output, std::nullopt, false, false, nullptr);
  (void)tarv::download::summarize_video_info_output(url, output, 2, true, true,
                                                    [] { return std::make_pair(true, tarv::Json::object()); });
#elif FUZZ_LINKINFO == 2
  (void)tarv::download::walk_gallery_json(text);
  (void)tarv::download::counted_lines(text);
  (void)tarv::download::gallery_sign_in_error(text);
#elif FUZZ_LINKINFO == 3
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tarv-fuzz-infocache-" + std::to_string(::getpid()));
    tarv::foundation::AppPaths p;
    p.documents_dir = d;
    tarv::foundation::set_app_paths(p);
    return d;
  }();
  auto [url, output] = split_first(text);
  for (const auto& path : tarv::infocache::store_url_info_json(url, output, "anon", 1e9)) {
    if (path.parent_path() != tarv::infocache::_info_json_dir()) __builtin_trap();  // never outside the cache
  }
  if (auto key = tarv::infocache::url_info_json_key(url))
    (void)tarv::infocache::reusable_info_json(*key, "anon", 1e9 + 1);
  (void)tarv::infocache::store_info_json(output, "anon", 1e9);
#else
  auto [first, rest] = split_first(text);
  (void)tarv::infocache::url_info_json_key(first, tarv::Json(rest));
  (void)tarv::infocache::info_json_key_for_url(first);
  (void)tarv::infocache::info_json_auth_tag_for({first, rest}, rest);
  (void)tarv::infocache::info_json_auth_tag_for({text});
  (void)tarv::infocache::is_stale_info_json_error(text);
  tarv::Json info = tarv::Json::parse(rest, nullptr, false);
  if (!info.is_discarded()) {
    (void)tarv::infocache::_info_json_min_expire(info);
    (void)tarv::infocache::_format_urls_min_expire(info);
  }
  (void)tarv::download::probe_link(tarv::Json(first));
  (void)tarv::download::is_playlist_link(first);
#endif
  return 0;
}
