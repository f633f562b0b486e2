// Still-image conversion and frames of local videos: the output containers with their settings, the base
// filters every container shares, the per-file ffmpeg argument list, and the job that converts a list of
// files (or one frame of a video) through the job slot. The rules are pure; the job runs on the thread of the
// page call that started it, one at a time per Backend.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "convert/gif_values.h"
#include "jobs/fwd.h"
#include "jobs/progress_rules.h"

namespace tarv::convert {

// ---- What the user chose ----
// The container's own settings as the page sent them (numbers in their plain text); none where it sent none.
// Each container reads its own and checks them (valeurs_image_valides).
struct ContainerSettings {
  std::optional<std::string> quality, chroma_subsampling, compression, predictor, lossless, preset, color_depth, colors,
      dither, transform;
};
// What the output's size depends on: a quarter turn, a crop to a ratio, a longest edge.
struct ImageShape {
  std::string rotate = "none";          // "cw90", "ccw90", "180", "hflip", "vflip"; anything else turns nothing
  std::string crop_ratio = "original";  // "1:1", "4:3", ...; anything else crops nothing
  std::optional<int> max_edge;          // 16..16384 (image_max_edge)
};
// The picture settings every container shares, and the container's own.
struct ImageSettings {
  ImageShape shape;
  bool keep_metadata = false;       // "metadata": "keep"
  std::string background = "auto";  // "auto", "transparent", "white", "black", "#RRGGBB" ("" when sent as null)
  ContainerSettings container;
};
// The settings of a JSON object of the page's setting keys (other keys are not read).
ImageSettings image_settings_from(const Json& values);

// ---- Containers ----
struct ContainerSpec {
  std::string ext;  // with its dot
  std::function<std::vector<std::string>(const std::string& src, const std::string& dst)> build_args;
};
// The settings `container` takes: a number clamped into its range, a text it does not take dropped.
ContainerSettings valeurs_image_valides(const std::string& container, const ContainerSettings& asked);
std::optional<ContainerSpec> _spec_conteneur(const std::string& container, const ContainerSettings& asked);
std::string conteneur_image_auto(const std::string& path);
bool image_container_keeps_alpha(const std::string& container, const ContainerSettings& asked);
int jpeg2000_numresolution(long long width, long long height);

// ---- Base filters ----
std::optional<int> image_max_edge(const Json& value);
std::pair<long long, long long> image_output_size(const ImageShape& shape, long long width, long long height);
std::optional<std::string> image_base_filters(const ImageSettings& chosen, const std::string& container,
                                              bool source_has_alpha,
                                              std::optional<std::pair<long long, long long>> source_size);
std::vector<std::string> fusionner_filtres_image(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& base);

// A new empty file of ours in the temporary folder, "<prefix><pid>_<ns><ext>", made with O_EXCL (never an
// existing name) for a tool or the player engine to write into; the caller removes it. None on failure.
std::optional<std::string> new_temp_file(const std::string& prefix, const std::string& ext);

// ---- Source probes (ffprobe, 20 s; a failure gives the probe's failure value) ----
// The first video stream's rates, sample aspect ratio, pixel format, transfer and primaries come from one
// ffprobe run per file (path, modification time, size), remembered for 64 files; the alpha of a PNG or of a
// plain JPEG is read from its header.
std::optional<std::pair<long long, long long>> _image_source_size(const std::string& path);
bool _image_source_has_alpha(const std::string& path);
bool pix_fmt_has_alpha(const std::string& pix_fmt);
// Input seek that lands on the frame holding `frame_time`: half a frame back, cut (never rounded up) to the
// millisecond written on the command line.
double _debut_de_recherche_frame(const std::string& path, double frame_time);
double _debut_de_recherche_frame_cache(const std::string& path, double frame_time);
// The first rate above 0 of ffprobe's "a/b,c/d" (a part that does not read ends the search).
std::optional<double> first_positive_rate(const std::string& probe_output);
std::string seek_text(double seconds);
std::optional<std::string> _correction_pixels_non_carres(const std::string& path);
// The tone-map chain for a PQ or HLG source, none otherwise (remembered per path, time and size).
std::optional<std::string> _chaine_tonemap_si_hdr_cache(const std::string& path);
extern const std::string TONEMAP_CHAIN;

// ---- The job ----
// One conversion: the sources, where the outputs go and the settings.
struct ImageConversionRequest {
  std::vector<std::string> input_paths;       // the sources named by a non-empty text, in order
  std::optional<std::string> first_named;     // the first source entry when it is text (even "")
  std::string output_path;                    // one file, honoured when there is one source ("": none)
  std::string output_dir, output_stem;        // otherwise: the folder and the stem ("": the source's own)
  std::optional<std::string> place_not_text;  // the last of output_path/_dir/_stem the page sent as no text
  std::string container = "jpeg";             // "" or "auto": each source's own kind
  std::optional<double> frame_time;           // a frame of a video, in seconds (finite)
  std::optional<Crop> crop;                   // that frame's crop
  ImageSettings settings;
  std::optional<std::string> cleanup_temp_dir;  // a job's own "__temp_img_" folder, removed at the end
  jobs::ProgressRange progress_range;           // where the job's progress runs within the page's bar

  // The page's call: [image_params, progress_range], the params' setting keys and the sources and
  // destinations the user chose (the clean-up folder is never taken from the page); the progress range two
  // numbers, or null for 0..100.
  static foundation::PageRequest<ImageConversionRequest> from_page(const foundation::PageArgs& args);
  // A job's record built by code (the download and frame pipelines), clean-up folder included.
  static ImageConversionRequest from_record(const Json& record);
};

// The job: {ok:true} | {ok:false, error} (error null when cancelled).
Json run_image_conversion(jobs::Backend& backend, const ImageConversionRequest& asked,
                          const jobs::ProgressRange& range = {});

}  // namespace tarv::convert
