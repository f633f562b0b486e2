/*
 * Reads the text form of a job command and turns it into values the rest of the program can use.
 * job_form tells the kind of job by its marker, the splitting functions cut out the parameter
 * text, and parse_pairs turns "key=value|key=value" into a ParamMap. The GIF and image builders
 * read that map through param and fill in defaults as JSON, and gif_pipeline_output uses it to
 * name the result. The remaining functions decode percent escapes and recover the page name and
 * title from a yt-dlp record of a page with one embedded video.
 */
#include "foundation/os_files.h"
#include "linkrules/jobcommand.h"

#include <algorithm>
#include <filesystem>

#include "linkrules/titles.h"
#include "foundation/folders.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"

namespace tarv::linkrules {

// The markers are tried in a fixed order and the first hit wins, wherever it stands in the
// command, so reordering the tests changes the answer for a command that holds two of them.
// Anything unrecognised, even an empty command, counts as plain ffmpeg.
JobForm job_form(std::string_view command) {
  auto has = [&](std::string_view m) { return command.find(m) != std::string_view::npos; };
  if (has(GIF_LOCAL_MARKER)) return JobForm::GifLocal;
  if (has(IMAGE_LOCAL_MARKER)) return JobForm::ImageLocal;
  if (has(GIF_URL_MARKER)) return JobForm::GifUrl;
  if (has(URL_MEDIA_MARKER)) return JobForm::UrlMedia;
  if (has(IMAGE_FRAMES_URL_MARKER)) return JobForm::ImageFramesUrl;
  if (has(IMAGE_CONVERSION_MARKER)) return JobForm::ImageConversion;
  // str.strip() white space, then the tool name and exactly one space.
  size_t b = command.find_first_not_of(" \t\n\r\v\f");
  if (b != std::string_view::npos && command.substr(b, 7) == "yt-dlp ") return JobForm::PlainYtdlp;
  return JobForm::PlainFfmpeg;
}

// Gives one piece more than there are markers, keeping empty ones: "a||b" on "|" gives "a", "" and
// "b". The marker must not be empty, because it would be found at pos each time and the loop would
// not advance.
std::vector<std::string> split_on(std::string_view text, std::string_view marker) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + marker.size();
  }
}

// The text after the first marker, up to the second if there is one, otherwise to the end of the
// command. Without a marker it is empty.
std::string params_between_markers(std::string_view command, std::string_view marker) {
  auto pieces = split_on(command, marker);
  return pieces.size() > 1 ? pieces[1] : std::string();
}

// Later markers stay in the second half. An empty second half means either no marker or nothing
// after it.
std::pair<std::string, std::string> cut_at_first(std::string_view command, std::string_view marker) {
  size_t at = command.find(marker);
  if (at == std::string_view::npos) return {std::string(command), std::string()};
  return {std::string(command.substr(0, at)), std::string(command.substr(at + marker.size()))};
}

ParamMap parse_pairs(std::string_view text) {
  ParamMap map;
  for (const auto& piece : split_on(text, "|")) {
    // Only the first "=" splits, so "dither=dither=bayer" gives the key "dither" and the value
    // "dither=bayer". A piece without "=" is dropped.
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != map.end()) {
      // A repeated key takes the later value but keeps its first position.
      it->second = value;
    } else {
      map.emplace_back(std::move(key), std::move(value));
    }
  }
  return map;
}

// A key given with an empty value answers "", not none, so callers' value_or defaults apply only
// to a key that is absent.
std::optional<std::string> param(const ParamMap& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return v;
  return std::nullopt;
}

Json gif_params_from(const ParamMap& m) {
  auto get = [&](const char* key, const char* def) { return param(m, key).value_or(def); };
  std::string dither = get("dither", "dither=sierra2_4a");
  // Both spellings are accepted: "bayer" becomes "dither=bayer", and a value that already has the
  // prefix is left alone.
  if (param(m, "dither") && dither.rfind("dither=", 0) != 0) dither = "dither=" + dither;
  auto loop = param(m, "loop");
  auto alpha = param(m, "alpha");
  return Json{
      {"input_path", get("input", "")},
      {"output_path", get("output", "")},
      {"clip_args", get("clip_args", "")},
      {"fps", get("fps", "15")},
      {"height", get("res", "480")},
      {"scale_algo", get("scale", "lanczos")},
      {"colors", get("colors", "256")},
      {"dither", dither},
      {"loop_arg", (loop && *loop == "0") ? "-loop -1" : "-loop 0"},
      {"alpha_arg", (alpha && *alpha == "1") ? "alpha_threshold=128" : ""},
      {"optimize", get("optimize", "-O2")},
      {"lossy", get("lossy", "0")},
      {"size_limit_mb", get("sizelimit", "0")},
      {"speed", get("speed", "1")},
      {"direction", get("direction", "forward")},
      {"palette", get("palette", "global")},
      {"crop", get("crop", "")},
  };
}

// Works as an allow list for image_params_local_from: a key not named here never reaches the image
// parameters.
bool is_image_setting_key(std::string_view key) {
  static constexpr std::string_view KEYS[] = {"container",   "quality",     "chroma_subsampling",
                                              "compression", "predictor",   "lossless",
                                              "preset",      "color_depth", "colors",
                                              "dither",      "transform",   "metadata",
                                              "rotate",      "crop_ratio",  "max_edge",
                                              "background",  "frame_time",  "crop"};
  for (auto k : KEYS)
    if (k == key) return true;
  return false;
}

