// The extension channel for real: the server on a Unix socket in a private runtime folder, clients speaking
// the framing (bounds, cut connections, bad bytes, concurrent and silent clients, foreign peers), the
// dispatcher against a recording page, and the bridge program driven with the browser's frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/pyjson.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::ipc;

namespace {
Json J(const std::string& s) { return *tarv::foundation::parse_json(s); }

std::string le32(uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

// A private runtime folder for the whole test program, so the socket names are ours alone.
struct Runtime {
  fs::path dir;
  Runtime() {
    char tmpl[] = "/tmp/tarv-ipc-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
};
Runtime& runtime() {
  static Runtime r;
  return r;
}

// One connection: writes `bytes`, optionally half-closes, and reads everything until the server closes.
std::optional<std::string> talk(const std::string& name, const std::string& bytes, bool close_write = false,
                                    int timeout_s = 10) {
  auto path = tarv::plateforme::socket_path(name);
  if (!path) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < 50 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == ECONNRESET) break;  // closed by the server with our bytes unread: no reply
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // time-out
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The reply's JSON after checking that its prefix counts the body's bytes.
Json reply_of(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() < 4) return Json("no reply");
  EXPECT_EQ(frame_length(*bytes), bytes->size() - 4);
  return J(bytes->substr(4));
}

std::string request(const std::string& body) { return le32(static_cast<uint32_t>(body.size())) + body; }

// The page as the dispatcher sees it: answers per script, recording every script.
struct FakePage {
  std::mutex m;
  std::vector<std::string> scripts;
  std::map<std::string, Json> answers;  // function name -> value; absent: null
  bool enqueue_installed = true;
  std::optional<Json> eval(const std::string& script, std::string*) {
    std::lock_guard lock(m);
    scripts.push_back(script);
    if (script == "!!window.tarvEnqueue") return Json(enqueue_installed);
    for (auto& [fn, v] : answers)
      if (script.rfind("window." + fn + " ?", 0) == 0) return v;
    return Json();
  }
};

struct ServerFixture {
  std::string name;
  FakePage page;
  ExtensionServices services;
  ServerFixture(const std::string& n, std::vector<fs::path> allowed, long long prefs = 0,
                std::vector<std::string> needing = {}) {
    runtime();
    name = n;
    services.evaluate = [this](const std::string& s, std::string* e) { return page.eval(s, e); };
    services.data_dir = runtime().dir;
    ExtensionServerOptions o;
    o.pipe_name = name;
    o.handle = [this](const Json& m) { return handle_extension_message(services, m); };
    o.allowed_peers = std::move(allowed);
    o.ext_prefs_at = [prefs] { return prefs; };
    o.services_needing_session = [needing] { return needing; };
    o.read_timeout_ms = 1500;
    EXPECT_TRUE(start_extension_job_server(std::move(o)));
  }
};

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }
}  // namespace

