// Fixtures of the tools-manager tests: environment and app-folder guards, fake tool scripts, ZIP archives
// written by python3's zipfile, and a loopback HTTP server that serves files and JSON documents.
#pragma once
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/listening.h"
#include "foundation/paths.h"
#include "test_support/test_support.h"

namespace tarv::testing {

class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// App folders inside a temp folder: <root>/install (BASE_DIR, with bin), <root>/data (data root and documents).
class AppFolders {
 public:
  AppFolders() : old_(foundation::app_paths()) {
    namespace fs = std::filesystem;
    foundation::AppPaths p;
    p.base_dir = dir_.path() / "install";
    p.user_data_root = dir_.path() / "data";
    p.documents_dir = dir_.path() / "data";
    p.persistent_bin_dir = dir_.path() / "data" / "bin";
    fs::create_directories(p.base_dir / "bin");
    fs::create_directories(p.documents_dir);
    foundation::set_app_paths(p);
  }
  ~AppFolders() { foundation::set_app_paths(old_); }
  std::filesystem::path base_bin() const { return dir_.path() / "install" / "bin"; }
  std::filesystem::path persistent_bin() const { return dir_.path() / "data" / "bin"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  foundation::AppPaths old_;
};

inline void write_exec(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

// A stand-in tool: prints its version for --version, "Updated yt-dlp to" style text for -U when asked.
// Options are taken in any order, as the real tools take them (every run gets the ignore-configuration
// option first).
inline std::string fake_tool(const std::string& version, const std::string& on_update = "", int update_code = 0) {
  std::string s = "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in\n";
  s += "  --version) echo '" + version + "'; exit 0;;\n";
  s += "  -U) " + (on_update.empty() ? std::string(":") : on_update) + "; exit " + std::to_string(update_code) + ";;\n";
  s += "esac; done\nexit 2\n";
  return s;
}

struct ZipEntry {
  std::string name;
  std::string data;
  int mode = 0644;
  bool symlink = false;
};

// Writes a ZIP with libzip (entries' Unix modes, and link entries, in the external attributes).
inline void make_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries) {
  int err = 0;
  std::filesystem::remove(zip);
  zip_t* z = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& e : entries) {
    keep.push_back(e.data);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
    zip_uint32_t kind = e.symlink ? 0120000 : 0100000;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (kind | static_cast<zip_uint32_t>(e.mode)) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// Loopback HTTP server on 127.0.0.1 with routes set by the test; counts the requests per path.
class LoopbackServer {
  struct Route {
    std::string body, type;
    int status = 200;
    std::string location;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
  };

 public:
  LoopbackServer() {
    // One catch-all handler, installed before listening; routes live in a locked map.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Route r;
      bool found = false;
      {
        std::lock_guard lock(mutex_);
        hits_[req.path]++;
        auto it = routes_.find(req.path);
        if (it != routes_.end()) {
          r = it->second;
          found = true;
        }
      }
      if (!found) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      if (r.handler) {
        r.handler(req, res);
        return;
      }
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      res.set_content(r.body, r.type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // Serves `body` at `path` (replaces an earlier route of the same path).
  void serve(const std::string& path, std::string body, std::string type = "application/octet-stream",
             int status = 200) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{std::move(body), std::move(type), status, ""};
  }
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{"", "text/plain", 302, location};
  }
  // A handler of the test's own for `path`.
  void handle(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{"", "", 200, "", std::move(fn)};
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  int total_hits() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace tarv::testing
