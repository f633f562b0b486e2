// Self-update against a loopback release server with a manifest signed by a test key: the offer rules, the
// pass and its snapshots, size and digest mismatches, the kept download and its restore, the AppImage
// replacement, the updated notice, and the extension update with hostile archives made by python3's zipfile.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/base64.h"
#include "foundation/listening.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/settings.h"
#include "jobs/backend.h"
#include "update/update_page.h"
#include "test_support/ed25519_signer.h"
#include "test_support/test_support.h"
#include "tools/http_fetch.h"
#include "update/app_update.h"
#include "update/extension_update.h"
#include "signing/signed_manifest.h"

namespace fs = std::filesystem;
using namespace tarv::update;
using namespace tarv::signing;
using tarv::Json;
using tarv::testing::TempDir;

namespace {

// Takes the digest from the system's sha256sum, so expected values don't come from the code under
// test. The tool prints the digest first, then the file name; the first 64 characters are the hex
// digits.
std::string sha256_hex(const std::string& bytes) {
  auto r = tarv::testing::run_command({"sha256sum"}, bytes);
  return r.output.substr(0, 64);
}

// A loopback release server: files by path, a hit counter, and optional tricks per path.
class ReleaseServer {
 public:
  ReleaseServer() {
    // One pattern catches every path. The handler runs on the server's threads while the test
    // changes the maps, so both sides take the same lock.
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      // Counted before the lookup, so a request answered with 404 is a hit as well.
      hits_[req.path]++;
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      auto drip = drips_.find(req.path);
      if (drip != drips_.end()) {
        // A slow server: the body in small pieces with a pause before each.
        auto body = std::make_shared<std::string>(it->second);
        // Piece size and pause are copied out of the map, because the provider below runs after
        // this handler has returned and released the lock.
        auto [piece, pause_ms] = drip->second;
        // The library calls the provider again and again until the full size is sent. The shared
        // pointer keeps the body alive for that time, even if the file is replaced meanwhile.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, piece, pause_ms](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                                   // The length is what remains, so the last piece may be shorter:
                                   // 300049 bytes in pieces of 20000 make 15 full pieces and one
                                   // of 49.
                                   size_t n = std::min(length, piece);
                                   return sink.write(body->data() + offset, n);
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The port is bound before listening starts, so origin() is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~ReleaseServer() {
    // The thread is stopped and joined before the maps it reads are destroyed.
    server_.stop();
    thread_.join();
  }
  // The origin ends in a slash and the other methods add the leading one themselves, so paths are
  // given as "files/x", never "/files/x".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void put(const std::string& path, const std::string& bytes) {
    std::lock_guard l(mu_);
    files_["/" + path] = bytes;
  }
  // Slows down a file that was put at the same path. On its own it serves nothing, since the
  // handler looks for the file first.
  void drip(const std::string& path, size_t piece, int pause_ms) {
    std::lock_guard l(mu_);
    drips_["/" + path] = {piece, pause_ms};
  }
  int hits(const std::string& path) {
    std::lock_guard l(mu_);
    // A path not asked for yet is entered with 0, so tests can read the count before the first
    // request.
    return hits_["/" + path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::pair<size_t, int>> drips_;
};

// The signature covers the canonical form of the payload, not the text of the finished file, so
// the layout of the outer document doesn't affect it. It travels as base64 beside the payload.
std::string signed_manifest(const tarv::testing::Ed25519Key& key, const Json& payload) {
  std::string sig = tarv::foundation::base64_encode(key.sign(canonical_json(payload)));
  return tarv::foundation::py_dumps(Json{{"payload", payload}, {"signature", sig}}, {2});
}

// Each test gets its own folders, server and key, but the app paths, public key, origin and update
// state belong to the process. SetUp therefore sets them all again before each test.
struct UpdateEnv : ::testing::Test {
  TempDir dir;
  ReleaseServer server;
  tarv::testing::Ed25519Key key;
  // A script that appends "ran" to a file beside itself when started, followed by one long comment
  // line as padding. The 300049 bytes make a download of some size that a shell can still run.
  std::string app_bytes = "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/ran.txt\"\n" + std::string(300000, '#') + "\n";
  fs::path dest, base;
  void SetUp() override {
    tarv::foundation::AppPaths p;
    p.documents_dir = dir / "docs";
    p.user_data_root = dir / "root";
    p.base_dir = dir / "base";
    fs::create_directories(p.documents_dir);
    fs::create_directories(p.base_dir);
    // This is the running version, so only an offer above 1.2.3 counts as an update in these
    // tests.
    tarv::testing::write_file(p.base_dir / "VERSION", "1.2.3\n");
    tarv::foundation::set_app_paths(p);
    // Passes that name no destination use the update folder under the data root; the tests look
    // for their files here.
    dest = p.user_data_root / "update";
    base = p.base_dir;
    set_update_public_key(tarv::foundation::base64_encode(key.public_key()));
    set_app_update_origin(server.origin());
    tarv::tools::set_allow_loopback_http(true);
    // Clears the state kept in memory, which would otherwise carry the previous test's result into
    // this one. Files on disk aren't affected by it, as the restore checks rely on.
    app_update_reset_for_tests();
    server.put("files/Tarv.AppImage", app_bytes);
  }
  void TearDown() override { tarv::tools::set_allow_loopback_http(false); }
  // A negative size and an empty digest stand for the true values, so a test can falsify one of
  // them alone. The notes mix a text, a blank and a number; the Linux notes are there to take
  // their place.
  Json payload(const std::string& version = "2.0.0", long long size = -1, std::string sha = "") {
    return Json{{"version", version},
                {"appimage",
                 {{"url", server.origin() + "files/Tarv.AppImage"},
                  {"sha256", sha.empty() ? sha256_hex(app_bytes) : sha},
                  {"size", size < 0 ? static_cast<long long>(app_bytes.size()) : size}}},
                {"notes", Json::array({"Faster", " ", 3})},
                {"notes_linux", Json::array({"Linux note"})}};
  }
  void publish(const Json& pl) { server.put("latest.json", signed_manifest(key, pl)); }
  // Runs one pass with the extension part switched off. The callback keeps a bare pointer to the
  // vector, so the vector has to live until the pass returns.
  std::string pass(std::vector<Json>* snaps = nullptr, bool download = true) {
    PassOptions o;
    o.download = download;
    o.extension_updates = false;
    if (snaps) o.on_change = [snaps](const Json& s) { snaps->push_back(s); };
    return run_app_update_check(o);
  }
};

}  // namespace

// Works on the offer rules alone, without a server. The origin set here stays behind in the
// process; the fixture sets its own before each of its tests.
TEST(app_update_rules, OfferTable) {
  set_app_update_origin("https://download.example/");
  // Lays the given fields over a valid entry, so each row below differs from an acceptable offer
  // in just the field it names.
  auto entry = [](Json e) {
    Json base = {{"url", "https://download.example/x.AppImage"}, {"sha256", std::string(64, 'a')}, {"size", 10}};
    for (auto& [k, v] : e.items()) base[k] = v;
    return base;
  };
  auto offer = [&](Json version, Json e, std::optional<std::string> cur = "1.0.0") {
    return app_update_offer(Json{{"version", version}, {"appimage", entry(e)}}, cur);
  };
  // Only a strictly newer version is offered: 1.0.1 over 1.0.0, but not 1.0.0 over itself. A
  // leading "v" or an unknown running version gives no offer either.
  EXPECT_TRUE(offer("1.0.1", Json::object()));
  EXPECT_FALSE(offer("1.0", Json::object()));
  EXPECT_FALSE(offer("v1.0.1", Json::object()));
  EXPECT_FALSE(offer("1.0.0", Json::object()));
  EXPECT_FALSE(offer("1.0.1", Json::object(), std::nullopt));
  // The download address must keep both the scheme and the host of the origin; plain http on the
  // right host is refused just like https on another one.
  EXPECT_FALSE(offer("1.0.1", Json{{"url", "http://download.example/x"}}));
  EXPECT_FALSE(offer("1.0.1", Json{{"url", "https://other.example/x"}}));
  // Upper-case digits are accepted and stored in lower case, which gives later comparisons one
  // form. The length has to be exactly 64, as the rows with 63 and 65 show.
  EXPECT_EQ(offer("1.0.1", Json{{"sha256", std::string(64, 'A')}})->sha256, std::string(64, 'a'));
  EXPECT_FALSE(offer("1.0.1", Json{{"sha256", std::string(63, 'a')}}));
  EXPECT_FALSE(offer("1.0.1", Json{{"sha256", std::string(65, 'a')}}));
  EXPECT_FALSE(offer("1.0.1", Json{{"size", 0}}));
  EXPECT_FALSE(offer("1.0.1", Json{{"size", -5}}));
  // The upper limit is inclusive: 300000000 bytes pass and one more is refused. At the lower end,
  // 0 and negative sizes are refused.
  EXPECT_FALSE(offer("1.0.1", Json{{"size", 300000001}}));
  EXPECT_EQ(offer("1.0.1", Json{{"size", 300000000}})->size, 300000000);
  // A size may also arrive as text with blanks around it, so " 42 " becomes 42. Text with other
  // characters, or another type such as an array, yields no offer.
  EXPECT_EQ(offer("1.0.1", Json{{"size", " 42 "}})->size, 42);
  EXPECT_FALSE(offer("1.0.1", Json{{"size", "4x"}}));
  EXPECT_FALSE(offer("1.0.1", Json{{"size", Json::array()}}));
  Json notes = {{"version", "2.0.0"}, {"appimage", entry(Json::object())}, {"notes", Json::array({" ", "A", 3})}};
  // Blank notes are dropped and a number is turned into text, which leaves "A" and "3" of the
  // three entries.
  EXPECT_EQ(app_update_offer(notes, "1.0.0")->notes, (std::vector<std::string>{"A", "3"}));
  Json many = notes;
  many["notes"] = Json::array();
  for (int i = 0; i < 20; ++i) many["notes"].push_back("n" + std::to_string(i));
  // Of twenty notes only twelve are kept, which bounds what the page has to show.
  EXPECT_EQ(app_update_offer(many, "1.0.0")->notes.size(), 12u);
  many["notes_linux"] = Json::array({"L"});
  // Linux notes replace the general ones completely; the two lists aren't merged.
  EXPECT_EQ(app_update_offer(many, "1.0.0")->notes, std::vector<std::string>{"L"});
  // A payload that isn't an object gives no offer and doesn't throw.
  EXPECT_FALSE(app_update_offer(Json::array(), "1.0.0"));
  EXPECT_EQ(app_update_file_name("2.0.0"), "Tarv-Setup-Linux-2.0.0.AppImage");
  EXPECT_EQ(app_update_install_command("C:\\Program Files\\x.exe").size(), 6u);
  // Compares the exact text, including the key order and the escaped "é", so a change in how the
  // file is written shows up here.
  EXPECT_EQ(offer_file_text(offer_json(UpdateOffer{"2.0.0", "u", "s", 5, {"é"}})),
            "{\"version\": \"2.0.0\", \"url\": \"u\", \"sha256\": \"s\", \"size\": 5, \"notes\": [\"\\u00e9\"]}");
}

TEST_F(UpdateEnv, app_update_PassDownloadsKeepsAndRestores) {
  publish(payload());
  std::vector<Json> snaps;
  EXPECT_EQ(pass(&snaps), "ready");
  // The lines below index into the list, so a shorter one has to end the test here.
  ASSERT_GE(snaps.size(), 3u);
  EXPECT_EQ(snaps.front()["status"], "checking");
  EXPECT_EQ(snaps[1]["status"], "downloading");
  EXPECT_EQ(snaps.back()["status"], "ready");
  EXPECT_EQ(snaps.back()["current"], "1.2.3");
  EXPECT_EQ(snaps.back()["notes"], Json::array({"Linux note"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : snaps.back().items()) keys.push_back(k);
  // The order of the keys is compared too. The list also shows that no file path is part of a
  // snapshot.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "current", "version", "notes", "done", "total", "error"}));
  fs::path file = dest / "Tarv-Setup-Linux-2.0.0.AppImage";
  EXPECT_EQ(tarv::testing::read_file(file), app_bytes);
  EXPECT_TRUE(fs::exists(dest / "offer.json"));
  EXPECT_TRUE(fs::exists(dest / "latest.json"));
  EXPECT_FALSE(fs::exists(dest / "Tarv-Setup-Linux-2.0.0.AppImage.part"));
  // Ready with its file: no request, no callback.
  int hits = server.hits("latest.json");
  snaps.clear();
  EXPECT_EQ(pass(&snaps), "ready");
  EXPECT_TRUE(snaps.empty());
  // A new run restores the kept download without any request.
  app_update_reset_for_tests();
  EXPECT_EQ(pass(&snaps), "ready");
  EXPECT_EQ(server.hits("latest.json"), hits);
  // Restoring isn't a check, so no check time is recorded and the automatic check doesn't take the
  // restored state for a recent one.
  EXPECT_FALSE(app_update_view().checked_at);
  EXPECT_EQ(app_update_snapshot()["done"], static_cast<long long>(app_bytes.size()));
  // A planted offer.json with a matching file is never ready without the signed manifest vouching for it.
  app_update_reset_for_tests();
  // The offer file and the matching download are still there; only the signed manifest is missing,
  // and that alone prevents the restore.
  fs::remove(dest / "latest.json");
  EXPECT_FALSE(restore_app_update(dest));
  // This manifest has the right content but is signed with a freshly made key instead of the
  // fixture's, so its signature doesn't verify.
  tarv::testing::write_file(dest / "latest.json", signed_manifest(tarv::testing::Ed25519Key(), payload()));
  EXPECT_FALSE(restore_app_update(dest));
  // Truncated file: no restore.
  publish(payload());
  tarv::testing::write_file(dest / "latest.json", signed_manifest(key, payload()));
  // With the right manifest back the restore works, so the two refusals above were due to the
  // manifest and had left the download in place.
  EXPECT_TRUE(restore_app_update(dest));
  // A single missing byte is enough to refuse the kept file, although offer and manifest still
  // agree.
  fs::resize_file(file, app_bytes.size() - 1);
  EXPECT_FALSE(restore_app_update(dest));
}

// The rows announce one byte too few, one byte too many, and the right size with a wrong digest.
// All are validly signed, so each fails on the downloaded file and not on the manifest.
TEST_F(UpdateEnv, app_update_MismatchesFailAndLeaveNothing) {
  struct Case {
    long long size;
    std::string sha;
    const char* error;
  } cases[] = {
      {static_cast<long long>(app_bytes.size()) - 1, "", "The download didn't match its signature, so it was deleted."},
      {static_cast<long long>(app_bytes.size()) + 1, "", "The download didn't match its signature, so it was deleted."},
      {-1, std::string(64, 'b'), "The download didn't match its signature, so it was deleted."},
  };
  for (auto& c : cases) {
    // Each row offers the same version again, so the failed state of the previous row is cleared
    // first.
    app_update_reset_for_tests();
    publish(payload("2.0.0", c.size, c.sha));
    EXPECT_EQ(pass(), "failed");
    EXPECT_EQ(app_update_snapshot()["error"], c.error);
    for (auto& e : fs::directory_iterator(dest)) EXPECT_EQ(e.path().string().find(".part"), std::string::npos);
    EXPECT_FALSE(fs::exists(dest / "Tarv-Setup-Linux-2.0.0.AppImage"));
  }
  // A broken link: the other wording.
  app_update_reset_for_tests();
  Json pl = payload();
  // The address is changed before signing, since the signature covers it. The server answers 404,
  // which counts as a failed download and not as a mismatch.
  pl["appimage"]["url"] = server.origin() + "files/missing.AppImage";
  publish(pl);
  EXPECT_EQ(pass(), "failed");
  EXPECT_EQ(app_update_snapshot()["error"], "Couldn't download the update. Tarv tries again later.");
}

TEST_F(UpdateEnv, app_update_ReuseOfflineUnsignedAndAvailable) {
  // A complete earlier copy is reused without a request for the file.
  fs::create_directories(dest);
  tarv::testing::write_file(dest / "Tarv-Setup-Linux-2.0.0.AppImage", app_bytes);
  tarv::testing::write_file(dest / "Tarv-Setup-Linux-1.9.0.AppImage", "old");
  publish(payload());
  EXPECT_EQ(pass(), "ready");
  // The file was accepted on its content alone: the manifest was fetched, the download was not.
  EXPECT_EQ(server.hits("files/Tarv.AppImage"), 0);
  // Another key's signature.
  app_update_reset_for_tests();
  tarv::testing::Ed25519Key other;
  // The offered 3.0.0 is newer than the running version, so the foreign signature is the only
  // thing that can stop it.
  server.put("latest.json", signed_manifest(other, payload("3.0.0")));
  // Without this, the pass could restore the kept 2.0.0 download and answer "ready" before it
  // asked for the new manifest.
  fs::remove(dest / "offer.json");
  EXPECT_EQ(pass(), "unsigned");
  EXPECT_EQ(app_update_snapshot()["status"], "idle");
  // Offline.
  set_app_update_origin("http://127.0.0.1:1/");
  EXPECT_EQ(pass(), "offline");
  EXPECT_EQ(app_update_snapshot()["error"], nullptr);
  // The download address must belong to the current origin, so the origin has to be back before
  // the next offer is judged.
  set_app_update_origin(server.origin());
  // Without download: "available", nothing written.
  TempDir other_dest;
  publish(payload("3.0.0"));
  PassOptions o;
  o.download = false;
  o.extension_updates = false;
  // An empty folder of its own keeps the files from the earlier passes out of this one and lets
  // the test see that nothing is written.
  o.dest_dir = other_dest.path();
  EXPECT_EQ(run_app_update_check(o), "available");
  // The total comes from the signed manifest, so the page can show the size before anything is
  // downloaded.
  EXPECT_EQ(app_update_snapshot()["total"], static_cast<long long>(app_bytes.size()));
  EXPECT_TRUE(fs::is_empty(other_dest.path()));
  // The test channel.
  setenv("TARV_UPDATE_CHANNEL", "test", 1);
  EXPECT_EQ(app_update_url(), server.origin() + "test/latest.json");
  setenv("TARV_UPDATE_CHANNEL", "Test", 1);
  EXPECT_EQ(app_update_url(), server.origin() + "latest.json");
  unsetenv("TARV_UPDATE_CHANNEL");
}

TEST_F(UpdateEnv, app_update_AppImageReplacementAndNotice) {
  fs::path target = dir / "app.AppImage";
  tarv::testing::write_file(target, "old");
  tarv::testing::write_file(dir / "new.AppImage", app_bytes);
  // A leftover ".new" that is a link to a file elsewhere is removed, never followed.
  tarv::testing::write_file(dir / "victim", "keep");
  // The new content is prepared under this name beside the target. Writing through the link would
  // overwrite "victim", whose text is checked after the installation.
  fs::create_symlink(dir / "victim", dir / "app.AppImage.new");
  std::string why;
  auto cmd = install_appimage_update(dir / "new.AppImage", target, &why);
  ASSERT_TRUE(cmd) << why;
  EXPECT_EQ(tarv::testing::read_file(target), app_bytes);
  EXPECT_EQ(tarv::testing::read_file(dir / "victim"), "keep");
  // The installed file must be executable whatever mode the downloaded copy had, because the
  // relaunch starts it directly.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(dir / "app.AppImage.new"));
  // The source is copied, not moved, so the kept download survives the installation.
  EXPECT_TRUE(fs::exists(dir / "new.AppImage"));
  // The two lines below index into the command, hence the ASSERT. It carries the replaced file and
  // this process's id, since the relaunch has to wait for this process to end.
  ASSERT_EQ(cmd->size(), 5u);
  EXPECT_EQ((*cmd)[3], target.string());
  EXPECT_EQ((*cmd)[4], std::to_string(getpid()));
  // A missing source fails and leaves the target whole.
  EXPECT_FALSE(install_appimage_update(dir / "none", target, &why));
  EXPECT_EQ(tarv::testing::read_file(target), app_bytes);
  // The notice: once, for the running version only.
  tarv::testing::write_file(_updated_notice_path(), "1.2.3\n");
  // The line break in the file is ignored when it is compared with the running 1.2.3. Taking the
  // notice uses it up, so the second call finds none.
  EXPECT_EQ(take_updated_notice(), "1.2.3");
  EXPECT_EQ(take_updated_notice(), std::nullopt);
  tarv::testing::write_file(_updated_notice_path(), "9.9.9");
  EXPECT_EQ(take_updated_notice(), std::nullopt);
  // A notice for another version isn't shown, but it is still deleted, so it can't turn up later.
  EXPECT_FALSE(fs::exists(_updated_notice_path()));
}

namespace {
// A ZIP made by python3's zipfile: entries as (name, content), a link entry when content starts with "->".
std::string make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  // A link entry is an ordinary entry whose upper attribute bits hold the Unix link mode and whose
  // content is the link's target. "ZEROS:n" writes n MiB of zeros, which pack into a very small
  // archive.
  std::string script =
      "import sys,zipfile,json\n"
      "entries=json.loads(sys.stdin.read())\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for name,content in entries:\n"
      "    if content.startswith('->'):\n"
      "      i=zipfile.ZipInfo(name); i.external_attr=(0o120777<<16); z.writestr(i,content[2:])\n"
      "    elif content.startswith('ZEROS:'):\n"
      "      with z.open(name,'w',force_zip64=True) as f:\n"
      "        for _ in range(int(content[6:])): f.write(bytes(1<<20))\n"
      "    else: z.writestr(name,content)\n";
  Json list = Json::array();
  for (auto& [n, c] : entries) list.push_back(Json::array({n, c}));
  // The entries reach the script as JSON on its standard input, so unusual names need no quoting.
  auto r = tarv::testing::run_command({"python3", "-c", script, out.string()}, list.dump(), true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return tarv::testing::read_file(out);
}
}  // namespace

TEST_F(UpdateEnv, extension_update_SwapRollbackAndHostileArchives) {
  fs::path ext = base / "extension";
  fs::create_directories(ext);
  tarv::testing::write_file(ext / "manifest.json", R"({"version": "1.0.0"})");
  tarv::testing::write_file(ext / "build-id.json", R"({"id": "old"})");
  // Digest and size always match the archive, so a refusal can come only from what is inside it.
  // The application version 1.0.0 lies below the running 1.2.3, which keeps the application part
  // out.
  auto publish_ext = [&](const std::string& zip_bytes, const std::string& version) {
    server.put("files/ext.zip", zip_bytes);
    Json pl = payload("1.0.0");  // no application offer
    pl["extension"] = {{"version", version},
                       {"url", server.origin() + "files/ext.zip"},
                       {"sha256", sha256_hex(zip_bytes)},
                       {"size", zip_bytes.size()}};
    return pl;
  };
  auto raw = [&](const Json& pl) { return signed_manifest(key, pl); };
  const std::string good_manifest = R"({"version": "2.0.0"})";
  // In the first five rows a valid manifest and build id come first, and the last entry is the one
  // that spoils the archive. The other two rows lack the build id or give the version as "v2.0.0".
  struct Bad {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string version;
  } bad[] = {
      {"dot-dot", {{"manifest.json", good_manifest}, {"build-id.json", "{}"}, {"../x", "x"}}, "2.0.0"},
      {"absolute", {{"manifest.json", good_manifest}, {"build-id.json", "{}"}, {"/abs", "x"}}, "2.0.0"},
      {"climbing", {{"manifest.json", good_manifest}, {"build-id.json", "{}"}, {"a/../../x", "x"}}, "2.0.0"},
      {"link", {{"manifest.json", good_manifest}, {"build-id.json", "{}"}, {"l", "->/etc/passwd"}}, "2.0.0"},
      {"bomb", {{"manifest.json", good_manifest}, {"build-id.json", "{}"}, {"zeros", "ZEROS:520"}}, "2.0.0"},
      {"no build id", {{"manifest.json", good_manifest}}, "2.0.0"},
      {"leading v", {{"manifest.json", R"({"version": "v2.0.0"})"}, {"build-id.json", "{}"}}, "2.0.0"},
  };
  int n = 0;
  for (auto& b : bad) {
    std::string zip = make_zip(dir / ("bad" + std::to_string(n++) + ".zip"), b.entries);
    Json pl = publish_ext(zip, b.version);
    EXPECT_EQ(run_extension_update(pl, raw(pl), dest, ext), "failed") << b.what;
    // The installed folder still answers 1.0.0 after each row, so the next row starts from the
    // same state. The ".new" and ".old" folders beside it belong to the swap and may not remain.
    EXPECT_EQ(extension_dir_version(ext), "1.0.0") << b.what;
    EXPECT_FALSE(fs::exists(base / "extension.new")) << b.what;
    EXPECT_FALSE(fs::exists(base / "extension.old")) << b.what;
    EXPECT_FALSE(fs::exists(dir / "x")) << b.what;
  }
  // The good archive: swapped in, kept with its offer; a second pass is up to date.
  std::string good = make_zip(
      dir / "good.zip",
      {{"manifest.json", good_manifest}, {"build-id.json", R"({"id":"new"})"}, {"js/app.js", "console.log(1)"}});
  Json pl = publish_ext(good, "2.0.0");
  EXPECT_EQ(run_extension_update(pl, raw(pl), dest, ext), "updated");
  EXPECT_EQ(extension_dir_version(ext), "2.0.0");
  EXPECT_TRUE(fs::exists(ext / "js" / "app.js"));
  EXPECT_TRUE(fs::exists(dest / "extension.zip"));
  EXPECT_TRUE(fs::exists(dest / "extension-offer.json"));
  // The installed version now equals the offered one, so the same payload has nothing more to do.
  EXPECT_EQ(run_extension_update(pl, raw(pl), dest, ext), "uptodate");
  // The installer puts the old folder back: the kept archive is restored without network.
  fs::remove_all(ext);
  // Only the old manifest is put back, so the version reads 1.0.0 again and the kept 2.0.0 archive
  // is newer than the folder.
  fs::create_directories(ext);
  tarv::testing::write_file(ext / "manifest.json", R"({"version": "1.0.0"})");
  int hits = server.hits("files/ext.zip");
  EXPECT_TRUE(restore_extension_update(dest, ext));
  EXPECT_EQ(extension_dir_version(ext), "2.0.0");
  // The unchanged count shows that the kept archive was used and nothing was fetched.
  EXPECT_EQ(server.hits("files/ext.zip"), hits);
  // A planted offer for another archive is not restored.
  tarv::testing::write_file(dest / "extension-offer.json",
                            R"({"version": "9.0.0", "url": "x", "sha256": "y", "size": 1})");
  // The planted version 9.0.0 would be newer than the installed one, so it isn't the version that
  // prevents the restore.
  EXPECT_FALSE(restore_extension_update(dest, ext));
  // Offer rules.
  EXPECT_FALSE(extension_update_offer(Json{{"extension",
                                            {{"version", "3"},
                                             {"url", server.origin() + "e.zip"},
                                             {"sha256", std::string(64, 'a')},
                                             {"size", 50000001}}}},
                                      std::nullopt));
  EXPECT_TRUE(extension_update_offer(Json{{"extension",
                                           {{"version", "2.0.0.0"},
                                            {"url", server.origin() + "e.zip"},
                                            {"sha256", std::string(64, 'A')},
                                            {"size", 50000000}}}},
                                     std::string("2.0.0")));
}

TEST_F(UpdateEnv, app_update_SlowDripReportsProgressAtMostTwiceASecond) {
  // About 1.6 s of 20 KiB pieces every 100 ms: the first piece, at most one change per half second, the last.
  server.drip("files/Tarv.AppImage", 20000, 100);
  publish(payload());
  std::vector<Json> snaps;
  EXPECT_EQ(pass(&snaps), "ready");
  std::vector<long long> progress;
  for (auto& s : snaps)
    if (s["status"] == "downloading") progress.push_back(s["done"].get<long long>());
  ASSERT_GE(progress.size(), 3u);  // the start (0), the first piece, ...
  EXPECT_EQ(progress.front(), 0);
  // Start, first piece, about three half-second steps and the end come to six; the bound of eight
  // leaves room for uneven timing. Reporting each piece would give about seventeen.
  EXPECT_LE(progress.size(), 8u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
  EXPECT_EQ(snaps.back()["done"], static_cast<long long>(app_bytes.size()));
}

namespace {
// Collects what the page would receive.
struct RecordingSink : tarv::jobs::PageSink {
  // Guards the list, so the test can read it even while a delivery arrives on another thread.
  std::mutex mu;
  std::vector<Json> updates;
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    std::lock_guard l(mu);
    // Other callbacks are ignored. The snapshot is the first element of the argument list, as the
    // listener in the test wraps it.
    if (name == "onAppUpdate") updates.push_back(args.at(0));
  }
};
}  // namespace

TEST_F(UpdateEnv, app_update_AutomaticCheckWindowAndSetting) {
  publish(payload());
  // The sink is shared: the backend delivers into it while the test keeps its own pointer to read
  // what arrived.
  auto sink = std::make_shared<RecordingSink>();
  tarv::jobs::Backend backend(sink);
  // The page's listener, as its page-API row builds it.
  const tarv::update::page::OnChange to_page = [&backend](const Json& snapshot) {
    backend._call_react_callback("onAppUpdate", Json::array({snapshot}));
  };
  // A development run (no AppImage), or a data folder of its own, never checks on its own.
  unsetenv("APPIMAGE");
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page), "disabled");
  fs::path appimage = dir / "app.AppImage";
  tarv::testing::write_file(appimage, "old");
  setenv("APPIMAGE", appimage.c_str(), 1);
  // The AppImage is set by now, so the separate data folder alone switches the automatic check
  // off.
  setenv("TARV_DATA_DIR", "/somewhere", 1);
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page), "disabled");
  // An empty value counts as not set, so from here on the automatic check is allowed.
  setenv("TARV_DATA_DIR", "", 1);
  // The setting absent: the offer is only announced.
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page), "available");
  // An announced offer leaves no files behind, since nothing was downloaded.
  EXPECT_FALSE(fs::exists(dest / "offer.json"));
  auto last = app_update_view().checked_at;
  ASSERT_TRUE(last);
  const int hits = server.hits("latest.json");
  // The second argument is the current time. The window is 21600 seconds, six hours: at 21599 the
  // check is still "recent" and sends no request, at 21600 it is due.
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page, *last + 21599), "recent");
  EXPECT_EQ(server.hits("latest.json"), hits);
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page, *last + 21600), "available");
  // A clock set back before the last check runs a pass too.
  last = app_update_view().checked_at;
  // A time before the last check gives a negative age. It must not count as recent, or a clock set
  // back would hold off checks until it had caught up.
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page, *last - 60), "available");
  // With the setting on, the automatic check downloads; the page saw every change.
  tarv::testing::write_file(tarv::foundation::settings_file_path(), R"({"autoUpdateApp": true})");
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page, *app_update_view().checked_at + 21600), "ready");
  {
    // The block releases the lock before the page methods below are called.
    std::lock_guard l(sink->mu);
    ASSERT_FALSE(sink->updates.empty());
    EXPECT_EQ(sink->updates.back()["status"], "ready");
  }
  // The page methods: the state, a check while ready changes nothing, an install without APPIMAGE refused.
  Json state = tarv::update::page::get_app_update_state();
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["status"], "ready");
  // The page isn't told where the download lies.
  EXPECT_FALSE(state.contains("path"));
  EXPECT_EQ(tarv::update::page::get_app_version()["version"], "1.2.3");
  unsetenv("APPIMAGE");
  EXPECT_EQ(tarv::update::page::install_app_update(), (Json{{"ok", false}, {"error", "Couldn't start the update."}}));
  // The refused installation keeps the "ready" state, so it can be tried again without another
  // download.
  EXPECT_EQ(app_update_view().status, "ready");
  fs::remove(dest / "Tarv-Setup-Linux-2.0.0.AppImage");
  // APPIMAGE is still unset, yet the answer is now about the missing download: the file is looked
  // for before the AppImage.
  EXPECT_EQ(tarv::update::page::install_app_update(), (Json{{"ok", false}, {"error", "No update is ready."}}));
  unsetenv("TARV_DATA_DIR");
}

