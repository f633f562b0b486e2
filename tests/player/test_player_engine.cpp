// The player engine on real libmpv (vo=null, ao=null where no picture or sound is needed) and small media
// made by ffmpeg: opening files, the read-outs checked against ffprobe, the control table, bad sources,
// the colour sample against ImageMagick, the log scan, cancelling, a stress of read-outs against
// close/open, and tarv-call with --seq.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/pyjson.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/player_state.h"
#include "player/open_path.h"
#include "player/moteur_video.h"
#include "player/player_rules.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "player_page_rows.h"

using namespace tarv;
using namespace tarv::player;
using tarv::testing::page_row;
using tarv::testing::TempDir;

namespace {

// Measured on the steady clock, so a change of the system time during a run cannot upset the time
// limits built on it.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each test gets a fresh data folder and backend. The members are built before SetUp runs and
// destroyed after TearDown, backend first and folder last, so the engine is closed while its
// folder and log still exist.
class PlayerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
    // The last argument makes setenv replace a value inherited from the shell, so the `diag`
    // answer checked below does not depend on who runs the tests.
    setenv("TARV_DIAG_YTDL", "", 1);
  }
  // Runs after a failed ASSERT too, so an engine never leaks into the next test. Tests that have
  // already closed the player reach this as a second close, which is allowed.
  void TearDown() override { player_close(); }
  // Goes through the page's own entry, so parameter checks and error wording are tested with the
  // open. `extra` is a copy, and its `source` is replaced by `path`.
  Json open(const std::string& path, Json extra = Json::object()) {
    extra["source"] = path;
    return page_row("player_open", extra);
  }
  // Polls player_state until `pred` holds (libmpv applies commands asynchronously).
  template <class P>
  Json state_until(P pred, double seconds = 10) {
    // The two exits return different shapes. Success gives the inner state, a time-out gives the
    // whole last answer with `ok` at its top. After a time-out, a lookup such as `audioId`
    // therefore finds null and a comparison with "2" fails.
    auto t = std::chrono::steady_clock::now();
    Json s;
    while (seconds_since(t) < seconds) {
      s = player_state();
      // `ok` is tested first because the predicates convert members with get<double>, which throws
      // when there is no state to read.
      if (s["ok"] == true && pred(s["state"])) return s["state"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }
  std::string app_log() { return tarv::testing::read_file(data / "app.log"); }
  TempDir data;
  jobs::Backend backend;
};

std::vector<std::string> labels(const Json& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e["label"]);
  return out;
}

// The nw and nk options strip the section wrapper and the key, leaving a bare number for stod,
// which ignores the line end. If ffprobe prints no number, stod throws and the test fails.
double ffprobe_duration(const std::filesystem::path& p) {
  auto r = tarv::testing::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", p.string()});
  return std::stod(r.output);
}

}  // namespace

// Checks the open's answer against three independent sources: ffprobe for the duration, the log
// for what was recorded, and player_tracks for the same track list asked separately.
TEST_F(PlayerEngine, AvailableAndOpensALocalFileWithItsTracks) {
  Json av = player_available();
  ASSERT_EQ(av["available"], true) << av.dump();
  EXPECT_TRUE(std::filesystem::path(av["path"].get<std::string>()).is_absolute());
  EXPECT_TRUE(std::filesystem::exists(av["path"].get<std::string>()));
  EXPECT_EQ(av["composition"], true);
  EXPECT_EQ(av["diag"], false);

  auto clip = tarv::testing::clip_1080p();
  Json r = open(clip.string());
  ASSERT_EQ(r["ok"], true) << r.dump();
  // C2 B7 is the middle dot in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow a digit that followed directly.
  EXPECT_EQ(labels(r["tracks"]["audio"]),
            (std::vector<std::string>{"English \xC2\xB7 2ch", "French \xC2\xB7 VF \xC2\xB7 6ch"}));
  EXPECT_EQ(r["tracks"]["sub"].size(), 1u);
  EXPECT_EQ(r["tracks"]["video"].size(), 1u);
  EXPECT_FALSE(r.contains("swapchain")) << "no composition keys without composition";
  Json s = r["state"];
  // An exact count, so a key added to or removed from the state fails here until the number is
  // changed with it.
  EXPECT_EQ(s.size(), 19u);
  EXPECT_EQ(s["width"], 1920);
  EXPECT_EQ(s["height"], 1080);
  // The tolerance leaves room for the container's duration and libmpv's own reading to differ by a
  // frame or so; at 5 fps one frame lasts 0.2 s.
  EXPECT_NEAR(s["duration"].get<double>(), ffprobe_duration(clip), 0.25);
  EXPECT_EQ(s["paused"], true);
  EXPECT_EQ(s["audioId"], "1");
  EXPECT_EQ(r["title"], "clip.mkv");
  std::string log = app_log();
  EXPECT_NE(log.find("Display=? | HDR active=false | output=SDR | target-peak=203"), std::string::npos);
  EXPECT_NE(log.find("lecteur natif (mpv) : ouverture reussie -- " + clip.string()), std::string::npos);
  EXPECT_NE(log.find("diagnostic HDR (" + clip.string() + ") : video-params/pixelformat="), std::string::npos);
  Json t = player_tracks();
  EXPECT_EQ(t["tracks"], r["tracks"]);
}

