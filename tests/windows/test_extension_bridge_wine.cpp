// The extension channel on Windows, under wine: the application's server on a real named pipe, the real
// tarv-bridge.exe in front of it, frames written to its standard input and read from its standard output as
// the browser does. Lengths whose low byte is 0x1A (end of input in text mode) or 0x0A (a CR added before
// it in text mode) must pass through unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/pyjson.h"
#include "ipc/extension_dispatch.h"
#include "ipc/extension_server.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_ipc_client.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::ipc;

namespace {

Json J(const std::string& text) { return *tarv::foundation::parse_json(text); }

// A pipe of the test's own beside the application's (\\.\pipe\Tarv.ExtensionJobs).
std::string pipe_name(const std::string& name) { return "\\\\.\\pipe\\" + name; }

std::string native(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string p(4, '\0');
  std::memcpy(p.data(), &n, 4);  // native order, as the browser writes and reads
  return p + body;
}

// The bridge beside tarv-call.exe at the top of the Windows build folder (this test is two folders down).
fs::path bridge_exe() {
  return fs::weakly_canonical(tarv::foundation::executable_file().parent_path() / ".." / ".." / "tarv-bridge.exe");
}

// The page as the dispatcher sees it: the value each page function answers.
struct Page {
  std::mutex m;
  std::map<std::string, Json> answers;
  std::optional<Json> eval(const std::string& script) {
    std::lock_guard lock(m);
    if (script == "!!window.tarvEnqueue") return Json(true);
    for (auto& [fn, v] : answers)
      if (script.rfind("window." + fn + " ?", 0) == 0) return v;
    return Json();
  }
};

struct Server {
  Page page;
  ExtensionServices services;
  tarv::testing::TempDir data;
  explicit Server(const std::string& pipe) {
    services.evaluate = [this](const std::string& s, std::string*) { return page.eval(s); };
    services.data_dir = data.path();
    ExtensionServerOptions o;
    o.pipe_name = pipe;
    o.handle = [this](const Json& m) { return handle_extension_message(services, m); };
    o.allowed_peers = {bridge_exe()};
    o.read_timeout_ms = 3000;
    EXPECT_TRUE(start_extension_job_server(std::move(o)));
  }
};

// Runs the bridge with `input` on its standard input; the frames it wrote and their raw bytes.
std::vector<Json> run_bridge(const std::string& pipe, const std::string& input, std::string* raw = nullptr) {
  tarv::plateforme::ChildSpec spec;
  spec.argv = {tarv::foundation::path_to_utf8(bridge_exe()), "--pipe", pipe};
  spec.stdin_data = input;
  std::string out;
  std::mutex m;
  spec.on_out_bytes = [&](std::string_view b) {
    std::lock_guard lock(m);
    out.append(b);
  };
  std::string error;
  auto child = tarv::plateforme::ChildProcess::start(std::move(spec), &error);
  EXPECT_TRUE(child) << error;
  if (!child) return {};
  auto exit = child->wait(60);
  EXPECT_TRUE(exit);
  if (raw) *raw = out;
  std::vector<Json> replies;
  size_t at = 0;
  while (at + 4 <= out.size()) {
    std::uint32_t n = 0;
    std::memcpy(&n, out.data() + at, 4);
    if (at + 4 + n > out.size()) break;
    replies.push_back(J(out.substr(at + 4, n)));
    at += 4 + n;
  }
  EXPECT_EQ(at, out.size()) << "bytes left after the last whole frame";
  return replies;
}

}  // namespace

TEST(WineExtensionBridge, FramesOfEveryLengthThroughTheNamedPipe) {
  ASSERT_TRUE(fs::is_regular_file(bridge_exe())) << bridge_exe().string();
  Server server(pipe_name("Tarv.WineBridge"));
  // A reply body of 10 bytes (its length byte is LF) and one of 26 bytes (end-of-file in text mode).
  server.page.answers["tarvGetSettings"] = Json("[1, 2, 34]");
  server.page.answers["tarvGetPresets"] = Json(R"({"ok": true, "n": "\u00e9t\u00e9"})");

  std::string ping = R"({"type": "ping"})";
  std::string settings = R"({"type": "getSettings"})";
  settings.insert(settings.size() - 1, std::string(26 - settings.size(), ' '));  // a 26-byte request
  ASSERT_EQ(settings.size(), 26u);
  std::string raw;
  auto replies = run_bridge(pipe_name("Tarv.WineBridge"),
                            native(settings) + native(ping) + native(R"({"type": "presets"})"), &raw);
  ASSERT_EQ(replies.size(), 3u) << raw.size() << " bytes";
  EXPECT_EQ(replies[0], J("[1, 2, 34]"));
  EXPECT_EQ(raw.substr(0, 14), native("[1, 2, 34]")) << "the 10-byte reply came back unchanged";
  EXPECT_EQ(replies[1], J(R"({"ok": true, "app": "Tarv", "ready": true})"));
  EXPECT_EQ(replies[2]["n"], "\u00e9t\u00e9");
}

TEST(WineExtensionBridge, RefusalsWithoutTheApplicationAndForTooLargeRequests) {
  ASSERT_TRUE(fs::is_regular_file(bridge_exe()));
  auto replies = run_bridge(pipe_name("Tarv.WineNobodyHere"), native(R"({"type": "ping"})"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["code"], "APP_NOT_RUNNING");

  Server server(pipe_name("Tarv.WineBridgeLarge"));
  std::string too_big(4, '\0');
  std::uint32_t n = 1048577;
  std::memcpy(too_big.data(), &n, 4);
  replies = run_bridge(pipe_name("Tarv.WineBridgeLarge"), too_big);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["code"], "REQUEST_TOO_LARGE");
}

TEST(WineExtensionBridge, AnotherProgramIsNotAnswered) {
  // The server accepts only the bridge: a peer of another program (this test itself) gets no reply.
  Server server(pipe_name("Tarv.WineBridgePeers"));
  auto reply = tarv::plateforme::request_reply(pipe_name("Tarv.WineBridgePeers"), native(R"({"type": "ping"})"), 1500,
                                               3000, 1 << 20, nullptr);
  EXPECT_FALSE(reply && !reply->empty());
}
