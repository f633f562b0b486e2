// The size-limited search of a GIF conversion: per tier one structural render (with an early look that gives
// up a tier out of reach), gifsicle trials measured on it (one at a time or in parallel batches), the
// optimisation level chosen by measurement, and reduced tiers chosen by the rules of gif_search_rules.h from
// the measured compression and the content's motion. One search per conversion, on the conversion's thread;
// its processes are the job's (paused, resumed and cancelled with it).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/gif_search_rules.h"
#include "foundation/json.h"
#include "foundation/threads.h"
#include "jobs/fwd.h"
#include "jobs/job_process.h"

namespace tarv::convert {

class GifConversion;

class GifSearch {
 public:
  explicit GifSearch(GifConversion& conversion);
  ~GifSearch();  // a tier still being rendered beside is stopped and its files removed
  GifSearch(const GifSearch&) = delete;
  GifSearch& operator=(const GifSearch&) = delete;

  // The tier loop. A result dictionary when the job ended there (failure, cancel); none with the winner at
  // the conversion's output_path and `winner` holding its values.
  std::optional<Json> run_size_limited(long long fps, long long height, long long colors, double limit_mb, Tier* winner,
                                       long long* winner_lossy);
  // How long one parallel batch may run before its remaining trials are killed as failed (600 s).
  static double batch_limit_s();
  static void set_batch_limit_s(double seconds);

  // ---- Steps of the loop, each also run on its own by the tests ----
  // A structural render: its base (complete, or cut short when the search gives the tier up), or why not;
  // `fatal` when the job cannot go on (a program that cannot start, a file that cannot be made).
  struct Rendered {
    std::optional<std::string> base;
    std::string error;
    bool fatal = false;
  };
  // `early_limit_mb`: the size limit, for the early look at the partial base (a tier that may be given up);
  // `likely_out` is then called once, with the early look's measured lossy=200 size of the whole tier when it
  // says the tier is likely out of reach.
  Rendered render_structural(long long fps, long long height, long long colors, std::optional<double> abort_above_mb,
                             std::optional<double> early_limit_mb = std::nullopt,
                             const std::function<void(double)>& likely_out = nullptr);
  Trial run_gifsicle_pass(const std::string& base_gif, long long trial_lossy, const std::string& level);
  using TrialKey = std::pair<long long, std::string>;  // lossy value and gifsicle level
  // The trials a finished one (with its size) makes useless: they are killed.
  using Useless = std::function<std::vector<TrialKey>(const TrialKey&, double size_mb)>;
  std::map<TrialKey, Trial> run_gifsicle_batch(const std::string& base_gif, const std::vector<TrialKey>& jobs,
                                               const Useless& useless);
  // `first_round`: trials already run for round 1 (with the floor, in one batch); used when they are exactly
  // the round's plan, their files owned by the search from then on.
  SearchResult search_best_lossy_parallel(const std::string& base_gif, long long lossy_floor, double target_mb,
                                          std::optional<std::string> floor_path, std::optional<double> floor_size,
                                          int slots, std::optional<double> first_guess = std::nullopt,
                                          const std::vector<std::string>& probe_levels = {},
                                          std::map<TrialKey, Trial>* first_round = nullptr);
  // The render of a tier started beside the current one (the tier it would drop to, when it is likely out of
  // reach): its palette and base GIF, made on a thread of its own by processes in reach of pause and cancel.
  struct SideRender {
    Tier tier;
    std::string palette, base;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    foundation::Beside<bool> done;  // true once the base is complete
    ~SideRender() {
      stop = true;
      if (done.valid()) done.wait();
    }
  };
  std::shared_ptr<SideRender> start_side_render(const Tier& next);
  // The side render's base once it is complete (waiting for it), or none when it failed; the render is over
  // either way.
  std::optional<std::string> take_side_render(SideRender& side);
  // Stops the side render and removes its files.
  void drop_side_render(std::shared_ptr<SideRender>& side);
  // Lossy values measured by a search: the trial's file and size (none when it failed).
  using Measured = std::map<long long, std::pair<std::optional<std::string>, std::optional<double>>>;