// Runs on one engine from top to bottom, so the order matters: later steps start from the pause
// state, track and position left by earlier ones, and the closing part needs the engine gone.
TEST_F(PlayerEngine, ControlTable) {
  ASSERT_EQ(open(tarv::testing::clip_1080p().string())["ok"], true);
  // A null value is left out of the request altogether, so cmd("sub", nullptr) and cmd("mute",
  // nullptr) test a missing `value`, not an explicit null.
  auto cmd = [&](const char* action, Json value = Json()) {
    Json p = {{"action", action}};
    if (!value.is_null()) p["value"] = value;
    return page_row("player_command", p);
  };
  // `ok` only says that the command was accepted. The effect is read from the polled state, as for
  // the commands that follow.
  EXPECT_EQ(cmd("seek", 12.5)["ok"], true);
  Json s = state_until([](const Json& st) { return std::fabs(st["position"].get<double>() - 12.5) < 0.1; });
  EXPECT_NEAR(s["position"].get<double>(), 12.5, 0.1);
  // The track is chosen with a number but read back as a string: 2 goes in, "2" comes out.
  EXPECT_EQ(cmd("audio", 2)["ok"], true);
  EXPECT_EQ(state_until([](const Json& st) { return st["audioId"] == "2"; })["audioId"], "2");
  // Volume is clamped to 0..130, not refused: 150 becomes 130 and -5 becomes 0.
  cmd("volume", 150);
  EXPECT_EQ(state_until([](const Json& st) { return st["volume"] == 130.0; })["volume"], 130.0);
  cmd("volume", -5);
  EXPECT_EQ(state_until([](const Json& st) { return st["volume"] == 0.0; })["volume"], 0.0);
  // Speed is clamped to 0.1..4, so 10 becomes 4. The next request sends "0.01" as text, which is
  // accepted as a number and then raised to 0.1.
  cmd("speed", 10);
  EXPECT_EQ(state_until([](const Json& st) { return st["speed"] == 4.0; })["speed"], 4.0);
  cmd("speed", "0.01");
  EXPECT_EQ(state_until([](const Json& st) { return st["speed"] == 0.1; })["speed"], 0.1);
  cmd("mute", 1);
  EXPECT_EQ(state_until([](const Json& st) { return st["muted"] == true; })["muted"], true);
  cmd("mute", nullptr);
  EXPECT_EQ(state_until([](const Json& st) { return st["muted"] == false; })["muted"], false);
  // No value means no subtitle track, and the state then shows a null `subId`.
  cmd("sub", nullptr);
  EXPECT_EQ(state_until([](const Json& st) { return st["subId"].is_null(); })["subId"], nullptr);
  cmd("sub", "1");
  EXPECT_EQ(state_until([](const Json& st) { return st["subId"] == "1"; })["subId"], "1");
  cmd("toggle");
  EXPECT_EQ(state_until([](const Json& st) { return st["paused"] == false; })["paused"], false);
  cmd("pause");
  EXPECT_EQ(state_until([](const Json& st) { return st["paused"] == true; })["paused"], true);
  // At the end, where the file is kept open, play and toggle both play it again from its beginning.
  const double duration = player_state()["state"]["duration"].get<double>();
  for (const char* again : {"play", "toggle"}) {
    // Starting 0.4 s before the end makes the file run out quickly instead of playing through.
    cmd("seek", duration - 0.4);
    cmd("play");
    Json end = state_until([](const Json& st) { return st["eof"] == true || st["paused"] == true; }, 30);
    // Read with false as the default, so a time-out answer, which lacks these keys at its top,
    // fails the assertion and prints its dump.
    ASSERT_TRUE(end.value("eof", false) || end.value("paused", false)) << end.dump();
    EXPECT_EQ(cmd(again)["ok"], true);
    // A position under 5 s tells a restart from a mere resume, which would stay near the end; the
    // seek to 12.5 above shows that the clip is longer than that.
    Json st = state_until([](const Json& st) { return st["paused"] == false && st["position"].get<double>() < 5; }, 30);
    // The defaults here are the failing values, true for `paused` and 99 for `position`, so a
    // time-out cannot pass as a restart.
    EXPECT_EQ(st.value("paused", true), false) << again << ": " << st.dump();
    EXPECT_LT(st.value("position", 99.0), 5) << again;
    // Leaves the engine paused before the next round, so its own seek and play start from a known
    // state.
    cmd("pause");
    state_until([](const Json& st) { return st["paused"] == true; });
  }
  EXPECT_EQ(cmd("frame-step")["ok"], true);
  EXPECT_EQ(cmd("frame-step", -1)["ok"], true);
  EXPECT_EQ(cmd("sub-visible", false)["ok"], true);

  struct Bad {
    Json params;
    std::string error;
  };
  // Covers a missing value, text that is no number, the wrong JSON types, and "nan", which reads
  // as a double but is no usable position. A missing action is reported as None, the Python
  // spelling, and sub-lift has an error text of its own.
  for (auto& b : std::vector<Bad>{{{{"action", "seek"}}, "Command failed"},
                                  {{{"action", "volume"}, {"value", "abc"}}, "Command failed"},
                                  {{{"action", "speed"}, {"value", Json::array({1})}}, "Command failed"},
                                  {{{"action", "seek"}, {"value", "nan"}}, "Command failed"},
                                  {{{"action", "audio"}, {"value", Json::object({{"a", 1}})}}, "Command failed"},
                                  {{{"action", "jump"}}, "Unknown action jump"},
                                  {Json::object(), "Unknown action None"},
                                  {{{"action", "sub-lift"}, {"value", "abc"}}, "Invalid value"}}) {
    EXPECT_EQ(page_row("player_command", b.params)["error"], b.error) << b.params.dump();
  }
  // Parameters must be an object; an array is turned away before any action is looked up.
  EXPECT_EQ(page_row("player_command", Json::array({1}))["error"], "Invalid parameters");
  EXPECT_NE(app_log().find("player_command(volume) : "), std::string::npos);
  // The share is clamped to 0..0.6, so 0.9 gives 0.6 and -1 gives 0. It is read back at once,
  // without polling, because it lives in composition_state and not in libmpv.
  cmd("sub-lift", 0.9);
  EXPECT_EQ(composition_state().geometry.bar_share.get(), 0.6);
  cmd("sub-lift", -1);
  EXPECT_EQ(composition_state().geometry.bar_share.get(), 0.0);

  EXPECT_EQ(player_close()["ok"], true);
  // "jump" is no known action, yet it answers "No player" here and "Unknown action" above, so the
  // check for an engine comes before the check of the action name.
  for (const char* a : {"play", "seek", "jump"}) EXPECT_EQ(cmd(a)["error"], "No player");
  // sub-lift is the exception: it needs no engine, and its value is stored even after the close.
  EXPECT_EQ(cmd("sub-lift", 0.3)["ok"], true);
  EXPECT_EQ(composition_state().geometry.bar_share.get(), 0.3);
  // This state does not belong to the fixture, so the value is put back by hand before other tests
  // read it.
  composition_state().geometry.bar_share.set(0.0);
  EXPECT_EQ(player_state()["error"], "No player");
  Json tr = player_tracks();
  // Without an engine the tracks are an empty object, not one holding empty lists, so code reading
  // `audio` or `sub` must allow for their absence.
  EXPECT_EQ(tr["tracks"], Json::object());
  // Closing twice answers ok, and cancelling with no open under way must simply return.
  EXPECT_EQ(player_close()["ok"], true);
  player_cancel_open();
}

