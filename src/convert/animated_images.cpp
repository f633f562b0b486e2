// Animated pictures through a conversion.
#include "convert/animated_images.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "convert/image_conversion.h"
#include "foundation/os_files.h"
#include "mediainfo/image_readers.h"

#ifndef TARV_NO_WEBP
#include <webp/demux.h>
#include <webp/mux.h>
#endif

namespace tarv::convert {

namespace fs = std::filesystem;

namespace {

// Reads four bytes, most significant first, without checking bounds: the caller makes sure that at
// + 4 lies within `d`. Each byte goes through unsigned char so that values from 0x80 up are not
// sign-extended. The bytes 00 00 01 2C give 300.
uint32_t be32(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
uint16_t be16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}

const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// The loop argument of each animated muxer for a number of plays (0 = forever). GIF counts the repeats after
// the first play and has -1 for "once".
std::vector<std::string> loop_args(const std::string& container, int plays) {
  plays = std::max(0, plays);
  // Three plays give GIF "2", WebP "3" and APNG "3". One play needs its own case for GIF, because
  // 1 - 1 = 0 would mean forever.
  if (container == "gif") return {"-loop", plays == 0 ? "0" : plays == 1 ? "-1" : std::to_string(plays - 1)};
  if (container == "webp") return {"-loop", std::to_string(plays)};
  return {"-plays", std::to_string(plays)};
}

// Steps from chunk to chunk after the 8-byte signature. Only a chunk's length and type have to be
// present, so an acTL whose body is cut off still counts. False when `d` ends before any of the
// three types is met.
bool has_actl_before_idat(std::string_view d) {
  size_t at = 8;
  while (at + 8 <= d.size()) {
    std::string_view type = d.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // A chunk is 4 bytes of length, 4 of type, the body and 4 of CRC, hence 12 beyond the body.
    at += 12 + static_cast<size_t>(be32(d, at));
  }
  return false;
}

}  // namespace

// The frame count is the one acTL states, while the delays come one by one from the fcTL chunks
// after it. In truncated data delays_ms can therefore be shorter than `frames`.
std::optional<Animation> apng_animation_bytes(std::string_view d) {
  if (d.size() < 8 || d.compare(0, 8, PNG_SIGNATURE) != 0) return std::nullopt;
  std::optional<Animation> anim;
  size_t at = 8;
  while (at + 12 <= d.size()) {
    const uint32_t len = be32(d, at);
    // The loop condition keeps at + 12 within the size, so this subtraction cannot wrap below
    // zero, whatever length the chunk claims.
    if (len > d.size() - at - 12) break;  // truncated: what was read stands
    std::string_view type = d.substr(at + 4, 4), body = d.substr(at + 8, len);
    if (type == "acTL" && len >= 8 && !anim) {
      anim = Animation{};
      // Capped at 1048576 while still unsigned, so a huge stated count cannot turn negative as an
      // int.
      anim->frames = static_cast<int>(std::min<uint32_t>(be32(body, 0), 1u << 20));
      anim->plays = static_cast<int>(std::min<uint32_t>(be32(body, 4), 1u << 20));
    } else if (type == "fcTL" && len >= 26 && anim) {
      // A delay is a fraction of a second, and the PNG specification reads a denominator of 0 as
      // 100.
      const int num = be16(body, 20), den = be16(body, 22) == 0 ? 100 : be16(body, 22);
      // Adding half the denominator rounds to the nearest millisecond: 1/60 s gives (1000 + 30) /
      // 60 = 17.
      anim->delays_ms.push_back(static_cast<int>((static_cast<long long>(num) * 1000 + den / 2) / den));
    } else if (type == "IEND") {
      break;
    }
    at += 12 + len;
  }
  if (!anim || anim->frames < 2) return std::nullopt;
  return anim;
}

// Tells the format from the file's first bytes, not from its name. None for an unreadable file,
// another format or a picture of fewer than two frames.
std::optional<Animation> picture_animation(const std::string& path) {
  auto head = mediainfo::read_file_head(path, 16);
  if (!head) return std::nullopt;
  const std::string& h = *head;
  if (h.compare(0, 4, "GIF8") == 0) {
    auto g = mediainfo::_media_info_gif_info(path);
    if (!g || g->frames < 2) return std::nullopt;
    Animation a;
    a.frames = g->frames;
    // A GIF without the looping block plays once; its count is of the repeats after the first play.
    a.plays = !g->loop ? 1 : *g->loop == 0 ? 0 : *g->loop + 1;
    // GIF delays count hundredths of a second: 7 becomes 70 ms.
    for (int cs : g->delays) a.delays_ms.push_back(cs * 10);
    return a;
  }
  // The size test has to come first, since compare at offset 8 throws when the string is shorter
  // than that.
  if (h.size() >= 12 && h.compare(0, 4, "RIFF") == 0 && h.compare(8, 4, "WEBP") == 0) {
    auto w = mediainfo::_media_info_webp_info(path);
    if (!w || !w->animated || w->frames < 2) return std::nullopt;
    Animation a;
    a.frames = w->frames;
    // A missing loop count becomes 0, which loop_args turns into endless play.
    a.plays = w->loop.value_or(0);
    // The 64-bit duration is clamped before the cast so that it fits an int and is never negative.
    for (auto ms : w->durations) a.delays_ms.push_back(static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 24)));
    a.webp = true;
    return a;
  }
  if (h.size() >= 8 && h.compare(0, 8, PNG_SIGNATURE) == 0) {
    // An APNG's acTL comes before its first IDAT: a still PNG is known from its head alone.
    auto start = mediainfo::read_file_head(path, 256 * 1024);
    if (!start || !has_actl_before_idat(*start)) return std::nullopt;
    // Read a second time with a larger limit, because the fcTL chunks of later frames lie between
    // the image data. If the limit cuts the file, apng_animation_bytes keeps the delays found
    // before the cut.
    auto whole = mediainfo::read_file_head(path, mediainfo::PNG_CHUNK_READ_MAX_BYTES);
    if (!whole) return std::nullopt;
    return apng_animation_bytes(*whole);
  }
  return std::nullopt;
}