TEST(ExtensionChannel, FramingBoundsAndBadBytes) {
  ServerFixture f("Tarv.TestFraming", {self_exe()}, 1712, {"youtube", "instagram"});
  f.page.answers["tarvGetPresets"] = Json(R"({"ok": true, "presets": ["Caf\u00e9 \u2013 1080p"]})");

  auto ping = reply_of(talk(f.name, request(R"({"type": "ping", "buildId": "x"})")));
  EXPECT_EQ(ping.dump(), J(R"({"ok": true, "app": "Tarv", "ready": true, "needsSession": ["instagram", "youtube"],
                               "extPrefsAt": 1712})").dump());

  auto bounds = R"({"ok": false, "code": "BAD_REQUEST", "message": "Message length out of bounds."})";
  EXPECT_EQ(reply_of(talk(f.name, le32(0))).dump(),
            J(std::string(bounds).insert(std::string(bounds).size() - 1,
                                         R"(, "needsSession": ["instagram", "youtube"], "extPrefsAt": 1712)"))
                .dump());
  EXPECT_EQ(reply_of(talk(f.name, le32(1048577))).value("message", ""), "Message length out of bounds.");

  // Exactly 1048576 bytes are read and parsed.
  std::string big = R"({"type": "ping", "pad": ")";
  big += std::string(1048576 - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 1048576u);
  EXPECT_EQ(reply_of(talk(f.name, request(big))).value("app", ""), "Tarv");

  for (const std::string& bad : {std::string("{\"type\": \"p\xff\"}"), std::string("\xEF\xBB\xBF{\"type\": \"ping\"}"),
                                 std::string("{\"type\": ")}) {
    EXPECT_EQ(reply_of(talk(f.name, request(bad))).value("message", ""), "Malformed JSON.") << bad;
  }
  EXPECT_EQ(reply_of(talk(f.name, request("[1, 2]"))).value("message", ""), "Expected a JSON object.");

  // A cut after the prefix gets nothing; the next connection is served.
  EXPECT_EQ(talk(f.name, le32(100), true).value_or("?"), "");
  EXPECT_EQ(reply_of(talk(f.name, request(R"({"type": "ping"})"))).value("ok", false), true);

  // Non-ASCII text travels as UTF-8 bytes and the prefix counts bytes.
  auto raw = talk(f.name, request(R"({"type": "presets"})"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Caf\xC3\xA9 \xE2\x80\x93 1080p"), std::string::npos);
  EXPECT_EQ(frame_length(*raw), raw->size() - 4);
}

TEST(ExtensionChannel, ConcurrentClientsAndASilentOne) {
  ServerFixture f("Tarv.TestConcurrent", {self_exe()});
  // A client that connects and says nothing holds only its own connection, until the read time-out.
  std::thread silent([&] { talk(f.name, "", false, 5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 5; ++i)
    clients.emplace_back([&] {
      if (reply_of(talk(f.name, request(R"({"type": "ping"})"))).value("ok", false) == true) ++served;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 5);
  silent.join();
}

TEST(ExtensionChannel, ForeignPeersAreClosedWithoutAReply) {
  ServerFixture f("Tarv.TestPeers", {"/nonexistent/tarv_bridge"});
  EXPECT_EQ(talk(f.name, request(R"({"type": "ping"})")).value_or("?"), "") << "not the bridge";
  // A client of another user: with the private folders loosened for the probe, so that the connection
  // itself is made, the server's uid check closes it without a reply.
  const auto path = *tarv::plateforme::socket_path(f.name);
  const fs::path own = path.parent_path();
  // The accept threads check the folder again when they make their next instance (a loosened folder is
  // refused): let them settle in their wait first, which the uid check happens in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::chmod(runtime().dir.c_str(), 0711);
  ::chmod(own.c_str(), 0711);
  ::chmod(path.c_str(), 0666);
  const std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"import socket\ns=socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(5)\ntry:\n s.connect('" + path.string() + "')\n s.sendall(b'\\x10\\x00\\x00\\x00{\\\"type\\\": \\\"ping\\\"}')\n"
      " print('reply' if s.recv(100) else 'closed')\nexcept (ConnectionResetError, BrokenPipeError): print('closed')\n"
      "except Exception as e: print('error', e)\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  std::fgets(out, sizeof out, p);
  ::pclose(p);
  ::chmod(path.c_str(), 0600);
  ::chmod(own.c_str(), 0700);
  ::chmod(runtime().dir.c_str(), 0700);
  EXPECT_EQ(std::string(out), "closed\n") << cmd;
  // The server goes on serving its own.
  EXPECT_EQ(talk(f.name, request(R"({"type": "ping"})")).value_or("?"), "") << "still not the bridge";
}

TEST(ExtensionChannel, DispatchAgainstThePage) {
  FakePage page;
  ExtensionServices s;
  s.evaluate = [&](const std::string& sc, std::string* e) { return page.eval(sc, e); };
  s.data_dir = runtime().dir;
  bool shown = false;
  s.show_app = [&] { shown = true; };

  page.enqueue_installed = false;
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "ping"})"))["ready"], false);
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "getSettings"})"))["code"], "APP_NOT_READY");
  page.answers["tarvGetSettings"] = Json("");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "getSettings"})"))["code"], "APP_NOT_READY");
  page.answers["tarvGetSettings"] = Json("[1, 2]");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "getSettings"})")), J("[1, 2]")) << "arrays pass through";
  page.answers["tarvEnqueue"] = Json(R"({"ok": true, "queued": 1})");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "enqueue", "url": "https://a/\u00e9", "title": "x\"y"})")),
            J(R"({"ok": true, "queued": 1})"));
  const std::string last = page.scripts.back();
  EXPECT_EQ(last.rfind("window.tarvEnqueue ? window.tarvEnqueue({\"type\": \"enqueue\", \"url\": \"https://a/\\u00e9\"", 0), 0u)
      << last;
  EXPECT_NE(last.find("\"title\": \"x'y\""), std::string::npos);
  EXPECT_EQ(page_call_script("tarvGetPresets", {}), "window.tarvGetPresets ? window.tarvGetPresets() : null");
  EXPECT_EQ(page_call_script("tarvOpenHistoryFile", {Json("i"), Json("file")}),
            "window.tarvOpenHistoryFile ? window.tarvOpenHistoryFile(\"i\", \"file\") : null");

  // Back-end answers.
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "account"})")),
            J(R"({"ok": true, "signedIn": false, "account": null, "extension": "connected"})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "accountSignOut"})")), J(R"({"ok": true})"));
  // With the account's own state and sign-out: passed through, the page told to read the account again.
  s.account_status = [] { return J(R"({"signedIn": true, "account": {"email": "a@example.org"}})"); };
  s.account_sign_out = [] { return J(R"({"ok": false, "error": "disk full"})"); };
  s.link_state = [] { return std::string("outdated"); };
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "account"})")),
            J(R"({"ok": true, "signedIn": true, "account": {"email": "a@example.org"}, "extension": "outdated"})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "accountSignOut"})")), J(R"({"ok": false, "error": "disk full"})"));
  EXPECT_EQ(page.scripts.back(), "window.tarvAccountChanged ? window.tarvAccountChanged() : null");
  // The diagnostic archive: no exporter or a failed export is a refusal; a written one answers its name only.
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})"))["code"], "DIAGNOSTIC_FAILED");
  s.export_diagnostic = [] { return J(R"({"ok": false, "error": "disk full"})"); };
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})"))["code"], "DIAGNOSTIC_FAILED");
  s.export_diagnostic = [] { return J(R"({"ok": true, "path": "/home/u/Desktop/Tarv-diagnostic.zip", "name": "Tarv-diagnostic.zip"})"); };
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})")), J(R"({"ok": true, "name": "Tarv-diagnostic.zip"})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "showApp", "tab": "history"})")), J(R"({"ok": true})"));
  EXPECT_TRUE(shown);
  EXPECT_EQ(page.scripts.back(), "window.tarvShowTab ? window.tarvShowTab(\"history\") : null");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "queueControl", "action": "x"})"))["message"], "Malformed queue action.");

  // Custom presets in the data folder.
  fs::remove(runtime().dir / "custom_image_presets.json");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "customPresets", "kind": "image"})")), J(R"({"ok": true, "presets": {}})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "saveCustomPreset", "kind": "image", "name": "A", "settings": {"iQuality": "90"}})")),
            J(R"({"ok": true})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "saveCustomPreset", "kind": "image", "name": "A", "keepExisting": true, "settings": {}})")),
            J(R"({"ok": true})"));
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "customPresets", "kind": "image"})")),
            J(R"({"ok": true, "presets": {"A": {"iQuality": "90"}}})"));
}