TEST_F(PlayerEngine, RotatedVideoAndSoundWithCover) {
  Json r = open(tarv::testing::clip_rotated().string(), Json{{"composition", false}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The displayed size can still be 0 just after the open, so it is waited for before being
  // compared.
  Json s = state_until([](const Json& st) { return st["dw"] != 0; });
  // `width` keeps the coded size while `dw` and `dh` give the size after rotation: 320 wide as
  // coded becomes 240 by 320 on screen.
  EXPECT_EQ(s["width"], 320);
  EXPECT_EQ(s["dw"], 240) << "a quarter turn swaps the displayed size";
  EXPECT_EQ(s["dh"], 320);

  // Opened without a close in between, so the new engine replaces the previous one. The handle is
  // fetched only afterwards, since one taken earlier would refer to the rotated clip.
  r = open(tarv::testing::song_with_cover().string());
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto m = moteur_courant();
  ASSERT_TRUE(m);
  Json a = _infos_audio_seul(*m);
  EXPECT_EQ(a["audioOnly"], true) << "cover art is no picture";
  EXPECT_EQ(a["audio"]["codec"], "mp3");
  EXPECT_EQ(a["audio"]["samplerate"], 44100);
  EXPECT_EQ(a["audio"]["channels"], 1);
  // The comma operator runs the open first and then fetches the handle, so the engine examined is
  // the new one. The temporary handle lasts until the end of the full expression.
  EXPECT_EQ(_infos_audio_seul(*(open(tarv::testing::clip_1080p().string()), moteur_courant()))["audioOnly"], false);
}

// A track whose title only names its language again reads "English · 1ch", not "English · English · 1ch".
TEST_F(PlayerEngine, ATitleThatNamesTheLanguageIsSaidOnce) {
  tarv::testing::TempDir music;  // the user's folder: the program's own data is not the page's to open
  const auto song = music / "english.mka";
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac",
                                        "-ac", "1", "-metadata:s:a:0", "language=eng", "-metadata:s:a:0",
                                        "title=English", song.string()})
                .exit_code,
            0);
  Json r = open(song.string());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(labels(r["tracks"]["audio"]), (std::vector<std::string>{"English \xC2\xB7 1ch"}));
}

