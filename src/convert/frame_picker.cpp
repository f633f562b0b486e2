// The frame picker and colour picker: a thumbnail of one exact frame of a local video, the player's picture
// as a thumbnail, the colour under a point of the player's picture; the player-engine render of an HDR frame
// and the lossless render of HEIF tile grids.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "convert/frames.h"
#include "convert/gif_values.h"
#include "convert/image_conversion.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyfmt.h"
#include "jobs/backend.h"
#include "jobs/job_support.h"
#include "mediainfo/camera_raw.h"
#include "mediainfo/heif_file.h"
#include "plateforme/child_process.h"
#include "player/held_engines.h"
#include "player/open_path.h"
#include "player/mpv_binding.h"
#include "player/private_engine.h"
#include "player/moteur_video.h"

namespace tarv::convert {

namespace fs = std::filesystem;

namespace {

// Reads a finite or infinite value from a JSON number or from text that parse_py_float accepts;
// other kinds of value give none. Infinity gets through, so a caller that needs a finite time or a
// bounded point must test for it, as the callers below do.
std::optional<double> number_of(const Json& v) {
  std::optional<double> d;
  if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) d = parse_py_float(v.get<std::string>());
  // NaN has to stop here: std::max(0.0, NaN) yields 0.0, so a meaningless time would otherwise
  // become a request for the first frame.
  if (d && std::isnan(*d)) d.reset();
  return d;
}

// Deletes the file on every way out of the scope, early returns and exceptions included. It is
// declared before the path is known, and an unset path removes nothing. Removal errors go into
// `ec`, since a destructor must not throw.
struct RemoveOnExit {
  std::optional<std::string> path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (path) fs::remove(foundation::path_from_utf8(*path), ec);
  }
};

// The -2 makes ffmpeg derive the height from the picture's proportions and round it to an even
// number.
const std::string SCALE = "scale=" + std::to_string(FRAME_THUMB_WIDTH) + ":-2";

// JPEG thumbnail of `input` on standard output, 15 s.
std::optional<std::string> thumbnail_jpeg(std::vector<std::string> argv) {
  auto r = plateforme::run_capture_split(argv, 15);
  // An empty output is a failure even with exit code 0: ffmpeg can end normally without writing a
  // frame, for example when the seek lands past the last one.
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

// Guards g_maker, which set_private_engine_maker may replace while a render on another thread is
// reading it.
std::mutex g_maker_mu;
#ifdef _WIN32
// Windows has the windowless output: the library's composition surface, never attached.
PrivateEngineMaker g_maker = player::create_private_engine;
#else
// Empty until set_private_engine_maker installs one; rendre_frame_comme_le_lecteur returns false
// as long as it is.
PrivateEngineMaker g_maker;
#endif

}  // namespace

// The picture travels inside the URL itself, so no file has to outlive the call. Base64 makes four
// characters of three bytes: a 30,000-byte JPEG becomes 40,000 characters after the prefix.
std::string jpeg_data_url(const std::string& bytes) {
  return "data:image/jpeg;base64," + foundation::base64_encode(bytes);
}

// ---------------------------------------------------------------------------------------------
// Thumbnails.

foundation::PageRequest<ThumbnailRequest> ThumbnailRequest::from_page(const foundation::PageArgs& args) {
  // A returned string is the refusal, a ThumbnailRequest the accepted value. The time is checked
  // before the path, so a call with both wrong answers "Invalid time".
  const Json& page = foundation::page_arg(args, 0);
  const Json& time = foundation::page_member(page, "time");
  auto t = number_of(time);
  if (!t || std::isinf(*t)) return std::string("Invalid time");
  const std::string path = foundation::page_path(foundation::page_member(page, "path"));
  if (path.empty()) return std::string("File not found");
  // A negative time is moved to the start rather than refused: -2.5 becomes 0.0.
  return ThumbnailRequest{path, std::max(0.0, *t)};
}