Json image_params_local_from(const ParamMap& m) {
  Json p = {{"input_paths", Json::array({param(m, "input").value_or("")})},
            {"output_path", param(m, "output").value_or("")},
            {"container", param(m, "container").value_or("jpeg")}};
  // Settings that were not given stay absent from the JSON. The container is skipped because it
  // was set above, with its default.
  for (const auto& [k, v] : m)
    if (k != "container" && is_image_setting_key(k)) p[k] = v;
  return p;
}

std::optional<std::string> output_path_of(std::string_view download_command) {
  // Only a double-quoted path is recognised, and the first one wins when there are several.
  static const foundation::Regex re(R"re(-o\s+"([^"]+)")re");
  auto m = re.search(download_command);
  if (!m) return std::nullopt;
  return m->group(1);
}

std::string percent_decode_bytes(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands, so "100%" is unchanged. Decoding is
    // a single pass: "%2541" gives "%41", not "A". A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string percent_decode(std::string_view text) {
  // Invalid sequences become U+FFFD, as a UTF-8 decode with replacement does.
  return foundation::utf8_replace_invalid(percent_decode_bytes(text));
}

std::string first_chars(std::string_view text, size_t n) { return std::string(foundation::utf8_prefix(text, n)); }

// Answers the page's own name when the record is the sole video embedded in it, recognised by an
// id made of that name plus "-1". For a page ending in "my%20clip.html" the name is "my clip", and
// the id must be "my clip-1".
std::optional<std::string> single_page_embed_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text("_type");
  if (!type.empty() && type != "video") return std::nullopt;
  // The first of a page's several videos is numbered "-1" too: its record counts the page's entries.
  for (const char* count : {"n_entries", "playlist_count"})
    if (auto it = record.find(count); it != record.end() && it->is_number() && it->get<double>() > 1)
      return std::nullopt;
  // The generic reader hands a page's <video> elements to its HTML5 embed reader.
  const std::string reader = text("extractor_key");
  if (reader != "Generic" && reader != "HTML5MediaEmbed") return std::nullopt;
  std::string page = text("webpage_url");
  while (!page.empty() && page.back() == '/') page.pop_back();
  if (auto slash = page.rfind('/'); slash != std::string::npos) page = page.substr(slash + 1);
  // As os.path.splitext: the last dot, unless it leads the name.
  if (auto dot = page.rfind('.'); dot != std::string::npos && dot > 0 && page.find_first_not_of('.') < dot)
    page = page.substr(0, dot);
  // Decoding comes after the cuts, so an encoded slash or dot is not taken for a separator:
  // "a%2Fb.html" gives "a/b".
  page = percent_decode(page);
  if (page.empty() || text("id") != page + "-1") return std::nullopt;
  return page;
}

std::optional<std::string> single_page_embed_title(const Json& record) {
  // Passing this check also proves that the record is an object, which the find below relies on.
  if (!single_page_embed_id(record)) return std::nullopt;
  static constexpr std::string_view one = " (1)";
  auto it = record.find("title");
  const std::string title = it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  // A title that is nothing but " (1)" is refused, as no text would remain. "Clip (1)" gives
  // "Clip".
  if (title.size() <= one.size() || title.compare(title.size() - one.size(), one.size(), one) != 0) return std::nullopt;
  return title.substr(0, title.size() - one.size());
}

// The name comes from the first source available: the title, then the "output" parameter, then the
// video's path. A title therefore overrides an explicit output.
std::string gif_pipeline_output(const ParamMap& m, const std::string& output_folder,
                                const std::optional<std::string>& title, const std::string& video_path) {
  auto label = [&](const char* key, const char* def) {
    std::string v = param(m, key).value_or(def);
    // Zero or empty means the source's value is kept, shown as "copy": res=0 with fps=15 ends the
    // name in "_copy_15.gif".
    return (v == "0" || v.empty()) ? std::string("copy") : v;
  };
  if (title && !title->empty()) {
    // Control characters, reserved device names and over-long titles never reach the file name.
    std::string t = safe_file_title(*title);
    std::string name = foundation::fit_file_name(t, "_" + label("res", "480") + "_" + label("fps", "15") + ".gif");
    return foundation::path_to_utf8(foundation::path_from_utf8(output_folder.empty() ? "." : output_folder) /
                                    foundation::path_from_utf8(name));
  }
  if (auto out = param(m, "output")) return *out;
  // Only the file's own extension changes: a folder named "x.mp4" stays, and a non-MP4 download never
  // yields its own path as the output (which the pipeline would then delete as its input).
  std::filesystem::path p(foundation::path_from_utf8(video_path));
  p.replace_extension(".gif");
  // An input that is already "a.gif" would come out unchanged, so it becomes "a.gif.gif".
  if (foundation::path_to_utf8(p) == video_path) p = foundation::path_from_utf8(video_path + ".gif");
  return foundation::path_to_utf8(p);
}

}  // namespace tarv::linkrules
