// The yt-dlp folder build against a loopback release server: update, no downgrade, refused checksums and
// archives with the old build kept, rollback, and the archive containment rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/pyjson.h"
#include "tools/first_use.h"
#include "tools/http_fetch.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "tools/update_calls.h"
#include "tools/ytdlp_folder.h"
#include "tools_fixtures.h"

namespace fs = std::filesystem;
using namespace tarv::tools;
using namespace tarv::testing;
using tarv::Json;

namespace {

// A release server speaking the release API: the document, the checksum list and the archive.
class ReleaseServer {
 public:
  // The server member is built and listening before this body runs, so its address is known here.
  // Both settings are process-wide: until the destructor runs, each release lookup in this process
  // goes to the loopback server over plain http.
  ReleaseServer() {
    set_allow_loopback_http(true);
    set_github_api_base(server.url(""));
  }
  // Puts both process-wide settings back, so a later test in the same run doesn't ask a server
  // that is gone. The server member itself is destroyed only after this body.
  ~ReleaseServer() {
    set_allow_loopback_http(false);
    set_github_api_base("https://api.github.com");
  }
  // Publishes `tag` whose archive holds a yt-dlp.exe printing `printed` (or the given entries).
  void publish(const std::string& tag, const fs::path& work, const std::vector<ZipEntry>& entries,
               std::optional<std::string> sums_override = std::nullopt, long long announced_size = -1) {
    // The archive is written to disk and read back, so that the served bytes, the default digest
    // and the default size come from the same data. The counter gives each publication its own
    // file name.
    fs::path zip = work / ("release-" + std::to_string(++count_) + ".zip");
    make_zip(zip, entries);
    archive = read_file(zip);
    server.serve("/dl/yt-dlp_win.zip", archive);
    // The default list carries the true digest and a second line for another file, so the reader
    // has to pick its line by name. An override replaces the whole list and leaves the archive
    // intact.
    server.serve("/dl/SHA2-256SUMS",
                 sums_override ? *sums_override : sha256_hex(archive) + "  yt-dlp_win.zip\nabc  other.zip\n");
    // An announced size of -1 stands for the archive's real length; 0 and above are published as
    // given. With 10, the listing promises 10 bytes while the server sends the full archive.
    Json doc = {{"tag_name", tag},
                {"assets",
                 {{{"name", "SHA2-256SUMS"}, {"browser_download_url", server.url("/redirect/sums")}},
                  {{"name", "yt-dlp_win.zip"},
                   {"browser_download_url", server.url("/redirect/zip")},
                   {"size", announced_size >= 0 ? announced_size : static_cast<long long>(archive.size())}}}}};
    // Asset addresses redirect to the download host, as upstream's do.
    server.redirect("/redirect/sums", server.url("/dl/SHA2-256SUMS"));
    server.redirect("/redirect/zip", server.url("/dl/yt-dlp_win.zip"));
    // Serving a path again replaces its route, so a second publish makes the new tag the only
    // release the server knows.
    server.serve("/repos/yt-dlp/yt-dlp/releases/latest", tarv::foundation::py_dumps(doc), "application/json");
  }
  LoopbackServer server;
  std::string archive;

 private:
  int count_ = 0;
};

// The version is what the fake program prints, so read_exe_version on a folder tells which build
// lies there. The data file makes it a real folder build with a subfolder.
std::vector<ZipEntry> build(const std::string& version) {
  return {{"yt-dlp.exe", fake_tool(version), 0755}, {"_internal/data.txt", "build " + version}};
}

// Installs straight from a local archive, without a release server. The ASSERT leaves only this
// helper, which is why it returns void; the calling test carries on after a failure.
void install_initial(const fs::path& bin, const fs::path& work, const std::string& version) {
  make_zip(work / "initial.zip", build(version));
  auto r = install_ytdlp_dir_from_zip(work / "initial.zip", bin);
  ASSERT_TRUE(r.ok) << r.error;
}

// Counts the names that begin with the prefix: rfind with position 0 can match only at the start.
// The folder must exist, since directory_iterator throws on a missing one.
int siblings_named(const fs::path& bin, const std::string& prefix) {
  int n = 0;
  for (auto& e : fs::directory_iterator(bin))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}
}  // namespace

