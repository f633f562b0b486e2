// Hardware encoder detection: adapter rules, the one-frame probe (real ffmpeg and scripted stand-ins for
// what cannot happen here: a hang, a silent failure), the probe cache and fallback log files, the
// snapshot and the page's encoder check.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "ffmpeg/build_encoders.h"
#include "ffmpeg/encoders.h"
#include "ffmpeg/tool_env.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include <sstream>
#include "test_support/log_capture.h"
#include "test_support/test_support.h"

namespace {

using namespace tarv::ffmpeg;
using tarv::Json;
namespace fs = std::filesystem;

// Overwrites whatever stood at `path`, so a test can swap the program behind one path between two
// calls. The owner's execute bit is needed because the probe starts the file directly as a
// program.
std::string write_script(const fs::path& path, const std::string& body) {
  tarv::testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Argument order is name, vendor, flags, device, driver. An empty device or driver stands for a
// card whose listing did not give it.
DxgiAdapterInfo card(std::string name, uint32_t vendor, uint32_t flags, std::optional<uint32_t> device,
                     std::optional<std::string> driver) {
  return {std::move(name), vendor, flags, device, std::move(driver)};
}

// Points the data folder at a fresh temp folder for one test and empties the probe map.
class DataDir : public ::testing::Test {
 protected:
  // The current paths are saved before anything changes, and only the documents folder is
  // redirected; the rest stay as they were. The probe map outlives a single test, so a verdict
  // left by an earlier one would answer here without a probe.
  void SetUp() override {
    saved_ = tarv::foundation::app_paths();
    auto p = saved_;
    p.documents_dir = dir_.path() / "data";
    tarv::foundation::set_app_paths(p);
    probe_map::clear();
  }
  void TearDown() override {
    tarv::foundation::set_app_paths(saved_);
    probe_map::clear();
  }
  // One line per captured record, "I " for INFO and "W " for every other level, so an error would
  // show as "W " too.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& r : log_.records())
      out.push_back(std::string(r.level == tarv::foundation::LogLevel::INFO ? "I " : "W ") + r.message);
    return out;
  }
  tarv::testing::TempDir dir_;
  tarv::foundation::AppPaths saved_;
  LogCapture log_;
};

// Runs one adapter list through both the per-vendor listing and the fingerprint, which treat it
// differently: the listing keeps the first card of a vendor, while the fingerprint describes
// hardware, drivers and the ffmpeg file.
TEST(Adapters, VendorEntriesAndFingerprint) {
  // Each row tries one rule: two software adapters, a name with spaces around it, a second card of
  // the same vendor, a blank name, and a card with neither device nor driver.
  const std::vector<DxgiAdapterInfo> raw = {
      card("Microsoft Basic Render Driver", 0x1414, 2, 0x8C, "10.0.1"),
      card("Soft NVIDIA", 0x10DE, DXGI_ADAPTER_FLAG_SOFTWARE, 1, "1.0.0.0"),
      card("  NVIDIA GeForce RTX 3070  ", 0x10DE, 0, 0x2484, "32.0.15.6094"),
      card("Second NVIDIA", 0x10DE, 0, 0x2484, "32.0.15.6094"),
      card("   ", 0x8086, 0, 0x412, std::nullopt),
      card("Radeon", 0x1002, 0, std::nullopt, std::nullopt),
  };
  // The software NVIDIA comes first in the list but must not take the vendor's place, so the RTX
  // 3070 is reported with its name trimmed. The blank Intel name becomes "Intel GPU". Vendors keep
  // the order of the list.
  EXPECT_EQ(gpu_adapters_by_vendor(raw).dump(),
            Json::parse(R"([{"vendor":"NVIDIA","name":"NVIDIA GeForce RTX 3070","vendorId":"10DE"},
                            {"vendor":"Intel","name":"Intel GPU","vendorId":"8086"},
                            {"vendor":"AMD","name":"Radeon","vendorId":"1002"}])")
                .dump());
  tarv::testing::TempDir dir;
  const std::string fake = (dir / "ffmpeg").string();
  tarv::testing::write_file(fake, std::string(1234, 'x'));
  // Entries are vendor:device:driver in four-digit hex, sorted, so the order of the listing does
  // not matter. The two identical NVIDIA cards give one entry, a missing device reads 0000 and a
  // missing driver is empty. The tail is the size of the ffmpeg file, here 1234 bytes.
  EXPECT_EQ(gpu_hardware_fingerprint(raw, fake), "1002:0000:|10DE:2484:32.0.15.6094|8086:0412:#ffmpeg=1234");
  // A software adapter adds no entry, and a program that does not exist counts as size 0 instead
  // of failing.
  EXPECT_EQ(gpu_hardware_fingerprint({raw[0]}, (dir / "missing").string()), "#ffmpeg=0");
  EXPECT_TRUE(gpu_adapters_by_vendor({raw[0], raw[1]}).empty());

