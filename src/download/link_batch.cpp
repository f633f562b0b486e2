// start_video_info_batch: the cards of many links from one yt-dlp run, streamed to the page one by one
// (onVideoInfoResult), then onVideoInfoBatchDone exactly once. A block stops the run at once; a cookie or
// challenge failure gives one rerun without cookies for the links still waiting; cancel_video_info stops it.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "foundation/os_files.h"
#include "infocache/infocache.h"
#include "download/link_probe.h"
#include "download/link_probes.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "jobs/job_support.h"
#include "jobs/temp_job_files.h"
#include "plateforme/child_process.h"
#include "cookies/cookie_source.h"
#include "foundation/threads.h"

namespace tarv::download {

namespace fs = std::filesystem;
using jobs::Backend;
using jobs::with_utf8_output;
using jobs::write_temp_cookie_file;

namespace {

// Turns a list of links into cards on a background thread. start_video_info_batch hands the
// accepted links to a BatchWorker, whose run() calls run_once to start the tool. The child's
// callbacks put output lines into a shared queue; the worker's thread takes them out, and
// handle_line matches each record to a waiting link and sends its card. pending_ is the ledger of
// unanswered links: emit removes an entry before sending, and whatever remains when the runs are
// over gets a failure card.
struct BatchTarget {
  Json id;
  std::string url;
};

// Only blocked is shared between threads. The two flags are read and written by the worker's
// thread alone and need no lock. The error reader takes mu while it already holds the run's own
// mutex, so code holding mu must not then lock the run's mutex.
struct BatchState {
  std::optional<std::string> blocked;  // written by the run's reader, read by the worker (under `mu`)
  bool cancelled = false;
  bool cookies_failed = false;
  std::mutex mu;
};

class BatchWorker {
 public:
  BatchWorker(LinkProbes& probes, Backend& b, Json batch_id, std::vector<std::pair<Json, std::string>> accepted,
              bool skip_cookies)
      : probes_(probes), b_(b), batch_id_(std::move(batch_id)), skip_cookies_(skip_cookies) {
    for (auto& [id, url] : accepted) all_.push_back({id, url});
  }

  void run() {
    // Remembers the cancel counter at the start; any later change of it means this batch was
    // cancelled.
    gen_ = probes_._cancel_generation();
    for (const auto& t : all_) {
      // Keeps one pending entry per id: a repeated id keeps its first place but takes the later
      // link. Ids 1, 2, 1 with links a, b, c become 1 with c, then 2 with b.
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const BatchTarget& p) { return p.id == t.id; });
      if (it != pending_.end()) it->url = t.url;
      else pending_.push_back(t);
    }
    try {
      // Links that are not http(s) never reach the tool: their cards fail at once.
      std::vector<BatchTarget> runnable;
      for (const auto& t : all_) {
        if (download::probe_link(Json(t.url))) runnable.push_back({t.id, *download::probe_link(Json(t.url))});
      }
      // Loops over a copy, as the later loops do, because emit erases from pending_ and would
      // invalidate the iteration.
      for (const auto& p : std::vector<BatchTarget>(pending_))
        if (!download::probe_link(Json(p.url))) emit(p.id, fail("Only http:// and https:// links can be read"));
      // Pending links take the form that is passed to the tool, so match_target can compare them
      // with the address the tool reports back.
      for (auto& p : pending_) p.url = download::probe_link(Json(p.url)).value_or(p.url);
      std::vector<std::string> lines;
      if (!runnable.empty()) lines = run_once(runnable, !skip_cookies_);
      std::string joined;
      for (const auto& l : lines) joined += l + "\n";
      // All error lines are searched as one text, so "could not copy" and "cookie" may stand on
      // different lines.
      std::string low = foundation::ascii_lower(joined);
      auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
      bool cookie_problem = (has("could not copy") && has("cookie")) || has("cookies are no longer valid") ||
                            has("rotated in the browser") || has("signature solving failed") ||
                            has("n challenge solving failed");
      // The rerun takes only links without a card, and only if the first run was allowed cookies.
      // A block or a cancel rules it out. Its error lines replace the first run's, so the messages
      // below come from the latest attempt.
      if (!pending_.empty() && cookie_problem && !skip_cookies_ && !blocked() && !cancelled_now()) {
        // Set before the rerun, because handle_line passes the flag on when it summarizes each
        // record.
        state_.cookies_failed = true;
        lines = run_once(pending_, false);
      }
      // A cancel is tested before a block, so when both happened the remaining cards say
      // cancelled.
      if (cancelled_now()) {
        state_.cancelled = true;
        for (const auto& p : std::vector<BatchTarget>(pending_)) emit(p.id, fail("Cancelled", "cancelled", true));
      } else if (auto reason = blocked()) {
        for (const auto& p : std::vector<BatchTarget>(pending_))
          emit(p.id, fail("YouTube is blocking requests", "blocked", *reason));
      } else {
        // Each unanswered YouTube link looks for ERROR: lines naming its video id, and the last
        // such line wins. If no error text comes out of that, the card says "no result".
        for (const auto& p : std::vector<BatchTarget>(pending_)) {
          auto vid = linkrules::youtube_video_id(p.url);
          std::string chosen;
          if (vid) {
            for (const auto& l : lines)
              if (l.rfind("ERROR:", 0) == 0 && l.find(*vid) != std::string::npos) chosen = l;
          }
          std::string error = linkrules::extract_ytdlp_error(chosen, "");
          if (error.empty()) error = "no result";
          emit(p.id, fail(error));
        }
      }
    } catch (const std::exception& e) {
      for (const auto& p : std::vector<BatchTarget>(pending_)) emit(p.id, fail(e.what()));
    } catch (...) {
      for (const auto& p : std::vector<BatchTarget>(pending_)) emit(p.id, fail("Unexpected failure"));
    }
    // Placed after the catch blocks, so the page hears that the batch is over after a failure too,
    // and after the cards of the links that were left.
    Json done = Json::object();
    auto reason = blocked();
    done["blocked"] = reason ? Json(*reason) : Json(nullptr);
    done["cancelled"] = state_.cancelled;
    b_._call_react_callback("onVideoInfoBatchDone", Json::array({batch_id_, done}));
  }