Json frame_thumbnail(const ThumbnailRequest& asked) {
  const double time = asked.time;
  std::error_code ec;
  std::string path = foundation::path_to_utf8(fs::absolute(foundation::path_from_utf8(asked.path), ec));
  // `ec` from fs::absolute is tested first because is_regular_file overwrites it. A folder gets
  // the same answer as a missing file.
  if (ec || !fs::is_regular_file(foundation::path_from_utf8(path), ec))
    return Json{{"ok", false}, {"error", "File not found"}};
  std::string ffmpeg = jobs::tool_path("ffmpeg");
  if (ffmpeg.empty() || !fs::exists(foundation::path_from_utf8(ffmpeg), ec))
    return Json{{"ok", false}, {"error", "ffmpeg not found"}};
  std::string filter = SCALE;
  // The chain, when there is one, goes before the scaling, so it works on the full-size picture; a
  // missing or empty chain leaves the scaling alone.
  if (auto chain = _chaine_tonemap_si_hdr_cache(path); chain && !chain->empty()) filter = *chain + "," + SCALE;
  // The same seek as the export: the thumbnail shows the frame the export will write.
  std::string seek = seek_text(_debut_de_recherche_frame_cache(path, time));
  // -ss stands before -i, which makes it an input seek: ffmpeg jumps near the time instead of
  // decoding the whole file up to it.
  auto jpeg = thumbnail_jpeg({ffmpeg, "-v", "error", "-ss", seek, "-i", path, "-frames:v", "1", "-vf", filter, "-c:v",
                              "mjpeg", "-q:v", "4", "-f", "image2pipe", "pipe:1"});
  if (!jpeg) return Json{{"ok", false}, {"error", "Thumbnail failed"}};
  return Json{{"ok", true}, {"url", jpeg_data_url(*jpeg)}};
}

