// start_download end to end with the real yt-dlp, ffmpeg, ffprobe and gallery-dl against loopback hosts
// started here: plain runs, the media pipeline (title capture, re-encode, edit-safe), cancel in either phase,
// refused download phases, the phases not built yet, and gallery file names as a real gallery-dl template.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "download/pipeline_services.h"
#include "linkrules/titles.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "download/dispatch.h"
#include "download/page_door.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/real_site.h"
#include "test_support/test_support.h"
#include "tools/tool_paths.h"

using namespace tarv;
using namespace tarv::testing;
namespace fs = std::filesystem;

namespace {

MadeMedia& media() {
  static MadeMedia m;
  return m;
}

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// "codec_name,width" of the first video stream and "codec_name" of the first audio stream.
std::string probe(const fs::path& file, const char* stream) {
  auto r = run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=codec_name,width",
                        "-of", "csv=p=0", file.string()});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    use_data_folder(data.path());
    use_system_tools();
    backend = std::make_unique<jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    download::set_gif_converter(nullptr);
    download::set_image_converter(nullptr);
    foundation::reset_app_logger();
  }
  jobs::JobSlot& slot() { return backend->_job_slot(); }
  // After the job's end: no second end arrives later.
  void expect_one_end() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec->count("onComplete"), 1u);
  }
  std::vector<double> progress() {
    std::vector<double> out;
    for (auto& a : rec->all("onProgress")) out.push_back(a[0].get<double>());
    return out;
  }

  TempDir data, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
};

// A host serving the named media (made on first use): "clip", "long", "webm", "pic".
MediaHost clip_host(std::vector<std::string> names, int delay_ms = 2) {
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const auto& n : names) {
    if (n == "clip") files["/clip.mp4"] = {read_file(media().clip()), "video/mp4"};
    if (n == "long") files["/long.mp4"] = {read_file(media().long_clip()), "video/mp4"};
    if (n == "webm") files["/clip.webm"] = {read_file(media().vp9_clip()), "video/webm"};
    if (n == "pic") files["/pic.png"] = {read_file(media().pic()), "image/png"};
  }
  return MediaHost(files, delay_ms);
}

}  // namespace