 private:
  bool cancelled_now() const { return probes_._cancel_generation() != gen_; }
  std::optional<std::string> blocked() {
    std::lock_guard l(state_.mu);
    return state_.blocked;
  }

  Json fail(const std::string& error, const char* extra_key = nullptr, const Json& extra = nullptr) {
    Json card = video_info_failure(error);
    if (extra_key) card[extra_key] = extra;
    return card;
  }

  // Answers an id at most once: a second record for the same id finds no pending entry and is
  // dropped. The entry is erased before id is used in the callback, so id must not refer to an
  // element of pending_.
  void emit(const Json& id, const Json& info) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const BatchTarget& p) { return p.id == id; });
    if (it == pending_.end()) return;
    pending_.erase(it);
    b_._call_react_callback("onVideoInfoResult", Json::array({batch_id_, id, info}));
  }

  // Finds the waiting link for a record. The first non-empty value of original_url and webpage_url
  // is compared with the pending links; if none is equal, the record's id is compared with their
  // YouTube video ids. This still matches a link whose address the tool reports in another form.
  // No match, for instance because the link was already answered, gives nullopt.
  std::optional<Json> match_target(const Json& rec) {
    std::string link;
    for (const char* k : {"original_url", "webpage_url"}) {
      auto it = rec.find(k);
      if (it != rec.end() && foundation::py_truth(*it)) {
        link = it->is_string() ? it->get<std::string>() : foundation::py_str(*it);
        break;
      }
    }
    for (const auto& p : pending_)
      if (p.url == link) return p.id;
    auto id = rec.find("id");
    if (id != rec.end() && id->is_string() && !id->get<std::string>().empty()) {
      for (const auto& p : pending_)
        if (linkrules::youtube_video_id(p.url) == std::optional<std::string>(id->get<std::string>())) return p.id;
    }
    return std::nullopt;
  }

  // One yt-dlp run for `targets`; the error lines it wrote.
  std::vector<std::string> run_once(const std::vector<BatchTarget>& targets, bool use_cookies) {
    auto cmd = download::ytdlp_probe_command(false);
    // --no-playlist keeps a video link that also names a playlist to that one video, and
    // --no-abort-on-error lets the other links go on when one fails.
    cmd.insert(cmd.end(), {"--no-playlist", "--no-abort-on-error"});
    std::optional<std::string> jar_txt, jar_path;
    if (use_cookies) {
      // One run has one set of cookies, so the first link decides the source for all targets.
      const std::string& first = targets.front().url;
      auto source = cookies::select_cookie_source(first, std::nullopt, true, true);
      auto resolved = source.cookies_txt;
      if (resolved && !resolved->empty()) {
        if (auto f = write_temp_cookie_file("batch", *resolved)) {
          jar_path = foundation::path_to_utf8(*f);
          cmd.insert(cmd.end(), {"--cookies", *jar_path});
          jar_txt = resolved;
        }
      }
      if (!jar_path) {
        // There was cookie text but no file could be written for it, so the source is chosen again
        // with different flags before the browser options are considered.
        if (resolved && !resolved->empty()) source = cookies::select_cookie_source(first, std::nullopt, false, true);
        if (source.browser_spec && !source.browser_spec->empty()) {
          auto extra = cookies::get_default_cookie_args().first;
          cmd.insert(cmd.end(), extra.begin(), extra.end());
        }
      }
    }
    // Holds a reference to jar_path and removes the file on every return. It is declared before
    // the child process, so it is destroyed after it and the file outlasts the run.
    struct Cleanup {
      std::optional<std::string>& path;
      ~Cleanup() {
        if (!path) return;
        std::error_code ec;
        fs::remove(foundation::path_from_utf8(*path), ec);
      }
    } cleanup{jar_path};
    cmd.push_back("--");
    bool any_youtube = false;
    for (const auto& t : targets) {
      cmd.push_back(t.url);
      any_youtube = any_youtube || linkrules::is_youtube_url(t.url);
    }
    // Both tags are made from the finished command, before it is started. handle_line uses the
    // first for storing YouTube records and the second, which also takes in the cookie text, for
    // records stored by link.
    const std::string auth_tag = infocache::_info_json_auth_tag(cmd);
    const std::string url_tag = infocache::info_json_auth_tag_for(cmd, jar_txt);

    // The meeting point of the child's callbacks and the worker. The callbacks hold it by
    // shared_ptr, so it stays valid for as long as they exist. The two splitters keep an
    // unfinished line from one chunk of bytes to the next.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::string> lines;
      bool out_done = false;
      bool kill_requested = false;
      std::vector<std::string> err_lines;
      plateforme::LineSplitter out_split, err_split;
    };
    auto sh = std::make_shared<Shared>();
    auto state = &state_;
    plateforme::ChildSpec spec;
    spec.argv = with_utf8_output(cmd);
    std::error_code ec;
    fs::path base = foundation::app_paths().base_dir;
    if (!base.empty() && fs::is_directory(base, ec)) spec.working_dir = base;
    // Makes Python write its output as UTF-8 whatever the system's code page is.
    spec.env = {{"PYTHONIOENCODING", std::string("utf-8")}, {"PYTHONUTF8", std::string("1")}};
    spec.on_out_bytes = [sh](std::string_view bytes) {
      std::lock_guard l(sh->mu);
      sh->out_split.feed(bytes,
                         [&](std::string&& raw) { sh->lines.push_back(plateforme::utf8_with_replacement(raw)); });
      sh->cv.notify_all();
    };
    // A last line without a line break is flushed before out_done is set, so the worker cannot see
    // the end without also seeing that line.
    spec.on_output_end = [sh] {
      std::lock_guard l(sh->mu);
      sh->out_split.finish([&](std::string&& raw) { sh->lines.push_back(plateforme::utf8_with_replacement(raw)); });
      sh->out_done = true;
      sh->cv.notify_all();
    };
    // Shared by the reader: keeps `state` valid through `sh` only while this run lasts (the run waits below).
    spec.on_err_bytes = [sh, state, any_youtube](std::string_view bytes) {
      std::lock_guard l(sh->mu);
      sh->err_split.feed(bytes, [&](std::string&& raw) {
        std::string line = plateforme::utf8_with_replacement(raw);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        sh->err_lines.push_back(line);
        if (!any_youtube) return;
        if (auto reason = linkrules::ytdlp_block_reason(line)) {
          std::lock_guard s(state->mu);
          if (!state->blocked) {
            state->blocked = reason;
            // The callback only asks for the kill and wakes the worker, which does the killing on
            // its own thread. The first reason found is kept.
            sh->kill_requested = true;
            sh->cv.notify_all();
          }
        }
      });
    };
    std::string error;
    std::shared_ptr<plateforme::ChildProcess> proc(plateforme::ChildProcess::start(std::move(spec), &error));
    if (!proc) {
      for (const auto& t : targets) emit(t.id, fail(error.empty() ? "yt-dlp could not be started" : error));
      return {};
    }
    probes_._track(proc);
    struct Unregister {
      LinkProbes& probes;
      std::shared_ptr<plateforme::ChildProcess> p;
      ~Unregister() { probes._untrack(p); }
    } unregister{probes_, proc};
    // The time budget grows with the links: 25 seconds each plus 30, so 4 links get 130 seconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(25 * static_cast<long>(targets.size()) + 30);
    bool killed = false;
    for (;;) {
      std::string line;
      {
        std::unique_lock l(sh->mu);
        sh->cv.wait_until(l, deadline,
                          [&] { return !sh->lines.empty() || sh->out_done || (sh->kill_requested && !killed); });
        // Once killed is set, the request no longer satisfies the wait, and the loop goes on to
        // take the lines already queued. The lock is released before the kill so that the
        // callbacks, which need it, are not held up.
        if (sh->kill_requested && !killed) {
          killed = true;
          l.unlock();
          proc->kill();
          continue;
        }
        if (sh->lines.empty()) {
          // The end is tested only when the queue is empty, so lines that arrived before it are
          // still handled.
          if (sh->out_done) break;
          if (std::chrono::steady_clock::now() >= deadline && !killed) {
            killed = true;
            l.unlock();
            proc->kill();  // the watchdog: the run took longer than its budget
          }
          continue;
        }
        line = std::move(sh->lines.front());
        sh->lines.pop_front();
      }
      // Runs without the lock, so building a card does not stop the reader from queueing more
      // lines.
      handle_line(line, auth_tag, url_tag, jar_txt);
    }
    auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    // The child gets what is left of the budget plus 5 seconds to exit: with 12 seconds left it
    // gets 17, past the deadline just 5. After that it is killed and given 10 more.
    if (!proc->wait(std::max(left, 0.0) + 5)) {
      proc->kill();
      proc->wait(10);
    }
    // The lock is held until the error lines are copied into the return value, because the error
    // callback writes to the same list.
    std::lock_guard l(sh->mu);
    sh->err_split.finish([&](std::string&& raw) { sh->err_lines.push_back(plateforme::utf8_with_replacement(raw)); });
    return sh->err_lines;
  }

  void handle_line(const std::string& line, const std::string& auth_tag, const std::string& url_tag,
                   const std::optional<std::string>& jar_txt) {
    // After a cancel the remaining output is ignored, which leaves those links pending for run()
    // to answer as cancelled.
    if (linkrules::strip(line).empty() || cancelled_now()) return;
    auto rec = foundation::parse_json(line);
    if (!rec || !rec->is_object()) return;
    auto id = match_target(*rec);
    if (!id) return;
    std::string link;
    for (const auto& p : pending_)
      if (p.id == *id) link = p.url;
    if (linkrules::is_youtube_url(link)) infocache::store_info_json(line, auth_tag);
    Json card =
        probes_._summarize_video_info_output(b_, link, line, std::nullopt, false, state_.cookies_failed, jar_txt);
    // Other sites' records are stored only when the card is ok and does not look like an image
    // gallery. YouTube records were already stored above, whatever their card says.
    if (card.value("ok", false) && !card.value("looksLikeImageGallery", false) && !linkrules::is_youtube_url(link))
      infocache::store_url_info_json(link, line, url_tag);
    emit(*id, card);
  }

  // Held by reference and used from a detached thread, so both objects must outlive the batch.
  LinkProbes& probes_;
  Backend& b_;
  Json batch_id_;
  bool skip_cookies_;
  uint64_t gen_ = 0;
  std::vector<BatchTarget> all_;
  std::vector<BatchTarget> pending_;
  BatchState state_;
};

}  // namespace

