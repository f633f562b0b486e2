// libFuzzer target for the time-code scan of ISO media boxes: any bytes give an answer, never a read outside
// the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ffmpeg/source_timecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarv::ffmpeg::iso_media_may_carry_timecode_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
