// The audio editor's analyses with the real ffmpeg, ffprobe and mediainfo: the spectrum's bands and frame
// count, the waveform's peaks, cover search and bitrate, and the waveform of a link sound read from the
// engine's cache after the player opened it from a loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "foundation/base64.h"
#include "foundation/listening.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "jobs/temp_job_files.h"
#include "player/audio_analysis.h"
#include "player/open_path.h"
#include "player/player_rules.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "player_page_rows.h"

using namespace tarv;
using namespace tarv::player;
using tarv::testing::page_row;
using tarv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path media(const std::string& name, std::vector<std::string> args) {
  return tarv::testing::player_media(name, args);
}

// The frequency is part of the file name, so the 60 Hz and 1000 Hz tones are separate files. Three
// seconds at 44100 Hz make 132300 samples, which the spectrum test counts on.
fs::path tone(int hz) {
  return media("tone" + std::to_string(hz) + ".wav",
               {"-f", "lavfi", "-i", "sine=f=" + std::to_string(hz) + ":d=3:sample_rate=44100"});
}

// Band b's level in frame t of a levels text.
int level(const std::string& levels, size_t t, size_t b) {
  // Frames follow one another in the text, seven characters each, one per band: frame 2's band 3
  // is character 17. The caller checks the text's length first, as nothing here does.
  char c = levels[t * 7 + b];
  // Levels run in base 36, digits first and then small letters: '7' is 7, 'g' is 16, 'p' is 25,
  // 'z' is 35. The single comparison works because digits come before letters in ASCII.
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The colour of a JPEG data URL, shrunk to one pixel.
std::array<int, 3> cover_colour(const std::string& data_url, const fs::path& scratch) {
  // EXPECT rather than ASSERT in this helper: gtest's ASSERT macros return without a value, which
  // a function returning a colour cannot do.
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(data_url.rfind(prefix, 0), 0u);
  auto bytes = foundation::base64_decode_strict(data_url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  tarv::testing::write_file(scratch, *bytes);
  // Scaling to one pixel blends the whole picture into one colour, and raw rgb24 output of one
  // pixel is exactly three bytes: red, green, blue.
  auto r = tarv::testing::run_command({"ffmpeg", "-v", "error", "-i", scratch.string(), "-vf", "scale=1:1", "-f",
                                       "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.output.size(), 3u);
  // Keeps the indexing below within the output when ffmpeg fails. Black passes neither the red nor
  // the blue test, so the caller's check fails too.
  if (r.output.size() < 3) return {0, 0, 0};
  // Through unsigned char, because a plain char may be signed: a red of 254 would otherwise read
  // as -2.
  return {static_cast<unsigned char>(r.output[0]), static_cast<unsigned char>(r.output[1]),
          static_cast<unsigned char>(r.output[2])};
}

// gtest builds a new fixture for each test, so each one starts with its own temporary data folder.
// `data` is declared before `backend` and is therefore destroyed after it.
class AudioAnalyses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link test later looks for app.log and the cache folder under this same path.
    tarv::testing::use_data_folder(data.path());
    tarv::testing::use_system_tools();
  }
  TempDir data;
  jobs::Backend backend;
};

}  // namespace

// The expected values follow (dB + 50) * 35 / 45, held within 0 to 35, halves going to the even
// number. So -30 gives 15.56, hence 16; -27.5 gives 17.5, hence 18; but -18.5 gives 24.5, hence
// 24. Blanks around a number are accepted, whereas trailing text as in "-20dB" makes it 0. A
// number too large for a double counts as infinity: 35 or 0 by its sign.
TEST(audio_spectrum_levels, ScaleTable) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"-60", 0},    {"-50", 0},    {"-49.4", 0},  {"-49.3", 1},  {"-36.5", 10}, {"-30", 16},
      {"-27.5", 18}, {"-18.5", 24}, {"-5", 35},    {"0", 35},     {"-inf", 0},   {"nan", 0},
      {"", 0},       {"abc", 0},    {" -20 ", 23}, {"-32", 14},   {"-10", 31},   {"-4.2", 35},
      {"inf", 35},   {"+inf", 35},  {"1e999", 35}, {"-1e999", 0}, {"-18.2", 25}, {"-12.0", 30},
      {"-25.5", 19}, {"-41.3", 7},  {"-52.0", 0},  {"+-3", 0},    {"-20dB", 0},  {"\n-30\n", 16}};
  for (auto& [text, want] : cases) EXPECT_EQ(_niveau_spectre(text), want) << "'" << text << "'";
}

