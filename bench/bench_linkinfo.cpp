// Link probes against the tools alone, on a loopback host of JSON-LD pages, in interleaved pairs (medians with
// min-max, the load printed): get_video_info beside a bare `yt-dlp --dump-json` (goal <= 1.05); a 10-link batch
// beside 10 single probes (goal: 5x faster) and beside one bare 10-link yt-dlp run (goal <= 1.1), with the time
// to its first card; and a download that loads the probe's info JSON beside one that extracts again. Each run
// asks for links never asked before. BENCH_PAIRS sets the pairs (default 5). Run: build/bench/bench_linkinfo
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/listening.h"
#include "download/link_probes.h"
#include "jobs/backend.h"
#include "jobs/page_sink.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"
#include "bench_timing.h"

using tarv::Json;
using Clock = std::chrono::steady_clock;

using namespace tarv::bench;

namespace {

// The main thread starts a job, then blocks in wait() until deliver() has recorded the event it
// needs. mu guards the counter, the flags and the time stamp, and one Sink serves every run, so
// each run clears it first.
class Sink : public tarv::jobs::PageSink {
 public:
  void deliver(std::string_view name, const Json& args, const std::string&) override {
    std::lock_guard l(mu);
    // The && stops at a different name, so results counts only onVideoInfoResult. Only the first
    // one after a reset() stamps the time: the count goes 0 to 1 there, and a second result makes
    // it 2.
    if (name == "onVideoInfoResult" && ++results == 1) first = Clock::now();
    if (name == "onVideoInfoBatchDone") done = true;
    if (name == "onComplete") completed = true;
    (void)args;
    // Every event wakes the waiter, even one that changes no flag; the predicate decides whether
    // the wait is over.
    cv.notify_all();
  }
  // pred runs with mu held, so it may read the fields directly but must not lock mu itself. The
  // wait lasts at most 600 seconds.
  template <class P>
  void wait(P pred) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(600), pred);
  }
  // Call this before starting a job: a done or completed left over from the previous run would end
  // the next wait at once. first keeps its old value until the next first result overwrites it.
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
  // Binding comes before listening because the port the system picks is part of base, which the
  // pages and links are built from.
  int port = server.bind_to_any_port("127.0.0.1");
  auto base = "http://127.0.0.1:" + std::to_string(port);
  // The captured part of the path becomes the title, so /p/7 is named "Clip 7". Every page points
  // to the same clip. The handlers hold base and clip_bytes by reference, so both must outlive the
  // listening thread.
  server.Get(R"(/p/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(
        "<html><head><script "
        "type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Clip " +
            req.matches[1].str() + "\",\"duration\":\"PT2S\",\"contentUrl\":\"" + base +
            "/clip.mp4\",\"width\":640,\"height\":360}</script></head><body></body></html>",
        "text/html");
  });
  server.Get("/clip.mp4",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(clip_bytes, "video/mp4"); });
  std::thread th = tarv::foundation::start_listening("test-server", server);

  auto sink = std::make_shared<Sink>();
  tarv::jobs::Backend backend(sink);
  tarv::download::LinkProbes probes;
  int serial = 0;
  // The counter rises before use: the untimed call gets /p/1 and no later call repeats a number.
  auto link = [&] { return base + "/p/" + std::to_string(++serial); };
  const int pairs = pairs_from_env(5);
  print_start("bench_linkinfo", pairs);
  // A first call, untimed: yt-dlp's files in the system's cache for both sides.
  probes.get_video_info(backend, link());

  compare("get_video_info of a JSON-LD page", pairs,
          Side{"get_video_info", [&] { probes.get_video_info(backend, link()); }},
          Side{"bare yt-dlp --dump-json",
               [&] {
                 tarv::testing::run_command(
                     {"/usr/bin/yt-dlp", "--dump-json", "--no-download", "--no-warnings", "--", link()});
               }},
          Goal::at_most(1.05));

  // Two pairs fewer than the first row, but at least one: 5 gives 3, and 1 or 2 gives 1.
  const int batch_pairs = std::max(1, pairs - 2);
  std::vector<double> first_card;
  // This side returns its own seconds: building the targets and clearing the sink happen before t0
  // and stay out of the figure. Both comparisons below use it, so first_card gathers values from
  // both.
  auto batch = Side{"a 10-link batch", {}, {}, [&] {
                      Json targets = Json::array();
                      for (int k = 0; k < 10; ++k) targets.push_back(Json{{"id", k}, {"url", link()}});
                      sink->reset();
                      auto t0 = Clock::now();
                      probes.start_video_info_batch(backend, "b", targets);
                      sink->wait([&] { return sink->done; });
                      first_card.push_back(std::chrono::duration<double>(sink->first - t0).count());
                      return seconds_since(t0);
                    }};
  compare("10 links", batch_pairs, batch,
          Side{"10 single get_video_info",
               [&] {
                 for (int k = 0; k < 10; ++k) probes.get_video_info(backend, link());
               }},
          Goal::faster(5.0));
  compare("10 links", batch_pairs, batch,
          Side{"one bare 10-link yt-dlp run",
               [&] {
                 // --no-abort-on-error lets yt-dlp go on to the remaining links when one fails.
                 std::vector<std::string> cmd = {
                     "/usr/bin/yt-dlp",     "--dump-json", "--no-download", "--no-warnings", "--no-playlist",
                     "--no-abort-on-error", "--"};
                 for (int k = 0; k < 10; ++k) cmd.push_back(link());
                 tarv::testing::run_command(cmd);
               }},
          Goal::at_most(1.1));
  std::printf("  time to the first card %s\n", spread_text(spread_of(first_card)).c_str());

  // Carries the link from the probing step to the download, so the probe has to run before each
  // download that reads it.
  std::string probed;
  compare("a download after its link card", batch_pairs,
          Side{"run_ytdlp loading the card's info JSON",
               [&] {
                 sink->reset();
                 // --force-overwrites makes yt-dlp write the file again even when an earlier run
                 // left one of the same name in out.
                 backend.run_ytdlp(
                     Json::array({"-o", (out.path() / "%(id)s.%(ext)s").string(), "--force-overwrites", probed}));
                 sink->wait([&] { return sink->completed; });
               },
               [&] {
                 probed = link();
                 probes.get_video_info(backend, probed);
               }},
          Side{"run_ytdlp extracting again", [&] {
                 // A link fresh from link() has had no probe, unlike the one on the other side.
                 sink->reset();
                 backend.run_ytdlp(
                     Json::array({"-o", (out.path() / "%(id)s.%(ext)s").string(), "--force-overwrites", link()}));
                 sink->wait([&] { return sink->completed; });
               }});
  print_end();
  // stop() ends the listening loop, which lets join() return; joining first would block forever.
  server.stop();
  th.join();
  return 0;
}