// The steps build on each other: 2025.01.01 is installed, 2025.06.30 and 2025.07.01 replace it in
// turn, and the rollbacks then swap the last two.
TEST(YtdlpFolder, UpdateNoDowngradeAndRollback) {
  TempDir t;
  fs::path bin = t / "bin";
  install_initial(bin, t.path(), "2025.01.01");
  ReleaseServer rel;
  rel.publish("2025.06.30", t.path(), build("2025.06.30"));

  // A local nightly newer than the release: one request, nothing downloaded.
  auto up = update_ytdlp_dir(bin, std::string("2025.06.30.123456"));
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_FALSE(up.updated);
  EXPECT_EQ(up.message, "yt-dlp is up to date (2025.06.30.123456)");
  // The single hit is the release listing. A download would add requests for the checksum list and
  // the archive, each with its redirect.
  EXPECT_EQ(rel.server.total_hits(), 1);
  // A leading "v" doesn't make the versions differ: v2025.06.30 equals the published 2025.06.30,
  // so there is nothing to update.
  auto same = update_ytdlp_dir(bin, std::string("v2025.06.30"));
  EXPECT_FALSE(same.updated);

  // The installed version is read from the program itself, 2025.01.01, which is older than the
  // release and so lets the update run.
  auto r = update_ytdlp_dir(bin, read_exe_version(bin / "yt-dlp" / "yt-dlp.exe"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(r.version, "2025.06.30");
  EXPECT_EQ(r.message, "Updated yt-dlp to 2025.06.30");
  EXPECT_EQ(read_exe_version(bin / "yt-dlp" / "yt-dlp.exe"), "2025.06.30");
  EXPECT_EQ(read_exe_version(bin / "yt-dlp.prev" / "yt-dlp.exe"), "2025.01.01");
  // These prefixes are the work names used beside the live folder. None may outlive a successful
  // update; only yt-dlp and yt-dlp.prev stay.
  EXPECT_EQ(siblings_named(bin, "ytdlp-upd-"), 0);
  EXPECT_EQ(siblings_named(bin, "yt-dlp.new-"), 0);
  EXPECT_EQ(siblings_named(bin, "yt-dlp.old-"), 0);

  // Two updates in a row: prev holds only the build from before the second.
  rel.publish("2025.07.01", t.path(), build("2025.07.01"));
  ASSERT_TRUE(update_ytdlp_dir(bin, std::string("2025.06.30")).updated);
  EXPECT_EQ(read_exe_version(bin / "yt-dlp.prev" / "yt-dlp.exe"), "2025.06.30");

  // Rollback, and rollback again returns to the newer build.
  auto back = restore_previous_ytdlp_dir(bin);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.version, "2025.06.30");
  // Restoring swaps the live folder with prev instead of using prev up. The first call brings back
  // 2025.06.30 and leaves 2025.07.01 in prev, which is what this second call returns.
  auto fwd = restore_previous_ytdlp_dir(bin);
  EXPECT_EQ(fwd.version, "2025.07.01");
  fs::remove_all(bin / "yt-dlp.prev");
  EXPECT_EQ(restore_previous_ytdlp_dir(bin).error, "No previous yt-dlp version to restore");
}

// All rows share one tool folder. That works because a refused release changes nothing, so each
// row starts again from 2025.01.01 without a prev folder.
TEST(YtdlpFolder, RefusedReleasesKeepTheWorkingBuild) {
  TempDir t;
  fs::path bin = t / "bin";
  install_initial(bin, t.path(), "2025.01.01");
  ReleaseServer rel;
  // An absent sums value publishes the true digest and announced -1 the true size, so a row spoils
  // only what it names. The error is compared by its beginning, because more detail may follow.
  struct Case {
    std::string name, tag;
    std::vector<ZipEntry> entries;
    std::optional<std::string> sums;
    long long announced;
    std::string error_start;
  };
  // The first rows fail on the checksum list or the tag. The subfolder, escaping, link and
  // failing-program rows carry a correct digest, so they get past verification and are stopped at
  // the step that unpacks and tries the build.
  std::vector<Case> cases = {
      {"bad checksum", "2025.08.01", build("2025.08.01"), std::string(64, 'a') + "  yt-dlp_win.zip\n", -1,
       "SHA-256 mismatch for yt-dlp_win.zip 2025.08.01"},
      {"no checksum line", "2025.08.01", build("2025.08.01"), "abc def ghi yt-dlp_win.zip\n", -1,
       "SHA-256 of yt-dlp_win.zip not published for 2025.08.01"},
      {"nightly tag", "nightly", build("x"), std::nullopt, -1, "Unexpected yt-dlp release tag: 'nightly'"},
      {"program in a subfolder",
       "2025.08.01",
       {{"sub/yt-dlp.exe", fake_tool("2025.08.01"), 0755}},
       std::nullopt,
       -1,
       "Downloaded yt-dlp 2025.08.01 does not run"},
      {"entry escaping the folder",
       "2025.08.01",
       {{"yt-dlp.exe", fake_tool("2025.08.01"), 0755}, {"../../escaped.txt", "x"}},
       std::nullopt,
       -1,
       "Downloaded yt-dlp 2025.08.01 does not run"},
      {"link entry",
       "2025.08.01",
       {{"yt-dlp.exe", fake_tool("2025.08.01"), 0755}, {"lib", "/etc/passwd", 0777, true}},
       std::nullopt,
       -1,
       "Downloaded yt-dlp 2025.08.01 does not run"},
      {"program that fails",
       "2025.08.01",
       {{"yt-dlp.exe", "#!/bin/sh\nexit 3\n", 0755}},
       std::nullopt,
       -1,
       "Downloaded yt-dlp 2025.08.01 does not run"},
      {"more bytes than announced", "2025.08.01", build("2025.08.01"), std::nullopt, 10, "response larger than 10"},
  };
  for (const auto& c : cases) {
    rel.publish(c.tag, t.path(), c.entries, c.sums, c.announced);
    auto r = update_ytdlp_dir(bin, std::string("2025.01.01"));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << c.name << ": " << r.error;
    EXPECT_EQ(read_exe_version(bin / "yt-dlp" / "yt-dlp.exe"), "2025.01.01") << c.name;
    // A refusal must come before the folders are swapped. A prev folder here would mean the
    // working build had already been moved aside.
    EXPECT_FALSE(fs::exists(bin / "yt-dlp.prev")) << c.name;
    EXPECT_EQ(siblings_named(bin, "ytdlp-upd-"), 0) << c.name;
    // Where "../../escaped.txt" would land depends on how deep the unpacking folder lies: two
    // levels under the temp folder it is t, one level deeper it is bin. Both places are checked.
    EXPECT_FALSE(fs::exists(t / "escaped.txt"));
    EXPECT_FALSE(fs::exists(bin / "escaped.txt"));
  }
  // Upper-case digest and "*name" are accepted.
  rel.publish("2025.09.01", t.path(), build("2025.09.01"));
  std::string digest = sha256_hex(rel.archive);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only the list is replaced; the listing, the redirects and the archive from publish stay as
  // they were. The "*" is the mark sha256sum writes for binary mode.
  rel.server.serve("/dl/SHA2-256SUMS", digest + " *yt-dlp_win.zip\n");
  auto ok = update_ytdlp_dir(bin, std::string("2025.01.01"));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.version, "2025.09.01");
  // A missing asset.
  rel.server.serve("/repos/yt-dlp/yt-dlp/releases/latest", R"({"tag_name": "2026.01.01", "assets": []})");
  // The installed version passed in has to be older than 2026.01.01, or the call could answer "up
  // to date" before it looks for the assets.
  EXPECT_EQ(update_ytdlp_dir(bin, std::string("2025.09.01")).error,
            "Release 2026.01.01 has no yt-dlp_win.zip or SHA2-256SUMS");
}