// The harness road: the call answers at once, then the clip lands with the runner's events and one end.
// The page's argument lists read once into the job requests, as the rows pass them (defaults filled).
TEST(PageRequests, ArgumentListsReadOnce) {
  using tarv::download::DownloadRequest;
  using tarv::download::FfmpegRunRequest;
  using tarv::download::YtdlpRunRequest;
  using tarv::foundation::request_of;
  using tarv::foundation::sentence_of;
  struct Case {
    tarv::foundation::PageArgs call;
    std::string command;
    std::optional<std::string> cookies, range;
    bool confirmed;
    std::optional<long long> count;
    bool images_only;
  };
  for (const auto& c : std::vector<Case>{
           {{"yt-dlp URL"}, "yt-dlp URL", std::nullopt, std::nullopt, false, std::nullopt, false},
           {{"yt-dlp URL", 7, "1-3", "yes", 2.9, 0}, "yt-dlp URL", std::nullopt, "1-3", true, 2, false},
           {{"x", "c", nullptr, 0, 4, "x"}, "x", "c", std::nullopt, false, 4, true},
       }) {
    const auto read = DownloadRequest::from_page(c.call);
    ASSERT_TRUE(request_of(read)) << sentence_of(read);
    const auto& r = *request_of(read);
    EXPECT_EQ(r.command, c.command) << Json(c.call).dump();
    EXPECT_EQ(r.cookies_txt, c.cookies) << Json(c.call).dump();
    EXPECT_EQ(r.gallery_dl_range, c.range) << Json(c.call).dump();
    EXPECT_EQ(r.confirmed_image_gallery, c.confirmed) << Json(c.call).dump();
    EXPECT_EQ(r.gallery_expected_count, c.count) << Json(c.call).dump();
    EXPECT_EQ(r.gallery_images_only, c.images_only) << Json(c.call).dump();
  }
  // A job command that is no text starts nothing.
  for (const Json& command : {Json(42), Json::array({"a"}), Json(nullptr)})
    EXPECT_EQ(sentence_of(DownloadRequest::from_page({command})), "the job command must be text") << command;

  const tarv::foundation::PageArgs defaults = {
      true, Json::array({0, 100}), nullptr, nullptr, false, nullptr, false, false, nullptr};
  tarv::foundation::PageArgs call = {"-f", "mp4", "URL", nullptr};
  for (size_t k = 4; k < 10; ++k) call.push_back(nullptr);
  // Leading texts where the completion flag goes: the yt-dlp argument list itself, with the defaults.
  auto argv = YtdlpRunRequest::from_page(call);
  ASSERT_TRUE(request_of(argv));
  EXPECT_EQ(request_of(argv)->argv, (std::vector<std::string>{"-f", "mp4", "URL"}));
  EXPECT_TRUE(request_of(argv)->signal_completion);
  EXPECT_FALSE(request_of(argv)->cookies_txt);
  tarv::foundation::PageArgs plain = {"yt-dlp URL"};
  plain.insert(plain.end(), defaults.begin(), defaults.end());
  plain[2] = Json::array({10, 40});
  plain[6] = 3;
  plain[9] = "Title";
  auto text = YtdlpRunRequest::from_page(plain);
  ASSERT_TRUE(request_of(text)) << sentence_of(text);
  EXPECT_EQ(request_of(text)->text, "yt-dlp URL");
  EXPECT_FALSE(request_of(text)->argv);
  EXPECT_EQ(request_of(text)->progress_range.start, 10);
  EXPECT_EQ(request_of(text)->progress_range.end, 40);
  EXPECT_EQ(request_of(text)->gallery_expected_count, 3);
  EXPECT_EQ(request_of(text)->gallery_title, "Title");
  // A value of the wrong kind refuses the call, naming the first one.
  struct Wrong {
    size_t at;
    Json value;
    std::string sentence;
  };
  for (const auto& w : std::vector<Wrong>{
           {0, 5, "Invalid argument for run_ytdlp: args must be a text or a list of texts."},
           {0, Json::array({"-f", 3}), "Invalid argument for run_ytdlp: args must be a text or a list of texts."},
           {1, 5, "Invalid argument for run_ytdlp: signal_completion must be true or false."},
           {2, "yes", "The progress range must be two numbers"},
           {2, Json::array({0}), "The progress range must be two numbers"},
           {3, 7, "Invalid argument for run_ytdlp: cookies_txt must be text."},
           {5, "yes", "Invalid argument for run_ytdlp: confirmed_image_gallery must be true or false."},
           {6, "3", "Invalid argument for run_ytdlp: gallery_expected_count must be a number."},
           {9, Json::object(), "Invalid argument for run_ytdlp: gallery_title must be text."},
       }) {
    auto wrong = plain;
    wrong[w.at] = w.value;
    EXPECT_EQ(sentence_of(YtdlpRunRequest::from_page(wrong)), w.sentence) << w.at << " " << w.value;
  }
  auto both = plain;
  both[1] = 5;
  both[2] = "yes";
  EXPECT_EQ(sentence_of(YtdlpRunRequest::from_page(both)),
            "Invalid argument for run_ytdlp: signal_completion must be true or false.");

  auto ffmpeg = FfmpegRunRequest::from_page({"-i a b", false, Json::array({5, 9}), "/t/in.mp4"});
  ASSERT_TRUE(request_of(ffmpeg)) << sentence_of(ffmpeg);
  EXPECT_EQ(request_of(ffmpeg)->args, "-i a b");
  EXPECT_FALSE(request_of(ffmpeg)->signal_completion);
  EXPECT_EQ(request_of(ffmpeg)->progress_range.end, 9);
  EXPECT_EQ(request_of(ffmpeg)->cleanup_input_path, "/t/in.mp4");
  EXPECT_EQ(sentence_of(FfmpegRunRequest::from_page({Json::array({"-i"}), true, Json::array({0, 100}), nullptr})),
            "Invalid argument for run_ffmpeg: args must be text.");
  EXPECT_EQ(sentence_of(FfmpegRunRequest::from_page({"-i a b", true, nullptr, 3})),
            "Invalid argument for run_ffmpeg: cleanup_input_path must be text.");
}