  // The gifsicle program, and the level in force for every trial (chosen by measurement once per conversion).
  std::string gifsicle_path;
  std::string working_optimize;

 private:
  // The early look at a tier that may be given up: the clip's first part rendered alone (its own palette, one
  // ffmpeg run) and squeezed at lossy=200, on a thread of its own; its answer is the whole tier's base and its
  // lossy=200 size, estimated with the tier's frame count from the sample's frames (the first frame of a GIF is
  // whole and the later ones hold only what changed, so the estimate counts them apart). Not valid when its
  // files cannot be made.
  using EarlyLook = foundation::Beside<std::optional<std::pair<double, double>>>;
  EarlyLook start_early_look(const std::string& chain, long long colors, double total_frames);
  // The early look's answer as a render reads it: once there, kept; `says_out` tells whether the tier is out of
  // reach, and tells `likely_out` once (with the measured lossy=200 size) when the tier may miss the limit, so
  // that the tier it would drop to (chosen from that same measure, as the loop then chooses it) is rendered beside.
  struct LookWatch {
    EarlyLook look;
    std::optional<double> base_mb, lossy_mb;
    std::optional<double> limit_mb;
    std::function<void(double)> likely_out;
    bool likely_told = false;
    bool says_out(bool wait_for_it);
    void wait() const;  // never left running past the render
  };
  // The render given up on the look's answer, noted in render_abort.
  void note_look_abort(const LookWatch& look, double partial_mb, double fraction);
  // A complete render's late look: the tier is marked out of reach when the look's ratio, applied to the whole
  // base, leaves it above the limit.
  void mark_late_look(const std::string& base, double look_base_mb, double look_lossy_mb, double limit_mb);
  // Whether the render being written at `base`, `seconds` into the clip, is already out of reach (noted in
  // render_abort).
  bool base_out_now(const std::string& base, double seconds, double abort_above_mb, double total_frames);
  struct LevelChoice {
    std::string level;
    std::string path;
    double size_mb = 0;
    std::string error;  // a trial that could not be made: the job stops
  };
  LevelChoice select_working_optimize(const std::string& base_gif, long long lossy_floor, const std::string& ref_path,
                                      double ref_size, double ref_elapsed);
  SearchResult search_best_lossy(const std::string& base_gif, long long lossy_floor, double target_mb,
                                 std::optional<std::string> floor_path, std::optional<double> floor_size,
                                 std::optional<double> first_guess = std::nullopt);
  int parallel_slots(const std::string& base_gif);
  // A trial of a parallel batch, as it runs.
  struct LaunchedTrial {
    TrialKey key;
    std::shared_ptr<jobs::JobProcess> proc;
    std::string out;
    std::chrono::steady_clock::time_point start;
    std::optional<int> code;
  };
  // The batch's trials started (their files made); a file that cannot be made marks that trial and the ones
  // after it in `res` with why.
  std::vector<LaunchedTrial> launch_trials(const std::string& base_gif, const std::vector<TrialKey>& jobs,
                                           std::map<TrialKey, Trial>& res);
  // Until every trial has ended: the useless ones killed (`killed_trials`), all of them at a cancel or the batch's
  // limit; each one's time in `ended_after`.
  void await_trials(std::vector<LaunchedTrial>& launched, const Useless& useless,
                    std::map<TrialKey, double>& ended_after, std::set<TrialKey>& killed_trials);
  Trial collected_trial(LaunchedTrial& t, bool killed, double secs);
  // A parallel round's trials at `level` logged and kept in `measured`.
  void keep_round(int round, const std::map<TrialKey, Trial>& res, size_t trials, const std::string& level,
                  Measured& measured);
  // The cheaper level measured at the floor that keeps the floor's size, else `level`; the probes' files removed.
  std::string level_from_probes(const std::map<TrialKey, Trial>& res, const std::vector<std::string>& probes,
                                long long lossy_floor, double floor_size, const std::string& level);
  // The trials of a parallel search's first round (lossy points at `level`, then the probe levels at the
  // floor), as the search itself plans them: they never depend on the floor's size.
  static std::vector<TrialKey> first_round_jobs(long long lossy_floor, double target_mb, int slots,
                                                std::optional<double> first_guess,
                                                const std::vector<std::string>& probe_levels, const std::string& level);
  // Which lossy search to run on a base whose floor trial is already made.
  SearchResult chercher(const std::string& base_gif, double target_mb, std::optional<std::string> f_path,
                        std::optional<double> f_size, std::optional<double> first_guess = std::nullopt);
  // Whether frame rate or height can still go down (colours left alone).
  bool reductible(long long fps, long long height, long long colors);
  std::optional<double> measure_motion(const std::string& gif_path);
  static std::vector<std::string> motion_argv(const std::string& ffmpeg, const std::string& gif_path);
  static std::optional<double> motion_of(const std::vector<std::string>& argv);
  Tier compute_reduced_tier(long long fps, long long height, long long colors, double ceiling_mb,
                            std::optional<double> motion = std::nullopt, bool allow_colors = true);
  // Whether a side render of tier `t` keeps its frames in memory for one ffmpeg run (see start_side_render).
  bool side_in_one_pass(const Tier& t) const;
  // The searched tier: the 540p proxy's suggestion for a large one, the floor trial (with the parallel search's
  // first round), the level choice and the lossy search. No path when no trial could be measured; `error` when
  // the job must stop.
  SearchResult search_tier(const Tier& t, const std::string& base_gif, double base_mb, double limit,
                           bool& level_decided);
  // A large tier's lossy value suggested by its 540p render, or why the job must stop.
  struct Guess {
    std::optional<double> lossy;
    std::string error;
  };
  Guess proxy_first_guess(const Tier& t, double base_mb, double limit, bool& level_decided);

