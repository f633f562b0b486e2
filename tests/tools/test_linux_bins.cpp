// The Linux tools manifest against a loopback manifest server with a key the test generates: installation,
// incremental updates, the kept tools, refused manifests and files, and the stamp's invariant.
#include <gtest/gtest.h>

#include "foundation/pyjson.h"
#include "plateforme/child_process.h"
#include "test_support/ed25519_signer.h"
#include "test_support/log_capture.h"
#include "tools/http_fetch.h"
#include "tools/linux_bins.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "manifest_server.h"
#include "tools_fixtures.h"
#include "signing/signed_manifest.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;
using tarv::Json;

namespace {
std::string tool_script(const std::string& name, const std::string& version, size_t pad = 0) {
  return "#!/bin/sh\necho '" + name + " " + version + "'\n#" + std::string(pad, 'x') + "\n";
}

int dl_folders(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".dl-", 0) == 0) ++n;
  return n;
}
}  // namespace

TEST(LinuxBins, InstallThenOnlyChangedEntriesAndKeptTools) {
  AppFolders f;
  ManifestServer ms;
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "1", 100000)},
              {"node", tool_script("node", "1", 50000)},
              {"yt-dlp", tool_script("yt-dlp", "1")}});
  auto m = charger_manifeste_bin();
  ASSERT_TRUE(m.ok) << m.error.message;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto r = installer_bins(m.entries, {}, [&](uint64_t a, uint64_t b) { progress.emplace_back(a, b); });
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(r.installed, (std::vector<std::string>{"ffmpeg", "node", "yt-dlp"}));
  fs::path bin = f.persistent_bin();
  for (const char* n : {"ffmpeg", "node", "yt-dlp"}) {
    EXPECT_EQ(fs::status(bin / n).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << n;
    auto run = tarv::plateforme::run_capture({(bin / n).string()}, 10);
    EXPECT_EQ(run.output, std::string(n) + " 1\n");
  }
  uint64_t total = tool_script("ffmpeg", "1", 100000).size() + tool_script("node", "1", 50000).size() +
                   tool_script("yt-dlp", "1").size();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(bins_installes().size(), 3u);
  // The stamp: one line, Python's separators.
  std::string stamp = read_file(bin / ".installed.json");
  EXPECT_EQ(stamp.rfind("{\"ffmpeg\": \"" + sha256_hex(tool_script("ffmpeg", "1", 100000)) + "\", \"node\": ", 0), 0u);
  EXPECT_EQ(dl_folders(bin), 0);
  // The tool location now finds the installed ffmpeg first.
  EXPECT_EQ(get_binary_path("ffmpeg"), bin / "ffmpeg");

  // Nothing changed: nothing downloaded, no work folder.
  int file_hits = ms.server.hits("/files/ffmpeg") + ms.server.hits("/files/node");
  auto again = installer_bins(charger_manifeste_bin().entries);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.installed.empty());
  EXPECT_EQ(ms.server.hits("/files/ffmpeg") + ms.server.hits("/files/node"), file_hits);

  // node and yt-dlp change; the background pass keeps yt-dlp (it updates itself) and takes node only.
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "1", 100000)},
              {"node", tool_script("node", "2")},
              {"yt-dlp", tool_script("yt-dlp", "2")}});
  std::string old_ytdlp_digest = bins_installes()["yt-dlp"];
  std::vector<std::string> logs;
  {
    LogCapture capture;
    maj_bins_linux_pass();
    logs = capture.messages();
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Linux binaries updated: ['node']");
  EXPECT_EQ(ms.server.hits("/files/ffmpeg"), 1);
  EXPECT_EQ(bins_installes()["yt-dlp"], old_ytdlp_digest);
  EXPECT_EQ(bins_installes()["node"], sha256_hex(tool_script("node", "2")));
  // Without kept names (first-run window) yt-dlp follows the manifest.
  auto full = installer_bins(charger_manifeste_bin().entries);
  EXPECT_EQ(full.installed, std::vector<std::string>{"yt-dlp"});

  // A tool dropped from the manifest leaves the stamp at the next installation; its file stays.
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "3")}, {"yt-dlp", tool_script("yt-dlp", "2")}});
  ASSERT_TRUE(installer_bins(charger_manifeste_bin().entries).ok);
  EXPECT_EQ(bins_installes().count("node"), 0u);
  EXPECT_TRUE(fs::exists(bin / "node"));
}