TEST(audio_spectrum_levels, BandFilesAndShortestColumn) {
  std::string file =
      "frame:0    pts:0       pts_time:0\nlavfi.astats.Overall.RMS_level=-18.2\n"
      "frame:1    pts:2205    pts_time:0.05\nlavfi.astats.Overall.RMS_level=-inf\r\n"
      "frame:2    pts:4410    pts_time:0.1\nlavfi.astats.Overall.RMS_level=what\n";
  // An unreadable value still takes its place as a 0. Dropping it would shift the band's later
  // frames against those of the other bands. The second line also ends in \r\n, which must not
  // spoil its value.
  EXPECT_EQ(band_file_levels(file), (std::vector<int>{25, 0, 0}));
  EXPECT_TRUE(band_file_levels("").empty());
  // The worked example: one frame pujg700; longer columns are cut to the shortest.
  std::vector<std::vector<int>> cols = {{25, 1}, {30, 1}, {19}, {16, 1}, {7, 1}, {0, 1}, {0, 1}};
  // Each column is a band and each row a frame: 25, 30, 19, 16, 7, 0, 0 are written p, u, j, g, 7,
  // 0, 0. The third band has one value, so the second frame of the others is dropped.
  EXPECT_EQ(levels_of_text(cols), "pujg700");
  // With one band empty the shortest column has length 0, so no frame is written at all, even
  // though six bands have values.
  cols[2].clear();
  EXPECT_EQ(levels_of_text(cols), "");
}

// Checks the whole route from sound file to levels text: which band is loudest, how loud it is,
// and how many frames come out, including an incomplete last one.
TEST_F(AudioAnalyses, spectrum_of_tones_silence_and_short_files) {
  // A 1 kHz tone peaks in band 3, a 60 Hz tone in band 0, in every frame.
  for (auto [hz, band] : {std::pair{1000, 3}, std::pair{60, 0}}) {
    Json r = page_row("audio_spectrum", tone(hz).string());
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["fps"], 20);
    EXPECT_EQ(r["bands"], 7);
    std::string lv = r["levels"];
    // 132300 samples in frames of 2205 (44100 / 20) give 60 frames of seven characters, 420 in
    // all. The ASSERT also protects the indexing in the loop below.
    ASSERT_EQ(lv.size(), 60u * 7) << hz;
    // Runs over frames 1 to 58, so the frames where the tone starts and stops are not judged.
    for (size_t t = 1; t + 1 < 60; ++t) {
      int best = 0;
      // A strict comparison keeps the lowest band on a tie. The 1 kHz tone must therefore beat
      // bands 0 to 2 outright, while band 0 may share its level with a higher one.
      for (size_t b = 0; b < 7; ++b)
        if (level(lv, t, b) > level(lv, t, best)) best = static_cast<int>(b);
      EXPECT_EQ(best, band) << hz << " Hz, frame " << t << ": " << lv.substr(t * 7, 7);
    }
    if (hz == 1000) {
      // (-21.1 + 50) * 35 / 45 is 22.48, hence 22. One level is about 1.3 dB, which is the leeway
      // given here.
      EXPECT_NEAR(level(lv, 30, 3), 22, 1);  // -21.1 dB of ffmpeg's sine at the band's centre
    }
  }
  Json s = page_row("audio_spectrum",
                    media("silence.wav", {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "1"}).string());
  ASSERT_EQ(s["ok"], true);
  std::string lv = s["levels"];
  // One second is 20 frames of seven characters. The length has to be checked as well, since an
  // empty text would also pass the search for a character other than '0'.
  EXPECT_EQ(lv.size(), 140u);
  EXPECT_EQ(lv.find_first_not_of('0'), std::string::npos);
  // 5292 samples: frames of 2205, 2205 and 882 samples.
  Json shortr = page_row("audio_spectrum", media("short5292.wav", {"-f", "lavfi", "-i", "sine=f=440:sample_rate=44100",
                                                                   "-af", "atrim=end_sample=5292"})
                                               .string());
  ASSERT_EQ(shortr["ok"], true);
  // Three frames of seven characters: the last one, with 882 samples, is kept although it is not
  // full.
  EXPECT_EQ(shortr["levels"].get<std::string>().size(), 21u);
}

