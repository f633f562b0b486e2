// The readers of text the program finds on disk and did not necessarily write whole: the crash log's
// blocks and a queued telemetry item. Pure functions; any thread; every input is accepted.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace tarv::support {

// The crash log's text cut before every line that begins with "=== "; pieces holding only blanks dropped.
std::vector<std::string> crash_log_blocks(const std::string& text);
// A block's summary: its last line once the blanks around the block are stripped.
std::string crash_block_message(const std::string& block);

// One queued item: where it goes ("telemetry" or "report") and its body object.
struct QueueItem {
  std::string endpoint;
  Json body;
};
// None when the text is not such an item (the queue deletes it).
std::optional<QueueItem> parse_queue_item(const std::string& text);

}  // namespace tarv::support
