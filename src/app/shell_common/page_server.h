// The page's loopback HTTP server, the same for both systems' window shells: serves the page folder under a random
// per-run path prefix on 127.0.0.1, on a port drawn from 49152-65535 and kept bound from the draw on. The Host header
// must name that address. bind() and start() on the main thread; the server answers on its own threads.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/json.h"

namespace tarv::app::shell {

class PageServer {
 public:
  PageServer(std::filesystem::path root, std::string token);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Up to 64 random draws in 49152-65535, then a port of the system's choice; false when nothing binds.
  bool bind();
  int port() const { return port_; }
  void start();
  void stop();

  // Test-only actions under POST /__test/<action>, each request carrying the header X-Tarv-Test-Token.
  using TestHandler = std::function<Json(const std::string& action, const Json& body)>;
  void enable_test_hooks(std::string token, TestHandler handler);

  // The content type for a file name (exposed for tests).
  static std::string content_type(const std::string& name);
  // The Cache-Control value for a path below the page folder: content-named build files are kept, the rest
  // is asked again (exposed for tests).
  static std::string cache_control(const std::string& rel);
  // The file to send for `file`: its Brotli or gzip copy made at build time when the client accepts that
  // coding and the copy exists, else the file itself with no coding (exposed for tests).
  struct PageFile {
    std::filesystem::path path;
    std::string encoding;  // "br", "gzip" or empty
  };
  static PageFile choose_page_file(const std::filesystem::path& file, const std::string& accept_encoding);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarv::app::shell
