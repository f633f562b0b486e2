// Configuration values whose meaning is a rule: extension sets, patterns, the start-up argument scan, the
// child search path, the start-up file handed out once, the Backend's process-wide state.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/pageapi/page_api.h"
#include "player/player_state.h"
#include "config/backend_constants.h"
#include "config/config.h"
#include "config/runtime.h"
#include "foundation/regex.h"
#include "jobs/backend.h"
#include "sessions/sign_in.h"
#include "test_support/test_support.h"

namespace {

namespace cfg = tarv::config;
using tarv::foundation::Regex;

// Counts the entries of the four extension tables twice, once as a running total and once as a
// set. The two numbers agree only if no extension is listed twice, within a table or across two.
TEST(ConfigMediaSets, DisjointAndClassifiedCaseBlind) {
  std::set<std::string_view> all;
  size_t total = 0;
  for (auto* set : {&cfg::MEDIA_INFO_VIDEO_EXTS[0], &cfg::MEDIA_INFO_AUDIO_EXTS[0]}) (void)set;
  // Generic, so one body takes each table whatever its array type. The dot check keeps the entries
  // in the form ".mp4"; an entry without its dot fails here.
  auto add = [&](const auto& arr) {
    for (auto e : arr) {
      all.insert(e);
      ++total;
      EXPECT_EQ(e[0], '.');
    }
  };
  add(cfg::MEDIA_INFO_VIDEO_EXTS);
  add(cfg::MEDIA_INFO_AUDIO_EXTS);
  add(cfg::MEDIA_INFO_IMAGE_EXTS);
  add(cfg::MEDIA_INFO_SUBTITLE_EXTS);
  // Pins the size of the tables together: adding or removing an extension means changing this
  // number too.
  EXPECT_EQ(total, 60u);
  EXPECT_EQ(all.size(), total) << "the four sets are disjoint";

  // The empty kind means unclassified. Only the last path component counts, so "dir.mp4/file" has
  // no extension, and neither has ".mp4", where the dot opens the name. A backslash path is read
  // as well, and letter case is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "image"},
      {"/x/y/clip.MKV", "video"},
      {"s.mp3", "audio"},
      {"t.idx", "subtitle"},
      {"t.sub", "subtitle"},
      {"p.heif", ""},
      {"p.hif", ""},
      {"p.jpe", ""},
      {"noext", ""},
      {".mp4", ""},
      {"dir.mp4/file", ""},
      {"C:\\v\\a.webm", "video"},
      {"favicon.ICO", "image"},
      {"arrow.cur", "image"},
      {"a.dng", "image"},
      {"a.CR2", "image"},
      {"a.nef", "image"},
      {"a.raf", "image"},
      {"a.orf", "image"},
      {"a.rw2", "image"},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(cfg::media_info_kind_of(name), kind) << name;
  // ".hif" is in this set although "p.hif" has no kind above: being listed here does not make a
  // file an image for media_info_kind_of.
  EXPECT_TRUE(cfg::contains(cfg::HEIF_EXTS, ".hif"));
  EXPECT_TRUE(cfg::contains(cfg::PROBE_IMAGE_CODECS, "mjpeg"));
  // PGS subtitles are pictures, not text, so they must stay out of the text codecs.
  EXPECT_FALSE(cfg::contains(cfg::SUBTITLE_TEXT_CODECS, "hdmv_pgs_subtitle"));
}

TEST(ConfigPatterns, AcceptAndRefuseAsDocumented) {
  struct Case {
    std::string_view pattern;
    unsigned flags;
    const char* subject;
    bool match;  // full match for anchored patterns, search otherwise
  };
  // Accepted and refused subjects sit side by side to mark a limit: 16 lowercase hex digits are a
  // build id, 15 are not, nor are 16 with capitals.
  const Case cases[] = {
      {cfg::APP_VERSION_RE, 0, "1.2.3", true},
      {cfg::APP_VERSION_RE, 0, "10.20.300", true},
      {cfg::APP_VERSION_RE, 0, "1.2", false},
      {cfg::APP_VERSION_RE, 0, "1.2.3-beta", false},
      {cfg::TELEMETRY_KEY_RE, 0, "player.open:ok", true},
      {cfg::TELEMETRY_KEY_RE, 0, "Player", false},
      {cfg::TELEMETRY_KEY_RE, 0, "a1234567890123456789012345678901234567890123456789012345678901234", false},
      {cfg::EXTENSION_BUILD_ID_RE, 0, "0123456789abcdef", true},
      {cfg::EXTENSION_BUILD_ID_RE, 0, "0123456789abcde", false},
      {cfg::EXTENSION_BUILD_ID_RE, 0, "0123456789ABCDEF", false},
      {cfg::ACCOUNT_EMAIL_RE, 0, "a@b.c", true},
      {cfg::ACCOUNT_EMAIL_RE, 0, "a@bc", false},
      {cfg::ACCOUNT_EMAIL_RE, 0, "a b@c.d", false},
      {cfg::ACCOUNT_EMAIL_RE, 0, "@b.c", false},
      {cfg::ACCOUNT_EMAIL_RE, 0, "a@b@c.d", false},
      {cfg::DIAG_SECRET_KEY_RE, Regex::IGNORECASE, "youtubeCookiesPath", true},
      {cfg::DIAG_SECRET_KEY_RE, Regex::IGNORECASE, "apiKey", true},
      {cfg::DIAG_SECRET_KEY_RE, Regex::IGNORECASE, "theme", false},
      {cfg::DIAG_USERS_DIR_RE, Regex::IGNORECASE, R"(C:\Users\alice\Videos)", true},
      {cfg::DIAG_USERS_DIR_RE, Regex::IGNORECASE, R"(C:\Users\Public\Videos)", false},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    // Stops at a pattern that does not compile and shows the engine's error; otherwise it would
    // look like a subject that failed to match.
    ASSERT_TRUE(re.valid()) << c.pattern << ": " << re.error();
    // Each case goes through search, so the pattern's own anchors must refuse extra text: without
    // an end anchor, "1.2.3-beta" would be found through its "1.2.3".
    EXPECT_EQ(re.search(c.subject).has_value(), c.match) << c.pattern << " on " << c.subject;
  }
  Regex key(cfg::backend::CLE_FRAME_VIDEO);
  EXPECT_TRUE(key.fullmatch(std::string(64, 'a')));
  // One character over the limit, the empty key, a slash and a dot: 64 letters pass above and 65
  // do not.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a.b")})
    EXPECT_FALSE(key.fullmatch(bad)) << bad;
}

TEST(ConfigPatterns, ScrubberMasksSecrets) {
  // What stays matters as much as what is masked: the line after the cookie header, "page=2", the
  // word "Bearer" inside a sentence and "other=1" must all survive.
  const std::pair<const char*, const char*> cases[] = {
      {"Cookie: a=1; b=2\nnext", "Cookie: ***\nnext"},
      {"Authorization: Bearer abc.def", "Authorization: ***"},
      {"token Bearer abc.DEF-1 end", "token Bearer *** end"},
      {"https://h/p?page=2&access_token=XYZ&X-Amz-Signature=9",
       "https://h/p?page=2&access_token=***&X-Amz-Signature=***"},
      {"sessionid=abcd; other=1", "sessionid=***; other=1"},
  };
  for (auto [in, out] : cases) {
    std::string text = in;
    // The patterns run one after another on the same text, each seeing the result of those before
    // it, so a change of their order can change the outcome.
    for (auto [pattern, repl] : cfg::DIAG_SECRET_RES) text = Regex(pattern, Regex::IGNORECASE).sub(text, repl);
    EXPECT_EQ(text, out) << in;
  }
}

TEST(ConfigStartup, ArgumentScanTakesTheFirstExistingFile) {
  tarv::testing::TempDir dir;
  tarv::testing::write_file(dir / "a.mp4", "x");
  tarv::testing::write_file(dir / "b.mp4", "x");
  // This file really exists, so the cases that skip "--tray" show that it is passed over as an
  // option, not because nothing is there.
  tarv::testing::write_file(dir / "--tray", "x");
  std::filesystem::create_directory(dir / "folder");
  const std::string a = (dir / "a.mp4").string(), b = (dir / "b.mp4").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> file;
    bool history;
  };
  // Options and files may be mixed, and the first file that exists wins. "--HISTORY" leaves
  // history false because the option is matched with its case.
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{"--tray", a}, a, false},
      {{"--history", a}, a, true},
      {{a, b}, a, false},
      {{(dir / "folder").string(), "/no/such/file.mp4", "--HISTORY"}, std::nullopt, false},
      {{"--tray"}, std::nullopt, false},  // a file named --tray is never taken
      {{"a.mp4"}, a, false},              // relative to the working folder
      {{"folder/../b.mp4"}, b, false},    // made absolute lexically
  };
  for (const auto& c : cases) {
    auto got = cfg::scan_startup_arguments(c.args, dir.path());
    EXPECT_EQ(got.file, c.file) << (c.args.empty() ? "<none>" : c.args[0]);
    EXPECT_EQ(got.history, c.history);
  }
  // Every file named, in order, and the ones that are not there (a folder or an option is neither).
  auto got =
      cfg::scan_startup_arguments({a, "--tray", "gone.mp4", (dir / "folder").string(), "-x", "b.mp4"}, dir.path());
  // files holds what was named, found or not, and missing holds the part that is not there, so
  // gone.mp4 is in both. Relative names are made absolute against the working folder given.
  EXPECT_EQ(got.files, (std::vector<std::string>{a, (dir / "gone.mp4").string(), b}));
  EXPECT_EQ(got.missing, std::vector<std::string>{(dir / "gone.mp4").string()});
  EXPECT_EQ(got.file, a);
  // A mode's own arguments are no files: nothing is missing for the sign-in window or the uninstall.
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--auth", "youtube", "https://x.test/", "10", "20"},
        std::vector<std::string>{"--uninstall", "--keep-data"}, std::vector<std::string>{"--setup-bin", "gone"}}) {
    // The mode switch comes first in each list. Read as plain arguments, "youtube", "10" or "gone"
    // would be reported missing just as gone.mp4 was above.
    got = cfg::scan_startup_arguments(mode, dir.path());
    EXPECT_TRUE(got.missing.empty()) << mode[0];
    EXPECT_TRUE(got.files.empty()) << mode[0];
  }
}