  const std::pair<const char*, const char*> vendors[] = {
      {"h264_nvenc", "NVIDIA"}, {"hevc_amf", "AMD"}, {"av1_qsv", "Intel"}, {"libx264", ""}, {"h264_NVENC", ""}};
  // The suffix is matched by case, so "h264_NVENC" has no vendor, just like the software encoder
  // libx264.
  for (const auto& [name, vendor] : vendors) EXPECT_EQ(gpu_encoder_vendor(name).value_or(""), vendor) << name;
}

TEST(Adapters, LinuxDrmFolder) {
  tarv::testing::TempDir dir;
  // Builds one card folder as sysfs lays it out. A null vendor or version leaves that file out,
  // which is how a virtual display or a driver without a version looks to the reader.
  auto add_card = [&](const std::string& name, const char* vendor, const char* device, const char* version) {
    fs::create_directories(dir / name / "device" / "driver" / "module");
    if (vendor) tarv::testing::write_file(dir / name / "device" / "vendor", std::string(vendor) + "\n");
    tarv::testing::write_file(dir / name / "device" / "device", std::string(device) + "\n");
    if (version) tarv::testing::write_file(dir / name / "device" / "driver" / "module" / "version", version);
  };
  add_card("card1", "0x8086", "0x46a6", nullptr);
  add_card("card0", "0x10de", "0x2484", "535.104.05\n");
  add_card("card0-HDMI-A-1", "0x10de", "0x2484", nullptr);  // a connector, not a card
  add_card("card2", nullptr, "0x0001", nullptr);            // no PCI vendor: a virtual display
  auto listing = enumerate_drm_adapters(dir.path());
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.adapters.size(), 2u);
  // card0 comes first although card1 was created before it: the result does not follow the order
  // of creation.
  EXPECT_EQ(listing.adapters[0].vendor_id, 0x10DEu);
  EXPECT_EQ(listing.adapters[0].driver.value_or("?"), "535.104.05");
  EXPECT_EQ(listing.adapters[1].device_id.value_or(0), 0x46A6u);
  // The first 31 characters are the two card entries (20 for the first, 1 for the bar, 10 for the
  // second); the cut leaves the ffmpeg part out of the comparison. The Intel entry ends in a bare
  // colon because card1 has no version file.
  EXPECT_EQ(gpu_hardware_fingerprint(listing.adapters, "/nonexistent").substr(0, 31),
            "10DE:2484:535.104.05|8086:46A6:");
  // A missing folder is reported as unsupported, which callers can tell apart from a listing that
  // worked and found no card.
  auto none = enumerate_drm_adapters(dir / "absent");
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.unsupported);
}

TEST(EncoderProbe, RealFfmpeg) {
  // The software encoder is the control: if it fails, ffmpeg itself is at fault and the refusals
  // below prove nothing. Those refusals hold only on a machine without working NVIDIA or Intel
  // encoding.
  EXPECT_TRUE(probe_video_encoder(Json("libx264")).usable);
  // Hardware encoders that cannot open on this machine, with ffmpeg's own first error line.
  auto nvenc = probe_video_encoder(Json("h264_nvenc"));
  EXPECT_FALSE(nvenc.usable);
  // Compared only up to the "@", since ffmpeg prints a memory address after it that changes from
  // run to run.
  EXPECT_NE(nvenc.reason.find("[h264_nvenc @"), std::string::npos) << nvenc.reason;
  auto qsv = probe_video_encoder(Json("hevc_qsv"));
  EXPECT_FALSE(qsv.usable);
  EXPECT_NE(qsv.reason.find("hevc_qsv"), std::string::npos) << qsv.reason;
  auto av1 = probe_video_encoder(Json("av1_nvenc"));  // not built into ffmpeg 5.1
  EXPECT_FALSE(av1.usable);
  EXPECT_NE(av1.reason.find("av1_nvenc"), std::string::npos) << av1.reason;
}