// Walks the blocks to find the control block that belongs to the last image and overwrites its two
// delay bytes, so the length stays the same. None when there are fewer than two images, when the
// last one has no control block, or when a block is cut off.
std::optional<std::string> gif_with_last_delay(std::string d, int delay_ms) {
  if (d.size() < 13 || (d.compare(0, 6, "GIF89a") != 0 && d.compare(0, 6, "GIF87a") != 0)) return std::nullopt;
  auto byte = [&](size_t at) { return static_cast<unsigned char>(d[at]); };
  // The 6-byte signature and the 7-byte screen descriptor; the descriptor's flags are at offset
  // 10.
  size_t at = 13;
  // The top bit says that a global colour table follows; the low three bits n give its size as 3
  // << (n + 1) bytes. With n = 7 that is 768 bytes, or 256 colours.
  if (byte(10) & 0x80) at += 3u << ((byte(10) & 7) + 1);
  // Sub-blocks from `at` up to the terminator; npos when they run past the end.
  auto skip_blocks = [&](size_t p) {
    while (p < d.size() && byte(p) != 0) p += 1 + byte(p);
    return p < d.size() ? p + 1 : std::string::npos;
  };
  // A control block applies to the image after it, so it waits as pending until that image is
  // reached.
  size_t pending_gce = std::string::npos, last_gce = std::string::npos;
  int images = 0;
  while (at < d.size()) {
    const unsigned char kind = byte(at);
    if (kind == 0x3B) break;
    if (kind == 0x21) {
      if (at + 2 >= d.size()) return std::nullopt;
      // The block takes 8 bytes, from `at` to at + 7. Testing the last of them here makes the two
      // writes at the end of the function stay inside the data.
      if (byte(at + 1) == 0xF9 && byte(at + 2) == 4 && at + 7 < d.size()) pending_gce = at;
      // Every extension has its sub-blocks right after the introducer and label bytes, so unknown
      // kinds are skipped the same way.
      at = skip_blocks(at + 2);
    } else if (kind == 0x2C) {
      if (at + 10 >= d.size()) return std::nullopt;
      ++images;
      // An image without a control block sets this to npos. The function then answers none rather
      // than changing the delay of an earlier image.
      last_gce = pending_gce;
      pending_gce = std::string::npos;
      // An image descriptor is 10 bytes with its separator. Its flags, at offset 9, announce a
      // local colour table sized like the global one.
      size_t p = at + 10;
      if (byte(at + 9) & 0x80) p += 3u << ((byte(at + 9) & 7) + 1);
      at = p + 1 < d.size() ? skip_blocks(p + 1) : std::string::npos;  // past the LZW code size
    } else {
      return std::nullopt;
    }
    if (at == std::string::npos) return std::nullopt;
  }
  if (images < 2 || last_gce == std::string::npos) return std::nullopt;
  // Rounds milliseconds to hundredths: 124 gives 12 and 125 gives 13. The clamp keeps the value
  // within the field's two bytes.
  const int cs = std::clamp((delay_ms + 5) / 10, 0, 0xFFFF);
  // GIF stores the low byte first: 300 hundredths, 0x012C, is written as 2C 01.
  d[last_gce + 4] = static_cast<char>(cs & 0xFF);
  d[last_gce + 5] = static_cast<char>(cs >> 8);
  return d;
}

