/*
 * Runs tools for short jobs and supplies the file, text and digest helpers around them. A run goes
 * through the child-process layer either as joined lines or with its two streams apart, under one
 * shared size cap, and its failures come back in the result instead of as exceptions thrown here.
 * A work folder owns its directory through its path: while that path is set, the destructor
 * removes the tree.
 */
#include "tools/tools_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyfmt.h"
#include "plateforme/child_process.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
constexpr size_t MAX_CAPTURE_BYTES = 4 * 1024 * 1024;
}  // namespace

ProbeRun run_probe(const std::vector<std::string>& argv, double timeout_s, bool with_stderr, bool low_priority) {
  ProbeRun r;
  plateforme::ChildSpec spec;
  spec.argv = argv;
  spec.low_priority = low_priority;
  spec.timeout_s = timeout_s;
  spec.discard_stderr = !with_stderr;
  // Shared pointers, copied into the callback, keep the lock and the buffer valid for as long as
  // the child layer holds the callback. The lock covers lines that arrive from another thread.
  auto mu = std::make_shared<std::mutex>();
  auto text = std::make_shared<std::string>();
  spec.on_line = [mu, text](const std::string& line) {
    std::lock_guard lock(*mu);
    if (text->size() >= MAX_CAPTURE_BYTES) return;
    // The line is cut to the room that is left, and the LF is added while a byte remains, so the
    // text never grows past the cap.
    text->append(line, 0, MAX_CAPTURE_BYTES - text->size());
    if (text->size() < MAX_CAPTURE_BYTES) *text += '\n';
  };
  auto child = plateforme::ChildProcess::start(std::move(spec));
  if (!child) return r;
  r.started = true;
  plateforme::ChildExit ex = *child->wait();
  r.exit_code = ex.exit_code;
  r.timed_out = ex.timed_out;
  std::lock_guard lock(*mu);
  r.output = std::move(*text);
  return r;
}

// A moved-from path has no guaranteed value, so it is cleared. Otherwise two destructors could
// remove the same folder, one of them while it is still in use.
WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

WorkFolder::~WorkFolder() {
  if (!path_.empty()) remove_all_quiet(path_);
}

std::optional<WorkFolder> WorkFolder::create(const fs::path& parent, const std::string& prefix, std::string& error) {
  fs::path tmpl = parent / foundation::path_from_utf8(prefix + "XXXXXX");
  if (!foundation::make_temp_folder(tmpl)) {
    error =
        std::string("Cannot create a work folder in ") + foundation::path_to_utf8(parent) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return WorkFolder(tmpl);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string trim(const std::string& s, const char* blanks) {
  size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}

std::string hex_lower(const unsigned char* bytes, size_t count) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string random_hex(size_t digits) {
  // An odd count is rounded up to whole bytes and cut afterwards: 5 digits take 3 bytes, which
  // give 6 digits, shortened to 5.
  std::string bytes((digits + 1) / 2, '\0');
  if (!foundation::random_bytes(bytes.data(), bytes.size())) {
    std::random_device rd;
    for (auto& c : bytes) c = static_cast<char>(rd());
  }
  std::string out = hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(digits);
  return out;
}

std::string sha256_hex(const std::string& data) { return foundation::to_hex(foundation::sha256(data)); }

SplitRun run_split_capture(const std::vector<std::string>& argv, double timeout_s) {
  SplitRun r;
  if (argv.empty()) {
    r.error = "empty command";
    return r;
  }
  plateforme::SplitCaptureOptions o;
  o.max_bytes = MAX_CAPTURE_BYTES;
  auto c = plateforme::run_capture_split(argv, timeout_s, o);
  if (!c.started) {
    r.error = "cannot start " + argv[0] + ": " + c.error;
    return r;
  }
  r.started = true;
  r.timed_out = c.timed_out;
  if (c.timed_out) {
    r.error = "timed out after " + foundation::format_g(timeout_s) + " s";
  } else if (c.signal != 0 || c.exit_code < 0) {
    // A death by signal may also come as a negative exit code, so -9 is reported as signal 9. The
    // result's own exit_code then stays -1, which callers see as a failure.
    r.error = "ended by signal " + std::to_string(c.signal != 0 ? c.signal : -c.exit_code);
  } else {
    r.exit_code = c.exit_code;
  }
  r.out = plateforme::utf8_with_replacement(c.out);
  r.err = plateforme::utf8_with_replacement(c.err);
  return r;
}

void make_runnable(const fs::path& program) {
  std::error_code ec;
  // The permissions are replaced, not added to. An error ends up in ec and goes no further, so a
  // program that could not be changed shows up when it is run.
  fs::permissions(program,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
}

std::optional<std::error_code> move_program_into_place(const fs::path& trial, const fs::path& target) {
  if (auto rec = foundation::rename_file(trial, target); rec && !path_exists(target)) return rec;
  return std::nullopt;
}

}  // namespace tarv::tools