// The encoders a build holds, read from the real ffmpeg's listing and kept per program file: a program that
// gives no listing is not known (every encoder counts as there), and a changed program is read again.
TEST(BuildEncoderList, RealFfmpegAndAChangedProgram) {
  const BuildEncoders real = build_encoders("ffmpeg");
  ASSERT_TRUE(real.names) << "the Linux ffmpeg's listing was not read";
  for (const char* e : {"libx264", "libx265", "libvpx-vp9", "libaom-av1", "libopus", "png", "aac"})
    EXPECT_TRUE(real.names->count(e)) << e;
  // Only a listing that was read can say no. When `names` is empty, nothing is known about the
  // build and no encoder may be ruled out.
  EXPECT_FALSE(real.has("no_such_encoder"));
  tarv::testing::TempDir dir;
  const fs::path fake = dir / "ffmpeg";
  write_script(fake, "echo 'not a listing'\n");
  EXPECT_FALSE(build_encoders(fake.string()).names);
  // The path is the same as for the unreadable listing above, so that earlier failure must not be
  // remembered for the new file.
  write_script(fake, "printf 'Encoders:\\n ------\\n V....D libx264 x264 encoder\\n'\n");
  auto first = build_encoders(fake.string());
  ASSERT_TRUE(first.names);
  EXPECT_EQ(*first.names, (std::set<std::string, std::less<>>{"libx264"}));
  // Again the same path with a longer body: a list kept by path alone would still answer with
  // libx264 only.
  write_script(fake, "printf 'Encoders:\\n ------\\n V....D libx264 x264\\n V....D libx265 x265\\n'\n");
  auto after = build_encoders(fake.string());
  ASSERT_TRUE(after.names);
  EXPECT_EQ(*after.names, (std::set<std::string, std::less<>>{"libx264", "libx265"})) << "the new program's";
  EXPECT_FALSE(build_encoders((dir / "missing").string()).names);
}

TEST(EncoderProbe, RefusedNamesStartNothing) {
  tarv::testing::TempDir dir;
  const std::string marker = (dir / "started").string();
  const std::string fake = write_script(dir / "ffmpeg", "touch '" + marker + "'\n");
  // Upper case, empty, one character too long, a space, a trailing newline, a number, null, and a
  // leading hyphen that ffmpeg could take for an option.
  const Json names[] = {
      Json("H264_NVENC"), Json(""),      Json(std::string(33, 'a')), Json("h264 nvenc"), Json("h264_nvenc\n"),
      Json(42),           Json(nullptr), Json("-encoders")};
  for (const auto& n : names) {
    auto r = probe_video_encoder(n, fake);
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.reason, "invalid encoder name") << n.dump();
  }
  EXPECT_FALSE(fs::exists(marker));
  // 32 characters is the longest name accepted; the 33 in the list above is the first length
  // refused.
  EXPECT_TRUE(probe_video_encoder(Json(std::string(32, 'a')), fake).usable);
  EXPECT_TRUE(probe_video_encoder(Json("libvpx-vp9"), fake).usable) << "a name of ffmpeg's with a hyphen";
  EXPECT_TRUE(fs::exists(marker));
}

