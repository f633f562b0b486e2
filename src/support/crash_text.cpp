/*
 * Turns stored text back into crash blocks, a block's last line or a checked queue item; text that
 * does not fit gives an empty result.
 */
#include "support/crash_text.h"

#include "foundation/pyjson.h"

namespace tarv::support {

std::vector<std::string> crash_log_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t begin = 0;
  auto keep = [&](size_t end) {
    std::string piece = text.substr(begin, end - begin);
    if (piece.find_first_not_of(" \t\r\n\f\v") != std::string::npos) blocks.push_back(std::move(piece));
    // Advances even when the piece was blank and dropped, so those blanks never end up at the
    // front of the next block.
    begin = end;
  };
  // Starts at 1 because a header at position 0 has nothing before it to cut off. Non-blank text
  // ahead of the first header stays a block: "x\n=== a\nb" gives "x\n" and "=== a\nb".
  for (size_t i = 1; i < text.size(); ++i)
    if (text[i - 1] == '\n' && text.compare(i, 4, "=== ") == 0) keep(i);
  keep(text.size());
  return blocks;
}

std::string crash_block_message(const std::string& block) {
  size_t b = block.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = block.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = block.substr(b, e - b + 1);
  size_t nl = trimmed.rfind('\n');
  std::string message = nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
  if (!message.empty() && message.back() == '\r') message.pop_back();
  return message;
}

std::optional<QueueItem> parse_queue_item(const std::string& text) {
  auto item = foundation::parse_json(text);
  if (!item || !item->is_object()) return std::nullopt;
  auto endpoint = item->find("endpoint");
  auto body = item->find("body");
  if (endpoint == item->end() || !endpoint->is_string() || body == item->end() || !body->is_object())
    return std::nullopt;
  // Other members of the item are ignored, but an endpoint outside these two rejects it whole.
  std::string e = endpoint->get<std::string>();
  if (e != "telemetry" && e != "report") return std::nullopt;
  return QueueItem{e, *body};
}

}  // namespace tarv::support