TEST(ConfigStartup, SearchPathPutsFfmpegFirstWithTheSystemSeparator) {
  EXPECT_EQ(cfg::path_with_first("/opt/tarv/bin", "/usr/bin:/bin"), "/opt/tarv/bin:/usr/bin:/bin");
  // No empty entry: that would search the working folder.
  EXPECT_EQ(cfg::path_with_first("/opt/tarv/bin", nullptr), "/opt/tarv/bin");
  // An empty path is treated like an unset one: no separator is left behind the folder.
  EXPECT_EQ(cfg::path_with_first("/opt/tarv/bin", ""), "/opt/tarv/bin");
}

TEST(ConfigStartup, StartupFileIsHandedOutOnce) {
  cfg::set_startup_file(std::string("/m/a.mp4"));
  // Peeking leaves the file in place; the first take empties it, so the second take gets nothing.
  EXPECT_EQ(cfg::peek_startup_file(), "/m/a.mp4");
  EXPECT_EQ(cfg::take_startup_file(), "/m/a.mp4");
  EXPECT_EQ(cfg::take_startup_file(), std::nullopt);

  // The detection result is kept for the whole process, so an answer left by an earlier call would
  // keep the count below at 0.
  cfg::reset_detected_browser();
  std::atomic<int> detections{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads may ask at once, but only one may run this function; the counter is atomic
      // because any of them could be the one.
      cfg::detected_browser([&]() -> std::optional<std::string> {
        ++detections;
        return std::nullopt;  // none found is remembered too
      });
    });
  // Joined before the count is read, and before the locals that the threads hold by reference go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(detections.load(), 1);
}

