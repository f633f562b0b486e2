#pragma once
// What an ffmpeg run must change for what its source holds, decided before the run starts, so that the
// output shows what the source shows:
// - a Matroska or WebM stream copy of a video stored turned (a display rotation) cannot keep the rotation
//   with this ffmpeg: the video is re-encoded upright (with an encoder the build holds) instead of coming out
//   sideways;
// - an HDR source (PQ or HLG) encoded by x265 stays HDR: 10-bit, its colour tags, and for PQ the mastering
//   display and light levels; by a libvpx-vp9 that writes 10-bit, 10-bit VP9 with its colour tags; encoded
//   by anything else it is tone-mapped to BT.709 SDR and tagged so;
// - an interlaced source (its field order) encoded is deinterlaced first (bwdif), so that its progressive
//   output holds whole frames;
// - a subtitle stream copied into Matroska that Matroska cannot hold (MP4's mov_text) becomes SubRip; one
//   this ffmpeg cannot read at all (Matroska's S_TEXT/WEBVTT) is left out of whatever output maps it, so the
//   other streams are written;
// - a Matroska copy's cover pictures (a Matroska image attachment or an MP4 cover, which ffmpeg reads as a
//   video stream marked attached_pic and would write as a V_MJPEG video track) stay attachments: each is
//   written out to a private temporary folder first and attached again with its name and MIME type;
// - a Matroska copy of an MPEG program or elementary stream, or of an AVI (whose B-frame video carries no
//   presentation times), whose packets do not all carry a timestamp, has ffmpeg make the missing ones
//   (-fflags +genpts), or it stops at the first.
// Every change is told in one log line. The rewrite is pure; the probes run ffprobe (COLOR_PROBE_TIMEOUT_S
// each) on the calling thread. Any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg/build_encoders.h"
#include "ffmpeg/subtitles.h"
#include "ffmpeg/tokenize.h"
#include "foundation/json.h"