TEST(EncoderProbe, FailureReasons) {
  tarv::testing::TempDir dir;
  struct Row {
    std::string script;
    std::string reason;
  };
  const std::string long_line(500, 'e');
  // Row one: standard output is ignored, the blank error line is skipped and the first real one is
  // trimmed. Row two: with no error text, the exit code is the reason. Row three: a line of 500
  // characters is cut to 300.
  const Row rows[] = {
      {"echo out\necho '' >&2\necho '   first error  ' >&2\necho second >&2\nexit 1\n", "first error"},
      {"exit 3\n", "exit code 3"},
      {"echo " + long_line + " >&2\nexit 1\n", std::string(300, 'e')},
  };
  int k = 0;
  for (const auto& row : rows) {
    // Each row gets a program file of its own, so nothing remembered about one script can answer
    // for the next.
    auto fake = write_script(dir / ("ffmpeg" + std::to_string(k++)), row.script);
    auto r = probe_video_encoder(Json("h264_nvenc"), fake);
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.reason, row.reason);
  }
  // The program cannot be started at all, so the reason is the system's error text and not an exit
  // code.
  auto missing = probe_video_encoder(Json("libx264"), (dir / "nope").string());
  EXPECT_FALSE(missing.usable);
  EXPECT_EQ(missing.reason, "No such file or directory");
}

// Alive and not a zombie (an orphan's zombie may linger where nothing reaps it).
bool running(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still passes,
  // hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = tarv::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold a ")", so the last one is searched
  // for. The state letter is two places on: in "12 (sh) S 1" the ")" is at 6 and the "S" at 8.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(EncoderProbe, HangingProbeIsKilledAtItsLimit) {
  tarv::testing::TempDir dir;
  const std::string pids = (dir / "pids").string();
  // The stand-in and a child of it both hang; both must be gone once the probe returns.
  auto fake = write_script(dir / "ffmpeg", "sleep 60 &\necho $$ $! > '" + pids + "'\nwait\n");
  // The limit is 1 second while the script would wait for 60, so only a kill can make this return
  // early.
  auto r = probe_video_encoder(Json("h264_nvenc"), fake, 1);
  EXPECT_FALSE(r.usable);
  EXPECT_EQ(r.reason, "probe timed out after 1s");
  std::string text = tarv::testing::read_file(pids);
  std::istringstream in(text);
  // Zero marks an id that was not read. The asserts below stop the test then, because `kill` with
  // 0 addresses the caller's own process group and would succeed.
  pid_t shell = 0, child = 0;
  in >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // The child is not ours to reap, so it gets up to a second (100 rounds of 10 ms) to disappear.
  // The shell needs no such wait, since the probe started it.
  for (int i = 0; i < 100 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(shell));
  EXPECT_FALSE(running(child));
  // A fractional limit keeps its fraction in the message, while a whole one prints without a
  // decimal point, as "1s" above.
  EXPECT_EQ(probe_video_encoder(Json("h264_nvenc"), fake, 1.5).reason, "probe timed out after 1.5s");
}