TEST_F(Dispatch, TarvCallPlainYtdlpAnswersAtOnceThenTheClipLands) {
  MediaHost host = clip_host({"clip"});
  TempDir home;
  std::string cmd = "yt-dlp -f mp4 -o " + q(out / "%(title)s.%(ext)s") + " " + host.url("/clip.mp4");
  setenv("TARV_DATA_DIR", home.path().c_str(), 1);
  auto r =
      run_command({TARV_CALL_PATH, "start_download", foundation::py_dumps(Json::array({cmd})), "--timeout", "120"});
  unsetenv("TARV_DATA_DIR");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<Json> lines;
  for (size_t pos = 0; pos < r.output.size();) {
    size_t end = r.output.find('\n', pos);
    if (auto j = foundation::parse_json(r.output.substr(pos, end - pos))) lines.push_back(*j);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  int result_at = -1, first_progress = -1, completes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("result")) {
      EXPECT_EQ(lines[i]["result"], Json({{"ok", true}}));
      result_at = static_cast<int>(i);
    } else if (lines[i]["callback"] == "onProgress" && first_progress < 0) {
      first_progress = static_cast<int>(i);
    } else if (lines[i]["callback"] == "onComplete") {
      ++completes;
      EXPECT_EQ(lines[i]["args"], Json::parse(R"([true, "", false, null, null])"));
    }
  }
  EXPECT_GE(result_at, 0);
  EXPECT_LT(result_at, first_progress) << "the call must answer before the download progresses";
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(fs::file_size(out / "clip.mp4"), fs::file_size(media().clip()));
}

// A link downloaded, then encoded with the user's settings: the fallback name becomes the real title, the
// progress bar is shared 0-40 / 40-100, the source and the private title folder are gone afterwards.
TEST_F(Dispatch, MediaPipelineDownloadsThenEncodesUnderTheRealTitle) {
  MediaHost host = clip_host({"clip"});
  fs::path src = out / "__temp_src.mp4";
  std::string cmd = "yt-dlp -f mp4 -o " + q(src) + " " + host.url("/clip.mp4") + " |URL_MEDIA_PIPELINE| ffmpeg -y -i " +
                    q(src) + " -vf scale=160:120 -c:v libx264 -preset ultrafast -c:a aac -b:a 96k " +
                    q(out / "video.mkv");
  EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
  ASSERT_TRUE(rec->wait_for("onComplete"));
  EXPECT_EQ(rec->all("onComplete")[0][0], true);
  expect_one_end();
  EXPECT_EQ(probe(out / "clip.mkv", "v:0"), "h264,160");
  EXPECT_EQ(probe(out / "clip.mkv", "a:0"), "aac");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(out / "video.mkv"));
  // yt-dlp names the title file it writes; its private folder is removed with it.
  std::string title_file;
  for (auto& a : rec->all("onLog")) {
    std::string l = a[0];
    if (auto at = l.find("' to: "); at != std::string::npos && l.find("Writing '") != std::string::npos)
      title_file = l.substr(at + 6);
  }
  ASSERT_FALSE(title_file.empty());
  EXPECT_NE(fs::path(title_file).parent_path(), fs::temp_directory_path()) << "the title file is in a private folder";
  EXPECT_FALSE(fs::exists(fs::path(title_file).parent_path()));
  auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 100);
  bool crossed = false;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (rec->logged("Phase 2") && p[i] > 40) crossed = true;
    EXPECT_LE(p[i], 100);
  }
  EXPECT_TRUE(crossed);
}