TEST(BackendState, PlayerStateIsOnePerProcessAndDefaultsReadSafely) {
  tarv::sessions::SignIn a, b;
  // The same address on both calls: callers share one state instead of getting copies.
  EXPECT_EQ(&tarv::player::engine_state(), &tarv::player::engine_state());
  // These are start values of shared state, so they hold only while nothing earlier in this
  // process has changed them.
  EXPECT_EQ(tarv::player::engine_state().moteur_index.load(), 1);
  EXPECT_EQ(tarv::player::composition_state().geometry.page_rect.get(), std::nullopt);
  EXPECT_FALSE(a.auth_popup_running());
  EXPECT_FALSE(b.auth_popup_running());
  EXPECT_EQ(&tarv::app::sign_in(), &tarv::app::sign_in());
}

}  // namespace

#include "config/initial_state.h"
#include "foundation/pyjson.h"

namespace {

// Compares the dumped text, so key order and number form count as well as values: "saved" must
// stay 0.0, not 0.
TEST(ConfigInitialState, MapsStartAsDocumented) {
  using tarv::foundation::py_dumps;
  EXPECT_EQ(py_dumps(cfg::telemetry_initial_state()),
            R"({"id": null, "started": null, "counters": {}, "ended": false, "saved": 0.0, "phase": "starting"})");
  EXPECT_EQ(py_dumps(cfg::app_update_initial_state()),
            R"({"status": "idle", "version": null, "notes": [], "done": 0, "total": 0, "error": null, )"
            R"("checked_at": null, "path": null})");
  EXPECT_EQ(cfg::extension_build_initial_state().size(), 6u);
  EXPECT_EQ(cfg::cadre_initial_state()["hwnd"], 0);
}

}  // namespace

