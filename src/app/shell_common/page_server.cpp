#include "app/shell_common/page_server.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "foundation/threads.h"
#include "servers/loopback/bounded_server.h"

namespace tarv::app::shell {
namespace fs = std::filesystem;

namespace {
// The page asks for a few files at once, with GET (or HEAD) only: any other method, and any body, is refused
// from its head, before anything else is read; only the test door takes a body.
servers::ServerBounds page_server_bounds() {
  servers::ServerBounds b;
  b.name = "page-server";
  b.workers = 16;
  b.max_connections = 64;
  b.payload_max_bytes = 0;
  b.idle_keep_s = 5;
  return b;
}
constexpr size_t TEST_HOOK_PAYLOAD_MAX_BYTES = 1u << 20;
}  // namespace

struct PageServer::Impl {
  servers::BoundedHttpServer server{page_server_bounds()};
  fs::path root;
  std::string token;
  std::string test_token;
  TestHandler test_handler;
};

PageServer::PageServer(fs::path root, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->token = std::move(token);
  // Slow, silent or many local clients (another user may connect too) are bounded by the listener: they
  // hold no worker, and the page's own requests always get in. The listener keeps the port to itself and
  // answers without Nagle's delay (TCP_NODELAY), so the page's small files go out at once.
}

PageServer::~PageServer() { stop(); }

std::string PageServer::cache_control(const std::string& rel) {
  // Vite names what it builds under assets/ after its content ("index-DGM_tCPI.js"): such a name never
  // changes meaning, so the view keeps it. Everything else (index.html, boot.js) is asked again each time.
  const fs::path p(foundation::path_from_utf8(rel));
  const std::string stem = foundation::path_to_utf8(p.stem());
  const size_t dash = stem.rfind('-');
  const bool hashed = rel.rfind("assets/", 0) == 0 && dash != std::string::npos && stem.size() - dash - 1 >= 8;
  return hashed ? "public, max-age=31536000, immutable" : "no-cache";
}

PageServer::PageFile PageServer::choose_page_file(const fs::path& file, const std::string& accept_encoding) {
  // The codings the client accepts, each without its parameters; "q=0" refuses one.
  auto accepts = [&](const std::string& coding) {
    size_t start = 0;
    while (start <= accept_encoding.size()) {
      size_t end = accept_encoding.find(',', start);
      if (end == std::string::npos) end = accept_encoding.size();
      std::string item = accept_encoding.substr(start, end - start);
      std::string name = item.substr(0, item.find(';'));
      auto trim = [](std::string& t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      };
      trim(name);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == coding) {
        std::string params = item.find(';') == std::string::npos ? "" : item.substr(item.find(';') + 1);
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        return !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
      }
      start = end + 1;
    }
    return false;
  };
  std::error_code ec;
  for (const auto& [coding, ext] : {std::pair<std::string, std::string>{"br", ".br"}, {"gzip", ".gz"}}) {
    fs::path copy = file;
    copy += foundation::path_from_utf8(ext);
    if (accepts(coding) && fs::is_regular_file(copy, ec)) return PageFile{copy, coding};
  }
  return PageFile{file, ""};
}

std::string PageServer::content_type(const std::string& name) {
  auto ext = foundation::path_to_utf8(foundation::path_from_utf8(name).extension());
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool PageServer::bind() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(49152, 65535);
  for (int i = 0; i < 64; ++i) {
    int p = dist(gen);
    if (impl_->server.bind(p) == p) {
      port_ = p;
      break;
    }
  }
  if (port_ == 0) {
    int p = impl_->server.bind(0);
    if (p <= 0) return false;
    port_ = p;
  }

  foundation::log_info("Page server listening on 127.0.0.1:" + std::to_string(port_));
  Impl* impl = impl_.get();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  impl->server.set_pre_routing_handler([impl, host](const httplib::Request& req, httplib::Response& res) {
    // A page reached under another name (DNS rebinding) is not ours.
    if (req.get_header_value("Host") != host) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  impl->server.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/" + impl->token + "/";
    std::string path = req.path;
    if (path.rfind(prefix, 0) != 0) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    std::string rel = path.substr(prefix.size());
    if (rel.empty()) rel = "index.html";
    // Only plain names below the page folder.
    fs::path relp(foundation::path_from_utf8(rel));
    bool bad = rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos || relp.is_absolute();
    for (const auto& part : relp)
      if (part == ".." || part == ".") bad = true;
    std::error_code ec;
    const fs::path file = impl->root / relp;
    if (bad || !fs::is_regular_file(file, ec)) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    const PageFile chosen = choose_page_file(file, req.get_header_value("Accept-Encoding"));
    std::ifstream in(chosen.path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto body = std::make_shared<std::string>(ss.str());
    res.set_header("Cache-Control", cache_control(rel));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Vary", "Accept-Encoding");
    if (!chosen.encoding.empty()) res.set_header("Content-Encoding", chosen.encoding);
    // Sent with its length through a provider: the HTTP library compresses a plain body itself (Brotli at
    // its highest level, some 390 ms for the script on every start), and never a provider's.
    res.set_content_provider(body->size(), content_type(foundation::path_to_utf8(file.filename())),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return true;
                             });
  });
  return true;
}

void PageServer::enable_test_hooks(std::string token, TestHandler handler) {
  impl_->test_token = std::move(token);
  impl_->test_handler = std::move(handler);
  impl_->server.set_payload_max_bytes(TEST_HOOK_PAYLOAD_MAX_BYTES);
  impl_->server.allow_method("POST");
  Impl* impl = impl_.get();
  impl->server.Post(R"(/__test/(\w+))", [impl](const httplib::Request& req, httplib::Response& res) {
    if (impl->test_token.empty() || req.get_header_value("X-Tarv-Test-Token") != impl->test_token) {
      res.status = 403;
      return;
    }
    auto body = foundation::parse_json(req.body.empty() ? "{}" : req.body);
    Json answer;
    try {
      answer = impl->test_handler(req.matches[1], body ? *body : Json::object());
    } catch (const std::exception& e) {
      answer = Json{{"ok", false}, {"error", e.what()}};
    }
    res.set_content(foundation::py_dumps(answer), "application/json");
  });
}

void PageServer::start() { impl_->server.start(); }

void PageServer::stop() { impl_->server.stop(); }

}  // namespace tarv::app::shell