// A site's files carry a Last-Modified years old (yt-dlp gives the download that date) and come through
// redirects, one without a length: the pipeline takes the download yt-dlp reported, encodes it under the
// media's title, announces the encoded file alone and leaves no temporary source, for audio only and a
// conversion; the GIF pipeline likewise.
TEST_F(Dispatch, PipelinesFindOldDownloadsByWhatYtdlpReports) {
  RealSite::File plain, unsized;
  plain.body = unsized.body = read_file(media().clip());
  unsized.chunked = true;
  RealSite site({{"/files/Old Song.mp4", unsized}, {"/files/Old Film.mp4", plain}},
                {{"/watch/1", "/go/1"},
                 {"/go/1", "/files/Old%20Song.mp4"},
                 {"/watch/2", "/go/2"},
                 {"/go/2", "/files/Old%20Film.mp4"}});
  struct Case {
    std::string link, select, encode;
    fs::path file;
    std::string streams;
  } cases[] = {
      {site.url("/watch/1"), "ba/b", "-vn -c:a libmp3lame -q:a 2 " + q(out / "video.mp3"), out / "Old Song.mp3",
       "audio"},
      {site.url("/watch/2"), "bv*+ba/b", "-c:v libx264 -preset ultrafast -c:a aac " + q(out / "video.mkv"),
       out / "Old Film.mkv", "video\naudio"},
  };
  for (const auto& c : cases) {
    rec->events.clear();
    fs::path src = out / "__temp_media_t1.%(ext)s";
    std::string cmd = "yt-dlp -f \"" + c.select + "\" -o " + q(src) + " \"" + c.link +
                      "\" |URL_MEDIA_PIPELINE| ffmpeg -y -i " + q(src) + " " + c.encode;
    EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
    ASSERT_TRUE(rec->wait_for("onComplete"));
    ASSERT_EQ(rec->all("onComplete")[0][0], true) << ::testing::PrintToString(rec->logs());
    ASSERT_TRUE(slot().worker_done_event.wait_for(30));
    EXPECT_EQ(
        run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", c.file.string()})
            .output,
        std::string(c.streams == "audio" ? "audio\n" : "video\naudio\n"));
    EXPECT_EQ(rec->all("onOutputDetected"), std::vector<Json>{Json::array({c.file.string()})});
    EXPECT_EQ(progress().back(), 100);
    for (const auto& e : fs::directory_iterator(out.path()))
      EXPECT_NE(e.path().filename().string().rfind("__temp_", 0), 0u) << e.path();
  }

  // The GIF pipeline: the video it converts is the one yt-dlp reported, not an older one of the same prefix.
  write_file(out / "tg_older.mp4", std::string(1'000'000, 'o'));
  fs::last_write_time(out / "tg_older.mp4", fs::file_time_type::clock::now() + std::chrono::hours(1));
  Json seen;
  download::set_gif_converter([&](jobs::Backend& b, const Json& params, const jobs::ProgressRange&) {
    seen = params;
    write_file(params["output_path"].get<std::string>(), "GIF89a");
    b._js_download_finished(0);
    return Json{{"ok", true}};
  });
  rec->events.clear();
  EXPECT_EQ(tarv::download::start_download(
                *backend, "yt-dlp -o " + q(out / "tg_%(title)s.%(ext)s") + " \"" + site.url("/watch/2") +
                              "\" |GIF_PIPELINE|tempprefix=tg|output=" + (out / "x.gif").string()),
            Json({{"ok", true}}));
  EXPECT_EQ(seen["input_path"], (out / "tg_Old Film.mp4").string());
  EXPECT_EQ(seen["output_path"], (out / "Old Film_480_15.gif").string());
  EXPECT_EQ(rec->count("onOutputDetected"), 0u) << "the downloaded video is not the job's output";
  EXPECT_TRUE(fs::exists(out / "tg_older.mp4"));
  EXPECT_FALSE(fs::exists(out / "tg_Old Film.mp4"));
}

// The edit-safe marker turns a stream copy of codecs an editor cannot take into H.264 / AAC.
TEST_F(Dispatch, MediaPipelineEditSafeReencodesNonEditableCodecs) {
  MediaHost host = clip_host({"webm"});
  fs::path src = out / "__temp_src.webm";
  std::string cmd = "yt-dlp -o " + q(src) + " " + host.url("/clip.webm") + " |URL_MEDIA_PIPELINE| ffmpeg -y -i " +
                    q(src) + " -c:v copy -c:a copy " + q(out / "edit.mp4") + "|EDIT_SAFE|";
  EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
  ASSERT_TRUE(rec->wait_for("onComplete"));
  EXPECT_EQ(rec->all("onComplete")[0][0], true);
  EXPECT_EQ(probe(out / "edit.mp4", "v:0"), "h264,160");
  EXPECT_EQ(probe(out / "edit.mp4", "a:0"), "aac");
  EXPECT_FALSE(fs::exists(src));
}

