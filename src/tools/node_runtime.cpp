/*
 * Installs a pinned Node.js from an npm tarball and fills in the --js-runtimes option of yt-dlp
 * command lines. with_js_runtime inspects a command and, where the option applies, calls
 * ensure_node_runtime before asking for the option's value. That function lets one thread at a
 * time run install_node_runtime, which downloads into a work folder, checks the SHA-512, unpacks
 * one member with a streaming gzip and tar reader, runs the result once and then moves it into
 * place. A failed installation is logged and the command goes on without it. The pin is shared
 * state, handed out as a copy under its own mutex.
 */
#include "tools/node_runtime.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "foundation/base64.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"
#include "tools/tools_support.h"
#include "tools/ytdlp_folder.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
// The download and the unpacked program have separate limits, because a gzip file can inflate to
// far more than its own size.
constexpr uint64_t MAX_TARBALL_BYTES = 256ull << 20;
constexpr uint64_t MAX_NODE_EXE_BYTES = 512ull << 20;
// Tar works in units of 512 bytes: a header fills one block and member data is padded to whole
// blocks.
constexpr size_t BLOCK = 512;

// The size field of a tar header: octal digits (spaces and NULs around them), or the base-256 form of a large
// member (the first byte's high bit set).
std::optional<uint64_t> tar_size(const unsigned char* field) {
  if (field[0] & 0x80) {
    uint64_t v = field[0] & 0x7f;
    for (int i = 1; i < 12; ++i) {
      // Stops before a shift that could reach 2^63. The octal branch has a like bound, so rounding
      // a size up to whole blocks cannot wrap around.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  // "00000001750" followed by a NUL gives 1000. Padding before the digits is skipped, the first
  // one after them ends the number, and a blank field reads as 0.
  uint64_t v = 0;
  bool any = false;
  for (int i = 0; i < 12; ++i) {
    const unsigned char c = field[i];
    if (c == 0 || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7' || (v >> 60)) return std::nullopt;
    v = v * 8 + (c - '0');
    any = true;
  }
  return v;
}

// A field filled to its full width has no closing NUL, so `n` bounds the scan as well.
std::string header_text(const unsigned char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A pax extended header's "path" record, when it has one.
std::optional<std::string> pax_path(const std::string& records) {
  // Each record is "length key=value" plus a newline, and the length counts the whole record,
  // itself included. "12 path=a/b" with its newline is 12 bytes: the space is at 2, so 0 + 12 - 2
  // - 2 = 8 characters remain, "path=a/b". A later path record replaces an earlier one.
  size_t at = 0;
  std::optional<std::string> path;
  while (at < records.size()) {
    const size_t space = records.find(' ', at);
    if (space == std::string::npos) break;
    size_t len = 0;
    for (size_t i = at; i < space; ++i) {
      // Testing `len` against the text's size before each digit keeps it from overflowing. A
      // malformed record ends the scan but keeps a path already found.
      if (records[i] < '0' || records[i] > '9' || len > records.size()) return path;
      len = len * 10 + static_cast<size_t>(records[i] - '0');
    }
    if (len == 0 || at + len > records.size()) break;
    const std::string rec = records.substr(space + 1, at + len - space - 2);  // without the closing newline
    if (rec.rfind("path=", 0) == 0) path = rec.substr(5);
    at += len;
  }
  return path;
}

// Held for a whole installation, download included, while pin_mutex covers a single copy. The pin
// is read with node_mutex held, so code holding pin_mutex must not start an installation.
std::mutex node_mutex;
std::mutex pin_mutex;
NodePin pin_override;
}  // namespace

NodePin node_pin() {
  std::lock_guard lock(pin_mutex);
  return pin_override;
}

void set_node_pin(const NodePin& pin) {
  std::lock_guard lock(pin_mutex);
  // Trailing slashes are then stripped, because node_tarball_url adds its own.
  pin_override = pin;
  while (!pin_override.registry.empty() && pin_override.registry.back() == '/') pin_override.registry.pop_back();
}

std::string node_tarball_url(const NodePin& pin) {
  return pin.registry + "/" + NODE_PACKAGE + "/-/" + NODE_PACKAGE + "-" + pin.version + ".tgz";
}

std::string npm_integrity_of_digest(const std::string& sha512_digest) {
  // npm's integrity form encodes the raw digest bytes, not their hex text, so the argument must be
  // the raw digest.
  return "sha512-" + foundation::base64_encode(sha512_digest);
}

std::optional<std::string> extract_tgz_member(const fs::path& tgz, const std::string& member, const fs::path& dest,
                                              uint64_t max_bytes) {
  // An empty result means success and a text is the error. `more` inflates one block into
  // `pending` and `take` consumes it, calling `more` only when `pending` is empty, so memory use
  // does not grow with the archive.
  const std::string name = foundation::path_to_utf8(tgz);
  std::ifstream in(tgz, std::ios::binary);
  if (!in) return "cannot read " + name;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "cannot unpack " + name;
  // Set up only after inflateInit2 succeeded, so each later return frees the zlib state.
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
  std::vector<unsigned char> inbuf(1 << 16), outbuf(1 << 16);
  std::string pending;  // inflated bytes not yet consumed by the tar reader
  bool stream_end = false, first = true;
  // More inflated bytes into `pending`; false at the end of the gzip stream.
  auto more = [&]() -> std::optional<std::string> {
    // "end" is a marker, not an error text; `take` turns it into "is damaged", since it still
    // needed bytes.
    if (stream_end) return std::string("end");
    if (z.avail_in == 0) {
      in.read(reinterpret_cast<char*>(inbuf.data()), static_cast<std::streamsize>(inbuf.size()));
      z.next_in = inbuf.data();
      z.avail_in = static_cast<uInt>(in.gcount());
      // The file ran out before the gzip stream was finished, so it was cut short.
      if (z.avail_in == 0) return name + " is damaged";
    }
    if (first && (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b)) return name + " is not a gzip file";
    first = false;
    z.next_out = outbuf.data();
    z.avail_out = static_cast<uInt>(outbuf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress; the next one brings new input
    // or output space.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return name + " is damaged";
    pending.append(reinterpret_cast<const char*>(outbuf.data()), outbuf.size() - z.avail_out);
    if (rc == Z_STREAM_END) stream_end = true;
    return std::nullopt;
  };
  // Exactly n bytes from the tar stream (into `out` when given); an error text at a short stream.
  auto take = [&](uint64_t n, std::string* out, std::ofstream* file) -> std::optional<std::string> {
    while (n > 0) {
      if (pending.empty()) {
        auto e = more();
        if (e && *e == "end") return name + " is damaged";
        if (e) return e;
        continue;
      }
      // If 512 bytes are wanted and 300 are pending, this pass takes 300 and the loop inflates
      // more for the other 212.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, pending.size()));
      if (out) out->append(pending, 0, k);
      if (file && !file->write(pending.data(), static_cast<std::streamsize>(k)))
        return "cannot write " + foundation::path_to_utf8(dest);
      pending.erase(0, k);
      n -= k;
    }
    return std::nullopt;
  };
  // Set by an 'x' or 'L' member and used for the ordinary member that follows it.
  std::optional<std::string> long_name;
  for (;;) {
    std::string header;
    if (auto e = take(BLOCK, &header, nullptr)) {
      // A tar stream that ends cleanly between members (without its end blocks) just holds no such member.
      if (stream_end && header.empty()) break;
      return e;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) break;  // the end blocks
    const auto size = tar_size(h + 124);
    if (!size) return name + " is damaged";
    const char type = static_cast<char>(h[156]);
    // Rounds up to whole blocks: 1000 gives 1511 / 512 = 2 blocks, so 1024 bytes are consumed and
    // the reader stands on the next header.
    const uint64_t padded = (*size + BLOCK - 1) / BLOCK * BLOCK;
    std::string path = header_text(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      const std::string prefix = header_text(h + 345, 155);
      // ustar splits a long path over two fields: prefix "a/b" and name "c" make "a/b/c".
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    if (type == 'x' || type == 'L') {
      // The next member's name, as a pax record or a GNU long name.
      if (*size > (1u << 20)) return name + " is damaged";
      std::string body;
      if (auto e = take(padded, &body, nullptr)) return e;
      // Cuts off the block padding, which is not part of the records.
      body.resize(static_cast<size_t>(*size));
      long_name = type == 'x' ? pax_path(body)
                              : std::optional<std::string>(
                                    header_text(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
      continue;
    }
    if (long_name) path = *long_name;
    // Cleared at once, or the long name would also apply to the members after this one.
    long_name.reset();
    // Old archives mark a regular file with a NUL type. A folder or link of the same name is
    // passed over.
    if ((type == '0' || type == 0) && path == member) {
      // Checked before `dest` is opened, so an oversized member writes nothing.
      if (*size > max_bytes) return member + " in " + name + " is larger than " + std::to_string(max_bytes) + " bytes";
      std::ofstream out(dest, std::ios::binary | std::ios::trunc);
      if (!out) return "cannot write " + foundation::path_to_utf8(dest);
      if (auto e = take(*size, nullptr, &out)) return e;
      // Closing flushes the last buffered bytes, so a full disk may show only in the test after
      // it.
      out.close();
      if (!out) return "cannot write " + foundation::path_to_utf8(dest);
      // The rest of the archive is not read, so a caller that relies on the whole file must check
      // it beforehand, as install_node_runtime does.
      return std::nullopt;
    }
    if (auto e = take(padded, nullptr, nullptr)) return e;
  }
  return member + " is not in " + name;
}

NodeInstallResult install_node_runtime(const fs::path& bin_dir, const DownloadProgress& on_progress,
                                       const NodeVersionReader& version_in) {
  NodeInstallResult r;
  // One copy serves the address, the integrity check and the messages, even if set_node_pin is
  // called meanwhile.
  const NodePin pin = node_pin();
  NodeVersionReader version_of = version_in ? version_in : [](const fs::path& p) { return read_exe_version(p); };
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  auto work_folder = WorkFolder::create(bin_dir, "node-inst-", r.error);
  if (!work_folder) return r;
  const fs::path work = work_folder->path();
  const fs::path tgz = work / "node.tgz";
  HttpOptions big;
  big.max_bytes = MAX_TARBALL_BYTES;
  big.headers = {"User-Agent: Tarv-updater"};
  uint64_t done = 0;
  auto dl = http_download(node_tarball_url(pin), tgz, big, [&on_progress, &done](uint64_t block) {
    done += block;
    // The total is passed as 0 because the size is not known here.
    if (on_progress) on_progress(done, 0);
  });
  if (!dl.ok) {
    r.error = dl.error;
    return r;
  }
  // The whole tarball's digest against the pin, before a byte of it is unpacked.
  foundation::Hasher h(foundation::DigestAlgo::sha512);
  {
    std::ifstream in(tgz, std::ios::binary);
    std::vector<char> buf(1 << 16);
    // The last, short read sets the fail state but still has bytes, hence the gcount() test. For
    // 65546 bytes the reads give 65536, 10 and then 0, which ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (npm_integrity_of_digest(h.finish()) != pin.integrity) {
    r.error = std::string("Integrity mismatch for ") + NODE_PACKAGE + " " + pin.version;
    return r;
  }
  const fs::path trial = work / "node.exe";
  if (auto e = extract_tgz_member(tgz, NODE_TARBALL_MEMBER, trial, MAX_NODE_EXE_BYTES)) {
    r.error = *e;
    return r;
  }
  fs::remove(tgz, ec);
  make_runnable(trial);
  // The program is run from the work folder, so one that cannot start never replaces an existing
  // node.
  auto version = version_of(trial);
  if (!version || version->empty()) {
    r.error = "Downloaded Node.js " + pin.version + " does not run";
    return r;
  }
  const fs::path target = bin_dir / foundation::path_from_utf8(std::string("node") + EXE_SUFFIX);
  if (auto rec = move_program_into_place(trial, target)) {
    r.error = "cannot move " + foundation::path_to_utf8(trial) + " to " + foundation::path_to_utf8(target) + ": " +
              rec->message();
    return r;
  }
  r.ok = true;
  r.version = *version;
  r.path = target;
  return r;
}

bool node_install_applies(const std::string& exe_suffix) { return exe_suffix == ".exe" && !node_runtime_path(); }

std::optional<std::string> ensure_node_runtime(const InstallReporter& report, const std::string& exe_suffix) {
  if (!node_install_applies(exe_suffix)) return node_runtime_path();
  std::lock_guard lock(node_mutex);
  // Asked again under the lock: another thread may have finished the installation while this one
  // waited.
  if (!node_install_applies(exe_suffix)) return node_runtime_path();
  auto say = [&report](const std::string& line) {
    if (report) report(line);
  };
  const fs::path bin = foundation::app_paths().persistent_bin_dir;
  say("[Tools] yt-dlp's JavaScript runtime is not installed yet: installing Node.js " + node_pin().version);
  foundation::log_info("tools: first-use installation of Node.js into " + foundation::path_to_utf8(bin));
  // Shared through a pointer, so copies of the callback count in the same variable.
  auto step = std::make_shared<uint64_t>(0);
  auto r = install_node_runtime(bin, [say, step](uint64_t done, uint64_t) {
    // One line per new 10 MB step: nothing is said below 10,000,000 bytes, and a block that brings
    // the count to 25,300,000 moves the step to 2 and prints "25 MB".
    if (done / 10000000 == *step) return;
    *step = done / 10000000;
    char mb[48];
    std::snprintf(mb, sizeof mb, "%.0f MB", done / 1e6);
    say(std::string("[Tools] Downloading Node.js: ") + mb);
  });
  if (!r.ok) {
    say("[Tools] Node.js could not be installed (" + r.error + "): yt-dlp runs without a JavaScript runtime");
    foundation::log_warning("tools: Node.js could not be installed: " + r.error);
    return std::nullopt;
  }
  say("[Tools] Node.js " + r.version + " installed (SHA-512 verified)");
  foundation::log_info("tools: Node.js " + r.version + " installed at " + foundation::path_to_utf8(r.path));
  return node_runtime_path();
}

namespace {
// Options of a run that extracts nothing: no site's challenge to solve there.
bool asks_only_information(const std::string& a) {
  static const char* const INFO[] = {"--version", "-h", "--help", "-U", "--update", "--update-to"};
  // Matches the bare option or the option with "=": "--update-to=x" counts, "--update-tox" does
  // not.
  for (const char* o : INFO)
    if (a == o || (a.rfind(o, 0) == 0 && a.size() > std::strlen(o) && a[std::strlen(o)] == '=')) return true;
  return false;
}

void log_install_line(const std::string& line) { foundation::log_info(line); }
}  // namespace

std::vector<std::string> with_js_runtime(std::vector<std::string> argv, size_t own_from) {
  // Words before `own_from` are not scanned, for example the three of "python3 -m yt_dlp". The
  // clamp keeps the insertion below within the vector.
  own_from = std::min(own_from, argv.size());
  static const std::string OPTION = "--js-runtimes";
  std::optional<size_t> value_at;  // the runtime's value: the word after the option, or after its "="
  bool joined = false;
  for (size_t i = own_from; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;  // links from here on
    if (asks_only_information(a)) return argv;
    if (a == OPTION && i + 1 < argv.size()) value_at = i + 1;
    else if (a.rfind(OPTION + "=", 0) == 0) {
      value_at = i;
      joined = true;
    }
  }
  if (value_at) {
    const std::string value = joined ? argv[*value_at].substr(OPTION.size() + 1) : argv[*value_at];
    // Only the bare word "node" is filled in; a different value is the caller's choice and stays
    // as it is.
    if (value != "node") return argv;
    // Must come before js_runtimes_value(), so that a Node.js installed just now can be found. A
    // failure does not stop the command.
    ensure_node_runtime(log_install_line);
    const std::string found = js_runtimes_value();
    argv[*value_at] = joined ? OPTION + "=" + found : found;
    return argv;
  }
  // The module form ("python3 -m yt_dlp") is asked about as the settled yt-dlp.
  fs::path program;
  if (!argv.empty()) program = foundation::path_from_utf8(argv.front());
  const bool named = foundation::ascii_lower(foundation::path_to_utf8(program.filename())).rfind("yt-dlp", 0) == 0;
  // An empty path stands for the settled yt-dlp. The option is added on a clear Yes only, because
  // a yt-dlp that does not know it would reject the command line.
  if (tool_knows(Tool::YtDlp, OPTION, named ? program : fs::path()) != Knowledge::Yes) return argv;
  ensure_node_runtime(log_install_line);
  // Inserted ahead of the caller's own arguments, and so before any "--". With own_from 1, "yt-dlp
  // -f best" becomes "yt-dlp --js-runtimes VALUE -f best".
  argv.insert(argv.begin() + static_cast<long>(own_from), {OPTION, js_runtimes_value()});
  return argv;
}

}  // namespace tarv::tools