TEST_F(DataDir, ProbeCacheFile) {
  const struct {
    Json verdict;
    bool lasting;
  } lasting_rows[] = {
      {{{"available", true}, {"reason", ""}}, true},
      {{{"available", false}, {"reason", "[h264_nvenc @ 0x1] NO CAPABLE DEVICES FOUND here"}}, true},
      {{{"available", false}, {"reason", "probe timed out after 15s"}}, false},
      {{{"available", false}, {"reason", "probe did not finish"}}, false},
      {{{"available", false}}, false},
      {{{"available", 1}}, true},
  };
  // Success lasts, and so does a refusal naming a missing device, whatever its letter case.
  // Timeouts, unfinished probes and refusals without a reason may turn out differently next time
  // and must not be stored. A numeric 1 counts as available.
  for (const auto& row : lasting_rows) EXPECT_EQ(gpu_probe_result_is_lasting(row.verdict), row.lasting) << row.verdict;

  EXPECT_TRUE(load_cached_gpu_encoders("fp").empty());
  Json encoders = Json::parse(R"({"zeta":{"available":true,"reason":""},
      "h264_nvenc":{"available":false,"reason":"No capable devices found \u00e9"}})");
  save_cached_gpu_encoders("fp", encoders);
  const std::string written = tarv::testing::read_file(_gpu_probe_cache_file());
  // The file must match Python's `json.dumps` byte for byte, with sorted keys, its spacing and the
  // é written as an escape.
  EXPECT_EQ(written, tarv::testing::python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), "
                                           "sort_keys=True))",
                                           Json{{"fingerprint", "fp"}, {"encoders", encoders}}.dump()));
  EXPECT_EQ(fs::status(_gpu_probe_cache_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_cached_gpu_encoders("fp").size(), 2u);
  // A file written for other hardware gives nothing, even though its entries are valid.
  EXPECT_TRUE(load_cached_gpu_encoders("other").empty());

  // Transient and malformed entries are dropped on load.
  tarv::testing::write_file(
      _gpu_probe_cache_file(),
      R"({"fingerprint":"fp","encoders":{"a":{"available":false,"reason":"probe timed out after 15s"},
                               "b":3,"c":[1],"d":{"available":true}}})");
  // Only "d" survives: "a" is a timeout, "b" and "c" are not objects. Its missing reason is filled
  // in as an empty string, so readers can count on both keys.
  EXPECT_EQ(load_cached_gpu_encoders("fp").dump(), R"({"d":{"available":true,"reason":""}})");
  // Empty, cut short, a list at the root, null encoders, and a byte that is not valid UTF-8. Each
  // must read as an empty cache without throwing.
  for (const char* damaged :
       {"", "{\"fingerprint\":\"fp\",\"enc", "[]", R"({"fingerprint":"fp","encoders":null})",
        "{\"fingerprint\":\"fp\",\"encoders\":{\"x\":{\"available\":true,\"reason\":\"\xff\"}}}"}) {
    tarv::testing::write_file(_gpu_probe_cache_file(), damaged);
    EXPECT_TRUE(load_cached_gpu_encoders("fp").empty()) << damaged;
  }
  EXPECT_TRUE(logged().empty());

  // Forgetting keeps the file's own fingerprint, and writes nothing when there is nothing to forget.
  save_cached_gpu_encoders("old-fp", encoders);
  // The call is given no fingerprint, so it has to carry over the one in the file; otherwise the
  // entries that stay would be lost to the next load.
  forget_cached_gpu_encoder("h264_nvenc");
  EXPECT_EQ(tarv::testing::read_file(_gpu_probe_cache_file()),
            R"({"encoders": {"zeta": {"available": true, "reason": ""}}, "fingerprint": "old-fp"})");
  const auto before = fs::last_write_time(_gpu_probe_cache_file());
  forget_cached_gpu_encoder("absent");
  // An unchanged write time shows that the file was not rewritten, which equal content would not
  // show.
  EXPECT_EQ(fs::last_write_time(_gpu_probe_cache_file()), before);
  fs::remove(_gpu_probe_cache_file());
  forget_cached_gpu_encoder("zeta");
  EXPECT_FALSE(fs::exists(_gpu_probe_cache_file()));
}