TEST(ExtensionChannel, BridgeWithRealFrames) {
  const fs::path bridge = TARV_BRIDGE_PATH;
  ServerFixture f("Tarv.TestBridge", {bridge});
  f.page.answers["tarvGetPresets"] = Json(R"({"ok": true, "name": "\u00e9t\u00e9"})");
  auto run_bridge = [&](const std::string& pipe, const std::string& input) {
    const fs::path in = runtime().dir / "bridge-in", out = runtime().dir / "bridge-out";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "'" + bridge.string() + "' --pipe " + pipe + " <'" + in.string() + "' >'" + out.string() + "'";
    EXPECT_GE(std::system(cmd.c_str()), 0);
    std::ifstream r(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
    std::vector<Json> replies;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
      uint32_t n = 0;
      std::memcpy(&n, bytes.data() + at, 4);  // native order, as the browser writes and reads
      replies.push_back(J(bytes.substr(at + 4, n)));
      at += 4 + n;
    }
    return replies;
  };
  auto native = [](const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string p(4, '\0');
    std::memcpy(p.data(), &n, 4);
    return p + body;
  };
  auto replies = run_bridge(f.name, native(R"({"type": "ping"})") + native(R"({"type": "presets"})"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], J(R"({"ok": true, "app": "Tarv", "ready": true})"));
  EXPECT_EQ(replies[1]["name"], "\u00e9t\u00e9");

  replies = run_bridge("Tarv.NobodyHere", native(R"({"type": "ping"})"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["code"], "APP_NOT_RUNNING");

  std::string too_big(4, '\0');
  uint32_t n = 1048577;
  std::memcpy(too_big.data(), &n, 4);
  replies = run_bridge(f.name, too_big);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["code"], "REQUEST_TOO_LARGE");

  // A reply the browser could not take becomes a small refusal.
  f.page.answers["tarvGetPresets"] = Json(Json{{"ok", true}, {"pad", std::string(1048576, 'x')}}.dump());
  replies = run_bridge(f.name, native(R"({"type": "presets"})"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["code"], "REPLY_TOO_LARGE");
}
