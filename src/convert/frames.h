// Frames: frames of linked videos (downloaded once per frame key, kept in a private folder until the page
// releases the key), the frame picker's thumbnails (a frame of a local file, or the player's picture), the
// colour picker, the player-engine render of an HDR frame and HEIF tile grids.
// The frame-video registry is process-wide and locked; everything else runs on its caller's thread.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/page_request.h"
#include "jobs/fwd.h"
#include "player/fwd.h"

namespace tarv::convert {

inline constexpr int FRAME_THUMB_WIDTH = 256;
inline constexpr const char* FRAME_VIDEOS_FOLDER = "Tarv frame videos";

// ---- Frames of linked videos ----
bool is_frame_key(const Json& value);
// The private folder of downloaded frame videos (0700, ours); purged at its first use in the process.
// None when it cannot be made private.
std::optional<std::filesystem::path> _dossier_videos_frames();
// The folder of one key inside it (never shared between keys).
std::filesystem::path frame_key_folder(const std::filesystem::path& root, const std::string& cle);
// The files of a key, in folder order; empty when there are none.
std::vector<std::string> _fichiers_video_frames(const std::string& cle);
// The output stem of a frame: the page's title (percent-encoded), else the video's, made safe, plus the suffix
// kept to [A-Za-z0-9_].
std::string frame_output_stem(const std::string& encoded_title, const std::string& registry_title,
                              const std::string& suffix);
// The job of a |IMAGE_FRAMES_URL_PIPELINE| command (registered as the dispatch's frames pipeline).
Json pipeline_frames_url(jobs::Backend& backend, const std::string& command,
                         const std::optional<std::string>& cookies_txt);
Json release_frame_video(const Json& cle);
// Tests: the registry entry of a key ({path,title}, {error} or null).
Json frame_video_entry(const std::string& cle);

// ---- Frame picker ----
// A thumbnail of one frame of a local file.
struct ThumbnailRequest {
  std::string path;  // as the page sent it
  double time = 0;   // seconds, 0 or more
  // The request, or "Invalid time" / "File not found".
  static foundation::PageRequest<ThumbnailRequest> from_page(const foundation::PageArgs& args);
};
// {ok, url} | {ok:false, error}
Json frame_thumbnail(const ThumbnailRequest& asked);
Json player_capture_frame();
Json player_pick_color(const Json& fx, const Json& fy);
// Tests: the pick's second way alone, what a pick does when the engine's decoded picture gives nothing (a
// screenshot of the picture, sampled with ffmpeg).
Json _pick_color_by_screenshot(const Json& fx, const Json& fy);
// The per-channel median colour "#RRGGBB" of a size x size zone around (fx, fy) of a picture file.
std::optional<std::string> sample_image_color(const std::string& path, double fx, double fy, int size = 5);
std::string sample_filter(double fx, double fy, int size);
// "data:image/jpeg;base64,..."
std::string jpeg_data_url(const std::string& bytes);

// ---- HDR frame rendered by the player engine ----
// The engine that renders off screen needs a GPU output without a window. Where the platform has one, its
// maker is installed here; with none the render answers false and the export falls back to ffmpeg.
using PrivateEngineMaker =
    std::function<std::shared_ptr<player::MoteurVideo>(const player::MpvOptions& options, std::string* error)>;
void set_private_engine_maker(PrivateEngineMaker maker);
bool rendre_frame_comme_le_lecteur(const std::string& source, const Json& temps, const std::string& dst_png,
                                   double timeout = 60.0);

// ---- HEIF pictures ----
// A HEIF-named file whose primary picture is a tile grid.
bool _heif_tile_grid(const std::string& path);
// The whole picture of a HEIF still (HEIC, AVIF) decoded by libheif (a grid assembled, turned as the file
// says), losslessly, for ffmpeg: its raw samples in a temporary file, and its ICC profile and EXIF (upright)
// in a 1x1 PNG beside it, which the metadata step reads. Both in the temporary folder ("tarv_heif_"; the
// caller deletes them).
struct HeifRender {
  std::string pixels;                   // raw samples, rows packed
  std::optional<std::string> metadata;  // the PNG of the ICC and EXIF chunks, when the picture has either
  std::string pix_fmt;                  // "rgb24", "rgba", "rgb48be", "rgba64be" or "rgb48le"
  int width = 0, height = 0;
  bool alpha = false;
  // ffmpeg's options that read `pixels`, placed before its "-i".
  std::vector<std::string> input_options() const;
};
// With `jpeg_planes`, the YCbCr planes a JPEG encoder takes as they are, when the picture allows (see
// mediainfo::heif_pixels). None on failure, with the reason in `error`, and nothing left behind.
std::optional<HeifRender> rendre_grille_heif(const std::string& src, std::string* error = nullptr,
                                             bool jpeg_planes = false);

// ---- Camera RAW pictures ----
// A camera RAW file (DNG, CR2, NEF, ARW) rendered by libraw in 16 bits (see mediainfo::camera_raw_pixels),
// already upright, its samples written as a HEIF picture's are ("tarv_raw_"; the caller deletes them). No
// metadata file: its EXIF is read from the source itself. None on failure, with the reason in `error`.
std::optional<HeifRender> render_camera_raw(const std::string& src, std::string* error = nullptr);

}  // namespace tarv::convert
