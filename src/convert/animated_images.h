// Animated pictures through a conversion: what a GIF, WebP or APNG source holds (frames, frame delays, how
// many times it plays), the ffmpeg arguments that write an animated GIF, WebP or APNG with that timing and
// loop, and what this ffmpeg cannot do itself, done with libwebp: decoding an animated WebP (into a lossless
// APNG that ffmpeg reads), the last frame's delay of an animated WebP it writes, and a WebP file's ICC profile.
// A build without libwebp (the Windows build until its dependency cache has it) says so in its answers.
// Pure functions and file helpers with no shared state: any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::convert {

struct Animation {
  int frames = 0;              // two or more
  int plays = 0;               // how many times it plays; 0 = forever
  std::vector<int> delays_ms;  // per frame, as the file stores them (may be empty when unknown)
  bool webp = false;           // an animated WebP (which this ffmpeg cannot decode)
};

// The animation of a GIF, WebP or PNG (APNG) file, by its content; none for a still picture or another file.
std::optional<Animation> picture_animation(const std::string& path);
// The acTL and fcTL chunks of a PNG: none unless it is an APNG of two frames or more.
std::optional<Animation> apng_animation_bytes(std::string_view data);

// Containers that hold an animation: "gif", "webp" and "png" (written as APNG).
bool container_animates(const std::string& container);
// Rewrites a still container's argument list (output path last) into the animated one: every frame kept at
// its own time (the encoder counts in milliseconds), the loop as the source's, the animated encoders.
std::vector<std::string> animated_output_args(const std::vector<std::string>& still_args, const std::string& container,
                                              const Animation& source);

// The same file with its last frame's delay set (ffmpeg's GIF and APNG muxers give the last frame the one
// before it); none when the bytes are not laid out as a GIF or APNG of two frames or more. A GIF counts in
// centiseconds (the delay rounded to the nearest), an APNG in milliseconds. Every read is bounds-checked.
std::optional<std::string> gif_with_last_delay(std::string bytes, int delay_ms);
std::optional<std::string> apng_with_last_delay(std::string bytes, int delay_ms);
// Either of them on a file in place, by the container written ("gif" or "png"); false with `error` set.
bool set_last_frame_delay(const std::string& path, const std::string& container, int delay_ms, std::string* error);
// The same GIF with every frame restored to the background once shown (a control block added to a frame that
// has none), so that each frame, written whole, is all that shows: a frame's transparent pixels then show
// what lies behind the animation, never the frame before. None when the bytes are not laid out as a GIF.
std::optional<std::string> gif_cleared_after_each_frame(std::string_view bytes);
bool clear_gif_after_each_frame(const std::string& path, std::string* error);

bool webp_library_available();
// An animated WebP decoded into a new lossless APNG in the temporary folder ("tarv_webp_" prefix; the caller
// deletes it): every frame composed on the canvas with its delay and the loop, or the first frame only.
// None with `error` set when it cannot.
std::optional<std::string> webp_animation_to_apng(const std::string& src, bool all_frames, std::string* error);
// Sets the delay of the last frame of an animated WebP file in place (ffmpeg's encoder guesses it).
bool set_webp_last_delay(const std::string& path, int delay_ms, std::string* error);
// Puts an ICC profile into a WebP file in place (exiv2 0.27 writes the chunk under a wrong name).
bool set_webp_icc(const std::string& path, const std::string& icc, std::string* error);

}  // namespace tarv::convert