TEST(LinuxBins, RefusedManifestsAndFilesInstallNothing) {
  AppFolders f;
  ManifestServer ms;
  fs::path bin = f.persistent_bin();
  // Bad signature: "server", no file fetched, no stamp.
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "1")}}, false);
  auto m = charger_manifeste_bin();
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.error.cause, "server");
  EXPECT_EQ(ms.server.hits("/files/ffmpeg"), 0);
  // Unsigned (plain payload), 404, a closed port: "server".
  ms.server.serve("/latest-linux.json", R"({"payload": {"bin": []}})");
  EXPECT_EQ(charger_manifeste_bin().error.cause, "server");
  ms.server.serve("/latest-linux.json", "gone", "text/plain", 404);
  EXPECT_EQ(charger_manifeste_bin().error.cause, "server");
  EXPECT_EQ(charger_manifeste_bin("http://127.0.0.1:1/latest-linux.json").error.cause, "server");

  // A first installation with one damaged file: "corrupt", nothing in place, no stamp, no work folder.
  auto bin_list = ms.publish({{"ffmpeg", tool_script("ffmpeg", "1")}, {"node", tool_script("node", "1")}}, true,
                             {{"node", std::string(64, '0')}});
  auto r = installer_bins(charger_manifeste_bin().entries);
  EXPECT_EQ(r.error.cause, "corrupt");
  EXPECT_FALSE(fs::exists(bin / "ffmpeg"));
  EXPECT_FALSE(fs::exists(bin / ".installed.json"));
  EXPECT_EQ(dl_folders(bin), 0);
  EXPECT_TRUE(bins_installes().empty());

  // An installed set stays as it was when an update's file is damaged or larger than announced.
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "1")}});
  ASSERT_TRUE(installer_bins(charger_manifeste_bin().entries).ok);
  std::string stamp = read_file(bin / ".installed.json");
  auto listed = ms.publish({{"ffmpeg", tool_script("ffmpeg", "2")}}, true, {{"ffmpeg", std::string(64, 'f')}});
  EXPECT_EQ(installer_bins(charger_manifeste_bin().entries).error.cause, "corrupt");
  ms.publish({{"ffmpeg", tool_script("ffmpeg", "2")}});
  ms.server.serve("/files/ffmpeg", tool_script("ffmpeg", "2") + "trailing bytes");
  EXPECT_EQ(installer_bins(charger_manifeste_bin().entries).error.cause, "corrupt");
  EXPECT_EQ(read_file(bin / "ffmpeg"), tool_script("ffmpeg", "1"));
  EXPECT_EQ(read_file(bin / ".installed.json"), stamp);
  EXPECT_EQ(dl_folders(bin), 0);

  // Entries that could write outside the folder or are malformed: a general error before any download.
  for (const char* bad :
       {R"([{"name": "../evil", "url": "http://127.0.0.1:1/x", "sha256": "%s"}])",
        R"([{"name": ".installed.json", "url": "http://127.0.0.1:1/x", "sha256": "%s"}])",
        R"([{"name": "x", "sha256": "%s"}])",
        R"([{"name": "x", "url": "http://127.0.0.1:1/x", "sha256": "%s", "size": "12a"}])", R"([3])"}) {
    char buf[512];
    std::snprintf(buf, sizeof buf, bad, std::string(64, 'a').c_str());
    auto e = installer_bins(tarv::foundation::parse_json(buf).value());
    EXPECT_FALSE(e.ok) << buf;
    EXPECT_FALSE(e.error.is_cause()) << buf;
  }
  EXPECT_FALSE(fs::exists(f.data() / "evil"));
  // A file address outside the rule (plain http to another host) is refused.
  std::string sha = sha256_hex("x");
  auto ext = installer_bins(Json::array({{{"name", "x"}, {"url", "http://example.invalid/x"}, {"sha256", sha}}}));
  EXPECT_EQ(ext.error.cause, "server");
}

