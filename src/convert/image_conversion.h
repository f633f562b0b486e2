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
#include "jobs/fwd.h"

namespace tarv::convert {

// ---- Containers ----
struct ContainerSpec {
  std::string ext;  // with its dot
  std::function<std::vector<std::string>(const std::string& src, const std::string& dst)> build_args;
};
Json valeurs_image_valides(const std::string& container, const Json& params);
std::optional<ContainerSpec> _spec_conteneur(const std::string& container, const Json& image_params);
std::string conteneur_image_auto(const std::string& path);
bool image_container_keeps_alpha(const std::string& container, const Json& params);
int jpeg2000_numresolution(long long width, long long height);

// ---- Base filters ----
std::optional<int> image_max_edge(const Json& value);
std::pair<long long, long long> image_output_size(const Json& params, long long width, long long height);
std::optional<std::string> image_base_filters(const Json& params, const std::string& container, bool source_has_alpha,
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

// The job. `params` must already be the code-built record (linkrules::is_image_setting_key).
Json run_image_conversion(jobs::Backend& backend, const Json& image_params, const Json& progress_range);
// The page's call: settings from the allow-list plus the sources and destinations the user chose; the
// clean-up folder is never taken from the page.
Json image_params_from_page(const Json& page_params);

}  // namespace tarv::convert