// One language, one name in the subtitle menu, however the file writes it: "eng" or "en" (ffmpeg keeps the code
// given), a region ("en-US") under a title that is the code again, mkvmerge's own track, an MP4's; a language
// the names do not know keeps its code. Off then leaves no track chosen, and it stays so while the film plays.
TEST_F(PlayerEngine, SubtitleTracksNameTheirLanguageOneWayAndOffStaysOff) {
  tarv::testing::TempDir films;
  // One cue from 0 to 9 s in a film of 10 s, so the track has something to show for nearly the
  // whole playback.
  tarv::testing::write_file(films / "subs.srt", "1\n00:00:00,000 --> 00:00:09,000\nHello there\n\n");
  const std::string subs = (films / "subs.srt").string();
  // Builds a film from a test picture and the shared subtitle file. The options go in just before
  // the output name because ffmpeg applies them to the file that follows.
  auto ffmpeg_film = [&](const std::string& name, std::vector<std::string> sub_options) {
    const auto film = films / name;
    // MP4 cannot hold SRT as it is, so its subtitles are stored as mov_text.
    const bool mp4 = name.ends_with(".mp4");
    std::vector<std::string> argv{
        "ffmpeg", "-v", "error", "-y",      "-f",      "lavfi",     "-i",   "testsrc2=s=160x90:r=10:d=10",
        "-i",     subs, "-c:v",  "libx264", "-preset", "ultrafast", "-c:s", mp4 ? "mov_text" : "srt"};
    argv.insert(argv.end(), sub_options.begin(), sub_options.end());
    argv.push_back(film.string());
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a lambda
    // that returns the path.
    EXPECT_EQ(tarv::testing::run_command(argv).exit_code, 0) << name;
    return film;
  };
  // mkvmerge (not ffmpeg) writes the track's language as it stores it.
  const auto merged = films / "merged.mkv";
  // Made without subtitles, so the merged film has just the one track that mkvmerge adds. In
  // "0:en", 0 is the track number within the file named next.
  const auto picture = ffmpeg_film("picture.mkv", {"-sn"});
  ASSERT_EQ(tarv::testing::run_command(
                {"mkvmerge", "-q", "-o", merged.string(), picture.string(), "--language", "0:en", subs})
                .exit_code,
            0);
  struct Case {
    std::filesystem::path film;
    std::string label;
  } cases[] = {
      {ffmpeg_film("eng.mkv", {"-metadata:s:s:0", "language=eng"}), "English"},
      {ffmpeg_film("en.mkv", {"-metadata:s:s:0", "language=en"}), "English"},
      {ffmpeg_film("region.mkv", {"-metadata:s:s:0", "language=en-US", "-metadata:s:s:0", "title=eng"}), "English"},
      {ffmpeg_film("eng.mp4", {"-metadata:s:s:0", "language=eng"}), "English"},
      {merged, "English"},
      {ffmpeg_film("dutch.mkv", {"-metadata:s:s:0", "language=nld"}), "nld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.film.filename().string());
    Json r = open(c.film.string());
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(labels(r["tracks"]["sub"]), (std::vector<std::string>{c.label})) << r["tracks"].dump();
  }
  // Off, asked while the film plays with its track shown: the engine shows none, and keeps none.
  Json r = open(cases[0].film.string());
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The id is taken from the open's answer instead of being assumed to be "1".
  const std::string first = r["tracks"]["sub"][0]["id"];
  ASSERT_EQ(page_row("player_command", Json{{"action", "sub"}, {"value", first}})["ok"], true);
  ASSERT_EQ(page_row("player_command", Json{{"action", "play"}})["ok"], true);
  // Waiting for a position past 0.3 s proves that the film is really moving with the track chosen,
  // before it is switched off.
  ASSERT_EQ(
      state_until([&](const Json& s) { return s["subId"] == first && s["position"].get<double>() > 0.3; })["subId"],
      first);
  // Sends an explicit null, where the control table leaves the value out; both must turn subtitles
  // off.
  ASSERT_EQ(page_row("player_command", Json{{"action", "sub"}, {"value", nullptr}})["ok"], true);
  ASSERT_TRUE(state_until([](const Json& s) { return s["subId"].is_null(); })["subId"].is_null());
  const double off_at = player_state()["state"]["position"].get<double>();
  // Stops at whichever comes first: a track coming back, or 2 s more of playback. Switched off at
  // 0.5 s, for example, it watches until just past 2.5 s, and the check below tells the two
  // endings apart.
  Json later =
      state_until([&](const Json& s) { return !s["subId"].is_null() || s["position"].get<double>() > off_at + 2; });
  EXPECT_TRUE(later["subId"].is_null()) << later.dump();
}

TEST_F(PlayerEngine, BadSourcesAnswerAtOnceAndKeepTheCurrentEngine) {
  ASSERT_EQ(open(tarv::testing::clip_rotated().string())["ok"], true);
  // Kept to compare identity: the same handle afterwards means that the engine was neither
  // replaced nor dropped.
  auto before = moteur_courant();
  tarv::testing::write_file(data / "notes.txt", "just some text, no media at all\n");
  tarv::testing::write_file(data / "notes.mp4", "just some text, no media at all\n");
  tarv::testing::TempDir other;  // a folder of the user's, outside the program's own
  struct Case {
    Json params;
    std::string error;
    std::string cause = "";  // said beside the open's own sentence
  };
  std::vector<Case> cases = {
      {Json{{"source", (data / "missing.mkv").string()}}, "Could not open this source", "File not found"},
      {Json{{"source", "av://lavfi:testsrc"}}, "Could not open this source", "File not found"},
      {Json{{"source", "relative/clip.mkv"}}, "Could not open this source", "File not found"},
      {Json{{"source", data.path().string()}}, "Could not open this source", "File not found"},
      // A text file, whatever its name: not media by its content, said before any engine tries it.
      {Json{{"source", (data / "notes.txt").string()}}, "Could not open this source",
       "This file is not a media file Tarv can read."},
      {Json{{"source", (data / "notes.mp4").string()}}, "Could not open this source",
       "This file is not a media file Tarv can read."},
      {Json{{"source", "a.mkv|MULTI|b.mkv"}, {"video_index", 3}}, "Could not open this source"},
      {Json::object(), "No source"},
      {Json{{"source", ""}}, "No source"},
      {Json{{"source", 12}}, "Invalid parameters"},
      {Json{{"source", "/x"}, {"marges", Json{{"top", 1e308}}}}, "Invalid parameters"},
      {Json("text"), "Invalid parameters"},
  };
  for (auto& c : cases) {
    auto t = std::chrono::steady_clock::now();
    Json r = page_row("player_open", c.params);
    // The limit shows that a refusal is decided up front, without waiting for an open to time out.
    EXPECT_LT(seconds_since(t), 1.0);
    EXPECT_EQ(r["error"], c.error) << c.params.dump();
    // An answer with no `cause` reads as the table's default, so a cause appearing where none is
    // listed fails too.
    EXPECT_EQ(r.value("cause", ""), c.cause) << c.params.dump();
    EXPECT_EQ(moteur_courant(), before) << "an early refusal leaves the engine playing";
  }
  // A file that is media by its first bytes but cut short: libmpv tries it and refuses it quickly; the previous
  // engine is closed by then.
  // Its boxes are whole, but its media data has no movie box to read it by.
  tarv::testing::write_file(other / "cut.mp4", std::string("\0\0\0\x18"
                                                           "ftypisom\0\0\x02\0isomiso2"
                                                           "\0\0\x01\xfc"
                                                           "mdat",
                                                           32) +
                                                   std::string(500, 'x'));
  {
    auto t = std::chrono::steady_clock::now();
    Json r = open((other / "cut.mp4").string());
    EXPECT_LT(seconds_since(t), 1.5);
    EXPECT_EQ(r["error"], "Could not open this source") << r.dump();
    EXPECT_EQ(r.value("cause", ""), "File is corrupt or incomplete") << r.dump();
  }
  // The cut file cost the previous engine, so a new one is opened and its handle kept for the
  // comparisons below.
  ASSERT_EQ(open(tarv::testing::clip_rotated().string())["ok"], true);
  before = moteur_courant();
  // Media in the program's own data, and a text file elsewhere: refused before libmpv sees them, the engine
  // playing on.
  const std::filesystem::path own = data / "own.mka", elsewhere = other / "notes é.txt";
  // Real, playable sound, so only its place in the data folder can be the reason for the refusal.
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", own.string()})
                .exit_code,
            0);
  tarv::testing::write_file(elsewhere, "just some text, no media at all\n");
  for (const auto& [file, cause] :
       {std::pair{own, std::string("Not a media file Tarv may open: the file is the program's own")},
        std::pair{elsewhere, std::string("This file is not a media file Tarv can read.")}}) {
    Json r = open(file.string());
    EXPECT_EQ(r["error"], "Could not open this source") << r.dump();
    EXPECT_EQ(r.value("cause", ""), cause) << r.dump();
    EXPECT_EQ(moteur_courant(), before);
    EXPECT_TRUE(before->ouvert());
  }
}

