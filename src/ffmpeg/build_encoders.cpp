// The encoders of an ffmpeg build, read from its own listing and kept per program file.
#include "ffmpeg/build_encoders.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "plateforme/child_process.h"

namespace tarv::ffmpeg {

namespace fs = std::filesystem;

namespace {

// Turns the text of ffmpeg's encoder listing into a set of names and keeps that set per program
// path. build_encoders resolves the program, compares the kept entry with the file's present size
// and modification time, and runs the listing only when they differ; encoders_of_listing then
// parses the output. A failure comes back as an unset name list, which first_held takes as holding
// its first candidate, and it is not kept, so a later call tries again.
constexpr double LISTING_TIMEOUT_S = 15;

struct Known {
  uintmax_t size = 0;
  fs::file_time_type changed;
  BuildEncoders encoders;
};

}  // namespace

BuildEncoders encoders_of_listing(const std::string& listing) {
  std::set<std::string, std::less<>> names;
  std::istringstream in(listing);
  std::string line;
  bool rows = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string flags, name;
    words >> flags >> name;
    if (!rows) {
      // The legend above the rows also begins with six-character flags, as in "V..... = Video",
      // and would add "=" as a name; rows therefore count only after the line of dashes.
      rows = flags.size() >= 6 && flags.find_first_not_of('-') == std::string::npos;
      continue;
    }
    // A row: six capability letters or dots, then the encoder's name.
    if (flags.size() == 6 && !name.empty()) names.insert(name);
  }
  if (names.empty()) return {};
  return {std::move(names)};
}

BuildEncoders build_encoders(const std::string& ffmpeg_path_arg) {
  std::string program = ffmpeg_path_arg.empty() ? ffmpeg_path() : ffmpeg_path_arg;
  std::error_code ec;
  if (!fs::is_regular_file(foundation::path_from_utf8(program), ec)) {
    auto found = plateforme::find_executable(program);
    if (!found) return {};
    program = foundation::path_to_utf8(*found);
  }
  const auto size = fs::file_size(foundation::path_from_utf8(program), ec);
  const auto changed = ec ? fs::file_time_type() : fs::last_write_time(foundation::path_from_utf8(program), ec);
  if (ec) return {};
  static std::mutex mu;
  static auto* known = new std::map<std::string, Known>();  // never destroyed: callers may run at exit
  {
    // The lock is released again before the tool runs, so a slow listing does not hold up other
    // programs; two threads may list the same one at once, and the last to finish sets the entry.
    std::lock_guard lock(mu);
    auto it = known->find(program);
    if (it != known->end() && it->second.size == size && it->second.changed == changed) return it->second.encoders;
  }
  auto run = plateforme::run_capture_split({program, "-hide_banner", "-encoders"}, LISTING_TIMEOUT_S);
  if (!run.started || run.timed_out || run.exit_code != 0) return {};
  BuildEncoders found = encoders_of_listing(utf8_replace_invalid(run.out));
  if (!found.names) return found;
  std::lock_guard lock(mu);
  (*known)[program] = Known{size, changed, found};
  return found;
}

std::string first_held(const BuildEncoders& have, const std::vector<std::string_view>& candidates) {
  for (auto c : candidates) {
    if (have.has(c)) return std::string(c);
  }
  return "";
}

}  // namespace tarv::ffmpeg
