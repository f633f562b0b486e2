// Tool runs of link probes: one process per identical run in flight, kept results reused for 600 s, and the
// cancel that kills every live probe process with its tree.
#include <chrono>
#include <mutex>
#include <thread>

#include "download/link_probe.h"
#include "download/link_probes.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "jobs/job_support.h"
#include "plateforme/child_process.h"
#include "linkrules/links.h"
#include "tools/tool_paths.h"
#include "tools/tool_probe.h"

namespace tarv::download {

namespace fs = std::filesystem;

namespace {

constexpr double INFO_RUN_MEMO_TTL_S = 600;
constexpr double JOIN_WAIT_S = 90;
// 64 MiB, applied to standard output and standard error separately.
constexpr size_t PROBE_OUTPUT_MAX_BYTES = 64u << 20;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The zero byte after each part keeps the boundaries: {"a", "bc"} and {"ab", "c"} would otherwise
// give the same key.
std::string key_text(const std::vector<std::string>& key) {
  std::string out;
  for (const auto& k : key) {
    out += k;
    out.push_back('\0');
  }
  return out;
}

}  // namespace

// Blocks until the process ends or times out. A failed start is reported through start_error, with
// started left as it was.
ToolRun run_tool_probe(const std::vector<std::string>& argv, double timeout_s, LinkProbes* probes) {
  ToolRun run;
  plateforme::ChildSpec spec;
  spec.argv = jobs::with_utf8_output(argv);
  spec.env = {{"PYTHONIOENCODING", std::string("utf-8")}, {"PYTHONUTF8", std::string("1")}};
  std::error_code ec;
  fs::path base = foundation::app_paths().base_dir;
  if (!base.empty() && fs::is_directory(base, ec)) spec.working_dir = base;
  spec.timeout_s = timeout_s;
  // The buffers and their mutex are shared with the callbacks, so they stay valid for as long as
  // the process object holds those callbacks.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  spec.on_out_bytes = [out, mu](std::string_view b) {
    std::lock_guard l(*mu);
    // Bytes past the limit are dropped while the callback keeps accepting them, so a talkative
    // tool is cut short in the result but not stopped.
    if (out->size() < PROBE_OUTPUT_MAX_BYTES) out->append(b.substr(0, PROBE_OUTPUT_MAX_BYTES - out->size()));
  };
  spec.on_err_bytes = [err, mu](std::string_view b) {
    std::lock_guard l(*mu);
    if (err->size() < PROBE_OUTPUT_MAX_BYTES) err->append(b.substr(0, PROBE_OUTPUT_MAX_BYTES - err->size()));
  };
  std::string error;
  std::shared_ptr<plateforme::ChildProcess> proc(plateforme::ChildProcess::start(std::move(spec), &error));
  if (!proc) {
    run.start_error = error.empty() ? "The program could not be started" : error;
    return run;
  }
  run.started = true;
  // While tracked, the process can be found and killed by cancel_video_info and stop; the wait
  // below then returns.
  if (probes) probes->_track(proc);
  auto exit = proc->wait();
  if (probes) probes->_untrack(proc);
  std::lock_guard l(*mu);
  // Converted only once complete, since a character may be split between two chunks or by the size
  // limit.
  run.out = plateforme::utf8_with_replacement(*out);
  run.err = plateforme::utf8_with_replacement(*err);
  if (exit) {
    run.returncode = exit->exit_code;
    run.timed_out = exit->timed_out;
  }
  // A timeout overrides whatever exit code the killed process left.
  if (run.timed_out) run.returncode = -1;
  return run;
}

// Forgets a kept result only; a run still in flight under this key goes on and may store its
// result afterwards. The parts must equal those given to _coalesced_run.
void LinkProbes::_drop_memo_run(const std::vector<std::string>& key) {
  const std::string k = key_text(key);
  runs_.with([&](Runs& r) { r.run_memo.erase(k); });
}

void LinkProbes::_track(const std::shared_ptr<plateforme::ChildProcess>& proc) {
  runs_.with([&](Runs& r) { r.procs.push_back(proc); });
}

void LinkProbes::_untrack(const std::shared_ptr<plateforme::ChildProcess>& proc) {
  runs_.with([&](Runs& r) { std::erase_if(r.procs, [&](const auto& p) { return p == proc; }); });
}

// Returns a copy, so callers kill processes outside the lock, and the shared pointers keep each
// one alive meanwhile.
std::vector<std::shared_ptr<plateforme::ChildProcess>> LinkProbes::_live_processes() {
  return runs_.with([](Runs& r) { return r.procs; });
}