// Compares the engine's pixels with a reference reached another way: ffmpeg decodes the first
// frame to PNG and ImageMagick reads the colours from it. The engine is built directly, so no page
// call is involved.
TEST_F(PlayerEngine, ColourSampleMatchesImageMagick) {
  auto blocks = tarv::testing::colour_blocks();
  auto png = data / "frame.png";
  ASSERT_EQ(tarv::testing::run_command({"ffmpeg", "-v", "error", "-i", blocks.string(), "-frames:v", "1", png.string()})
                .exit_code,
            0);
  auto chemin = mpv_dll_path();
  ASSERT_TRUE(chemin);
  MpvOptions o;
  o.set("vo", "null");
  o.set("ao", "null");
  o.set("pause", "yes");
  o.set("keep-open", "yes");
  std::string e;
  auto m = MoteurVideo::creer(*chemin, &o, &e);
  ASSERT_TRUE(m) << e;
  ASSERT_TRUE(m->ouvrir(blocks.string(), 10));
  // A freshly loaded paused engine has no frame for screenshot-raw yet: seek first.
  m->commande({"seek", "0.2", "absolute", "exact"});
  // libmpv sends this event once a seek is done and playback is ready again, so a frame is there
  // to sample.
  ASSERT_TRUE(m->attendre(player::MPV_EVENT_PLAYBACK_RESTART, 10, {player::MPV_EVENT_END_FILE}));
  struct Point {
    double fx, fy;
    int x, y;
  };
  // Each point is given twice, as a fraction for the engine and as a pixel for ImageMagick. On the
  // 160x120 frame 0.25 is x 40 and y 30, 0.75 is x 120 and y 90: the centres of the four quarters,
  // far from any edge between them.
  for (auto p :
       std::vector<Point>{{0.25, 0.25, 40, 30}, {0.75, 0.25, 120, 30}, {0.25, 0.75, 40, 90}, {0.75, 0.75, 120, 90}}) {
    auto px = m->echantillon_brut(p.fx, p.fy);
    ASSERT_TRUE(px);
    // 25 samples are a 5 by 5 square, the size used when none is given.
    EXPECT_EQ(px->size(), 25u);
    std::string magick =
        tarv::testing::run_command({"convert", png.string(), "-format",
                                    "%[hex:p{" + std::to_string(p.x) + "," + std::to_string(p.y) + "}]", "info:"})
            .output;
    // Only the first six hex digits are compared, which drops a possible alpha part and the line
    // end. The median stands for the whole square, so a stray pixel does not change the result.
    EXPECT_EQ(median_hex(*px), "#" + magick.substr(0, 6)) << p.x << "," << p.y;
  }
  EXPECT_EQ(m->echantillon_brut(1, 1, 500)->size(), 160u * 120u) << "a square larger than the frame is cut";
  EXPECT_FALSE(m->echantillon_brut(std::nan(""), 0.5));
  // Calls on a closed engine must still answer: no sample, no text, and a negative code for a
  // command, as libmpv gives for errors.
  m->fermer();
  EXPECT_FALSE(m->echantillon_brut(0.5, 0.5)) << "a closed engine gives no sample";
  EXPECT_EQ(m->texte("pause"), std::nullopt);
  EXPECT_LT(m->commande({"stop"}), 0);
}