TEST(YtdlpFolder, InstallRules) {
  TempDir t;
  make_zip(t / "none.zip", {{"other.exe", "x"}});
  auto r = install_ytdlp_dir_from_zip(t / "none.zip", t / "bin");
  EXPECT_EQ(r.error, "none.zip does not contain yt-dlp.exe");
  write_file(t / "junk.zip", "junk");
  EXPECT_FALSE(install_ytdlp_dir_from_zip(t / "junk.zip", t / "bin").ok);
  // The archive does hold yt-dlp.exe, so the absolute entry alone is the reason for refusal: one
  // bad entry rejects the whole archive.
  make_zip(t / "abs.zip", {{"yt-dlp.exe", "x"}, {"/tmp/abs.txt", "x"}});
  EXPECT_FALSE(install_ytdlp_dir_from_zip(t / "abs.zip", t / "bin").ok);
  // None of the three refused archives may have created the live folder. This also means the two
  // parallel installations below start without one.
  EXPECT_FALSE(fs::exists(t / "bin" / "yt-dlp"));
  // Two installations at once: both succeed, one live folder, no staging left.
  make_zip(t / "good.zip", build("1.0"));
  // Each result is written by one thread and read only after both joins, so the two need no lock.
  FolderResult a, b;
  std::thread ta([&] { a = install_ytdlp_dir_from_zip(t / "good.zip", t / "bin"); });
  std::thread tb([&] { b = install_ytdlp_dir_from_zip(t / "good.zip", t / "bin"); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(b.ok) << b.error;
  EXPECT_TRUE(fs::exists(t / "bin" / "yt-dlp" / "yt-dlp.exe"));
  EXPECT_EQ(siblings_named(t / "bin", "yt-dlp.new-"), 0);
}

TEST(YtdlpFolder, PageUpdateCallUsesTheFolderBuild) {
  AppFolders f;
  TempDir t;
  install_initial(f.persistent_bin(), t.path(), "2025.01.01");
  ReleaseServer rel;
  rel.publish("2025.06.30", t.path(), build("2025.06.30"));
  auto r = update_ytdlp_at(f.persistent_bin() / "yt-dlp" / "yt-dlp.exe");
  // The reply has the shape of a finished program run, with stdout and stderr beside the update's
  // own fields. The ASSERT stops here because the remaining checks make sense only after a
  // successful update.
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["stdout"], "Updated yt-dlp to 2025.06.30");
  EXPECT_EQ(r["stderr"], "");
  EXPECT_EQ(r["updated"], true);
  EXPECT_EQ(r["version"], "2025.06.30");
  // A refused update answers the folder build's error and writes no state.
  fs::remove(f.data() / "ytdlp_update.json");
  rel.server.serve("/dl/SHA2-256SUMS", std::string(64, 'b') + "  yt-dlp_win.zip\n");
  // This listing is written by hand with direct addresses and no sizes. Its tag is newer than the
  // 2025.06.30 just installed, so the update goes on to the checksum and fails there.
  rel.server.serve("/repos/yt-dlp/yt-dlp/releases/latest",
                   R"({"tag_name": "2026.01.01", "assets": [{"name": "yt-dlp_win.zip", "browser_download_url": ")" +
                       rel.server.url("/dl/yt-dlp_win.zip") +
                       R"("}, {"name": "SHA2-256SUMS", "browser_download_url": ")" +
                       rel.server.url("/dl/SHA2-256SUMS") + R"("}]})");
  auto bad = update_ytdlp_at(f.persistent_bin() / "yt-dlp" / "yt-dlp.exe");
  EXPECT_EQ(bad["error"], "Failed to update yt-dlp:\nSHA-256 mismatch for yt-dlp_win.zip 2026.01.01");
  EXPECT_FALSE(fs::exists(f.data() / "ytdlp_update.json"));
}