// Starts the batch and returns at once; the cards and the closing callback come later from the
// worker's thread. If nothing is accepted or the thread cannot start, the closing callback is sent
// from here, so the page is not left waiting.
Json LinkProbes::start_video_info_batch(Backend& b, const Json& batch_id, const Json& targets,
                                        const Json& skip_cookies) {
  auto accepted = accepted_batch_targets(targets);
  if (accepted.empty()) {
    b._call_react_callback("onVideoInfoBatchDone",
                           Json::array({batch_id, Json{{"blocked", nullptr}, {"cancelled", false}}}));
    return Json{{"ok", true}, {"count", 0}};
  }
  // Read now because accepted is moved into the worker below.
  const size_t count = accepted.size();
  // Counted before the thread starts, so its decrement cannot come first. Each increment is paired
  // with one decrement: at the thread's end, or in the catch below if it never started.
  runs_.with([](Runs& r) { ++r.active_batches; });
  auto worker =
      std::make_shared<BatchWorker>(*this, b, batch_id, std::move(accepted), foundation::py_truth(skip_cookies));
  try {
    foundation::start_thread("link-batch", [this, worker] {
      try {
        worker->run();
      } catch (...) {
        // The worker answers its own failures; the count below must still go down.
      }
      runs_.with([](Runs& r) { --r.active_batches; });
    }).detach();
  } catch (const std::exception& e) {
    runs_.with([](Runs& r) { --r.active_batches; });
    b._call_react_callback("onVideoInfoBatchDone",
                           Json::array({batch_id, Json{{"blocked", nullptr}, {"cancelled", false}}}));
    return Json{{"ok", false}, {"error", e.what()}};
  }
  return Json{{"ok", true}, {"count", count}};
}

}  // namespace tarv::download
