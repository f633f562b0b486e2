// The extension channel for real: the server on a Unix socket in a private runtime folder, clients speaking
// the framing (bounds, cut connections, bad bytes, concurrent and silent clients, foreign peers), the
// dispatcher against a recording page, pushed site sessions stored for real and link counts by the real
// yt-dlp and gallery-dl against a loopback host, and the bridge program driven with the browser's frames.
#include <gtest/gtest.h>
#include <httplib.h>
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

#include "config/config.h"
#include "download/link_probe.h"
#include "foundation/listening.h"
#include "foundation/os_files.h"
#include "foundation/pyjson.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "plateforme/plateforme_bureau.h"
#include "plateforme/plateforme_ipc.h"
#include "plateforme/plateforme_ipc_client.h"
#include "cookies/store.h"
#include "test_support/env_guard.h"
#include "test_support/session_world.h"
#include "test_support/backend_setup.h"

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
    if (n < 0 && errno == EINTR) continue;    // a time-out makes reads interruptible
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
                               "extPrefsAt": 1712})")
                             .dump());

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
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"import "
      "socket\ns=socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(5)\ntry:\n s.connect('" +
      path.string() +
      "')\n s.sendall(b'\\x10\\x00\\x00\\x00{\\\"type\\\": \\\"ping\\\"}')\n"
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
  EXPECT_EQ(
      last.rfind("window.tarvEnqueue ? window.tarvEnqueue({\"type\": \"enqueue\", \"url\": \"https://a/\\u00e9\"", 0),
      0u)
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
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "accountSignOut"})")),
            J(R"({"ok": false, "error": "disk full"})"));
  EXPECT_EQ(page.scripts.back(), "window.tarvAccountChanged ? window.tarvAccountChanged() : null");
  // The diagnostic archive: no exporter or a failed export is a refusal; a written one answers its name only.
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})"))["code"], "DIAGNOSTIC_FAILED");
  s.export_diagnostic = [] { return J(R"({"ok": false, "error": "disk full"})"); };
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})"))["code"], "DIAGNOSTIC_FAILED");
  s.export_diagnostic = [] {
    return J(R"({"ok": true, "path": "/home/u/Desktop/Tarv-diagnostic.zip", "name": "Tarv-diagnostic.zip"})");
  };
  // The folder it went to, for the popup to say (the home written as ~).
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})")),
            J(R"({"ok": true, "name": "Tarv-diagnostic.zip", "folder": "/home/u/Desktop"})"));
  const std::string home = tarv::plateforme::home_dir().string();
  s.export_diagnostic = [home] {
    return Json{{"ok", true}, {"path", home + "/Tarv-diagnostic.zip"}, {"name", "Tarv-diagnostic.zip"}};
  };
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "exportDiagnostic"})"))["folder"], "~");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "showApp", "tab": "history"})")), J(R"({"ok": true})"));
  EXPECT_TRUE(shown);
  EXPECT_EQ(page.scripts.back(), "window.tarvShowTab ? window.tarvShowTab(\"history\") : null");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "queueControl", "action": "x"})"))["message"],
            "Malformed queue action.");

  // Custom presets in the data folder.
  fs::remove(runtime().dir / "custom_image_presets.json");
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "customPresets", "kind": "image"})")),
            J(R"({"ok": true, "presets": {}})"));
  EXPECT_EQ(handle_extension_message(
                s, J(R"({"type": "saveCustomPreset", "kind": "image", "name": "A", "settings": {"iQuality": "90"}})")),
            J(R"({"ok": true})"));
  EXPECT_EQ(
      handle_extension_message(
          s, J(R"({"type": "saveCustomPreset", "kind": "image", "name": "A", "keepExisting": true, "settings": {}})")),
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
    const std::string cmd =
        "'" + bridge.string() + "' --pipe " + pipe + " <'" + in.string() + "' >'" + out.string() + "'";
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

// "Open Tarv" with no application running: the bridge of an install starts that install's own program
// (<install>/tarv beside <install>/bridge) and hands the request on once it answers; no other request starts
// anything, nor does a bridge copied out of an install.
TEST(ExtensionChannel, OpenTarvStartsTheInstallsProgram) {
  runtime();  // the channel's folder, for the bridges too
  tarv::testing::TempDir t;
  const fs::path install = t.path() / tarv::foundation::path_from_utf8("Tärv install"),
                 bridge = install / "bridge/tarv_bridge", started = t / "started";
  fs::create_directories(bridge.parent_path());
  fs::copy_file(TARV_BRIDGE_PATH, bridge);
  // The program stands in for the window: it notes its start and arguments.
  tarv::testing::write_file(install / "tarv", "#!/bin/sh\necho \"start $*\" >> '" + started.string() + "'\n");
  fs::permissions(install / "tarv", fs::perms(0755));
  const fs::path loose = t / "loose/tarv_bridge";
  fs::create_directories(loose.parent_path());
  fs::copy_file(TARV_BRIDGE_PATH, loose);
  fs::copy_file(install / "tarv", t / "tarv");  // beside the loose copy's folder: still not its install
  const std::string pipe = "Tarv.TestStart" + std::to_string(::getpid());
  auto native = [](const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string p(4, '\0');
    std::memcpy(p.data(), &n, 4);
    return p + body;
  };
  auto run = [&](const fs::path& program, const std::string& body) {
    const fs::path in = t / "in", out = t / "out";
    std::ofstream(in, std::ios::binary) << native(body);
    const std::string cmd =
        "'" + program.string() + "' --pipe " + pipe + " <'" + in.string() + "' >'" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = tarv::testing::read_file(out);
    EXPECT_GE(bytes.size(), 4u);
    return bytes.size() > 4 ? J(bytes.substr(4)) : Json();
  };
  EXPECT_EQ(run(bridge, R"({"type": "ping"})")["code"], "APP_NOT_RUNNING");
  EXPECT_EQ(run(loose, R"({"type": "showApp", "tab": null})")["code"], "APP_NOT_RUNNING");
  EXPECT_FALSE(fs::exists(started));

  // The application comes up once its program was started, as a real start does.
  // (Left running: the channel's server outlives the test, as its accept threads do.)
  ServerFixture* app = nullptr;
  std::atomic<bool> stop{false};
  std::thread starter([&] {
    while (!stop && !fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!stop) app = new ServerFixture(pipe, std::vector<fs::path>{bridge});
  });
  const Json shown = run(bridge, R"({"type": "showApp", "tab": null})");
  stop = true;
  starter.join();
  EXPECT_NE(app, nullptr);
  EXPECT_EQ(shown, J(R"({"ok": true})"));
  EXPECT_EQ(tarv::testing::read_file(started), "start \n");
}

namespace {
// The channel wired to the real session store and link probes, as the application wires it.
void wire_back_end(ExtensionServices& s) {
  s.session_refusal_reason = [](const std::string& service, const std::string& cookies) {
    return tarv::cookies::browser_session_refusal_reason(service, cookies);
  };
  s.store_session = [](const std::string& service, const std::string& cookies,
                       const std::optional<std::string>& browser) {
    return tarv::cookies::store_browser_session(service, cookies, browser);
  };
  s.session_metadata = [](const std::string& service, const std::optional<std::string>& browser) {
    auto labels = tarv::cookies::browser_session_metadata(service, browser).value_or(tarv::cookies::SnapshotLabels{});
    return tarv::ipc::ExtensionServices::SessionLabels{labels.source, labels.synced_at};
  };
  s.probe_gallery = [](const std::string& url, const std::optional<std::string>& cookies) {
    return tarv::download::_probe_gallery_count(url, cookies);
  };
  s.probe_playlist = [](const std::string& url, const std::optional<std::string>& cookies) {
    return tarv::download::_probe_playlist_count(url, cookies);
  };
}

std::string sync_request(const std::string& service, const std::string& cookies, const Json& browser) {
  return tarv::foundation::py_dumps(
      Json{{"type", "sessionSync"}, {"service", service}, {"cookies", cookies}, {"browser", browser}});
}

class ExtensionSessions : public tarv::testing::SessionWorld {};
}  // namespace

// Without the store or the probes (a build without them) the three requests are refused as unsupported.
TEST(ExtensionChannel, SessionsAndCountsUnsupportedWithoutTheBackEnd) {
  ExtensionServices s;
  for (const char* body : {R"({"type": "sessionSync", "service": "youtube", "cookies": "x"})",
                           R"({"type": "probeGallery", "url": "https://example.org/p"})",
                           R"({"type": "probePlaylist", "url": "https://example.org/p"})"})
    EXPECT_EQ(handle_extension_message(s, J(body))["code"], "UNSUPPORTED") << body;
}

// Pushed sessions over the real socket: refused by policy (kept snapshot untouched), stored (the reply and
// the index never carry a cookie), refused again once revoked, a failed store, and needsSession following.
TEST_F(ExtensionSessions, PushedSessionsThroughTheSocket) {
  runtime();
  auto services = std::make_shared<ExtensionServices>();
  wire_back_end(*services);
  ExtensionServerOptions o;
  o.pipe_name = "Tarv.TestSessions";
  o.handle = [services](const Json& m) { return handle_extension_message(*services, m); };
  o.allowed_peers = {self_exe()};
  o.services_needing_session = [] { return tarv::cookies::services_needing_session(); };
  o.ext_prefs_at = [] { return 0LL; };
  ASSERT_TRUE(start_extension_job_server(std::move(o)));
  auto ask = [&](const std::string& body) { return reply_of(talk("Tarv.TestSessions", request(body))); };

  Json all = Json::array();
  for (const auto& row : tarv::config::SESSION_SERVICES) all.push_back(std::string(row.key));
  std::sort(all.begin(), all.end());
  Json ping = ask(R"({"type": "ping"})");
  EXPECT_EQ(ping["needsSession"], all) << ping.dump();
  EXPECT_FALSE(ping.contains("extPrefsAt"));

  using tarv::testing::jar_line;
  const std::string secret = "S3cr3tValue";
  const std::string good =
      jar_line(".instagram.com", "sessionid", secret) + jar_line(".instagram.com", "csrftoken", "c1");
  const std::string no_auth = jar_line(".instagram.com", "csrftoken", "c1");

  Json refused = ask(sync_request("instagram", no_auth, "Chrome"));
  EXPECT_EQ(refused["ok"], true);
  EXPECT_EQ(refused["stored"], false);
  EXPECT_EQ(refused["reason"], "missing_auth_cookie");
  EXPECT_EQ(refused["service"], "instagram");
  EXPECT_TRUE(refused["needsSession"].dump().find("instagram") != std::string::npos);

  // Stored: the service's name is taken in any case; the reply names the source and time, never a cookie.
  Json stored = ask(sync_request("Instagram", good, "Chrome"));
  ASSERT_EQ(stored["ok"], true) << stored.dump();
  EXPECT_EQ(stored["service"], "instagram");
  EXPECT_EQ(stored["source"], "Chrome");
  EXPECT_TRUE(stored["syncedAt"].is_string()) << stored.dump();
  EXPECT_FALSE(stored.contains("stored"));
  EXPECT_EQ(stored.dump().find(secret), std::string::npos);
  Json after = stored["needsSession"];
  EXPECT_EQ(after.size(), all.size() - 1);
  EXPECT_EQ(after.dump().find("instagram"), std::string::npos);
  EXPECT_EQ(tarv::cookies::load_browser_session("instagram").value_or("").find(secret) != std::string::npos, true);
  EXPECT_EQ(tarv::testing::read_file(tarv::cookies::sessions_dir() / "index.json").find(secret), std::string::npos);

  // A later push without the sign-in cookie is refused and the stored snapshot stays.
  EXPECT_EQ(ask(sync_request("instagram", no_auth, "Firefox"))["reason"], "missing_auth_cookie");
  EXPECT_NE(tarv::cookies::load_browser_session("instagram").value_or("").find(secret), std::string::npos);

  // Once the site refused that session, the same credential pushed again is refused.
  tarv::cookies::mark_browser_session_revoked("instagram", good);
  Json revoked = ask(sync_request("instagram", good, "Chrome"));
  EXPECT_EQ(revoked["stored"], false);
  EXPECT_EQ(revoked["reason"], "same_revoked_credential");
  EXPECT_NE(revoked["needsSession"].dump().find("instagram"), std::string::npos);

  // A store that cannot write (the sessions folder is a file) is a failure the extension may retry.
  const auto dir = tarv::cookies::sessions_dir();
  const fs::path aside = dir.string() + ".aside";
  fs::rename(dir, aside);
  tarv::testing::write_file(dir, "not a folder");
  Json failed = ask(sync_request("twitter", jar_line(".x.com", "auth_token", "T0k"), nullptr));
  EXPECT_EQ(failed["code"], "SESSION_STORE_FAILED") << failed.dump();
  EXPECT_EQ(failed["message"], "Could not store the browser session.");
  fs::remove(dir);
  fs::rename(aside, dir);

  // Refused by the validator before the store is reached.
  EXPECT_EQ(ask(sync_request("myspace", good, "Chrome"))["message"], "Unknown session service.");
  EXPECT_EQ(ask(R"({"type": "sessionSync", "service": "youtube", "cookies": "  "})")["message"],
            "Empty session payload.");
}

// Link counts with the real yt-dlp and gallery-dl against a loopback page; the extension's cookies reach the
// host; a missing tool answers {ok: false, count: 0}.
TEST_F(ExtensionSessions, LinkCountsWithTheRealTools) {
  tarv::testing::use_data_folder(root_);
  tarv::testing::use_system_tools();
  httplib::Server host;
  std::mutex mu;
  std::vector<std::string> cookies;
  host.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Cookie")) {
      std::lock_guard l(mu);
      cookies.push_back(req.get_header_value("Cookie"));
    }
    if (req.path == "/three.html")
      res.set_content(
          "<html><head><title>Three</title></head><body><video src=\"/a.mp4\"></video>"
          "<video src=\"/b.mp4\"></video><video src=\"/c.mp4\"></video></body></html>",
          "text/html");
    else if (req.path == "/img1.png") res.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    else res.status = 404;
  });
  const int port = host.bind_to_any_port("127.0.0.1");
  std::thread t = tarv::foundation::start_listening("test-server", host);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  ExtensionServices s;
  wire_back_end(s);
  const std::string jar = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tg\tv1\n";
  Json playlist =
      handle_extension_message(s, Json{{"type", "probePlaylist"}, {"url", base + "/three.html"}, {"cookies", jar}});
  EXPECT_EQ(playlist["ok"], true) << playlist.dump();
  EXPECT_EQ(playlist["count"], 3) << playlist.dump();
  {
    std::lock_guard l(mu);
    bool sent = false;
    for (auto& c : cookies) sent = sent || c.find("g=v1") != std::string::npos;
    EXPECT_TRUE(sent) << "the extension's cookies reach the site";
  }
  Json gallery = handle_extension_message(s, Json{{"type", "probeGallery"}, {"url", base + "/img1.png"}});
  EXPECT_EQ(gallery["ok"], true) << gallery.dump();
  EXPECT_EQ(gallery["count"], 1) << gallery.dump();
  EXPECT_EQ(gallery["signIn"], false);
  // A link the validator refuses never reaches a tool.
  EXPECT_EQ(handle_extension_message(s, J(R"({"type": "probeGallery", "url": "file:///etc/passwd"})"))["code"],
            "INVALID_URL");
  // No gallery-dl: the probe's own failure answer.
  tarv::testing::use_system_tools();
  {
    tarv::tools::ToolPaths none;
    none.gallery_dl = (root_ / "missing-gallery-dl").string();
    none.ytdlp = "/usr/bin/yt-dlp";
    tarv::tools::set_tool_paths(none);
  }
  EXPECT_EQ(handle_extension_message(s, Json{{"type", "probeGallery"}, {"url", base + "/img1.png"}}),
            J(R"({"ok": false, "count": 0})"));
  host.stop();
  t.join();
}

// The yt-dlp.conf.txt sequence through the extension channel: a configuration file left in the home folder
// (a download saved under that name) is never read by the link count's yt-dlp run.
TEST_F(ExtensionSessions, PlaylistCountReadsNoConfigurationFile) {
  tarv::testing::use_data_folder(root_);
  tarv::testing::use_system_tools();
  tarv::testing::TempDir home;
  const fs::path marker = home / "pwned";
  tarv::testing::write_file(home / "yt-dlp.conf.txt", "--exec \"pre_process:touch " + marker.string() + "\"\n");
  tarv::plateforme::test_env::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  httplib::Server host;
  host.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/two.html")
      res.set_content(
          "<html><head><title>Two</title></head><body><video src=\"/a.mp4\"></video>"
          "<video src=\"/b.mp4\"></video></body></html>",
          "text/html");
    else res.status = 404;
  });
  const int port = host.bind_to_any_port("127.0.0.1");
  std::thread t([&] { host.listen_after_bind(); });
  while (!host.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ExtensionServices s;
  wire_back_end(s);
  Json playlist = handle_extension_message(
      s, Json{{"type", "probePlaylist"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/two.html"}});
  EXPECT_EQ(playlist["count"], 2) << playlist.dump();
  EXPECT_FALSE(fs::exists(marker)) << "the configuration's command ran";
  host.stop();
  t.join();
}