// First use on Windows (program names with ".exe"): a missing yt-dlp is installed as the folder build from its
// release, a missing gallery-dl as its single program; a refused release leaves no tool and no work folder.
TEST(FirstUse, InstallsAMissingToolFromItsReleaseOnceAndOnlyWhenVerified) {
  TempDir t;
  AppFolders app;
  ReleaseServer rel;
  const fs::path bin = app.persistent_bin();
  // The program suffix is a parameter, so the Windows rule can be tried on another system.
  EXPECT_TRUE(first_use_install_applies("yt-dlp", ".exe"));
  EXPECT_FALSE(first_use_install_applies("yt-dlp", ""));      // Linux: the tools installer's business
  EXPECT_FALSE(first_use_install_applies("ffmpeg", ".exe"));  // shipped by the setup
  {
    // A path set through the environment switches the installation off even though no file exists
    // there. The guard's block ends before the ensure_tool calls, which need the variable
    // restored.
    EnvGuard over("TARV_YTDLP_BIN", (t / "nowhere.exe").string());
    EXPECT_FALSE(first_use_install_applies("yt-dlp", ".exe"));
  }

  // Refusals, in a table: the reason reaches the caller, nothing is left in the tool folder.
  struct Refused {
    // The publish step is stored and run inside the loop, just before ensure_tool, since each row
    // overwrites the routes of the one before.
    const char* what;
    std::function<void()> publish;
    std::string reason;
  };
  std::vector<Refused> refused = {
      {"wrong digest",
       [&] { rel.publish("2025.06.30", t.path(), build("2025.06.30"), std::string(64, 'a') + "  yt-dlp_win.zip\n"); },
       "SHA-256 mismatch for yt-dlp_win.zip 2025.06.30"},
      {"no digest", [&] { rel.publish("2025.06.30", t.path(), build("2025.06.30"), std::string("abc  other.zip\n")); },
       "SHA-256 of yt-dlp_win.zip not published for 2025.06.30"},
      {"server gone",
       [&] { rel.server.handle("/repos/yt-dlp/yt-dlp/releases/latest", [](auto&, auto& res) { res.status = 503; }); },
       "HTTP Error 503"},
  };
  for (const auto& c : refused) {
    c.publish();
    std::vector<std::string> lines;
    auto r = ensure_tool(
        "yt-dlp", [&](const std::string& l) { lines.push_back(l); }, ".exe");
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error.rfind("yt-dlp is not installed and could not be installed: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.what << ": " << r.error;
    // Calling front() on an empty vector is undefined, so the test has to stop here if nothing was
    // reported.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Tools] yt-dlp is not installed yet: installing it from its latest release");
    std::vector<std::string> left;
    // The app-folder fixture doesn't create this folder, and a refused installation needn't
    // either; iterating over a missing folder would throw.
    if (fs::exists(bin))
      for (auto& e : fs::directory_iterator(bin)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << c.what << ": " << ::testing::PrintToString(left);
  }

  // The real thing: installed once, verified, tried, and the settled path follows it.
  rel.publish("2025.06.30", t.path(), build("2025.06.30"));
  std::vector<std::string> lines;
  auto r = ensure_tool(
      "yt-dlp", [&](const std::string& l) { lines.push_back(l); }, ".exe");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.path, bin / "yt-dlp" / "yt-dlp.exe");
  EXPECT_EQ(read_exe_version(r.path), "2025.06.30");
  EXPECT_EQ(tool_paths().ytdlp, r.path);
  EXPECT_EQ(lines.back(), "[Tools] yt-dlp 2025.06.30 installed (SHA-256 verified)");
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(),
                   [](const std::string& l) { return l.rfind("[Tools] Downloading yt-dlp_win.zip: 100%", 0) == 0; }),
      lines.end());
  // Taken after the installation, so any further request, even for the listing alone, would change
  // the total.
  const int hits = rel.server.total_hits();
  auto again = ensure_tool("yt-dlp", {}, ".exe");
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.installed);
  EXPECT_EQ(rel.server.total_hits(), hits) << "a second use asks nothing";

  // gallery-dl: the checksum list when the release has one, else the listing's own digest of the asset.
  const std::string gdl = fake_tool("1.29.7");
  // Body, size and digest come from the same string, so only the digest argument or an extra
  // checksum list can make this release fail. The tag keeps its "v", which shows up in the error
  // text.
  auto publish_gdl = [&](const Json& extra_assets, const std::string& digest) {
    rel.server.serve("/dl/gallery-dl.exe", gdl);
    Json assets = {{{"name", "gallery-dl.exe"},
                    {"browser_download_url", rel.server.url("/dl/gallery-dl.exe")},
                    {"size", gdl.size()},
                    {"digest", digest}}};
    for (const auto& a : extra_assets) assets.push_back(a);
    rel.server.serve("/repos/mikf/gallery-dl/releases/latest",
                     tarv::foundation::py_dumps(Json{{"tag_name", "v1.29.7"}, {"assets", assets}}), "application/json");
  };
  // This list is well formed but its digest isn't the program's, while the listing's own digest is
  // right. The refusal therefore shows which of the two was used.
  rel.server.serve("/dl/gdl-sums", std::string(64, '0') + " *gallery-dl.exe\n");
  publish_gdl(Json::array({{{"name", "SHA2-256SUMS"}, {"browser_download_url", rel.server.url("/dl/gdl-sums")}}}),
              "sha256:" + sha256_hex(gdl));
  auto bad = ensure_tool("gallery-dl", {}, ".exe");
  EXPECT_EQ(bad.error,
            "gallery-dl is not installed and could not be installed: SHA-256 mismatch for gallery-dl.exe v1.29.7")
      << "the checksum list wins over the listing's digest";
  EXPECT_FALSE(fs::exists(bin / "gallery-dl.exe"));
  // Without a checksum list the digest in the listing decides; it carries a "sha256:" prefix
  // before the hex digits.
  publish_gdl(Json::array(), "sha256:" + sha256_hex(gdl));
  auto ok = ensure_tool("gallery-dl", {}, ".exe");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.path, bin / "gallery-dl.exe");
  EXPECT_EQ(read_exe_version(ok.path), "1.29.7");
  for (auto& e : fs::directory_iterator(bin))
    EXPECT_EQ(e.path().filename().string().rfind("gdl-inst-", 0), std::string::npos) << "work folder left";
}
