// Link probes as the page reaches them: link cards, playlists, gallery posts, batches of cards, and their
// cancel. The state they share lives here: the live tool processes (killed together on cancel), the cancel
// generation, and the coalesced tool runs (one run per key among concurrent callers; a result `keep`
// accepts is handed out again for 600 s). The program keeps one (app::link_probes()); the Backend each
// method is given is the page it calls back and the log it writes to, and it must outlive the call (for
// a batch, until stop() or onVideoInfoBatchDone). Each method blocks its caller's thread for its tool
// runs, except start_video_info_batch, which answers at once. Never throw.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "jobs/backend.h"
#include "foundation/guarded.h"
#include "jobs/fwd.h"
#include "plateforme/fwd.h"

namespace tarv::download {

class LinkProbes {
 public:
  LinkProbes() = default;
  // Stops every probe first (stop()).
  ~LinkProbes();
  LinkProbes(const LinkProbes&) = delete;
  LinkProbes& operator=(const LinkProbes&) = delete;

  // The finished-process record of one probe tool run, shared read-only by every caller of that run.
  struct FinishedRun {
    std::vector<std::string> args;  // the argument list run (before the UTF-8 output options)
    int returncode = -1;            // -1 after a time-out
    std::string stdout_text;
    std::string stderr_text;
  };
  using RunResult = std::shared_ptr<const FinishedRun>;

  Json probe_gallery_post(const Json& url, const Json& cookies_txt = nullptr);
  Json get_gallery_post_preview(jobs::Backend& b, const Json& url, const Json& cookies_txt = nullptr,
                                const Json& quoted = false);
  Json cancel_video_info();
  // Answers at once; the cards follow as onVideoInfoResult, then onVideoInfoBatchDone once.
  Json start_video_info_batch(jobs::Backend& b, const Json& batch_id, const Json& targets,
                              const Json& skip_cookies = false);
  Json get_playlist_urls(const Json& playlist_url);
  Json get_video_info(jobs::Backend& b, const Json& url, const Json& skip_cookies = false,
                      const Json& playlist_item_index = nullptr, const Json& cookies_txt = nullptr);
  // Cancels every probe and waits (a bounded while) for the batch workers to end, so none outlives the
  // Backend it calls back.
  void stop();

  // One probe run per key among concurrent callers; a result `keep` accepts is handed out again for 600 s.
  RunResult _coalesced_run(const std::vector<std::string>& key, const std::function<RunResult()>& runner,
                           const std::function<bool(const FinishedRun&)>& keep);
  Json _summarize_video_info_output(jobs::Backend& b, const std::string& url, const std::string& output,
                                    std::optional<long long> playlist_item_index = std::nullopt,
                                    bool is_playlist_url = false, bool cookies_failed = false,
                                    const std::optional<std::string>& cookies_txt = std::nullopt);
  std::pair<bool, Json> _amplify_video_is_own_media(jobs::Backend& b, const std::string& url,
                                                    const std::optional<std::string>& cookies_txt = std::nullopt);

  // A probe process is one of the cancellable ones while it runs.
  void _track(const std::shared_ptr<plateforme::ChildProcess>& proc);
  void _untrack(const std::shared_ptr<plateforme::ChildProcess>& proc);
  // Removes a kept run so that it is not handed out again (a cancelled probe's run).
  void _drop_memo_run(const std::vector<std::string>& key);
  // The cancel generation: a probe that started under another one was cancelled.
  uint64_t _cancel_generation() const { return cancel_gen_.load(); }
  // The live probe processes (a copy).
  std::vector<std::shared_ptr<plateforme::ChildProcess>> _live_processes();

 private:
  Json failure_card(jobs::Backend& b, const std::string& url, const FinishedRun& result,
                    const std::optional<std::string>& cookies_txt);
  struct InflightSlot {
    std::shared_ptr<jobs::Event> event;
    foundation::Guarded<RunResult> result;
  };
  struct Runs {
    std::vector<std::shared_ptr<plateforme::ChildProcess>> procs;       // live probe processes
    std::map<std::string, std::pair<double, RunResult>> run_memo;       // kept results by key, wall-clock time
    std::map<std::string, std::shared_ptr<InflightSlot>> run_inflight;  // one slot per run in flight
    int active_batches = 0;                                             // batch workers still running
  };
  foundation::Guarded<Runs> runs_;
  std::atomic<uint64_t> cancel_gen_{0};
};

}  // namespace tarv::download