TEST_F(DataDir, FallbackLogAndSnapshot) {
  record_gpu_fallback("h264_nvenc", "libx264", std::string(1000, 'x'));
  record_gpu_fallback("hevc_qsv", "libx265", std::nullopt);
  Json log = Json::parse(tarv::testing::read_file(_gpu_fallbacks_file()));
  ASSERT_EQ(log.size(), 2u);
  // The error was 1000 characters long; the log keeps 300. An absent error is stored as an empty
  // string, so the key is there in both entries.
  EXPECT_EQ(log[0]["error"].get<std::string>().size(), 300u);
  EXPECT_EQ(log[1]["error"], "");
  const std::string text = tarv::testing::read_file(_gpu_fallbacks_file());
  EXPECT_EQ(text, tarv::testing::python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=1))",
                                        log.dump()));
  EXPECT_TRUE(
      tarv::foundation::Regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$").search(log[1]["date"].get<std::string>()));
  for (int i = 0; i < 25; ++i) record_gpu_fallback("enc" + std::to_string(i), "libx264", std::string("line"));
  log = Json::parse(tarv::testing::read_file(_gpu_fallbacks_file()));
  // 2 + 25 = 27 records were made and the oldest go first. With 20 kept, the first 7 are dropped:
  // the two above and enc0 to enc4, which leaves enc5 at the front.
  ASSERT_EQ(log.size(), GPU_FALLBACKS_KEPT);
  EXPECT_EQ(log[0]["encoder"], "enc5");
  tarv::testing::write_file(_gpu_fallbacks_file(), R"({"not":"a list"})");
  record_gpu_fallback("h264_amf", "libx264", std::string(""));
  // A file that is valid JSON but not a list is replaced by a new list holding just this record.
  EXPECT_EQ(Json::parse(tarv::testing::read_file(_gpu_fallbacks_file())).size(), 1u);

  probe_map::put("libx264", {{"available", true}, {"reason", ""}});
  probe_map::put("h264_nvenc", {{"available", false}, {"reason", "x"}, {"cached", true}});
  Json snap = gpu_diagnostic_snapshot();
  // The internal `cached` mark is shown as `from_disk_cache`, and only on the entry that has it.
  // Entries keep the order in which they were put.
  EXPECT_EQ(
      snap["probed_this_session"].dump(),
      R"({"libx264":{"available":true,"reason":""},"h264_nvenc":{"available":false,"reason":"x","from_disk_cache":true}})");
  // On booleans `!=` means exactly one of the two: either the adapters or the error that prevented
  // listing them.
  EXPECT_TRUE(snap.contains("adapters") != snap.contains("adapters_error"));

  // A cache folder that cannot be created: one warning, nothing thrown.
  auto p = tarv::foundation::app_paths();
  // With a plain file where the data folder should be, creating a folder below it fails for any
  // user, which removing permissions would not ensure for root.
  tarv::testing::write_file(dir_ / "plainfile", "x");
  p.documents_dir = dir_.path() / "plainfile";
  tarv::foundation::set_app_paths(p);
  record_gpu_fallback("h264_nvenc", "libx264", std::nullopt);
  save_cached_gpu_encoders("fp", Json::object());
  auto lines = logged();
  // The log was not cleared since the start, so two lines also mean that everything before the
  // broken folder logged nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("W [GPU] fallback not recorded: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("W [GPU] probe cache not saved: ", 0), 0u) << lines[1];
}