// The whole road through the test harness, as a user's machine would run it: check, download, install over
// a script standing in for the AppImage, and the new file started once after the harness has ended.
// A program the system's package manager installed (the package's marker in its install folder) is updated by
// that manager: the page is told so, and neither a check nor an install of its own runs.
TEST_F(UpdateEnv, app_update_APackageInstallLeavesItsUpdatesToThePackageManager) {
  publish(payload());
  auto paths = tarv::foundation::app_paths();
  // The marker counts only for a frozen program. Before it is written the answer is false;
  // afterwards it is true.
  paths.frozen = true;
  tarv::foundation::set_app_paths(paths);
  EXPECT_EQ(tarv::update::page::get_app_update_state()["packageManager"], false);
  tarv::testing::write_file(base / "package-manager", "dpkg\n");
  EXPECT_TRUE(tarv::foundation::installed_by_package_manager());
  Json state = tarv::update::page::get_app_update_state();
  EXPECT_EQ(state["packageManager"], true);
  Json check = tarv::update::page::check_app_update({});
  EXPECT_EQ(check["ok"], false);
  // The page gets a reason that names the package manager, not the wording of a failed check.
  EXPECT_NE(check["error"].get<std::string>().find("package manager"), std::string::npos) << check.dump();
  EXPECT_EQ(tarv::update::page::install_app_update()["ok"], false);
  // The tray's line and the automatic check (an AppImage's variables set, the data folder the user's) run
  // the same one pass: none here, and what the page hears keeps the package manager's line.
  std::vector<Json> heard;
  const tarv::update::page::OnChange to_page = [&heard](const Json& snapshot) { heard.push_back(snapshot); };
  EXPECT_EQ(tarv::update::page::run_app_update_check(true, to_page), tarv::update::page::PACKAGE_MANAGER_RESULT);
  tarv::testing::write_file(dir / "app.AppImage", "old");
  // With this variable set and the data folder variable removed, an automatic check would normally
  // be allowed, so the marker alone stops it.
  setenv("APPIMAGE", (dir / "app.AppImage").c_str(), 1);
  // Copied into a string, because the pointer from getenv may no longer be valid once the variable
  // is removed.
  const std::string data_env = std::getenv("TARV_DATA_DIR") ? std::getenv("TARV_DATA_DIR") : "";
  unsetenv("TARV_DATA_DIR");
  EXPECT_EQ(tarv::update::page::auto_check_app_update(to_page), tarv::update::page::PACKAGE_MANAGER_RESULT);
  // An empty old value isn't put back; the automatic check treats it the same as an unset
  // variable.
  if (!data_env.empty()) setenv("TARV_DATA_DIR", data_env.c_str(), 1);
  unsetenv("APPIMAGE");
  // One snapshot from each of the two calls given this listener. The earlier check and install had
  // no such listener and add nothing.
  ASSERT_EQ(heard.size(), 2u);
  for (const Json& h : heard) {
    EXPECT_EQ(h["packageManager"], true) << h.dump();
    EXPECT_EQ(h["status"], "idle") << h.dump();
  }
  EXPECT_EQ(app_update_view().status, "idle");
  // Gives a check started in the background time to reach the server before the hits are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.hits("latest.json"), 0) << "no check of its own";
  paths.frozen = false;
  tarv::foundation::set_app_paths(paths);
  // The marker file is still there, so the frozen flag alone makes the difference.
  EXPECT_FALSE(tarv::foundation::installed_by_package_manager()) << "a build tree is never the package's";
}