TEST_F(AudioAnalyses, spectrum_refusals) {
  auto video = media("silent_video.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-c:v", "libx264", "-preset", "ultrafast"});
  Json v = page_row("audio_spectrum", video.string());
  EXPECT_EQ(v["ok"], false);
  std::string e = v["error"];
  EXPECT_FALSE(e.empty());
  // The limit is 300 characters while size() counts bytes, and a UTF-8 character takes up to four.
  EXPECT_LE(e.size(), 300u * 4);
  EXPECT_NE(e.find("matches no streams"), std::string::npos) << e;  // ffmpeg's own words, its last 300 characters
  // Empty, null, a number, a link, a missing file and a folder all get the same answer.
  for (Json bad : {Json(""), Json(nullptr), Json(12), Json("http://127.0.0.1/x.mp3"),
                   Json((data / "missing.wav").string()), Json(data.path().string())})
    EXPECT_EQ(page_row("audio_spectrum", bad)["error"], "File not found") << bad.dump();
  // A name that looks like a protocol is read as a file.
  fs::create_directories(data / "concat:a");
  fs::copy_file(tone(1000), data / "concat:a" / "b.wav");
  auto before = fs::current_path();
  // The path must be relative for its text to begin with "concat:", which ffmpeg would otherwise
  // take as its concat protocol. The working folder belongs to the whole process, so it is put
  // back before the result is checked.
  fs::current_path(data.path());
  Json p = page_row("audio_spectrum", "concat:a/b.wav");
  fs::current_path(before);
  EXPECT_EQ(p["ok"], true) << p.dump();
}

TEST(audio_waveform_peaks, SlicesRoundingAndFolding) {
  // Packs samples as 16-bit little-endian, low byte first: -8 is 0xFFF8 and becomes F8 FF. The
  // cast to uint16_t avoids shifting a negative number.
  auto bytes = [](std::vector<int16_t> v) {
    std::string s;
    for (int16_t x : v) {
      s.push_back(static_cast<char>(static_cast<uint16_t>(x) & 0xFF));
      s.push_back(static_cast<char>(static_cast<uint16_t>(x) >> 8));
    }
    return s;
  };
  WaveformReducer r;
  r.ajouter(bytes({3, -8, 2, 16, -4}));
  // Peaks are absolute values divided by the loudest, here 16: 3 / 16 is 0.1875, hence 0.188. With
  // fewer samples than the 1000 slices asked for, each sample gives one peak.
  EXPECT_EQ(r.pics(1000), (std::vector<double>{0.188, 0.5, 0.125, 1.0, 0.25}));
  WaveformReducer m;
  std::string b = bytes({-32768, 100, 32767});
  // Fed one byte at a time: samples split across reads are joined.
  for (char c : b) m.ajouter(std::string_view(&c, 1));
  // The loudest is 32768, the size of a sample whose absolute value does not fit in int16_t. 100 /
  // 32768 rounds to 0.003 and 32767 / 32768 to 1.0.
  EXPECT_EQ(m.pics(1000), (std::vector<double>{1.0, 0.003, 1.0}));
  // 0.0625 is exact in binary, so this is a true tie, and it goes to the even digit: 0.062, not
  // 0.063.
  EXPECT_EQ(three_decimals(1.0 / 16), 0.062);
  WaveformReducer z;
  // In pure silence the loudest sample is 0, so the division by it must not take place; the peaks
  // have to be 0.0 and not NaN.
  z.ajouter(bytes(std::vector<int16_t>(500, 0)));
  auto zp = z.pics(1000);
  EXPECT_EQ(zp.size(), 500u);
  EXPECT_EQ(*std::max_element(zp.begin(), zp.end()), 0.0);
  // 2500 samples: slices of 2 or 3 samples (0-1, 2-4, 5-6, ...).
  std::vector<int16_t> v(2500, 0);
  // Samples 4 and 5 lie on either side of a bound: slice 2 starts at 2 * 2500 / 1000 = 5. A bound
  // off by one would put both in the same slice and lose the 0.5.
  v[4] = 1000;  // in slice 1
  v[5] = 500;   // in slice 2
  WaveformReducer s;
  s.ajouter(bytes(v));
  auto sp = s.pics(1000);
  ASSERT_EQ(sp.size(), 1000u);
  EXPECT_EQ(sp[0], 0.0);
  EXPECT_EQ(sp[1], 1.0);
  EXPECT_EQ(sp[2], 0.5);
  // A long ramp through a small store: folded blocks keep the peaks within one block of the exact answer.
  std::vector<int16_t> ramp(100000);
  // Climbs from 0 to 31999, below the int16_t limit of 32767. The product reaches about 3.2
  // billion, more than an int holds, but i is a size_t.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 32000 / ramp.size());
  WaveformReducer exact, folded(4096);
  exact.ajouter(bytes(ramp));
  folded.ajouter(bytes(ramp));
  auto a = exact.pics(1000), c = folded.pics(1000);
  ASSERT_EQ(a.size(), c.size());
  // A slice covers 100 samples, over which the ramp climbs 32, about 0.001 of the loudest. The
  // tolerance thus allows a shift of about two slices.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], c[i], 0.002) << i;
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
}