namespace tarv::ffmpeg {

// The filters that tone-map a PQ or HLG picture to BT.709 SDR in limited range (zscale's linear light,
// the Hable curve, then BT.709 primaries, transfer and matrix); the still-image and video forms add their
// pixel format.
inline constexpr const char* TONEMAP_TO_BT709 =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:"
    "r=tv";
// The video form: planar 8-bit 4:2:0, converted by zscale with the BT.709 matrix.
std::string tonemap_video_chain();
// The deinterlacer of an interlaced source's encode: one whole frame per source frame, field order from the
// stream, frames marked progressive passed on as they are.
inline constexpr const char* DEINTERLACE = "bwdif=mode=send_frame:parity=auto:deint=interlaced";

// What the first video stream of a source holds, from one ffprobe run.
struct SourceVideo {
  bool rotated = false;        // a display rotation other than none (90, 180 or 270 degrees)
  std::string transfer;        // lower case; "" when unknown
  std::string primaries;       // lower case; "" when unknown
  std::string matrix;          // lower case; "" when unknown
  std::string master_display;  // x265's form "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"; "" when absent
  std::string max_cll;         // "MaxCLL,MaxFALL"; "" when absent
  std::string container;       // ffprobe's format name ("mpeg", "matroska,webm"); "" when not read
  std::string field_order;     // ffprobe's: "progressive", "tt", "bb", "tb", "bt"; "" when unknown
  // The colour above is the container's (a Matroska Colour element), not the stream's: the decoder's frames
  // carry none, so a filter that converts them is told it first.
  bool container_colour = false;
  bool pq() const { return transfer == "smpte2084"; }
  bool interlaced() const {
    return field_order == "tt" || field_order == "bb" || field_order == "tb" || field_order == "bt";
  }
  bool hlg() const { return transfer == "arib-std-b67"; }
  bool hdr() const { return pq() || hlg(); }
};

// The filter that tells a decoder's frames the colour only the container states (`container_colour`), so that
// a filter converting them (zscale) knows what they are: PQ and HLG are taken to have BT.2020's primaries and
// matrix where the container leaves them out. "" when the colour is the stream's own or no transfer is known.
std::string container_colour_setparams(const SourceVideo& v);

// The first video stream that is not a cover picture, read from ffprobe's JSON (streams, and the frames of
// "-read_intervals %+#1", whose side data carries the mastering display of a bare HEVC stream); none when
// the document holds no such stream.
std::optional<SourceVideo> source_video_of(const Json& probe);
std::optional<SourceVideo> probe_source_video(const std::string& path);

// The index of the output an option list writes its picture to: the last argument, or the one before a
// trailing run of ".srt" sidecar outputs ("-map X ... -c:s srt NAME.srt"). None for an empty list.
std::optional<size_t> main_output_index(const ArgList& args);

// The name `have` holds when its libvpx-vp9 writes 10-bit (profile 2) pictures: an HDR source encoded to VP9
// then stays HDR.
inline constexpr std::string_view VP9_HIGH_BIT_DEPTH = "libvpx-vp9/yuv420p10le";
// Whether `ffmpeg -h encoder=X`'s text lists `pix_fmt` among the encoder's pixel formats.
bool pixel_formats_list(const std::string& encoder_help, std::string_view pix_fmt);
// Whether the libvpx-vp9 of `program` takes yuv420p10le; read once per program path.
bool vp9_takes_10_bit(const std::string& program);

struct Adapted {
  ArgList args;
  std::vector<std::string> log_lines;  // one per change, for the job log
  // A private folder of files the run reads (cover pictures to attach): the runner removes it after the run.
  std::optional<std::string> temp_folder;
  // The MP4, MOV, Matroska or WebM output of a tone-mapped HDR10 source: ffmpeg copies the source's mastering display
  // and light levels onto every encoded stream (no option turns it off), so the runner takes them out of the finished
  // file (`strip_hdr10_boxes`).
  std::optional<std::string> strip_hdr10_of;
};
// Renames the "mdcv" and "clli" boxes of an MP4 or MOV file's sample entries to "free", or voids a Matroska
// or WebM track's mastering metadata, in place (the file keeps its size and offsets): readers then see no
// HDR10 metadata on an SDR picture. False when the file is
// not laid out as expected (nothing written then) or cannot be written; true also when it held none.
bool strip_hdr10_boxes(const std::string& path);
// The same on the bytes of a "moov" box; the number of boxes renamed, none when the layout is broken.
std::optional<int> strip_hdr10_boxes_of_moov(std::string& moov);
// A Matroska or WebM file's start: the MasteringMetadata, MaxCLL and MaxFALL of its tracks' Colour elements
// turned into Void elements of the same length; the number turned, none when the start is broken.
std::optional<int> strip_hdr10_of_matroska_head(std::string& head);
// The rewrite for one source. `video`: its first video stream (none: unknown, nothing video changes);
// `subtitles`: its subtitle streams in order (used for a Matroska copy, and where a map may take them); `have`: the
// encoders of the ffmpeg that will run (a rotated copy is re-encoded with the closest one it holds, or told it cannot
// be).
Adapted adapt_to_source(const ArgList& args, const std::optional<SourceVideo>& video,
                        const std::vector<SubtitleStreamEntry>& subtitles, const BuildEncoders& have = {});

// The cover pictures of a source (video streams marked attached_pic) and how many attachment streams it has,
// from ffprobe's "-show_streams" JSON. A cover's name and MIME type are its tags (a Matroska attachment's),
// else "cover" and its codec's.
struct SourceCover {
  int index = 0;  // absolute stream index
  std::string filename, mimetype;
  bool operator==(const SourceCover&) const = default;
};
struct SourceCovers {
  std::vector<SourceCover> covers;
  int attachments = 0;  // attachment streams (fonts): ffmpeg puts them before any "-attach"
};
SourceCovers source_covers_of(const Json& probe);
// Whether an output is a Matroska stream copy that maps every stream ("-map 0"), whose covers would become
// video tracks.
bool copies_covers_into_matroska(const ArgList& args);
// The rewrite that attaches covers again: each cover's stream left out ("-map -0:N"), its picture (the file at
// `pictures[k]`, written out beforehand) attached with its name and MIME type. Pure.
Adapted attach_covers(const ArgList& args, const SourceCovers& covers, const std::vector<std::string>& pictures);

// The audio presets ask for the first audio stream's tags as the file's ("-map_metadata 0:s:a:0"): Ogg
// keeps its tags on the stream, and ffmpeg copies only file tags. That is right only for such a source (an
// Ogg file with no file tags of its own); for any other the pair goes, and ffmpeg copies the file's tags.
// `format`: ffprobe's "format" object of the source (format_name and tags); none when unread (the pair goes).
Adapted tags_for_source(const ArgList& args, const std::optional<Json>& format);
std::optional<Json> probe_source_format(const std::string& path);

// The job runner's step before an ffmpeg run with one input: probes only what the list calls for (through
// `probe`, which may answer from what is known without running ffprobe), then adapts it. Other programs, and
// lists with no input or several, pass through unchanged.
using SourceProbe = std::function<std::optional<SourceVideo>(const std::string& input)>;
Adapted apply_source_adaptations(const std::string& program, const ArgList& args,
                                 const SourceProbe& probe = probe_source_video);

}  // namespace tarv::ffmpeg