TEST_F(UpdateEnv, app_update_InstallThroughTheHarness) {
  TempDir t;
  fs::path appimage = t / "app.AppImage";
  tarv::testing::write_file(appimage, "#!/bin/sh\nexit 0\n");
  fs::permissions(appimage, static_cast<fs::perms>(0755));
  // The harness has a version of its own, so the offer is set high enough to be newer than any
  // real one.
  publish(payload("999.0.0"));
  // The key and origin set in the fixture hold only in this process; the harness is a separate one
  // and gets both on its command line.
  const std::string key_b64 = tarv::foundation::base64_encode(key.public_key());
  // Home and data folders point into the temp folder, so the user's own data isn't touched. The
  // five seconds of sleep leave the download time to finish before the installation is called.
  std::vector<std::string> argv = {"env",
                                   "XDG_DATA_HOME=" + (t / "data").string(),
                                   "HOME=" + t.path().string(),
                                   "APPIMAGE=" + appimage.string(),
                                   "TARV_DATA_DIR=",
                                   TARV_CALL_PATH,
                                   "--allow-loopback-http",
                                   "--update-origin",
                                   server.origin(),
                                   "--update-key",
                                   key_b64,
                                   "check_app_update",
                                   "[]",
                                   "--sleep",
                                   "5",
                                   "--then",
                                   "install_app_update",
                                   "[]"};
  auto r = tarv::testing::run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\"status\": \"checking\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"status\": \"downloading\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"status\": \"ready\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("{\"result\": {\"ok\": true}}"), std::string::npos) << r.output;
  // The harness derives its data root from XDG_DATA_HOME, which is why the files lie under
  // data/Tarv and not in the fixture's folder.
  fs::path update = t / "data" / "Tarv" / "update";
  EXPECT_TRUE(fs::exists(update / "offer.json"));
  EXPECT_TRUE(fs::exists(update / "latest.json"));
  EXPECT_TRUE(fs::exists(update / "Tarv-Setup-Linux-999.0.0.AppImage"));
  EXPECT_EQ(tarv::testing::read_file(appimage), app_bytes);
  EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(t / "app.AppImage.new"));
  // The relaunch waits for the harness to end, then runs the new file once (it appends to ran.txt).
  for (int i = 0; i < 100 && !fs::exists(t / "ran.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The shell creates the file before "ran" is written to it, so its mere presence isn't enough.
  // The extra wait also lets a second start show itself, as a second line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tarv::testing::read_file(t / "ran.txt"), "ran\n");
  std::string notice;
  // The whole temp tree is searched, so the test doesn't depend on the folder the notice lies in.
  // If there is none, the text stays empty and the last check fails.
  for (auto& e : fs::recursive_directory_iterator(t.path()))
    if (e.path().filename() == ".tarv_updated") notice = tarv::testing::read_file(e.path());
  // Compares just the seven characters of "999.0.0", so a line break after the version doesn't
  // matter.
  EXPECT_EQ(notice.substr(0, 7), "999.0.0");
}