// Pauses the player, takes the position and the screenshot from the same still picture, then
// restores playback only if it was running. The picture goes through a temporary JPEG that ffmpeg
// scales down.
Json player_capture_frame() {
  auto m = player::moteur_courant();
  if (!m || !m->ouvert()) return Json{{"ok", false}, {"error", "No player"}};
  RemoveOnExit shot;
  // When the pause state cannot be read the player counts as playing, so it is set going again
  // afterwards.
  bool playing = !m->booleen("pause").value_or(false);
  // Does its work once at most: `playing` is cleared before the property is set, so the second
  // call at the end does nothing after a normal run.
  auto reprendre = [&] {
    if (!playing) return;
    playing = false;
    m->poser("pause", false);
  };
  Json reply;
  try {
    shot.path = new_temp_file("tarv_frame_", ".jpg");
    if (!shot.path) throw std::runtime_error("no temporary file");
    // The pause must come before the position is read, or the picture could move on between
    // time-pos and the screenshot.
    m->poser("pause", true);
    auto pos = m->nombre("time-pos");
    int status = m->commande({"screenshot-to-file", *shot.path, "video"});
    // Playback resumes before ffmpeg runs, so the viewer does not wait for a thumbnail that may
    // take up to 15 s.
    reprendre();
    std::error_code ec;
    if (status < 0 || !fs::is_regular_file(foundation::path_from_utf8(*shot.path), ec) ||
        fs::file_size(foundation::path_from_utf8(*shot.path), ec) == 0) {
      reply = Json{{"ok", false}, {"error", "Capture failed"}};
    } else {
      auto jpeg = thumbnail_jpeg({jobs::tool_path("ffmpeg"), "-v", "error", "-i", *shot.path, "-vf", SCALE, "-c:v",
                                  "mjpeg", "-q:v", "4", "-f", "image2pipe", "pipe:1"});
      // A thumbnail without a position is a failure too, since the page is to receive both.
      if (!jpeg || !pos) reply = Json{{"ok", false}, {"error", "Capture failed"}};
      else reply = Json{{"ok", true}, {"position", *pos}, {"url", jpeg_data_url(*jpeg)}};
    }
  } catch (const std::exception& e) {
    foundation::log_info(std::string("player_capture_frame : ") + e.what());
    reply = Json{{"ok", false}, {"error", "Capture failed"}};
  }
  // Serves the exception path, where the call inside the try block may not have been reached.
  reprendre();
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Colours.

std::string sample_filter(double fx, double fy, int size) {
  // Builds a crop of size by size pixels centred on the point and pushed back inside the picture
  // at the edges. With size 5 and a width of 1920, fx 0.5 gives 960-2 = 958, so columns 958 to
  // 962; fx 1 gives 1918, limited to 1920-5 = 1915. The backslashes keep the commas inside the
  // expressions from being read as separators between filters.
  const std::string half = std::to_string(size / 2), n = std::to_string(size);
  std::string x = "min(max(" + foundation::format_f(fx, 6) + "*iw-" + half + "\\,0)\\,iw-" + n + ")";
  std::string y = "min(max(" + foundation::format_f(fy, 6) + "*ih-" + half + "\\,0)\\,ih-" + n + ")";
  // The padding comes first so that a picture smaller than the zone still has room for the crop;
  // without it iw-n would be negative.
  return "pad=max(iw\\," + n + "):max(ih\\," + n + "),crop=" + n + ":" + n + ":" + x + ":" + y + ",format=rgb24";
}

std::optional<std::string> sample_image_color(const std::string& path, double fx, double fy, int size) {
  auto r = plateforme::run_capture_split({jobs::tool_path("ffmpeg"), "-v", "error", "-i", path, "-vf",
                                          sample_filter(fx, fy, size), "-frames:v", "1", "-f", "rawvideo", "pipe:1"},
                                         15);
  // Fewer than three bytes do not make one rgb24 pixel.
  if (!r.started || r.timed_out || r.exit_code != 0 || r.out.size() < 3) return std::nullopt;
  std::vector<player::Pixel> pixels;
  // Three bytes make a pixel, so a 5 by 5 zone is 75 bytes and 25 pixels; the i + 2 bound ignores
  // an incomplete pixel at the end.
  for (size_t i = 0; i + 2 < r.out.size(); i += 3)
    pixels.push_back({static_cast<unsigned char>(r.out[i]), static_cast<unsigned char>(r.out[i + 1]),
                      static_cast<unsigned char>(r.out[i + 2])});
  return player::median_hex(pixels);
}

namespace {

// A pick in its two ways: the zone read from the engine's decoded picture (unless `engine_sample` is off), then,
// when that gives nothing, a lossless screenshot of the picture sampled with ffmpeg.
Json pick_color(const Json& fx_in, const Json& fy_in, bool engine_sample) {
  auto m = player::moteur_courant();
  // An engine held hidden after the page closed the player shows no picture to pick from.
  if (!m || !m->ouvert() || player::attente_courante()) return Json{{"ok", false}, {"error", "No player"}};
  auto fx = number_of(fx_in), fy = number_of(fy_in);
  // Written as a negated range, so infinities fail along with values outside 0 to 1.
  if (!fx || !fy || !(*fx >= 0 && *fx <= 1) || !(*fy >= 0 && *fy <= 1))
    return Json{{"ok", false}, {"error", "Invalid point"}};
  RemoveOnExit shot;
  try {
    // Holds the picture still, so that the engine's sample and the fallback screenshot show the
    // same frame. Unlike player_capture_frame, nothing here resumes playback.
    m->poser("pause", true);
    if (engine_sample)
      if (auto sample = m->echantillon_brut(*fx, *fy))
        if (auto hex = player::median_hex(*sample)) return Json{{"ok", true}, {"hex", *hex}};
    shot.path = new_temp_file("tarv_pick_", ".png");
    if (!shot.path) throw std::runtime_error("no temporary file");
    int status = m->commande({"screenshot-to-file", *shot.path, "video"});
    std::error_code ec;
    if (status < 0 || !fs::is_regular_file(foundation::path_from_utf8(*shot.path), ec) ||
        fs::file_size(foundation::path_from_utf8(*shot.path), ec) == 0)
      return Json{{"ok", false}, {"error", "Capture failed"}};
    if (auto hex = sample_image_color(*shot.path, *fx, *fy)) return Json{{"ok", true}, {"hex", *hex}};
    return Json{{"ok", false}, {"error", "Capture failed"}};
  } catch (const std::exception& e) {
    foundation::log_info(std::string("player_pick_color : ") + e.what());
    return Json{{"ok", false}, {"error", "Capture failed"}};
  }
}

}  // namespace

Json player_pick_color(const Json& fx, const Json& fy) { return pick_color(fx, fy, true); }

Json _pick_color_by_screenshot(const Json& fx, const Json& fy) { return pick_color(fx, fy, false); }

// ---------------------------------------------------------------------------------------------
// The player-engine render of an HDR frame.

void set_private_engine_maker(PrivateEngineMaker maker) {
  // A render copies the maker before using it, so a replacement affects later renders only. An
  // empty maker turns this kind of render off.
  std::lock_guard l(g_maker_mu);
  g_maker = std::move(maker);
}

// True only when a non-empty picture stands at dst_png. Failures inside the try block are logged
// and give false, so the caller can fall back. `timeout` is handed separately to the load and to
// each of the two waits, so the whole call can last longer than one timeout.
bool rendre_frame_comme_le_lecteur(const std::string& source, const Json& temps, const std::string& dst_png,
                                   double timeout) {
  auto dll = player::mpv_dll_path();
  if (!dll) return false;
  PrivateEngineMaker maker;
  {
    // Only the copy is made under the lock; the engine starts outside it, so a slow start does not
    // block set_private_engine_maker.
    std::lock_guard l(g_maker_mu);
    maker = g_maker;
  }
  // No windowless GPU output on this platform: the caller uses ffmpeg's tone mapping.
  if (!maker) return false;
  std::shared_ptr<player::MoteurVideo> engine;
  bool ok = false;
  try {
    auto t = number_of(temps);
    if (!t || std::isinf(*t)) throw std::runtime_error("invalid time");
    player::MpvOptions o;
    // The engine starts paused and keep-open stops it from unloading the file at its end, so a
    // frame stays available for the screenshot. Sound, subtitles and on-screen text are off.
    for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{{"vo", "gpu-next"},
                                                                               {"gpu-api", "d3d11"},
                                                                               {"gpu-context", "d3d11"},
                                                                               {"d3d11-output-mode", "composition"},
                                                                               {"d3d11-composition-size", "64x64"},
                                                                               {"hwdec", "auto-safe"},
                                                                               {"terminal", "no"},
                                                                               {"ao", "null"},
                                                                               {"pause", "yes"},
                                                                               {"keep-open", "yes"},
                                                                               {"osd-level", "0"},
                                                                               {"sub-visibility", "no"},
                                                                               {"target-peak", "203"},
                                                                               {"ytdl", "no"}})
      o.set(k, v);
    std::string error;
    engine = maker(o, &error);
    if (!engine) throw std::runtime_error(error.empty() ? "no engine" : error);
    // The load's own restart comes first: a seek's restart must not be taken for it.
    if (engine->ouvrir(source, timeout))
      engine->attendre(player::MPV_EVENT_PLAYBACK_RESTART, timeout, {player::MPV_EVENT_END_FILE});
    // Like ffmpeg's input seek, the engine's exact seek keeps the first frame at or after the target: half a
    // frame back lands on the frame that holds the time, not on the next one.
    engine->commande({"seek", seek_text(_debut_de_recherche_frame_cache(source, std::max(0.0, *t))), "absolute+exact"});
    // The restart event after a seek means the new frame is ready; a screenshot taken earlier
    // could still show the frame from the load.
    if (engine->attendre(player::MPV_EVENT_PLAYBACK_RESTART, timeout, {player::MPV_EVENT_END_FILE})) {
      if (engine->commande({"screenshot-to-file", dst_png, "video"}) >= 0) {
        std::error_code ec;
        // The last test of `ec` matters: when file_size fails it returns the largest possible
        // value, which would pass the comparison with 0.
        ok = fs::is_regular_file(foundation::path_from_utf8(dst_png), ec) &&
             fs::file_size(foundation::path_from_utf8(dst_png), ec) > 0 && !ec;
      }
    }
  } catch (const std::exception& e) {
    foundation::log_info(std::string("rendre_frame_comme_le_lecteur : ") + e.what());
    ok = false;
  }
  // Runs after success and failure alike; the engine is null when the failure came before or in
  // the maker.
  if (engine) {
    try {
      engine->fermer();
    } catch (...) {
      // The engine is being dropped after a failure already reported; closing is best effort.
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// HEIF tile grids.

bool _heif_tile_grid(const std::string& path) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // the bytes of a UTF-8 name can be.
  std::string low = path;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const char* e) {
    std::string s(e);
    // The length test comes first: for a name shorter than the extension the subtraction would
    // wrap round and compare would throw.
    return low.size() >= s.size() && low.compare(low.size() - s.size(), s.size(), s) == 0;
  };
  // The extension is checked before the content, so other files are never opened here. A file
  // whose boxes cannot be read counts as no grid.
  if (!ends(".heic") && !ends(".heif") && !ends(".hif")) return false;
  auto boxes = mediainfo::heif_boxes(path);
  return boxes && boxes->primary_type == "grid";
}

// Raw samples carry no header, so these options must stand before this picture's -i. A 4032 by
// 3024 picture in rgb24 gives "-s 4032x3024", and ffmpeg then takes 4032*3024*3 = 36,578,304 bytes
// as one frame.
std::vector<std::string> HeifRender::input_options() const {
  return {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", std::to_string(width) + "x" + std::to_string(height)};
}

namespace {
// A decoded picture written for ffmpeg: its samples, and its ICC profile and EXIF in a one-pixel PNG.
std::optional<HeifRender> write_render(const mediainfo::HeifPixels& picture, const char* prefix, const char* what,
                                       std::string* error) {
  auto write = [](const std::string& path, std::string_view bytes) {
    const int fd =
        foundation::open_file(foundation::path_from_utf8(path), foundation::OPEN_WRITE | foundation::OPEN_TRUNCATE);
    const bool written = fd >= 0 && foundation::write_all(fd, bytes);
    if (fd >= 0) foundation::close_file(fd);
    return written;
  };
  HeifRender r;
  r.pix_fmt = picture.pix_fmt;
  r.width = picture.width;
  r.height = picture.height;
  r.alpha = picture.alpha;
  // Undoes a partial result: removes whichever files were created and sets the error, so a caller
  // that gets none has nothing to delete.
  auto drop = [&] {
    std::error_code ec;
    if (!r.pixels.empty()) fs::remove(foundation::path_from_utf8(r.pixels), ec);
    if (r.metadata) fs::remove(foundation::path_from_utf8(*r.metadata), ec);
    if (error) *error = std::string("cannot write the decoded ") + what;
  };
  auto pixels = new_temp_file(prefix, ".rgb");
  // This failure throws, whereas the later ones return none with `error` set; callers have to
  // handle both.
  if (!pixels) throw std::runtime_error(std::string("cannot create a temporary file for the ") + what);
  r.pixels = *pixels;
  if (!write(r.pixels, picture.pixels)) {
    drop();
    return std::nullopt;
  }
  // With neither a profile nor EXIF no PNG is written, and `metadata` stays unset.
  if (!picture.icc.empty() || !picture.exif.empty()) {
    r.metadata = new_temp_file(prefix, ".png");
    // The three zero bytes are the single black RGB pixel; only the ICC profile and EXIF attached
    // to it matter.
    const std::string carrier =
        mediainfo::encode_png(1, 1, 8, false, std::string(3, '\0'), 3, picture.icc, picture.exif);
    if (!r.metadata || !write(*r.metadata, carrier)) {
      drop();
      return std::nullopt;
    }
  }
  // From here on the files belong to the caller; nothing in this function removes them after
  // success.
  return r;
}
}  // namespace

std::optional<HeifRender> rendre_grille_heif(const std::string& src, std::string* error, bool jpeg_planes) {
  // Raw samples rather than a PNG: a 12-megapixel photo's deflate here and inflate in ffmpeg took longer than
  // its decoding. Its depth and alpha are kept; its ICC profile and EXIF travel in a one-pixel PNG.
  auto picture = mediainfo::heif_pixels(src, true, error, jpeg_planes);
  if (!picture) return std::nullopt;
  return write_render(*picture, "tarv_heif_", "HEIF picture", error);
}

// Takes the same path as rendre_grille_heif: the decoder sets `error` when it gives no picture,
// and write_render sets it when the files cannot be written.
std::optional<HeifRender> render_camera_raw(const std::string& src, std::string* error) {
  auto picture = mediainfo::camera_raw_pixels(src, true, error);
  if (!picture) return std::nullopt;
  return write_render(*picture, "tarv_raw_", "camera RAW picture", error);
}

}  // namespace tarv::convert
