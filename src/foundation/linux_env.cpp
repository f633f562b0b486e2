/*
 * Copies the process environment into a map, lets env_linux_avant_qt add what is absent, and
 * writes back only the entries that differ from a snapshot taken before. That decision draws on
 * two probes, the driver behind each render node and the presence of certificate files, and a
 * caller can replace both by passing its own functions. The two adjustments are independent, and
 * the graphics one comes first because the certificate part returns early.
 */
#include "foundation/linux_env.h"
#include "foundation/os_files.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace tarv::foundation {

namespace fs = std::filesystem;

const std::vector<std::string>& drm_virtual_drivers() {
  static const std::vector<std::string> v = {"virtio-pci", "cirrus", "bochs",     "virtio_gpu", "simpledrm",
                                             "vboxvideo",  "vmwgfx", "bochs-drm", "qxl"};
  return v;
}

const std::vector<std::string>& system_certificate_files() {
  static const std::vector<std::string> v = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  return v;
}

namespace {

// os.path.realpath without strict mode: follows every link that resolves; the first missing component and
// the rest are kept as written. An I/O error answers none.
std::optional<fs::path> resolve_lenient(const fs::path& p, bool& io_error) {
  fs::path done;
  std::vector<fs::path> parts(p.begin(), p.end());
  for (size_t i = 0; i < parts.size(); ++i) {
    fs::path next = done / parts[i];
    char buf[PATH_MAX];
    if (::realpath(next.c_str(), buf)) {
      done = buf;
      continue;
    }
    if (errno == EIO) {
      io_error = true;
      return std::nullopt;
    }
    // With "/a/b/c" where "/a" links to "/x" and "b" is missing, the answer is "/x/b/c".
    fs::path rest = next;
    for (size_t k = i + 1; k < parts.size(); ++k) rest /= parts[k];
    return rest.lexically_normal();
  }
  return done;
}

}  // namespace

bool gpu_linux_virtuel(const fs::path& drm) {
  std::vector<std::string> drivers;
  std::error_code ec;
  fs::directory_iterator it(drm, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = foundation::path_to_utf8(it->path().filename());
    if (name.rfind("renderD", 0) != 0) continue;
    bool io_error = false;
    // The driver's name is the last component of the link's target: a link ending in
    // "drivers/virtio-pci" gives "virtio-pci". A missing link is kept as written and gives
    // "driver", which is not in the list, so that node counts as real hardware; an I/O error skips
    // the node.
    auto real = resolve_lenient(it->path() / "device" / "driver", io_error);
    if (!real) continue;
    drivers.push_back(foundation::path_to_utf8(real->filename()));
  }
  // Also reached when the folder cannot be opened, as the loop then never runs.
  if (drivers.empty()) return true;
  const auto& v = drm_virtual_drivers();
  return std::all_of(drivers.begin(), drivers.end(),
                     [&](const std::string& d) { return std::find(v.begin(), v.end(), d) != v.end(); });
}

std::string openssl_default_cert_file() {
  const char* f = X509_get_default_cert_file();
  return f ? f : "";
}

void env_linux_avant_qt(EnvMap& env, const std::function<bool(const std::string&)>& existe_in,
                        const std::function<bool()>& gpu_in) {
  auto existe = existe_in ? existe_in : [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  auto gpu = gpu_in ? gpu_in : [] { return gpu_linux_virtuel(); };
  auto wl = env.find("WAYLAND_DISPLAY");
  // The adapters are probed last, only in a Wayland session.
  if (wl != env.end() && !wl->second.empty() && gpu()) {
    if (!env.count("QT_QUICK_BACKEND")) env["QT_QUICK_BACKEND"] = "software";
  }
  // Presence alone decides, so a variable set to an empty value is kept too.
  if (env.count("SSL_CERT_FILE")) return;
  if (existe(openssl_default_cert_file())) return;
  for (const auto& f : system_certificate_files()) {
    if (existe(f)) {
      env["SSL_CERT_FILE"] = f;
      return;
    }
  }
}

void apply_linux_env_before_qt() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    // Split at the first "=", so a value may itself contain "=".
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  EnvMap before = env;
  env_linux_avant_qt(env);
  for (const auto& [k, v] : env) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) ::setenv(k.c_str(), v.c_str(), 1);
  }
}

}  // namespace tarv::foundation