#include "ipc/handoff.h"

namespace {

TEST(HandoffRule, OnlyExistingMediaFilesAndTheShowMarker) {
  using tarv::ipc::HandoffKind;
  tarv::testing::TempDir dir;
  const std::string d = dir.path().string();
  // All three hold just "x". sub.srt is accepted below all the same, so a subtitle passes without
  // its content being recognised, unlike notes.mp4.
  for (const char* name : {"sub.srt", "run.sh", "noext"}) tarv::testing::write_file(dir / name, "x");
  // Media by its content (an MP4's first box), and a note that is only named as a video.
  // A well-formed box sequence: a file type box and a media data box.
  tarv::testing::write_file(dir / "clip.MP4", std::string("\0\0\0\x18"
                                                          "ftypisom\0\0\x02\0isomiso2"
                                                          "\0\0\x01\xfc"
                                                          "mdat",
                                                          32) +
                                                  std::string(500, 'x'));
  tarv::testing::write_file(dir / "notes.mp4", "Remember the milk.\n");
  std::filesystem::create_directories(dir / "folder.mp4");
  std::filesystem::create_symlink(dir / "clip.MP4", dir / "link.mkv");
  // The markers begin with a zero byte, which no path can contain, so they cannot be mistaken for
  // a file. Their lengths are explicit for the same reason. In the last case the zero byte is in
  // the middle: a C call would see only "/a.mp4", so the whole text is refused.
  const std::pair<std::string, HandoffKind> cases[] = {
      {std::string("\0show", 5), HandoffKind::Show},
      {std::string(" \0show\n", 7), HandoffKind::Show},
      {std::string("\0history\n", 9), HandoffKind::History},
      {d + "/clip.MP4", HandoffKind::File},
      {d + "/sub.srt", HandoffKind::File},
      {"  " + d + "/clip.MP4\n", HandoffKind::File},  // trimmed first
      {d + "/link.mkv", HandoffKind::File},           // a link to a regular file is that file
      {d + "/run.sh", HandoffKind::Refused},
      {d + "/notes.mp4", HandoffKind::Refused},
      {d + "/noext", HandoffKind::Refused},
      {d + "/folder.mp4", HandoffKind::Refused},
      {d + "/missing.mp4", HandoffKind::Refused},
      {"/nonexistent/folder/a.mp4", HandoffKind::Refused},
      {"", HandoffKind::Refused},
      {std::string("/a.mp4\0/b.sh", 12), HandoffKind::Refused},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(tarv::ipc::classify_handoff(text), kind) << text;
  EXPECT_EQ(tarv::ipc::handoff_path(" \t" + d + "/clip.MP4\r\n"), d + "/clip.MP4");
  // A refused path is said to the user with its reason; a text that is no path says nothing.
  EXPECT_EQ(tarv::ipc::handoff_refusal(d + "/run.sh"),
            "run.sh - Tarv cannot open this file: it is not a video, a sound or a picture.");
  EXPECT_EQ(tarv::ipc::handoff_refusal(d + "/notes.mp4"),
            "notes.mp4 - Tarv cannot open this file: it is not a video, a sound or a picture.");
  // The newline is trimmed before the lookup and is not in the message, which names the file
  // without its folder.
  EXPECT_EQ(tarv::ipc::handoff_refusal(d + "/missing.mp4\n"),
            "missing.mp4 - Tarv cannot open this file: it was not found.");
  EXPECT_EQ(tarv::ipc::handoff_refusal(""), std::nullopt);
  EXPECT_EQ(tarv::ipc::handoff_refusal(std::string("\0show", 5)), std::nullopt);
  // No message does not mean accepted: classify_handoff refuses this text and the empty one, yet
  // neither gives the user a sentence.
  EXPECT_EQ(tarv::ipc::handoff_refusal(std::string("/a.mp4\0/b.sh", 12)), std::nullopt);
  // Several files of one later launch, one per line.
  EXPECT_EQ(tarv::ipc::handoff_paths(" /a.mp4\r\n\n/b c.mkv \n"), (std::vector<std::string>{"/a.mp4", "/b c.mkv"}));
  EXPECT_EQ(tarv::ipc::handoff_paths(d + "/clip.MP4\n"), std::vector<std::string>{d + "/clip.MP4"});
}

}  // namespace
