#include "mediainfo/probe_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "plateforme/child_process.h"

namespace tarv::mediainfo {

namespace fs = std::filesystem;

namespace {
// A per-user 0700 folder for the probe documents: "tarv-probe-<uid>" under XDG_RUNTIME_DIR when set, else
// in the system temporary folder. It is used only when it is a real folder (not a link) owned by this user;
// otherwise a fresh mkdtemp folder is made. Documents inside are created with O_EXCL and removed after use.
std::string private_dir() {
  static std::mutex m;
  static std::string dir;
  std::lock_guard lock(m);
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (xdg && *xdg && fs::is_directory(xdg, ec)) ? xdg : fs::temp_directory_path(ec).string();
  if (base.empty()) base = "/tmp";
  std::string fixed = base + "/tarv-probe-" + std::to_string(getuid());
  ::mkdir(fixed.c_str(), 0700);
  struct stat st {};
  if (::lstat(fixed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
      (st.st_mode & 0077) == 0) {
    dir = fixed;
    return dir;
  }
  std::string tmpl = base + "/tarv_probe_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  dir = buf.data();
  return dir;
}

ProbeRun from_capture(const plateforme::CaptureResult& c) {
  ProbeRun r;
  r.started = c.started;
  r.timed_out = c.timed_out;
  r.exit_code = c.exit_code;
  r.err = c.output;
  return r;
}
}  // namespace

ProbeRun run_plain(const std::vector<std::string>& argv, double timeout_s, const std::string& cwd) {
  ProbeRun r = from_capture(plateforme::run_capture(argv, timeout_s, {}, cwd.empty() ? fs::path() : fs::path(cwd)));
  r.out = r.err;
  return r;
}

ProbeRun run_ffprobe_document(const std::string& program, const std::vector<std::string>& args, double timeout_s,
                              const std::string& cwd, size_t cap) {
  ProbeRun r;
  std::string dir = private_dir();
  if (dir.empty()) return r;
  std::string tmpl = dir + "/doc_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return r;
  close(fd);
  std::string doc_path = name.data();
  std::vector<std::string> argv{program, "-o", doc_path};
  argv.insert(argv.end(), args.begin(), args.end());
  r = from_capture(plateforme::run_capture(argv, timeout_s, {}, cwd.empty() ? fs::path() : fs::path(cwd)));
  if (r.started && !r.timed_out) {
    std::FILE* f = std::fopen(doc_path.c_str(), "rb");
    if (f) {
      std::string buf;
      char chunk[65536];
      size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        buf.append(chunk, got);
        if (buf.size() > cap) {
          r.capped = true;
          break;
        }
      }
      std::fclose(f);
      r.out = std::move(buf);
    }
  }
  ::unlink(doc_path.c_str());
  return r;
}

}  // namespace tarv::mediainfo
