// Build tracking of the browser extension: the shipped files against what requests report, as a table of
// cases, and the outdated notice that fires once per mismatch and re-arms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/pyjson.h"
#include "ipc/extension_build.h"

namespace fs = std::filesystem;
using tarv::Json;
using namespace tarv::ipc;

namespace {
Json J(const std::string& text) { return *tarv::foundation::parse_json(text); }

struct ShippedFolder {
  fs::path dir;
  ShippedFolder() {
    char tmpl[] = "/tmp/tarv-ext-build-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~ShippedFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
  void ship(const char* id, const char* built_at, const char* version) {
    std::error_code ec;
    fs::remove(dir / "build-id.json", ec);
    fs::remove(dir / "manifest.json", ec);
    if (id) write("build-id.json", std::string(R"({"id": )") + id + R"(, "builtAt": )" + built_at + "}");
    if (version) write("manifest.json", std::string(R"({"manifest_version": 3, "version": )") + version + "}");
  }
};

const std::string ID_A = "0123456789abcdef0123456789abcdef";
const std::string ID_B = "fedcba9876543210fedcba9876543210";
}  // namespace

TEST(ExtensionBuild, LinkStateTable) {
  ShippedFolder shipped;
  struct Case {
    const char* id;        // shipped build-id.json "id" (JSON text), none: no file
    const char* built_at;  // shipped "builtAt"
    const char* version;   // shipped manifest "version" (JSON text), none: no file
    std::string request;   // the request's build fields
    const char* want;
  };
  const std::string a = "\"" + ID_A + "\"", b = "\"" + ID_B + "\"";
  const Case cases[] = {
      {a.c_str(), "1000", "\"1.5.0\"", R"({"type": "ping", "buildId": ")" + ID_A + R"(", "version": "1.5.0"})",
       "connected"},
      {a.c_str(), "1000", "\"x\"", R"({"type": "ping", "buildId": ")" + ID_A + R"("})", "connected"},
      // Not an id: capitals, 15 or 65 digits; with equal versions, a readable shipped id and no date: outdated.
      {a.c_str(), "null", "\"1.5.0\"",
       R"({"buildId": ")" + std::string("0123456789ABCDEF") + R"(", "version": "1.5.0"})", "outdated"},
      {a.c_str(), "null", "\"1.5.0\"", R"({"buildId": "0123456789abcde", "version": "1.5.0"})", "outdated"},
      {a.c_str(), "null", "\"1.5.0\"", R"({"buildId": ")" + ID_A + ID_A + R"(0", "version": "1.5.0"})", "outdated"},
      // packaged true wins; the text "true" does not count.
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.0", "packaged": true})",
       "connected"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_A + R"(", "version": "1.0", "packaged": "true"})",
       "outdated"},
      // Versions decide first.
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_A + R"(", "version": "1.4.0"})", "outdated"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.6.0"})", "connected"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_A + R"(", "version": "1.5"})", "outdated"},
      // Equal versions, other ids: the build dates decide.
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": 1000})",
       "connected"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": 1000.5})",
       "connected"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": 999})",
       "outdated"},
      {a.c_str(), "null", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": 5000})",
       "outdated"},
      {a.c_str(), "1000", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": true})",
       "outdated"},
      // No readable shipped id: only a lower version makes it outdated.
      {nullptr, "", "\"1.5.0\"", R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0"})", "connected"},
      {"\"not-hex\"", "1", "\"1.5.0\"", R"({"version": "1.5.0"})", "connected"},
      {nullptr, "", "\"1.5.0\"", R"({"version": "1.2"})", "outdated"},
      {nullptr, "", nullptr, R"({"type": "ping"})", "connected"},
      // A request that is not an object has none of the fields.
      {a.c_str(), "1000", "\"1.5.0\"", "[1]", "outdated"},
  };
  for (const auto& c : cases) {
    shipped.ship(c.id, c.built_at, c.version);
    ExtensionBuildTracker t(shipped.dir);
    EXPECT_EQ(t.link_state(), "none");
    EXPECT_FALSE(t.outdated());
    t.note(J(c.request));
    EXPECT_EQ(t.link_state(), c.want) << c.request << " shipped " << (c.id ? c.id : "none");
    EXPECT_EQ(t.outdated(), std::string(c.want) == "outdated");
  }
}

TEST(ExtensionBuild, NoticeFiresOncePerMismatchAndReArms) {
  ShippedFolder shipped;
  shipped.ship(("\"" + ID_A + "\"").c_str(), "1000", "\"1.5.0\"");
  ExtensionBuildTracker t(shipped.dir);
  const Json old_build = J(R"({"buildId": ")" + ID_B + R"(", "version": "1.5.0", "builtAt": 10})");
  const Json current = J(R"({"buildId": ")" + ID_A + R"(", "version": "1.5.0"})");
  EXPECT_TRUE(t.note(old_build));
  EXPECT_FALSE(t.note(old_build)) << "announced already";
  EXPECT_EQ(t.record()["notified"], Json::array({ID_B, ID_A}));
  EXPECT_FALSE(t.note(current));
  EXPECT_TRUE(t.record()["notified"].is_null()) << "re-armed";
  EXPECT_TRUE(t.note(old_build));
  // A new shipped build with the same old extension: a new pair, a new notice.
  const std::string c = "\"00000000000000000000000000000000\"";
  shipped.ship(c.c_str(), "2000", "\"1.5.0\"");
  EXPECT_TRUE(t.note(old_build));
  EXPECT_FALSE(t.note(old_build));
  // The record keeps only the last request's fields.
  t.note(J(R"({"type": "ping"})"));
  EXPECT_EQ(
      t.record(),
      J(R"({"seen": true, "reported": null, "reported_at": null, "notified": [null, "00000000000000000000000000000000"],
                              "version": null, "packaged": false})"));
}