TEST_F(DataDir, EncoderCheck) {
  EXPECT_EQ(probe_video_encoders(Json("h264_nvenc")).dump(), R"({"ok":false,"error":"names must be a list"})");
  EXPECT_EQ(probe_video_encoders(Json::array()).dump(), R"({"ok":true,"encoders":{}})");
  EXPECT_TRUE(logged().empty());

  tarv::testing::TempDir tools;
  int listings = 0;
  std::vector<DxgiAdapterInfo> adapters = {card("RTX", 0x10DE, 0, 0x2484, "1.2.3.4")};
  ProbeCallOptions opt;
  // Stand-in ffmpeg: every encoder works except those whose name holds "bad" (a lasting refusal).
  const std::string works = "case \"${14}\" in *bad*) echo 'No capable devices found' >&2; exit 1;; esac\nexit 0\n";
  // The script takes its fourteenth argument as the encoder name. If the probe's argument list
  // changes so that the name moves, the "bad" case stops matching and the number in the script
  // must follow.
  opt.ffmpeg_path = write_script(tools / "ffmpeg", works);
  // Captures `adapters` by reference, so the driver changed further down is seen by the next
  // listing; `listings` counts how often the hardware is asked.
  opt.list_adapters = [&] {
    ++listings;
    AdapterListing l;
    l.ok = true;
    l.adapters = adapters;
    return l;
  };
  std::vector<std::string> job_lines;
  opt.job_log = [&](const std::string& line) { job_lines.push_back(line); };

  // The repeated name and the number 7 must take up no place among the encoders checked.
  Json names = Json::array({"libx264", "libx264", 7, "hevc_qsv", "h264_nvenc", "bad_nvenc"});
  for (int i = 0; i < 20; ++i) names.push_back("enc" + std::to_string(i));
  Json reply = probe_video_encoders(names, opt);
  ASSERT_TRUE(reply["ok"].get<bool>());
  // Four usable names come from the first list, so 12 of the twenty "enc" names fit under the
  // limit of 16: enc0 to enc11. That makes enc12 the first one left out.
  EXPECT_EQ(reply["encoders"].size(), 16u);
  EXPECT_EQ(reply["encoders"]["hevc_qsv"].dump(), R"({"available":false,"reason":"no Intel GPU detected"})");
  EXPECT_EQ(reply["encoders"]["bad_nvenc"].dump(), R"({"available":false,"reason":"No capable devices found"})");
  EXPECT_TRUE(reply["encoders"]["h264_nvenc"]["available"].get<bool>());
  EXPECT_FALSE(reply["encoders"].contains("enc12"));
  EXPECT_EQ(job_lines.size(), 16u);
  // Lines follow the order asked for; the repeated libx264 gave no second line, so hevc_qsv is
  // next.
  EXPECT_EQ(job_lines[1], "[GPU] hevc_qsv: unavailable (no Intel GPU detected)");
  Json cache = Json::parse(tarv::testing::read_file(_gpu_probe_cache_file()));
  EXPECT_FALSE(cache["encoders"].contains("hevc_qsv"));  // vendor verdicts never go to disk
  EXPECT_TRUE(cache["encoders"].contains("bad_nvenc"));
  EXPECT_EQ(cache["fingerprint"], gpu_hardware_fingerprint(adapters, opt.ffmpeg_path));

  // Same process: the probe map answers, no listing.
  job_lines.clear();
  EXPECT_EQ(probe_video_encoders(Json::array({"libx264", "bad_nvenc"}), opt)["encoders"].size(), 2u);
  // Still the one listing from the first call: when the map knows every name, the hardware is not
  // asked again.
  EXPECT_EQ(listings, 1);

  // "Restart": empty probe map, same hardware -> cached verdicts, no probe (the stand-in would now fail).
  probe_map::clear();
  job_lines.clear();
  // Same size, so the same fingerprint: the file must answer without running it.
  std::string broken = "exit 9\n#";
  // Pads with a comment to the old length: 8 characters are there, then the old size less 9 of
  // "#", then a newline. One byte more or less would change the fingerprint and void the cache.
  broken += std::string(works.size() - broken.size() - 1, '#') + "\n";
  write_script(tools / "ffmpeg", broken);
  reply = probe_video_encoders(Json::array({"libx264", "bad_nvenc"}), opt);
  EXPECT_TRUE(reply["encoders"]["libx264"]["available"].get<bool>());
  EXPECT_EQ(job_lines, (std::vector<std::string>{"[GPU] libx264: available [cached]",
                                                 "[GPU] bad_nvenc: unavailable (No capable devices found) [cached]"}));
  // The mark for a cached verdict shows in the job log only; the page's reply has the same shape
  // either way.
  EXPECT_FALSE(reply["encoders"]["libx264"].contains("cached"));

  // New driver -> new fingerprint: the file's verdicts are ignored and the file holds only new lasting ones.
  probe_map::clear();
  adapters[0].driver = "1.2.3.5";
  reply = probe_video_encoders(Json::array({"libx264"}), opt);
  // This is the broken script's own exit code, so the probe really ran instead of taking the
  // stored "available" for libx264.
  EXPECT_EQ(reply["encoders"]["libx264"]["reason"], "exit code 9");
  cache = Json::parse(tarv::testing::read_file(_gpu_probe_cache_file()));
  EXPECT_NE(cache["fingerprint"], gpu_hardware_fingerprint(adapters, opt.ffmpeg_path));  // transient: not saved
}