TEST_F(PlayerEngine, LogScanCountsRefusalsAndThinsRepeatedWarnings) {
  auto chemin = mpv_dll_path();
  ASSERT_TRUE(chemin);
  MpvOptions o;
  o.set("vo", "null");
  o.set("ao", "null");
  std::string e;
  auto m = MoteurVideo::creer(*chemin, &o, &e);
  ASSERT_TRUE(m) << e;
  // Hands the scanner a log event built by hand, so no network or failing stream is needed. The
  // message and its text live only for the call, so whatever is kept must be copied.
  auto feed = [&](const char* prefix, const char* level, const char* text) {
    _MpvLogMessage msg{prefix, level, text, 0};
    _MpvEvent ev{player::MPV_EVENT_LOG_MESSAGE, 0, 0, &msg};
    m->_tracer_si_log(&ev);
  };
  struct Case {
    const char* prefix;
    const char* text;
    int refus, r429;
  };
  // A refusal needs the exact prefix, the exact case and the whole number: 4031 is not 403, and
  // "ffmpeg/demuxer" is not "ffmpeg". A 429 raises both counters, a 403 only the first.
  for (auto& c : std::vector<Case>{{"ffmpeg", "HTTP error 403 Forbidden ", 1, 0},
                                   {"curl", "got HTTP error 429", 1, 1},
                                   {"curl", "HTTP error 4031", 0, 0},
                                   {"curl", "HTTP error 404", 0, 0},
                                   {"curl", "http error 403", 0, 0},
                                   {"ytdl_hook", "HTTP error 403", 0, 0},
                                   {"ffmpeg/demuxer", "HTTP error 403", 0, 0}}) {
    // The counters add up over the engine's life, so each row is judged by the difference it
    // makes.
    int r0 = m->refus_flux, q0 = m->refus_429;
    feed(c.prefix, "warn", c.text);
    EXPECT_EQ(m->refus_flux - r0, c.refus) << c.prefix << " " << c.text;
    EXPECT_EQ(m->refus_429 - q0, c.r429) << c.prefix << " " << c.text;
  }
  // Only errors of the hook are collected, not its warnings. Trailing blanks are trimmed, and a
  // line that is blank throughout adds nothing.
  feed("ytdl_hook", "warn", "a warning of the hook");
  EXPECT_TRUE(m->erreurs_ytdl().empty());
  feed("ytdl_hook", "error", "ERROR: something failed   ");
  EXPECT_EQ(m->erreurs_ytdl(), std::vector<std::string>{"ERROR: something failed"});
  feed("ytdl_hook", "error", "   \t");
  // An event without data must be passed over, not read through; the list still holds one entry
  // afterwards.
  _MpvEvent null_ev{player::MPV_EVENT_LOG_MESSAGE, 0, 0, nullptr};
  m->_tracer_si_log(&null_ev);
  EXPECT_EQ(m->erreurs_ytdl().size(), 1u);
  feed("timeline", "error", "failed to load segment 3");
  EXPECT_TRUE(m->segment_perdu);
  // With the entry already kept, 251 messages have been offered, and the list must end exactly at
  // its cap.
  for (int i = 0; i < 250; ++i) feed("ytdl_hook", "error", ("line " + std::to_string(i)).c_str());
  EXPECT_EQ(m->erreurs_ytdl().size(), MoteurVideo::YTDL_ERRORS_MAX);
  for (int i = 0; i < 2500; ++i) feed("vd", "warn", "Multiple Dolby Vision RPUs found");
  std::string log = app_log();
  size_t n = 0;
  // Each search starts one character past the last match. The text sought also begins the (x1000)
  // and (x2000) lines, so 2500 repeats give 3: the first, the 1000th and the 2000th. The last 500
  // write nothing.
  for (size_t p = 0; (p = log.find("mpv[vd]: Multiple Dolby Vision RPUs found", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 3u);
  EXPECT_NE(log.find("mpv[vd]: Multiple Dolby Vision RPUs found (x1000)"), std::string::npos);
  EXPECT_NE(log.find("mpv[vd]: Multiple Dolby Vision RPUs found (x2000)"), std::string::npos);
  EXPECT_FALSE(m->attendre(player::MPV_EVENT_FILE_LOADED, 0)) << "a zero time-out waits for nothing";
  // Relies on the table above, whose 403 and 429 rows have already raised refus_flux on this
  // engine.
  EXPECT_FALSE(m->attendre_flux(1)) << "a counted refusal ends the stream wait at once";
  m->fermer();
  m->fermer();  // a second close does nothing
}

// Three threads read and command without pause while the main thread closes and reopens the
// engine, so calls land before, during and after each change.
TEST_F(PlayerEngine, ReadOutsSurviveConcurrentCloseAndOpen) {
  auto clip = tarv::testing::clip_rotated().string();
  ASSERT_EQ(open(clip)["ok"], true);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k)
    readers.emplace_back([&] {
      while (!stop) {
        // The answers are not checked, since "No player" is a correct one between a close and the
        // next open. What counts is that each call returns.
        player_state();
        player_tracks();
        page_row("player_command", Json{{"action", "volume"}, {"value", 50}});
        ++reads;
      }
    });
  for (int i = 0; i < 6; ++i) {
    player_close();
    // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
    // ends the whole process.
    EXPECT_EQ(open(clip)["ok"], true);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Guards against an empty pass in which no reader completed a round.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(PlayerEngine, TarvCallOpensAndRunsASequence) {
  auto clip = tarv::testing::clip_1080p().string();
  // Runs the tool as a separate process, with the data folder set for that child alone. Each call
  // starts with no player of its own, which is why the sequence below opens the clip again.
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "TARV_DATA_DIR=" + data.path().string(), TARV_CALL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarv::testing::run_command(argv);
  };
  auto av = call({"player_available", "[]"});
  EXPECT_EQ(av.exit_code, 0);
  EXPECT_NE(av.output.find("\"available\": true"), std::string::npos) << av.output;
  auto op = call({"player_open", Json::array({Json{{"source", clip}}}).dump()});
  EXPECT_EQ(op.exit_code, 0);
  EXPECT_NE(op.output.find("\"ok\": true"), std::string::npos) << op.output;
  auto seq = data / "steps.txt";
  // The steps share one process, so the player opened first serves the rest. `until` repeats its
  // method until both conditions hold, with a limit of 30 s; waiting for `seeking` to end keeps a
  // position reported mid-seek from being accepted.
  tarv::testing::write_file(seq, "player_open " + Json::array({Json{{"source", clip}}}).dump() +
                                     "\n# comment\nplayer_command [{\"action\": \"seek\", \"value\": 12.5}]\n"
                                     "player_command [{\"action\": \"audio\", \"value\": 2}]\n"
                                     "player_command [{\"action\": \"volume\", \"value\": 150}]\nsleep 0.5\n"
                                     "until 30 /state/seeking=false /state/position>=12.4 player_state []\n");
  auto t = std::chrono::steady_clock::now();
  auto r = call({"--seq", seq.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(seconds_since(t), 20);
  std::vector<Json> lines;
  size_t a = 0;
  // Each method step prints one JSON line, while the comment and the sleep print none: one open,
  // three commands and the `until` make five. A line that is not JSON throws here and fails the
  // test.
  for (size_t b; (b = r.output.find('\n', a)) != std::string::npos; a = b + 1)
    lines.push_back(Json::parse(r.output.substr(a, b - a)));
  ASSERT_EQ(lines.size(), 5u) << r.output;
  Json st = lines.back()["result"]["state"];
  // An exact seek on this 5 fps clip (frames at 12.423, 12.623) settles on the target itself when libmpv's
  // clock follows the audio, which the track switch meeting the seek half-way brings about, or on the first
  // frame after it (12.623) when it follows the picture; a keyframe seek would land at the clip's only
  // keyframe, near 0.
  EXPECT_GE(st["position"].get<double>(), 12.5 - 0.01);
  // The bounds, 12.49 to 12.7, admit the target and the frame at 12.623 but shut out the frame
  // before it, at 12.423.
  EXPECT_LT(st["position"].get<double>(), 12.5 + 0.2);
  EXPECT_EQ(st["paused"], true);
  EXPECT_EQ(st["audioId"], "2");
  EXPECT_EQ(st["volume"], 130.0);
  // Exit code 2 stands for a step that cannot be understood: a bad number, an unknown method, a
  // missing condition, a value that is not JSON, an ordering test against true, or `sleep` where
  // `until` needs a method.
  for (const char* bad :
       {"sleep x\n", "no_such_method []\n", "until x /ok=true player_available []\n", "until 5 player_available []\n",
        "until 5 /ok=tru player_available []\n", "until 5 /ok>=true player_available []\n",
        "until 5 /ok=true sleep 1\n", "until 5 /ok=true no_such_method []\n"}) {
    tarv::testing::write_file(seq, bad);
    EXPECT_EQ(call({"--seq", seq.string()}).exit_code, 2) << bad;
  }
  // Conditions never met: the last answer is printed and the run ends as a time-out.
  tarv::testing::write_file(seq, "until 0.3 /available=false player_available []\nplayer_available []\n");
  // Code 3 keeps a time-out apart from a malformed step. The single output line is the last answer
  // of `until`, so the step after it did not run.
  auto never = call({"--seq", seq.string()});
  EXPECT_EQ(never.exit_code, 3);
  EXPECT_EQ(std::count(never.output.begin(), never.output.end(), '\n'), 1) << never.output;
}