// Cancel during the download, then during the encode: each time the job ends once, as cancelled.
TEST_F(Dispatch, MediaPipelineCancelInEitherPhaseEndsOnceCancelled) {
  MediaHost host = clip_host({"long"}, 40);  // ~3 s per MiB: the long clip takes a while
  fs::path src = out / "__temp_src.mp4";
  auto pipeline = [&](const std::string& encode_extra) {
    return "yt-dlp -o " + q(src) + " " + host.url("/long.mp4") + " |URL_MEDIA_PIPELINE| ffmpeg -y " + encode_extra +
           " -i " + q(src) + " -c:v libx264 -preset ultrafast " + q(out / "out.mp4");
  };
  {  // phase 1
    auto job = std::async(std::launch::async, [&] { return tarv::download::start_download(*backend, pipeline("")); });
    ASSERT_TRUE(rec->wait_until([](const std::string& n, const Json& a) { return n == "onProgress" && a[0] > 0.5; }));
    EXPECT_EQ(backend->cancel_download()["action"], "cancelled");
    EXPECT_EQ(job.get(), Json({{"ok", false}, {"error", "Cancelled by user"}, {"cancelled", true}}));
    ASSERT_TRUE(rec->wait_for("onComplete"));
    expect_one_end();
    EXPECT_EQ(rec->all("onComplete")[0][2], true);
    EXPECT_FALSE(rec->logged("Phase 2"));
    EXPECT_FALSE(fs::exists(out / "out.mp4"));
  }
  rec->events.clear();
  {  // phase 2: the encode reads at the source's own pace, so it is still running when cancelled
    EXPECT_EQ(tarv::download::start_download(*backend, pipeline("-re")), Json({{"ok", true}}));
    ASSERT_TRUE(
        rec->wait_until([](const std::string& n, const Json& a) { return n == "onProgress" && a[0] > 41; }, 180));
    EXPECT_EQ(backend->cancel_download()["action"], "cancelled");
    ASSERT_TRUE(rec->wait_for("onComplete"));
    ASSERT_TRUE(slot().worker_done_event.wait_for(30));
    expect_one_end();
    EXPECT_EQ(rec->all("onComplete")[0][2], true);
  }
}