// Unlike gif_with_last_delay this can lengthen the data, by 8 bytes for each image that had no
// control block. It also insists on the trailer, and copies whatever follows it unchanged.
std::optional<std::string> gif_cleared_after_each_frame(std::string_view d) {
  if (d.size() < 13 || (d.compare(0, 6, "GIF89a") != 0 && d.compare(0, 6, "GIF87a") != 0)) return std::nullopt;
  auto byte = [&](size_t at) { return static_cast<unsigned char>(d[at]); };
  size_t at = 13;
  if (byte(10) & 0x80) at += 3u << ((byte(10) & 7) + 1);
  if (at > d.size()) return std::nullopt;
  auto skip_blocks = [&](size_t p) {
    while (p < d.size() && byte(p) != 0) p += 1 + byte(p);
    return p < d.size() ? p + 1 : std::string::npos;
  };
  // Copied block by block; each image's control block (the last one since the image before) says "restore to
  // background", and an image without one gets one (no delay, no transparency: what its absence means).
  std::string out;
  out.reserve(d.size() + 64);
  out.append(d.substr(0, at));
  out.replace(4, 1, "9");         // a control block needs GIF89a
  // An offset into `out` and not into `d`, since inserted blocks shift everything behind them.
  std::optional<size_t> control;  // in `out`
  while (at < d.size()) {
    const unsigned char kind = byte(at);
    size_t end;
    if (kind == 0x3B) {
      out.append(d.substr(at));
      return out;
    }
    if (kind == 0x21) {
      if (at + 2 >= d.size()) return std::nullopt;
      // Taken before the block itself is appended at the end of this turn, so it points at the
      // block's first byte. A later control block before the same image takes its place.
      if (byte(at + 1) == 0xF9 && byte(at + 2) == 4 && at + 7 < d.size()) control = out.size();
      end = skip_blocks(at + 2);
    } else if (kind == 0x2C) {
      if (at + 10 >= d.size()) return std::nullopt;
      if (!control) {
        // The new block goes into `out` now, ahead of the image, which is appended only at the end
        // of this turn.
        control = out.size();
        out.append("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);
      }
      // Bits 2 to 4 of the flags hold the disposal method, and 2 is "restore to background". The
      // other bits stay: 0x05 (keep the frame, with transparency) becomes 0x09.
      out[*control + 3] = static_cast<char>((static_cast<unsigned char>(out[*control + 3]) & ~0x1C) | (2 << 2));
      // Without this the next image would count as having a control block and get none of its own.
      control.reset();
      size_t p = at + 10;
      if (byte(at + 9) & 0x80) p += 3u << ((byte(at + 9) & 7) + 1);
      end = p + 1 < d.size() ? skip_blocks(p + 1) : std::string::npos;  // past the LZW code size
    } else {
      return std::nullopt;
    }
    if (end == std::string::npos) return std::nullopt;
    out.append(d.substr(at, end - at));
    at = end;
  }
  return std::nullopt;  // no trailer
}

// Finds the last fcTL, replaces its delay and recomputes that chunk's CRC; the length stays the
// same. Frames are counted by their fcTL chunks, and fewer than two give none.
std::optional<std::string> apng_with_last_delay(std::string d, int delay_ms) {
  if (d.size() < 8 || d.compare(0, 8, PNG_SIGNATURE) != 0) return std::nullopt;
  size_t at = 8, last_fctl = std::string::npos;
  int frames = 0;
  while (at + 12 <= d.size()) {
    const uint32_t len = be32(d, at);
    // Stricter than apng_animation_bytes: a cut chunk refuses the whole file, since the last fcTL
    // found might not be the last frame's.
    if (len > d.size() - at - 12) return std::nullopt;
    const std::string_view type(d.data() + at + 4, 4);
    if (type == "fcTL" && len >= 26) {
      last_fctl = at;
      ++frames;
    }
    if (type == "IEND") break;
    at += 12 + len;
  }
  if (frames < 2) return std::nullopt;
  // delay_num / delay_den at 20 and 22 of the chunk's body; the chunk's CRC covers its type and body.
  const uint32_t len = be32(d, last_fctl);
  // The numerator has 16 bits and the denominator is set to 1000, so the longest delay is 65.535
  // s. A delay of 1500 ms is written as 05 DC over 03 E8.
  const int ms = std::clamp(delay_ms, 0, 0xFFFF);
  const size_t body = last_fctl + 8;
  d[body + 20] = static_cast<char>(ms >> 8);
  d[body + 21] = static_cast<char>(ms & 0xFF);
  d[body + 22] = static_cast<char>(1000 >> 8);
  d[body + 23] = static_cast<char>(1000 & 0xFF);
  // Has to run after the four writes above, because it covers the changed bytes. It starts at the
  // type, 4 bytes into the chunk, and leaves out the length.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(d.data() + last_fctl + 4), static_cast<uInt>(4 + len));
  for (int i = 0; i < 4; ++i) d[body + len + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return d;
}

namespace {
// A file rewritten in place by `edit` (none: the bytes are not laid out as expected); false with `error` set.
bool edit_file(const std::string& path, const std::function<std::optional<std::string>(std::string)>& edit,
               std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const fs::path file = foundation::path_from_utf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The edit works in memory before the file is opened for writing, which empties it. A refused
  // edit therefore leaves the file as it was.
  auto changed = edit(std::move(bytes));
  if (!changed) return fail("its frames are not laid out as expected");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(changed->data(), static_cast<std::streamsize>(changed->size()));
  out.close();
  // Tested after close, which flushes the buffer, so a write that fails only then is noticed too.
  // A failed open ends here as well.
  if (!out) return fail("cannot write the file");
  return true;
}
}  // namespace

// Handles "gif" and "png" only. Any other container gives none from the edit and so the layout
// error; WebP has set_webp_last_delay.
bool set_last_frame_delay(const std::string& path, const std::string& container, int delay_ms, std::string* error) {
  return edit_file(
      path,
      [&](std::string bytes) {
        return container == "gif"   ? gif_with_last_delay(std::move(bytes), delay_ms)
               : container == "png" ? apng_with_last_delay(std::move(bytes), delay_ms)
                                    : std::nullopt;
      },
      error);
}

bool clear_gif_after_each_frame(const std::string& path, std::string* error) {
  return edit_file(
      path, [](std::string bytes) { return gif_cleared_after_each_frame(bytes); }, error);
}

bool container_animates(const std::string& container) {
  return container == "gif" || container == "webp" || container == "png";
}

// Turns ffmpeg arguments for a still picture into ones for an animation. They come back unchanged
// when empty or when the container cannot animate. The last argument has to be the output file.
std::vector<std::string> animated_output_args(const std::vector<std::string>& still_args, const std::string& container,
                                              const Animation& source) {
  if (still_args.empty() || !container_animates(container)) return still_args;
  std::vector<std::string> out = still_args;
  auto codec = std::find(out.begin(), out.end(), "-c:v");
  // The encoder is replaced only where "-c:v" is present with a value after it; otherwise the list
  // keeps its own choice.
  if (container == "webp" && codec != out.end() && codec + 1 != out.end()) *(codec + 1) = "libwebp_anim";
  if (container == "png" && codec != out.end() && codec + 1 != out.end()) *(codec + 1) = "apng";
  // Passthrough keeps each frame's own time instead of repeating or dropping frames to reach a
  // steady rate, and the 1/1000 time base lets the encoder count in milliseconds.
  std::vector<std::string> more{"-fps_mode", "passthrough", "-enc_time_base:v", "1/1000"};
  // The format is named outright because ffmpeg would take a .png name for a still image.
  if (container == "png") more.insert(more.end(), {"-f", "apng"});
  auto loop = loop_args(container, source.plays);
  more.insert(more.end(), loop.begin(), loop.end());
  // ffmpeg applies options to the file named after them, so they go just before the last argument.
  // "-c:v libwebp out.webp" with endless play becomes "-c:v libwebp_anim -fps_mode passthrough
  // -enc_time_base:v 1/1000 -loop 0 out.webp".
  out.insert(out.end() - 1, more.begin(), more.end());
  return out;
}

#ifndef TARV_NO_WEBP

namespace {

// Writes PNG chunks one after another. Write failures stay in the stream's state, to be tested
// once at the end. `seq` is the one numbering that fcTL and fdAT chunks share.
struct PngWriter {
  std::ofstream out;
  uint32_t seq = 0;
  void chunk(const char* type, const std::string& body) {
    std::string head(8, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    std::memcpy(&head[4], type, 4);
    // The CRC covers the type and then the body, but not the length, so it is carried on from one
    // call to the next.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    std::string tail(4, '\0');
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
    out.write(head.data(), 8);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.write(tail.data(), 4);
  }
};

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (24 - 8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// One RGBA canvas as PNG image data: rows with filter type 0, deflated.
std::optional<std::string> deflate_rows(const uint8_t* rgba, uint32_t width, uint32_t height) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return std::nullopt;
  std::string out;
  // The first byte is the row's filter type. It stays 0 for the whole loop because the pixels are
  // copied in from index 1.
  std::string row(1 + static_cast<size_t>(width) * 4, '\0');
  char buf[65536];
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    std::memcpy(&row[1], rgba + static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    // All rows form a single zlib stream, which only the last row may finish.
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    int r;
    // A full buffer means that more output may be waiting, so deflate is called again. On the last
    // row it goes on until the stream has ended. Z_BUF_ERROR only says that nothing was left to
    // do, so it is not treated as a failure.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      r = deflate(&z, flush);
      if (r == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  }
  deflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// `error` must not be null here, unlike in the public functions; the callers pass a string of
// their own. The message names the file without its folder.
std::optional<std::string> read_whole(const std::string& path, std::string* error) {
  auto data = mediainfo::read_file_head(path, 1ULL << 30);
  if (!data) *error = "cannot read " + foundation::path_to_utf8(foundation::path_from_utf8(path).filename());
  return data;
}

}  // namespace

bool webp_library_available() { return true; }

// Decodes to a new temporary PNG and returns its path; the caller then has to delete that file.
// With one frame the result is a plain PNG, without acTL or fcTL.
std::optional<std::string> webp_animation_to_apng(const std::string& src, bool all_frames, std::string* error) {
  std::string err;
  auto data = read_whole(src, &err);
  if (!data) {
    if (error) *error = err;
    return std::nullopt;
  }
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) {
    if (error) *error = "libwebp is not the version this program was built with";
    return std::nullopt;
  }
  // Plain RGBA, not premultiplied, as PNG stores it and as the 4 bytes per pixel in deflate_rows
  // require.
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPData wd{reinterpret_cast<const uint8_t*>(data->data()), data->size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
  if (!dec) {
    if (error) *error = "not a WebP picture libwebp can read";
    return std::nullopt;
  }
  // Deletes the decoder on every return below. It is destroyed before `data`, whose bytes the
  // decoder still reads.
  struct Free {
    WebPAnimDecoder* d;
    ~Free() { WebPAnimDecoderDelete(d); }
  } free_dec{dec};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info) || info.canvas_width == 0 || info.canvas_height == 0) {
    if (error) *error = "a WebP picture without a size";
    return std::nullopt;
  }
  auto tmp = new_temp_file("tarv_webp_", ".png");
  if (!tmp) {
    if (error) *error = "cannot create a temporary file";
    return std::nullopt;
  }
  const uint32_t frames = all_frames ? std::max<uint32_t>(1, info.frame_count) : 1;
  PngWriter w;
  w.out.open(foundation::path_from_utf8(*tmp), std::ios::binary | std::ios::trunc);
  bool ok = static_cast<bool>(w.out);
  if (ok) {
    w.out.write(PNG_SIGNATURE.data(), 8);
    std::string ihdr;
    put32(ihdr, info.canvas_width);
    put32(ihdr, info.canvas_height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    w.chunk("IHDR", ihdr);
    if (frames > 1) {
      std::string actl;
      put32(actl, frames);
      // Both formats count plays with 0 for endless, so the value is copied as it is.
      put32(actl, info.loop_count);
      w.chunk("acTL", actl);
    }
  }
  int previous_ms = 0;
  for (uint32_t n = 0; ok && n < frames && WebPAnimDecoderHasMoreFrames(dec); ++n) {
    uint8_t* canvas = nullptr;
    int end_ms = 0;  // the time at which this frame's display ends
    // Gives the whole composed canvas, not just the changed part. The buffer belongs to the
    // decoder and is reused, so it is compressed before the next call.
    if (!WebPAnimDecoderGetNext(dec, &canvas, &end_ms)) {
      ok = false;
      if (error) *error = "a damaged WebP frame";
      break;
    }
    auto idat = deflate_rows(canvas, info.canvas_width, info.canvas_height);
    if (!idat) {
      ok = false;
      if (error) *error = "compression failed";
      break;
    }
    if (frames > 1) {
      // End times run from the start of the animation, so a delay is the difference of two: ends
      // at 100 and 250 ms give delays of 100 and 150.
      int delay = std::max(0, end_ms - previous_ms);
      previous_ms = end_ms;
      uint16_t num, den;
      // Beyond 65535 the delay no longer fits in milliseconds and is stored in hundredths: 70000
      // ms becomes 7000/100. The longest is 655.35 s.
      if (delay <= 65535) num = static_cast<uint16_t>(delay), den = 1000;
      else num = static_cast<uint16_t>(std::min(65535, (delay + 5) / 10)), den = 100;
      std::string fctl;
      // With three frames the numbers run fcTL 0, fcTL 1, fdAT 2, fcTL 3, fdAT 4. The IDAT between
      // the first two carries none.
      put32(fctl, w.seq++);
      put32(fctl, info.canvas_width);
      put32(fctl, info.canvas_height);
      put32(fctl, 0);
      put32(fctl, 0);
      put16(fctl, num);
      put16(fctl, den);
      fctl.push_back('\0');  // dispose: none (every frame is the whole canvas)
      fctl.push_back('\0');  // blend: source
      w.chunk("fcTL", fctl);
    }
    if (n == 0) {
      // The first frame is ordinary image data, so a reader that does not know APNG shows it as a
      // still.
      w.chunk("IDAT", *idat);
    } else {
      std::string fdat;
      put32(fdat, w.seq++);
      fdat += *idat;
      w.chunk("fdAT", fdat);
    }
  }
  if (ok) {
    w.chunk("IEND", "");
    // Pushes out buffered bytes first, so that the test below sees a failure in writing them.
    w.out.flush();
    ok = static_cast<bool>(w.out);
    if (!ok && error) *error = "cannot write the temporary picture";
  }
  w.out.close();
  if (!ok) {
    std::error_code ec;
    fs::remove(foundation::path_from_utf8(*tmp), ec);
    return std::nullopt;
  }
  return tmp;
}

namespace {
// Rewrites a WebP file in place through one edit of libwebp's muxer; the edit answers an error text or "".
bool edit_webp(const std::string& path, const std::function<std::string(WebPMux*)>& edit, std::string* error) {
  std::string err;
  auto data = read_whole(path, &err);
  if (!data) {
    if (error) *error = err;
    return false;
  }
  WebPData wd{reinterpret_cast<const uint8_t*>(data->data()), data->size()};
  // The 1 makes the muxer copy the data, so its edits never touch `data`.
  WebPMux* mux = WebPMuxCreate(&wd, 1);
  if (!mux) {
    if (error) *error = "not a WebP file libwebp can read";
    return false;
  }
  struct Free {
    WebPMux* m;
    ~Free() { WebPMuxDelete(m); }
  } free_mux{mux};
  err = edit(mux);
  if (!err.empty()) {
    if (error) *error = err;
    return false;
  }
  WebPData assembled{nullptr, 0};
  bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  if (ok) {
    // Written beside the original and then renamed over it, so the original stays in place until
    // the new bytes are written.
    const std::string tmp = path + ".delay";
    {
      std::ofstream out(foundation::path_from_utf8(tmp), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(assembled.bytes), static_cast<std::streamsize>(assembled.size));
      ok = static_cast<bool>(out);
    }
    std::error_code ec;
    if (ok) fs::rename(foundation::path_from_utf8(tmp), foundation::path_from_utf8(path), ec);
    if (!ok || ec) {
      fs::remove(foundation::path_from_utf8(tmp), ec);
      // Set by hand because the remove above overwrites `ec`, and its success would hide the
      // failed rename.
      ok = false;
    }
  }
  // Frees the buffer libwebp allocated, after success and failure alike.
  WebPDataClear(&assembled);
  if (!ok && error) *error = "cannot rewrite the WebP file";
  return ok;
}
}  // namespace

bool set_webp_last_delay(const std::string& path, int delay_ms, std::string* error) {
  return edit_webp(
      path,
      [&](WebPMux* mux) -> std::string {
        int count = 0;
        // Each frame is one ANMF chunk and the muxer numbers frames from 1, so `count` is also the
        // number of the last frame.
        if (WebPMuxNumChunks(mux, WEBP_CHUNK_ANMF, &count) != WEBP_MUX_OK || count < 2) return "not an animation";
        WebPMuxFrameInfo frame;
        if (WebPMuxGetFrame(mux, static_cast<uint32_t>(count), &frame) != WEBP_MUX_OK)
          return "cannot read the last frame";
        // The frame's bytes belong to the mux, which the deletion frees: keep a copy.
        std::string bits(reinterpret_cast<const char*>(frame.bitstream.bytes), frame.bitstream.size);
        WebPDataClear(&frame.bitstream);
        frame.bitstream = WebPData{reinterpret_cast<const uint8_t*>(bits.data()), bits.size()};
        // WebP stores a duration in 24 bits, so it ends at 16777215 ms.
        frame.duration = std::clamp(delay_ms, 0, (1 << 24) - 1);
        // The push appends, so only the last frame can be deleted and added again without changing
        // the order. Its 1 makes the muxer copy the bytes, as `bits` ends with this function.
        if (WebPMuxDeleteFrame(mux, static_cast<uint32_t>(count)) != WEBP_MUX_OK ||
            WebPMuxPushFrame(mux, &frame, 1) != WEBP_MUX_OK)
          return "cannot rewrite the last frame";
        return "";
      },
      error);
}

// An ICC profile already in the file is replaced, since setting a chunk removes those with the
// same id.
bool set_webp_icc(const std::string& path, const std::string& icc, std::string* error) {
  return edit_webp(
      path,
      [&](WebPMux* mux) -> std::string {
        WebPData chunk{reinterpret_cast<const uint8_t*>(icc.data()), icc.size()};
        return WebPMuxSetChunk(mux, "ICCP", &chunk, 1) == WEBP_MUX_OK ? "" : "cannot add the colour profile";
      },
      error);
}

#else

// Without libwebp the functions below keep their signatures and fail with an error text.
// picture_animation still recognises animated WebP, as it does not use libwebp here.
bool webp_library_available() { return false; }

std::optional<std::string> webp_animation_to_apng(const std::string&, bool, std::string* error) {
  if (error) *error = "this build has no WebP library to decode it";
  return std::nullopt;
}

bool set_webp_last_delay(const std::string&, int, std::string* error) {
  if (error) *error = "this build has no WebP library to write it";
  return false;
}

bool set_webp_icc(const std::string&, const std::string&, std::string* error) {
  if (error) *error = "this build has no WebP library to write it";
  return false;
}

#endif

}  // namespace tarv::convert
