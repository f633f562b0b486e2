// The download history history.json of the data folder: newest first, entries older than 30 days and then
// all but the first 100 dropped whenever an entry is added, and left out of what is read. Any thread; nothing
// is cached.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/json.h"
#include "foundation/page_request.h"

namespace tarv::foundation {

inline constexpr double HISTORY_MAX_AGE_DAYS = 30;
inline constexpr size_t HISTORY_MAX_ITEMS = 100;

std::filesystem::path history_file_path();  // DOCUMENTS_DIR/history.json

// A history file may be far larger than a state file (an old or imported list of many thousands of
// entries) without being damaged; beyond this it is set aside as one.
inline constexpr size_t HISTORY_FILE_MAX_BYTES = size_t{1} << 30;

// The list of a history file as read_json_file_safe reads it (an empty array for a missing, empty or damaged
// file; another value as it stands), and for a file larger than STATE_FILE_MAX_BYTES only what the retention
// rule keeps (prune_history_items at the current time), read entry by entry: `trimmed` is then set.
Json read_history_file(const std::filesystem::path& path, bool* trimmed = nullptr);

// Microseconds since the Unix epoch (UTC) of an ISO 8601 date or date-time ("Z" or an offset; none taken as
// UTC), or none when it does not parse.
std::optional<int64_t> parse_iso8601_utc_us(std::string_view text);

// The entry's age in days from its `date`, else from the epoch milliseconds before the first "-" of its
// `id`; none when it has no usable time. `now_us` defaults to the current time.
std::optional<double> history_entry_age_days(const Json& entry, std::optional<int64_t> now_us = std::nullopt);

// A new array: entries older than `max_age_days` dropped (an entry without a time stays), then the first
// `max_items` kept. A non-array gives an empty array.
Json prune_history_items(const Json& items, std::optional<int64_t> now_us = std::nullopt,
                         double max_age_days = HISTORY_MAX_AGE_DAYS, size_t max_items = HISTORY_MAX_ITEMS);

// Page methods.
Json get_history();  // {ok: true, items}: the entries an addition would keep
// One entry the page adds: stored as the page made it (the file is the page's list), its command, commands
// and url masked when it is written.
struct HistoryAddition {
  Json entry;
  // The page's call: [item].
  static PageRequest<HistoryAddition> from_page(const PageArgs& args) { return HistoryAddition{page_arg(args, 0)}; }
};
Json add_to_history(const HistoryAddition& added);  // {ok} or {ok: false, error}
Json remove_history_item(const Json& id);           // {ok: true, removed} or {ok: false, error}
Json clear_history();                               // {ok} or {ok: false, error}

}  // namespace tarv::foundation
