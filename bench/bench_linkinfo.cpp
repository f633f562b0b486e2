// Link probes against the tools alone, on a loopback host of JSON-LD pages: get_video_info beside a bare
// `yt-dlp --dump-json`; a 10-link batch beside 10 single probes and beside one bare 10-link yt-dlp run, with
// the time to its first card; and a download that loads the probe's info JSON beside one that extracts again.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/listening.h"
#include "jobs/backend.h"
#include "jobs/page_sink.h"
#include "support/backend_setup.h"
#include "support/test_support.h"
#include "bench_timing.h"

using tarv::Json;
using Clock = std::chrono::steady_clock;

using tarv::bench::seconds_of;
using tarv::bench::seconds_since;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Sink : public tarv::jobs::PageSink {
 public:
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    std::lock_guard l(mu);
    if (name == "onVideoInfoResult" && ++results == 1) first = Clock::now();
    if (name == "onVideoInfoBatchDone") done = true;
    if (name == "onComplete") completed = true;
    (void)args;
    cv.notify_all();
  }
  template <class P>
  void wait(P pred) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(600), pred);
  }
  void reset() {
    std::lock_guard l(mu);
    results = 0;
    done = completed = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  int results = 0;
  bool done = false, completed = false;
  Clock::time_point first;
};

}  // namespace

int main() {
  tarv::testing::TempDir data, out, media;
  tarv::testing::use_data_folder(data.path());
  tarv::testing::use_system_tools();
  auto clip = media / "clip.mp4";
  tarv::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:d=2", "-c:v",
                              "libx264", "-pix_fmt", "yuv420p", clip.string()});
  const std::string clip_bytes = tarv::testing::read_file(clip);
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  auto base = "http://127.0.0.1:" + std::to_string(port);
  server.Get(R"(/p/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html><head><script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Clip " +
                        req.matches[1].str() + "\",\"duration\":\"PT2S\",\"contentUrl\":\"" + base +
                        "/clip.mp4\",\"width\":640,\"height\":360}</script></head><body></body></html>",
                    "text/html");
  });
  server.Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(clip_bytes, "video/mp4"); });
  std::thread th = tarv::foundation::start_listening("test-server", server);

  auto sink = std::make_shared<Sink>();
  tarv::jobs::Backend backend(sink);
  int serial = 0;
  auto link = [&] { return base + "/p/" + std::to_string(++serial); };
  const int rounds = 3;

  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    std::string a = link(), b = link();
    ours.push_back(seconds_of([&] { backend.get_video_info(a); }));
    bare.push_back(seconds_of([&] {
      tarv::testing::run_command({"/usr/bin/yt-dlp", "--dump-json", "--no-download", "--no-warnings", "--", b});
    }));
  }
  std::printf("get_video_info            %.2f s   bare yt-dlp --dump-json  %.2f s   ratio %.2f (goal <= 1.05)\n",
              median(ours), median(bare), median(ours) / median(bare));

  std::vector<double> batch, singles, bare10, first_card;
  for (int i = 0; i < rounds; ++i) {
    Json targets = Json::array();
    for (int k = 0; k < 10; ++k) targets.push_back(Json{{"id", k}, {"url", link()}});
    sink->reset();
    auto t0 = Clock::now();
    backend.start_video_info_batch("b", targets);
    sink->wait([&] { return sink->done; });
    batch.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    first_card.push_back(std::chrono::duration<double>(sink->first - t0).count());
    singles.push_back(seconds_of([&] {
      for (int k = 0; k < 10; ++k) backend.get_video_info(link());
    }));
    std::vector<std::string> cmd = {"/usr/bin/yt-dlp", "--dump-json", "--no-download", "--no-warnings", "--no-playlist",
                                    "--no-abort-on-error", "--"};
    for (int k = 0; k < 10; ++k) cmd.push_back(link());
    bare10.push_back(seconds_of([&] { tarv::testing::run_command(cmd); }));
  }
  std::printf("10-link batch             %.2f s   10 single probes  %.2f s   speed-up %.1fx (goal >= 5x)\n",
              median(batch), median(singles), median(singles) / median(batch));
  std::printf("10-link batch             %.2f s   one bare 10-link yt-dlp run  %.2f s   ratio %.2f (goal <= 1.1)\n",
              median(batch), median(bare10), median(batch) / median(bare10));
  std::printf("time to the first card    %.2f s\n", median(first_card));

  std::vector<double> reused, fresh;
  for (int i = 0; i < rounds; ++i) {
    std::string a = link(), b = link();
    backend.get_video_info(a);
    for (auto [l, v] : {std::pair{a, &reused}, std::pair{b, &fresh}}) {
      sink->reset();
      v->push_back(seconds_of([&] {
        backend.run_ytdlp(Json::array({"-o", (out.path() / "%(id)s.%(ext)s").string(), "--force-overwrites", l}));
        sink->wait([&] { return sink->completed; });
      }));
    }
  }
  std::printf("download with reused info %.2f s   without  %.2f s   ratio %.2f\n", median(reused), median(fresh),
              median(reused) / median(fresh));
  server.stop();
  th.join();
  return 0;
}