TEST_F(DataDir, EncoderCheckWithoutListingAndUnfinishedProbes) {
  tarv::testing::TempDir tools;
  ProbeCallOptions opt;
  opt.ffmpeg_path = write_script(tools / "ffmpeg", "sleep 1\nexit 0\n");
  // The limit of 5 s is far above the script's 1 s, so the probe itself succeeds. Only the
  // caller's wait is cut short, to 5 - 4.8 = 0.2 s.
  opt.probe_timeout_s = 5;
  opt.join_extra_s = -4.8;  // the call stops waiting long before the probe ends
  opt.list_adapters = [] {
    AdapterListing l;
    l.error = "CreateDXGIFactory1 failed (0x887A0004)";
    return l;
  };
  Json reply = probe_video_encoders(Json::array({"h264_nvenc"}), opt);
  // Without a listing no vendor can be ruled out, so the encoder is probed, and the caller gets a
  // placeholder verdict while that probe goes on.
  EXPECT_EQ(reply["encoders"]["h264_nvenc"]["reason"], "probe did not finish");
  auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "W [GPU] adapter listing failed, probing every encoder: CreateDXGIFactory1 failed (0x887A0004)");
  // The placeholder is not a lasting verdict, so writing it would have made a slow start look like
  // missing hardware later.
  EXPECT_FALSE(fs::exists(_gpu_probe_cache_file()));
  // The late verdict lands in the probe map, where the next call finds it.
  for (int i = 0; i < 300 && !probe_map::get("h264_nvenc"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 3 s for the late verdict. From then on the map must answer alone,
  // so a listing now fails the test.
  opt.list_adapters = [] {
    ADD_FAILURE() << "listed again";
    return AdapterListing{};
  };
  EXPECT_TRUE(
      probe_video_encoders(Json::array({"h264_nvenc"}), opt)["encoders"]["h264_nvenc"]["available"].get<bool>());
}

// The page call through tarv-call: real ffmpeg, a DRM folder stand-in for the hardware, restarts as new
// processes, and a fingerprint change by a new driver version.
TEST(EncoderCheckPageCall, CacheAcrossRestartsAndHardwareChange) {
  tarv::testing::TempDir dir;
  const fs::path drm = dir / "drm";
  fs::create_directories(drm / "card0" / "device" / "driver" / "module");
  tarv::testing::write_file(drm / "card0" / "device" / "vendor", "0x10de\n");
  tarv::testing::write_file(drm / "card0" / "device" / "device", "0x2484\n");
  tarv::testing::write_file(drm / "card0" / "device" / "driver" / "module" / "version", "535.1\n");
  // Each call is a new process with an empty probe map, so only the cache file in the shared data
  // folder can carry a verdict from one call to the next.
  auto call = [&](const std::string& args) {
    auto r = tarv::testing::run_command({"env", "TARV_DATA_DIR=" + (dir / "data").string(),
                                         "TARV_DRM_SYSFS_DIR=" + drm.string(), TARV_CALL_PATH, "probe_video_encoders",
                                         args});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  };
  // The outer list holds the call's arguments, the inner one is its first argument, the names.
  const std::string names = R"([["libx264","h264_nvenc","hevc_qsv"]])";
  std::string first = call(names);
  EXPECT_NE(first.find(R"("libx264": {"available": true, "reason": ""})"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("hevc_qsv": {"available": false, "reason": "no Intel GPU detected"})"), std::string::npos);
  EXPECT_NE(first.find(R"("h264_nvenc": {"available": false, "reason": "[h264_nvenc @ )"), std::string::npos) << first;
  const fs::path cache = dir / "data" / "cache" / "gpu_encoders.json";
  ASSERT_TRUE(fs::exists(cache));
  std::string second = call(names);
  EXPECT_NE(second.find("[GPU] libx264: available [cached]"), std::string::npos) << second;
  // The DRM folder shows an NVIDIA card, so h264_nvenc must be refused by ffmpeg's own error and
  // not for want of a vendor.
  EXPECT_EQ(second.find("h264_nvenc: unavailable (no NVIDIA"), std::string::npos);
  tarv::testing::write_file(drm / "card0" / "device" / "driver" / "module" / "version", "545.2\n");
  std::string third = call(names);
  // The closing quote right after "available" is the point: a verdict from the file would have "
  // [cached]" there.
  EXPECT_NE(third.find("[GPU] libx264: available\""), std::string::npos) << third;
  EXPECT_NE(tarv::testing::read_file(cache).find("10DE:2484:545.2#ffmpeg="), std::string::npos);
  // Asked without the job log (the page's start-up question): the same answer, nothing on the page's log.
  std::string quiet = call(R"([["libx264"], false])");
  EXPECT_NE(quiet.find(R"("libx264": {"available": true, "reason": ""})"), std::string::npos) << quiet;
  // `onLog` is how job log lines reach the page in this output, so its absence shows that the
  // second argument, false, silenced them.
  EXPECT_EQ(quiet.find("onLog"), std::string::npos) << quiet;
}

}  // namespace
