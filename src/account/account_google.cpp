// Google sign-in through the service's authorization-code flow with PKCE (S256): the browser comes back to
// a loopback server of this call, which takes the code; the call exchanges it for a session.
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <thread>

#include "account/account.h"
#include "config/config.h"
#include "foundation/base64.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "signing/signed_manifest.h"
#include "foundation/threads.h"
#include "servers/loopback/bounded_server.h"

namespace tarv::account {

namespace {

// Set by a cancel, cleared when a sign-in starts; every running sign-in watches it.
std::atomic<bool> g_cancel{false};

constexpr double WAIT_STEP_S = 0.2;

// The browser's one callback; other local clients are bounded like at every local server.
servers::ServerBounds callback_bounds() {
  servers::ServerBounds b;
  b.name = "google-signin";  // short enough that its threads' names differ in the 15 bytes Linux keeps
  b.workers = 2;
  b.max_connections = 16;
  b.payload_max_bytes = 0;
  b.methods = {"GET"};  // the browser's redirect: any other method is refused before anything is read
  return b;
}

// Compared without leaking where the first difference lies.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string base64url(std::string_view bytes) {
  std::string b = foundation::base64_encode(bytes);
  for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// application/x-www-form-urlencoded: a space as "+", everything but letters, digits and "_.-~" encoded.
std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Callback {
  std::mutex mu;
  std::string code, error;
  std::atomic<bool> done{false};
};

// The first non-empty value of a query key.
std::string first_value(const httplib::Request& req, const char* key) {
  auto range = req.params.equal_range(key);
  if (range.first == range.second) return "";
  return range.first->second;  // the first value counts, even when empty
}

}  // namespace

std::pair<std::string, std::string> pkce_pair() {
  unsigned char raw[64];
  if (!foundation::random_bytes(raw, sizeof raw)) throw std::runtime_error("no secure random bytes");
  std::string verifier = base64url(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  return {verifier, base64url(foundation::sha256(verifier))};
}

void cancel_google() { g_cancel = true; }

FormAnswer sign_in_google(const UrlOpener& open_url, double timeout_s) {
  auto google_error = [](std::string e) -> FormAnswer { return FormRefusal{"google", std::move(e)}; };
  std::pair<std::string, std::string> pair;
  try {
    pair = pkce_pair();
  } catch (const std::exception& e) {
    return google_error(std::string("Could not start Google sign-in: ") + e.what());
  }
  const auto& [verifier, challenge] = pair;
  auto got = std::make_shared<Callback>();
  g_cancel = false;

  // The callback carries a state of this sign-in: another local program cannot end it with its own code.
  std::string state;
  try {
    state = pkce_pair().first.substr(0, 43);
  } catch (const std::exception& e) {
    return google_error(std::string("Could not start Google sign-in: ") + e.what());
  }
  auto server = std::make_unique<servers::BoundedHttpServer>(callback_bounds());
  int port = server->bind();
  if (port <= 0) return google_error(std::string("Could not start Google sign-in: ") + std::strerror(errno));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string done_url = config::account_done_url();
  server->Get(R"(/.*)", [got, host, done_url, state](const httplib::Request& req, httplib::Response& res) {
    // Only our own address (a page elsewhere cannot reach it under another name), only the callback.
    if (req.get_header_value("Host") != host || req.path != "/callback") {
      res.status = req.get_header_value("Host") != host ? 403 : 404;
      return;
    }
    if (!same_secret(first_value(req, "state"), state)) {
      res.status = 403;
      return;
    }
    std::string code = first_value(req, "code");
    std::string error = first_value(req, "error_description");
    if (error.empty()) error = first_value(req, "error");
    {
      std::lock_guard l(got->mu);
      got->code = code;
      got->error = error;
    }
    res.status = 302;
    res.set_header("Location", done_url + (code.empty() ? "?error=1" : ""));
    got->done = true;
  });
  server->start();
  // However the wait ends, the server is stopped and its socket closed before anything else happens.
  struct Stop {
    servers::BoundedHttpServer& s;
    ~Stop() { s.stop(); }
  } stop{*server};

  std::optional<FormAnswer> outcome;
  try {
    const std::string callback = "http://" + host + "/callback?state=" + state;
    const std::string authorize = config::account_service_url() +
                                  "/auth/v1/authorize?provider=google&redirect_to=" + form_encode(callback) +
                                  "&code_challenge=" + form_encode(challenge) + "&code_challenge_method=s256";
    open_url(authorize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      auto step_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT_STEP_S);
      while (!got->done && std::chrono::steady_clock::now() < step_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (got->done) break;
      if (g_cancel) {
        outcome = FormRefusal{"google", "", true};
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome = google_error("Google sign-in timed out. Try again.");
        break;
      }
    }
  } catch (const std::exception& e) {
    outcome = google_error(std::string("Could not start Google sign-in: ") + e.what());
  }
  server->stop();
  if (outcome) return *outcome;

  std::string code, error;
  {
    std::lock_guard l(got->mu);
    code = got->code;
    error = got->error;
  }
  if (code.empty()) {
    foundation::log_warning("Google sign-in: " + (error.empty() ? std::string("no code") : error));
    return google_error("Google sign-in was cancelled. Try again.");
  }
  auto a = supabase_request("POST", "/auth/v1/token?grant_type=pkce",
                            Json{{"auth_code", code}, {"code_verifier", verifier}});
  if (a.status == 0 || a.status >= 500) return google_error(std::string(config::ACCOUNT_OFFLINE_ERROR));
  if (a.status != 200) return google_error("Google sign-in failed. Try again.");
  return finish_sign_in(a.payload, "google");
}

}  // namespace tarv::account