// A download phase the runner refuses (an injected option, a text that cannot be split) ends the job once
// and at once, and never reads the code of the job before it.
TEST_F(Dispatch, RefusedDownloadPhaseEndsOnceWithoutWaiting) {
  MediaHost host = clip_host({"clip"});
  // A good job first, so that a stale code 0 would be there to reuse.
  EXPECT_EQ(tarv::download::start_download(*backend, "yt-dlp -o " + q(out / "a.%(ext)s") + " " + host.url("/clip.mp4")),
            Json({{"ok", true}}));
  ASSERT_TRUE(rec->wait_for("onComplete"));
  ASSERT_TRUE(slot().worker_done_event.wait_for(30));
  for (std::string bad :
       {"yt-dlp --exec \"touch " + (out / "pwned").string() + "\" -o " + q(out / "b.mp4") + " " + host.url("/clip.mp4"),
        "yt-dlp -o \"" + (out / "b.mp4").string() + " " + host.url("/clip.mp4")}) {
    rec->events.clear();
    for (std::string marker : {"|URL_MEDIA_PIPELINE| ffmpeg -i x -c copy " + q(out / "b.mkv")}) {
      auto job =
          std::async(std::launch::async, [&] { return tarv::download::start_download(*backend, bad + " " + marker); });
      ASSERT_EQ(job.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the pipeline must not hang";
      EXPECT_EQ(job.get(), Json({{"ok", false}, {"error", "Download failed"}}));
      expect_one_end();
      EXPECT_EQ(rec->all("onComplete")[0], Json::array({false, "", false}));
      EXPECT_TRUE(rec->logged("[Media Pipeline] Download failed with code -1"));
      EXPECT_FALSE(rec->logged("Phase 2"));
    }
  }
  EXPECT_FALSE(fs::exists(out / "pwned"));
  EXPECT_FALSE(fs::exists(out / "b.mkv"));
}

// Forms whose second phase belongs to conversions not in this build end the job once with a clear error,
// before anything is downloaded; the other early failures of the pipelines likewise.
TEST_F(Dispatch, PhasesNotAvailableAndEarlyFailuresEndOnce) {
  struct Case {
    std::string command, error;
  };
  std::string dl = "yt-dlp -o " + q(out / "x.%(ext)s") + " http://127.0.0.1:9/nothing";
  std::vector<Case> cases = {
      {"|GIF_LOCAL_PIPELINE|input=/a.mp4|output=/a.gif", download::GIF_UNAVAILABLE},
      {"|IMAGE_LOCAL_PIPELINE|input=/a.png|container=webp", download::IMAGE_UNAVAILABLE},
      {dl + " |GIF_PIPELINE|tempprefix=t|res=320", download::GIF_UNAVAILABLE},
      {dl + " |IMAGE_CONVERSION_PIPELINE|container=png", download::IMAGE_UNAVAILABLE},
      {dl + " |IMAGE_FRAMES_URL_PIPELINE|frame1=00:00:01", download::FRAMES_UNAVAILABLE},
      {"yt-dlp -o x.jpg http://127.0.0.1:9/p |IMAGE_CONVERSION_PIPELINE|container=png", "Missing output path"},
  };
  for (const auto& c : cases) {
    rec->events.clear();
    EXPECT_EQ(tarv::download::start_download(*backend, c.command), Json({{"ok", false}, {"error", c.error}}))
        << c.command;
    EXPECT_EQ(rec->count("onComplete"), 1u) << c.command;
    EXPECT_EQ(rec->all("onComplete")[0][0], false);
    EXPECT_EQ(rec->count("onProgress"), 0u);
  }
}

// The GIF pipeline hands the real video to the converter: not a partial, thumbnail or older file with the
// same prefix; the GIF is named from the title; the video (never the GIF) is deleted afterwards.
TEST_F(Dispatch, GifPipelinePicksTheRealDownloadAndDeletesOnlyIt) {
  MediaHost host = clip_host({"clip"});
  write_file(out / "tp_thumb.jpg", std::string(2'000'000, 'j'));  // bigger than the clip, but a picture
  write_file(out / "tp_other.mp4.part", std::string(1'000'000, 'p'));
  write_file(out / "tp_older.mp4", std::string(1'000'000, 'o'));  // an earlier job's file
  fs::last_write_time(out / "tp_older.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));
  Json seen;
  download::set_gif_converter([&](jobs::Backend& b, const Json& params, const jobs::ProgressRange& range) {
    seen = params;
    seen["range"] = Json::array({range.start, range.end});
    write_file(params["output_path"].get<std::string>(), "GIF89a");
    b._js_download_finished(0);
    return Json{{"ok", true}};
  });
  std::string cmd = "yt-dlp -f mp4 -o " + q(out / "tp_%(title)s.%(ext)s") + " " + host.url("/clip.mp4") +
                    " |GIF_PIPELINE|tempprefix=tp|output=" + (out / "x.gif").string() +
                    "|title=Caf%C3%A9%20CON%01|fps=0";
  EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
  EXPECT_EQ(seen["input_path"], (out / "tp_clip.mp4").string());
  EXPECT_EQ(seen["output_path"], (out / "Café CON_480_copy.gif").string());
  EXPECT_EQ(seen["clip_args"], "");
  EXPECT_EQ(seen["range"], Json::array({30, 100}));
  EXPECT_FALSE(fs::exists(out / "tp_clip.mp4"));
  EXPECT_TRUE(fs::exists(out / "Café CON_480_copy.gif"));
  EXPECT_TRUE(fs::exists(out / "tp_thumb.jpg"));
  EXPECT_TRUE(fs::exists(out / "tp_older.mp4"));
  EXPECT_TRUE(rec->logged("[GIF Pipeline] GIF created successfully!"));
  EXPECT_EQ(rec->count("onComplete"), 1u);
}

// gallery_dl_filename's output used as gallery-dl's -f template against a loopback direct link.
TEST_F(Dispatch, GalleryFileNamesWorkAsRealGalleryDlTemplates) {
  MediaHost host = clip_host({"pic"});
  struct Case {
    std::string title;
    bool numbered;
    std::string file;
  };
  std::vector<Case> cases = {
      {"Mon {titre}: été 🎉", false, "Mon {titre}_ été 🎉.png"},
      {"a/b\\c|d", true, "a_b_c_d.png"},  // a single direct link has no number
      {"CON", false, "_CON.png"},
      {"tab\there\x01", false, "tab here.png"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto tpl = linkrules::gallery_dl_filename(c.title, c.numbered);
    ASSERT_TRUE(tpl);
    auto r = run_command({"gallery-dl", "-D", dir.path().string(), "-f", *tpl, host.url("/pic.png")}, "", true);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir / c.file)) << *tpl << "\n" << r.output;
  }
}

// Plain command lines go to their tool and answer at once; the tool's name is optional for ffmpeg, and a
// text that does not begin exactly with "yt-dlp " is an ffmpeg command line.
TEST_F(Dispatch, PlainFormsReachTheirTool) {
  struct Case {
    std::string command;
    bool success;
  };
  const std::vector<Case> cases = {
      {"ffmpeg -y -f lavfi -i testsrc2=s=64x48:d=1 " + q(out / "a.mp4"), true},
      {"  -y -f lavfi -i testsrc2=s=64x48:d=1 " + q(out / "b.mp4"), true},
      {"YT-DLP -o " + q(out / "c.mp4") + " http://127.0.0.1:9/x", false},  // ffmpeg refuses these options
  };
  for (const auto& c : cases) {
    rec->events.clear();
    EXPECT_EQ(tarv::download::start_download(*backend, c.command), Json({{"ok", true}})) << c.command;
    ASSERT_TRUE(rec->wait_for("onComplete"));
    ASSERT_TRUE(slot().worker_done_event.wait_for(30));
    EXPECT_EQ(rec->all("onComplete")[0][0], c.success) << c.command;
  }
  EXPECT_EQ(probe(out / "a.mp4", "v:0"), "h264,64");
  EXPECT_EQ(probe(out / "b.mp4", "v:0"), "h264,64");
  EXPECT_FALSE(fs::exists(out / "c.mp4"));
}

// The image pipeline: the pictures of a link land in a temporary folder (gallery-dl, since a picture post is
// never trusted to yt-dlp), then go to the converter with the parameters; a failed conversion hand-over or a
// failed download leaves no temporary folder.
TEST_F(Dispatch, ImagePipelineHandsThePicturesOver) {
  MediaHost host = clip_host({"pic"});
  Json seen;
  download::set_image_converter([&](jobs::Backend& b, const Json& params, const jobs::ProgressRange& range) {
    seen = params;
    seen["range"] = Json::array({range.start, range.end});
    seen["exists"] = params["input_paths"].size() == 1 && fs::exists(params["input_paths"][0].get<std::string>());
    fs::remove_all(params["cleanup_temp_dir"].get<std::string>());
    b._js_download_finished(0);
    return Json{{"ok", true}};
  });
  std::string cmd =
      "yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " " + host.url("/pic.png") +
      " |IMAGE_CONVERSION_PIPELINE|container=webp|quality=80|gallery_title=My%20post|output_dir=/elsewhere";
  EXPECT_EQ(tarv::download::start_download(*backend, cmd), Json({{"ok", true}}));
  download::set_image_converter(nullptr);
  EXPECT_EQ(seen["exists"], true) << seen.dump();
  EXPECT_EQ(seen["container"], "webp");
  EXPECT_EQ(seen["quality"], "80");
  EXPECT_EQ(seen["output_dir"], out.path().string());
  EXPECT_EQ(seen["range"], Json::array({50, 100}));
  EXPECT_EQ(fs::path(seen["cleanup_temp_dir"].get<std::string>()).parent_path(), out.path());
  EXPECT_EQ(rec->count("onComplete"), 1u);

  // A link with nothing to download: the temporary folder goes, the job ends once.
  rec->events.clear();
  download::set_image_converter([](jobs::Backend&, const Json&, const jobs::ProgressRange&) {
    return Json{{"ok", true}};
  });
  std::string missing = "yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " " + host.url("/gone.png") +
                        " |IMAGE_CONVERSION_PIPELINE|container=webp";
  EXPECT_EQ(tarv::download::start_download(*backend, missing), Json({{"ok", false}, {"error", "Download failed"}}));
  download::set_image_converter(nullptr);
  expect_one_end();
  for (const auto& e : fs::directory_iterator(out.path())) ADD_FAILURE() << "left behind: " << e.path();
}

// A link whose name says nothing of its file ("/dl/clip", yt-dlp's "clip.unknown_video"): the file takes the
// server's name and its container's extension; a convert-after-download of such a link is named the same way
// and leaves no source. A link whose file name is taken by an unrelated file downloads beside it.
TEST_F(Dispatch, DownloadsAreNamedAfterWhatTheyAreAndNeverTakeAnotherFile) {
  RealSite::File clip, song;
  clip.body = song.body = read_file(media().clip());
  clip.name = "Holiday Clip.mp4";
  song.name = "Evening Song.mp4";
  clip.chunked = true;
  RealSite site({{"/dl/clip", clip}, {"/dl/song", song}, {"/a/clip.mp4", clip}}, {{"/watch/1", "/dl/clip"}});
  struct Case {
    std::string cmd;
    fs::path file;
  } cases[] = {
      {"yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " \"" + site.url("/watch/1") + "\"", out / "Holiday Clip.mp4"},
      {"yt-dlp -f \"ba/b\" -o " + q(out / "__temp_media_n1.%(ext)s") + " \"" + site.url("/dl/song") +
           "\" |URL_MEDIA_PIPELINE| ffmpeg -y -i " + q(out / "__temp_media_n1.%(ext)s") +
           " -vn -c:a libmp3lame -q:a 2 " + q(out / "video.mp3"),
       out / "Evening Song.mp3"},
  };
  for (const auto& c : cases) {
    rec->events.clear();
    EXPECT_EQ(tarv::download::start_download(*backend, c.cmd), Json({{"ok", true}}));
    ASSERT_TRUE(rec->wait_for("onComplete"));
    ASSERT_EQ(rec->all("onComplete")[0][0], true) << ::testing::PrintToString(rec->logs());
    ASSERT_TRUE(slot().worker_done_event.wait_for(30));
    EXPECT_EQ(rec->all("onOutputDetected"), std::vector<Json>{Json::array({c.file.string()})})
        << ::testing::PrintToString(rec->logs());
    EXPECT_TRUE(fs::exists(c.file));
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Holiday Clip.mp4", "Evening Song.mp3"}));

  // "clip.mp4" is an older, unrelated file: yt-dlp finds it in place, the download is made beside it.
  write_file(out / "clip.mp4", "unrelated");
  rec->events.clear();
  EXPECT_EQ(tarv::download::start_download(
                *backend, "yt-dlp -o " + q(out / "%(title)s.%(ext)s") + " \"" + site.url("/a/clip.mp4") + "\""),
            Json({{"ok", true}}));
  ASSERT_TRUE(rec->wait_for("onComplete"));
  ASSERT_EQ(rec->all("onComplete")[0][0], true) << ::testing::PrintToString(rec->logs());
  ASSERT_TRUE(slot().worker_done_event.wait_for(30));
  EXPECT_EQ(read_file(out / "clip.mp4"), "unrelated");
  EXPECT_EQ(fs::file_size(out / "clip (1).mp4"), fs::file_size(media().clip()));
  EXPECT_EQ(rec->all("onOutputDetected"), std::vector<Json>{Json::array({(out / "clip (1).mp4").string()})});
  EXPECT_TRUE(rec->logged("is already in the folder and was not made by this download"));
}
