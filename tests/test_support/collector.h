// A loopback stand-in for the report and telemetry endpoints: plain HTTP on 127.0.0.1, the same paths and
// headers as the hosted service, each answer's status taken from a script (200 when the script is empty).
#pragma once
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/listening.h"

namespace tarv::testing {

struct Posted {
  std::string path;
  std::string apikey;
  std::string authorization;  // "" when absent
  bool has_authorization = false;
  Json body;
};

class Collector {
 public:
  Collector() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Posted p{req.path, req.get_header_value("apikey"), req.get_header_value("Authorization"),
               req.has_header("Authorization"), Json::parse(req.body, nullptr, false)};
      std::lock_guard l(mu_);
      posted_.push_back(p);
      int status = 200;
      if (!script_.empty()) {
        status = script_.front();
        script_.pop_front();
      }
      res.status = status;
      res.set_content("{}", "application/json");
    };
    server_.Post("/functions/v1/report", handle);
    server_.Post("/functions/v1/telemetry", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~Collector() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(std::vector<int> statuses) {
    std::lock_guard l(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  std::vector<Posted> posted() {
    std::lock_guard l(mu_);
    return posted_;
  }
  void clear() {
    std::lock_guard l(mu_);
    posted_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<int> script_;
  std::vector<Posted> posted_;
};

// A port where nothing listens (connection refused at once).
inline int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A port that accepts connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarv::testing