TEST_F(AudioAnalyses, waveform_of_files) {
  auto ramp = media("ramp.wav", {"-f", "lavfi", "-i", "aevalsrc=exprs=0.9*t/2:d=2:s=8000"});
  Json r = page_row("audio_waveform", Json{{"source", ramp.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto peaks = r["peaks"].get<std::vector<double>>();
  ASSERT_EQ(peaks.size(), 1000u);
  // The volume grows steadily over 16000 samples, 16 to a slice, so the peaks must never go down.
  // The last is 1.0 although the sound stops at 0.9, because peaks are relative to the loudest
  // sample.
  EXPECT_TRUE(std::is_sorted(peaks.begin(), peaks.end()));
  EXPECT_LT(peaks.front(), 0.01);
  EXPECT_EQ(peaks.back(), 1.0);

  // Three samples made exactly: -32768, 100, 32767.
  std::string raw;
  for (int16_t x : {int16_t(-32768), int16_t(100), int16_t(32767)}) {
    raw.push_back(static_cast<char>(static_cast<uint16_t>(x) & 0xFF));
    raw.push_back(static_cast<char>(static_cast<uint16_t>(x) >> 8));
  }
  tarv::testing::write_file(data / "three.raw", raw);
  // Raw samples have no header, so their format, rate and channel count must come before -i. The
  // values match the reducer's own test above, and the page must give the same three peaks.
  tarv::testing::ffmpeg(
      {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", (data / "three.raw").string(), (data / "three.wav").string()});
  Json t = page_row("audio_waveform", Json{{"source", (data / "three.wav").string()}});
  ASSERT_EQ(t["ok"], true) << t.dump();
  EXPECT_EQ(t["peaks"], Json::parse("[1.0, 0.003, 1.0]"));
  EXPECT_TRUE(t["cover"].is_null());

  // Selections, indices and refusals.
  std::string sel = ramp.string() + " |MULTI| " + (data / "three.wav").string();
  // video_index counts from 1: 2 picks the three-sample file, and 3 is past the end of the
  // selection. The number of peaks, 3 or 1000, tells which file was read.
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", sel}, {"video_index", 2}})["peaks"].size(), 3u);
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", sel}, {"video_index", 3}})["error"], "Not in the selection");
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", sel}, {"video_index", true}})["peaks"].size(), 1000u);
  // An index out of range is an error within a selection, but has no effect when the source is a
  // single file.
  EXPECT_EQ(
      page_row("audio_waveform", Json{{"source", (data / "three.wav").string()}, {"video_index", 5}})["peaks"].size(),
      3u);
  EXPECT_EQ(page_row("audio_waveform", nullptr)["error"], "No source");
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", 3}})["error"], "No source");
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", (data / "nope.wav").string()}})["error"], "File not found");
  auto video = media("silent_video.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-c:v", "libx264", "-preset", "ultrafast"});
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", video.string()}})["error"], "No audio track");
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", "https://127.0.0.1:9/a.mp3"}})["error"],
            "Player not open on this link");
}

TEST_F(AudioAnalyses, waveform_cover_order_and_bitrate) {
  // Red is wide and blue is tall, and both are plain, so the colour of the cover tells which
  // picture was chosen.
  auto red = [&](const fs::path& out) {
    tarv::testing::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=200x100", "-frames:v", "1", out.string()});
  };
  auto blue = [&](const fs::path& out) {
    tarv::testing::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=100x200", "-frames:v", "1", out.string()});
  };
  // Wide thresholds, since JPEG compression and the change of colour space move the values a
  // little.
  auto is_red = [](std::array<int, 3> c) { return c[0] > 180 && c[2] < 80; };
  auto is_blue = [](std::array<int, 3> c) { return c[2] > 180 && c[0] < 80; };
  auto song = [&](const fs::path& dir) {
    fs::create_directories(dir);
    // Each case has a folder of its own, so the pictures of one case cannot be found by another.
    fs::copy_file(tone(1000), dir / "song.wav");
    return (dir / "song.wav").string();
  };
  {  // Cover.JPG before folder.png (base name order, any case).
    auto s = song(data / "a");
    red(data / "a" / "Cover.JPG");
    blue(data / "a" / "folder.png");
    auto [rate, cover] = _infos_fichier_audio(s);
    ASSERT_TRUE(cover);
    EXPECT_TRUE(is_red(cover_colour(*cover, data / "c1.jpg")));
  }
  {  // folder.jpg against cover.webp: the base name decides before the extension.
    auto s = song(data / "b");
    red(data / "b" / "folder.jpg");
    blue(data / "b" / "cover.webp");
    auto [rate, cover] = _infos_fichier_audio(s);
    ASSERT_TRUE(cover);
    EXPECT_TRUE(is_blue(cover_colour(*cover, data / "c2.jpg")));
    // 160 x 160, cut from the middle.
    auto bytes = foundation::base64_decode_strict(cover->substr(23));
    tarv::testing::write_file(data / "c2b.jpg", *bytes);
    auto probe = tarv::testing::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                             "csv=p=0", (data / "c2b.jpg").string()});
    // The picture was 100 x 200, so a cover that merely kept its proportions would fail here.
    EXPECT_EQ(probe.output, "160,160\n");
  }
  {  // The embedded picture wins over the folder's.
    fs::create_directories(data / "c");
    fs::copy_file(tarv::testing::song_with_cover(), data / "c" / "song.mp3");
    blue(data / "c" / "cover.jpg");
    Json w = page_row("audio_waveform", Json{{"source", (data / "c" / "song.mp3").string()}});
    ASSERT_EQ(w["ok"], true);
    EXPECT_TRUE(is_red(cover_colour(w["cover"], data / "c3.jpg")));
    // Bitrate: the audio stream's, as ffprobe and mediainfo read it.
    auto fp = tarv::testing::run_command({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=bit_rate", "-of", "csv=p=0", (data / "c" / "song.mp3").string()});
    EXPECT_EQ(w["bitrate"].get<int64_t>(), std::stoll(fp.output));
    auto mi = tarv::testing::run_command({"mediainfo", "--Inform=Audio;%BitRate%", (data / "c" / "song.mp3").string()});
    // std::stod throws on an empty text, so the test stops here if mediainfo reports no rate.
    ASSERT_FALSE(mi.output.empty());
    // ffprobe's figure must match exactly, while mediainfo works out its own and may differ by 1
    // %.
    EXPECT_NEAR(static_cast<double>(w["bitrate"].get<int64_t>()), std::stod(mi.output), 0.01 * std::stod(mi.output));
  }
  {  // Nothing beside the file, and a file whose probe gives N/A: no bitrate, no cover, no failure.
    auto s = song(data / "d");
    auto [rate, cover] = _infos_fichier_audio(s);
    EXPECT_TRUE(rate);  // wav: the stream's rate
    EXPECT_FALSE(cover);
    // A file that does not exist must give two empty values rather than an exception.
    auto [r2, c2] = _infos_fichier_audio((data / "d" / "missing.flac").string());
    EXPECT_FALSE(r2);
    EXPECT_FALSE(c2);
  }
}

namespace {

// A loopback host that serves one file with Range support.
class RangeHost {
 public:
  // The route is set and the port bound before the listening thread starts, so url() is valid as
  // soon as the constructor returns. The handler keeps `this`, so the host must stay in place
  // while it serves.
  explicit RangeHost(std::string body) : body_(std::move(body)) {
    // A random path gives each host a different link even if the system hands out the same port
    // again.
    token_ = jobs::uuid4_hex().substr(0, 12);
    server_.Get("/" + token_ + "/song.m4a", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(body_, "audio/mp4");  // httplib answers Range requests with 206 itself
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarv::foundation::start_listening("test-server", server_);
  }
  ~RangeHost() {
    // stop() ends the listening, and join() waits for the thread before the members it uses are
    // destroyed. Destroying a std::thread that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/song.m4a"; }
  int hits() const { return hits_; }

 private:
  std::string body_, token_;
  httplib::Server server_;
  int port_ = 0;
  // Atomic because httplib runs handlers on its own threads.
  std::atomic<int> hits_{0};
  std::thread thread_;
};

}  // namespace

// The same song is analysed as a local file, for reference, and then as a link. A link is accepted
// only once the player has it open, so the order of calls matters: refusal, player_open, analysis,
// repeat, player_close.
TEST_F(AudioAnalyses, waveform_of_a_link_from_the_engine_cache) {
  auto m4a = media("song.m4a", {"-f", "lavfi", "-i", "aevalsrc=exprs=0.8*sin(2*PI*220*t)*t/6:d=6:s=44100", "-c:a",
                                "aac", "-b:a", "96k"});
  RangeHost host(tarv::testing::read_file(m4a));
  Json local = page_row("audio_waveform", Json{{"source", m4a.string()}});
  ASSERT_EQ(local["ok"], true);
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", host.url()}})["error"], "Player not open on this link");
  Json o = page_row("player_open", Json{{"source", host.url()}});
  ASSERT_EQ(o["ok"], true) << o.dump();
  // The link is the one now open, but entry 2 is not what the player opened, so the refusal is the
  // same as before opening.
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", host.url()}, {"video_index", 2}})["error"],
            "Player not open on this link");
  Json w = page_row("audio_waveform", Json{{"source", host.url()}});
  ASSERT_EQ(w["ok"], true) << w.dump() << tarv::testing::read_file(data / "app.log");
  auto a = local["peaks"].get<std::vector<double>>(), b = w["peaks"].get<std::vector<double>>();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.001) << i;
  // The second call answers from the engine: no new dump, and no dump file left in the cache folder.
  int dumps = waveform_dumps_sent();
  Json again = page_row("audio_waveform", Json{{"source", host.url()}});
  EXPECT_EQ(again, w);
  EXPECT_EQ(waveform_dumps_sent(), dumps);
  for (auto& e : fs::directory_iterator(data / "cache"))
    EXPECT_NE(e.path().filename().string().rfind("onde_", 0), 0u) << "left behind: " << e.path();
  // The player's state outlives the test, and the host stops at the end of this scope, so the link
  // is closed first.
  player_close();
}

TEST_F(AudioAnalyses, waveform_link_refusals) {
  auto video = media("short_video.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=2", "-f", "lavfi", "-i",
                                         "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  RangeHost host(tarv::testing::read_file(video));
  Json o = page_row("player_open", Json{{"source", host.url()}});
  // Opening has to succeed, so that the refusal below comes from the waveform's own check: the
  // link has a sound track, but it also carries pictures.
  ASSERT_EQ(o["ok"], true) << o.dump();
  EXPECT_EQ(page_row("audio_waveform", Json{{"source", host.url()}})["error"], "Not an audio stream");
  player_close();
}
