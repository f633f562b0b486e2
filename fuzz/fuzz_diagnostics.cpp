// Fuzz targets of the diagnostics' readers of outside text. FUZZ_DIAG=1: the scrubber (first line the home
// folder, the rest the text; and the settings walk when the text is JSON). 2: the crash log's splitter and
// summary lines. 3: a queued telemetry item. 4: a fault file's dumps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/json.h"
#include "support/crash_text.h"
#include "support/scrub.h"
#include "boot/tarv_boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
#if FUZZ_DIAG == 1
  auto nl = text.find('\n');
  std::string home = nl == std::string::npos ? "" : text.substr(0, nl);
  std::string body = nl == std::string::npos ? text : text.substr(nl + 1);
  (void)tarv::support::diag_scrub(body, home);
  tarv::Json v = tarv::Json::parse(body, nullptr, false);
  if (!v.is_discarded()) (void)tarv::support::diag_scrub_obj(v, home);
#elif FUZZ_DIAG == 2
  for (const auto& b : tarv::support::crash_log_blocks(text)) (void)tarv::support::crash_block_message(b);
#elif FUZZ_DIAG == 3
  (void)tarv::support::parse_queue_item(text);
#else
  (void)tarv::boot::fault_block_text(text);
#endif
  return 0;
}