TEST(LinuxBins, StampStatesAndStartupPredicate) {
  AppFolders f;
  fs::path bin = f.persistent_bin();
  fs::create_directories(bin);
  EnvGuard app("APPIMAGE", std::nullopt);
  EXPECT_FALSE(bins_linux_requis());  // a development run never needs the first-run window
  EnvGuard app2("APPIMAGE", "/tmp/Tarv.AppImage");
  {
    // No tool on the search path: the first-run window is needed.
    fs::create_directories(f.data() / "empty");
    EnvGuard path("PATH", (f.data() / "empty").string());
    EXPECT_FALSE(system_tools_present());
    EXPECT_TRUE(bins_linux_requis());
    // The system's own tools (what an installed package depends on): nothing to download, no network needed.
    const fs::path sys = f.data() / "usr-bin";
    fs::create_directories(sys);
    for (const char* tool : {"ffmpeg", "ffprobe", "yt-dlp", "gallery-dl", "gifsicle"}) {
      write_file(sys / tool, "#!/bin/sh\n");
      fs::permissions(sys / tool, fs::perms(0755));
    }
    EnvGuard path2("PATH", sys.string());
    EXPECT_TRUE(system_tools_present());
    EXPECT_FALSE(bins_linux_requis());
    fs::remove(sys / "gifsicle");
    EXPECT_TRUE(bins_linux_requis()) << "one tool missing";
  }
  write_file(bin / "ffmpeg", "x");
  write_file(bin / ".installed.json", R"({"ffmpeg": "d"})");
  EXPECT_FALSE(bins_linux_requis());
  for (const char* bad : {"{}", "[]", "not json", R"({"ffmpeg": "d", "gone": "e"})", R"({"../etc/passwd": "d"})"}) {
    write_file(bin / ".installed.json", bad);
    EXPECT_TRUE(bins_installes().empty()) << bad;
  }
  // Download choice: digest equal skipped; kept and recorded skipped whatever the digest.
  write_file(bin / "yt-dlp", "y");
  write_file(bin / ".installed.json", R"({"ffmpeg": "d", "yt-dlp": "y1"})");
  Json entries = Json::array({{{"name", "ffmpeg"}, {"sha256", "d"}},
                              {{"name", "yt-dlp"}, {"sha256", "y2"}},
                              {{"name", "node"}, {"sha256", "n"}}});
  auto todo = bins_a_telecharger(entries, {}, {"yt-dlp", "gallery-dl"});
  ASSERT_EQ(todo.size(), 1u);
  EXPECT_EQ(todo[0]["name"], "node");
  EXPECT_EQ(bins_a_telecharger(entries).size(), 2u);

  // The manifest address: the variable when set and not empty, else the download origin's.
  {
    EnvGuard e("TARV_BIN_MANIFEST", "");
    EXPECT_EQ(linux_bin_manifest_url(), std::string(tarv::signing::DEFAULT_APP_UPDATE_ORIGIN) + "latest-linux.json");
  }
  EXPECT_EQ(linux_bin_message("offline"), "No internet connection. Check your connection and try again.");
  EXPECT_EQ(linux_bin_message("whatever"), "Can't reach the download server. Try again in a moment.");
}

TEST(LinuxBins, CommitFailureLeavesNoStampAndWholeFiles) {
  AppFolders f;
  ManifestServer ms;
  fs::path bin = f.persistent_bin();
  ms.publish({{"a", tool_script("a", "1")}, {"b", tool_script("b", "1")}, {"c", tool_script("c", "1")}});
  ASSERT_TRUE(installer_bins(charger_manifeste_bin().entries).ok);
  // The second file cannot be replaced (its name is now a non-empty folder): the commit stops there.
  fs::remove(bin / "b");
  fs::create_directories(bin / "b" / "inside");
  ms.publish({{"a", tool_script("a", "2")}, {"b", tool_script("b", "2")}, {"c", tool_script("c", "2")}});
  auto r = installer_bins(charger_manifeste_bin().entries);
  EXPECT_EQ(r.error.cause, "disk");
  EXPECT_FALSE(fs::exists(bin / ".installed.json"));
  EXPECT_EQ(read_file(bin / "a"), tool_script("a", "2"));
  EXPECT_EQ(read_file(bin / "c"), tool_script("c", "1"));
  EXPECT_TRUE(bins_installes().empty());
  EXPECT_EQ(dl_folders(bin), 0);
}