  // What the reduced-tier rules know of this conversion.
  ContentFacts content() const;

  // ---- The tier loop's steps ----
  struct Candidate {  // a searched tier's best file
    std::string path;
    double size_mb;
    Tier tier;
    long long lossy;
    bool met;
  };
  // The next tier for the current one out of reach, whose whole size at its best compression is about
  // `expected_mb`: the estimate scaled by what this content measured, lowered further until the tier changes;
  // its colours only with `allow_colors`.
  Tier lower_tier_for(double expected_mb, bool allow_colors);
  void log_motion(const std::string& gif);         // measured once, on the first GIF that can tell it
  void consider(Candidate k);                      // kept when it beats the best so far; its file removed otherwise
  void on_likely_out(double lossy200_mb);          // the tier it would drop to is rendered beside the current one
  std::optional<std::string> adopt_side_render();  // the current tier's base when it was rendered beside
  void step_from_look(const std::string& base_gif, bool interrupted);
  void step_from_base(TierStep step, const std::string& base_gif, double base_mb, const std::string& detail);
  bool reduce_after_search(const SearchResult& sr);  // false when no tier lies below
  Json fail(const std::string& message);             // the job ended with the error
  std::optional<Json> deliver(Tier* winner, long long* winner_lossy);

  // ---- State of the search ----
  Tier tier_;
  double limit_ = 0;
  std::string limit_text_;
  int renders_done_ = 0, hopeless_skips_ = 0;
  bool level_decided_ = false;
  std::optional<double> content_motion_;
  std::optional<Candidate> best_;
  // The tier a likely-out tier would drop to, rendered beside it; adopted when the loop comes to that tier.
  std::shared_ptr<SideRender> side_;
  GifConversion& conversion_;
  jobs::Backend& backend_;
  jobs::JobSlot& job_;
  std::vector<std::string> search_temp_files;
  std::map<std::string, double> render_abort;
  // The early look's rendered sample of the last structural render (in search_temp_files), and the motion read
  // from it beside the look's squeeze (so that the next tier is chosen without a further wait).
  std::optional<std::string> early_sample;
  std::shared_future<std::optional<double>> early_motion;
  // The share of its base that lossy=200 leaves, as the early look of the tier above measured it: the next tier's
  // lossy search starts where that share of its own base puts it. Set when that tier is given up, used once.
  std::optional<double> strongest_share;
};

}  // namespace tarv::convert