// Drops user info before "@" and hides query values but keeps their names: "v=abc&t=5&x" becomes
// "v=***&t=***&x". A link that cannot be split is replaced entirely.
std::string mask_link_for_log(std::string_view url) {
  auto parts = linkrules::split_url(url);
  if (!parts) return "<link>";
  std::string host =
      parts->authority.substr(parts->authority.find('@') == std::string::npos ? 0 : parts->authority.find('@') + 1);
  std::string out = parts->scheme + "://" + host + parts->path;
  if (!parts->query.empty()) {
    std::string q;
    size_t pos = 0;
    // The position may equal the length when the query ends in "&"; the last part is then empty
    // and the loop stops.
    while (pos <= parts->query.size()) {
      size_t amp = parts->query.find('&', pos);
      std::string pair = parts->query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = pair.find('=');
      q += (q.empty() ? "" : "&") + (eq == std::string::npos ? pair : pair.substr(0, eq + 1) + "***");
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    out += "?" + q;
  }
  return out;
}

std::vector<std::string> ytdlp_probe_command(bool flat_playlist, bool with_socket_timeout) {
  // The program path must stay first, as the option lookup below reads it from the front.
  std::vector<std::string> cmd = {jobs::tool_path_installed("yt-dlp").path};
  if (flat_playlist) cmd.insert(cmd.end(), {"--flat-playlist", "--dump-json", "--no-warnings"});
  else cmd.insert(cmd.end(), {"--dump-json", "--no-download", "--no-warnings"});
  if (with_socket_timeout) cmd.insert(cmd.end(), {"--socket-timeout", "15"});
  // Only when it is known that this yt-dlp has it; a probe never runs here (no link card waits for one).
  if (tools::tool_knows(tools::Tool::YtDlp, "--js-runtimes", foundation::path_from_utf8(cmd.front())) ==
      tools::Knowledge::Yes)
    cmd.insert(cmd.end(), {"--js-runtimes", tools::js_runtimes_value()});
  cmd.insert(cmd.end(), {"--extractor-args", "youtube:player_client=default,visionos"});
  return cmd;
}

// Answers from a kept result, from an identical run in flight, or by running. Only the caller
// whose slot entered the in-flight table shares and stores its result.
LinkProbes::RunResult LinkProbes::_coalesced_run(const std::vector<std::string>& key_parts,
                                                 const std::function<RunResult()>& runner,
                                                 const std::function<bool(const FinishedRun&)>& keep) {
  const std::string key = key_text(key_parts);
  double now = wall_now();
  auto slot = std::make_shared<InflightSlot>();
  slot->event = std::make_shared<jobs::Event>();
  RunResult memo;
  // Looking up the kept result and claiming the key happen under one lock, so two callers cannot
  // both become owner. emplace leaves an existing slot in place, which is how a joiner recognises
  // that it is not the owner.
  std::shared_ptr<InflightSlot> owner = runs_.with([&](Runs& r) -> std::shared_ptr<InflightSlot> {
    auto m = r.run_memo.find(key);
    if (m != r.run_memo.end() && now - m->second.first < INFO_RUN_MEMO_TTL_S) {
      memo = m->second.second;
      return nullptr;
    }
    auto [it, inserted] = r.run_inflight.emplace(key, slot);
    return it->second;
  });
  // Must come before the owner test, because owner is null when a kept result was found.
  if (memo) return memo;
  if (owner != slot) {
    owner->event->wait_for(JOIN_WAIT_S);
    if (auto shared = owner->result.get()) return shared;
    // The owner failed or took longer than the wait, so this caller runs on its own, without
    // sharing or keeping the result.
    return runner();
  }
  // A destructor does this so that joiners are woken even when the runner throws. By then a kept
  // result is already stored, so a newcomer finds either the slot or the result.
  struct Finish {
    LinkProbes* probes;
    const std::string& key;
    std::shared_ptr<InflightSlot> slot;
    ~Finish() {
      probes->runs_.with([&](Runs& r) {
        auto it = r.run_inflight.find(key);
        if (it != r.run_inflight.end() && it->second == slot) r.run_inflight.erase(it);
      });
      slot->event->set();
    }
  } finish{this, key, slot};
  RunResult result = runner();
  if (result) {
    // Set before the event fires, so woken joiners find it, including results that keep declines
    // to store.
    slot->result.set(result);
    if (keep(*result)) {
      double t = wall_now();
      runs_.with([&](Runs& r) {
        r.run_memo[key] = {t, result};
        // Each store also sweeps out expired entries, since lookups leave them in place.
        for (auto it = r.run_memo.begin(); it != r.run_memo.end();)
          it = (t - it->second.first >= INFO_RUN_MEMO_TTL_S) ? r.run_memo.erase(it) : std::next(it);
      });
    }
  }
  return result;
}

Json LinkProbes::cancel_video_info() {
  // Raised before the kills, so that whoever sees its process die can already see the cancel.
  ++cancel_gen_;
  auto procs = _live_processes();
  int killed = 0;
  for (auto& p : procs) {
    try {
      if (p && p->running()) {
        p->kill();
        ++killed;
      }
    } catch (...) {
      // A probe that cannot be killed has already ended.
    }
  }
  return Json{{"ok", true}, {"killed", killed}};
}

LinkProbes::~LinkProbes() { stop(); }

// Waits for batches for at most about 10 s, 1000 rounds of 10 ms.
void LinkProbes::stop() {
  ++cancel_gen_;
  for (auto& p : _live_processes())
    if (p && p->running()) p->kill();
  // Batch workers notice the cancel at once (their process is dead); wait for them so none outlives what
  // it calls back.
  for (int i = 0; i < 1000 && runs_.with([](Runs& r) { return r.active_batches; }) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tarv::download
