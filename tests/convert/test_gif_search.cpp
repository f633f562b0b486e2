// The size-limited GIF search with the real ffmpeg and gifsicle on small lavfi clips, with 1 and 6 trial
// slots: a limit reached by loss alone, one that needs a lower tier, a 1440p source under a tiny limit, a
// tier large enough for the 540p probe, a limit nothing reaches; parallel batches in /proc, paused and
// cancelled; and the useless-trial kill with a gifsicle stand-in that sleeps per lossy value.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "convert/backend_convert.h"
#include "convert/gif_conversion.h"
#include "convert/gif_search.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "download/dispatch.h"
#include "jobs/backend.h"
#include "jobs/job_slot.h"
#include "plateforme/plateforme_process.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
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
fs::path small_clip() { return media().h264("s.mp4", "testsrc2=s=320x180:r=10:d=2"); }
fs::path clip1440() { return media().h264("q.mp4", "testsrc2=s=2560x1440:r=5:d=1"); }
// 275 frames of 720p (253 million pixels) where only a small corner moves: the renders and trials stay
// quick while the tier counts as large.
fs::path clip_large() {
  return media().h264("l.mp4",
                      "testsrc2=s=160x90:r=25:d=11[a];color=c=gray:s=1280x720:r=25:d=11[b];"
                      "[b][a]overlay=8:8[out0]");
}

std::uintmax_t bytes(const fs::path& p) { return fs::file_size(p); }

std::string all_logs(RecordingSink& rec) {
  std::string out;
  for (auto& l : rec.logs()) out += l + "\n";
  return out;
}

int count_lines(RecordingSink& rec, const std::string& part) {
  int n = 0;
  for (auto& l : rec.logs()) n += l.find(part) != std::string::npos;
  return n;
}

// Complete structural renders of the conversion logged (the 540p proxy of a large tier is not one of them).
int complete_renders(RecordingSink& rec) {
  int n = 0;
  for (auto& l : rec.logs())
    n += l.rfind("[GIF] Rendu structurel", 0) == 0 && l.find("height=540,") == std::string::npos;
  return n;
}

// Tiers given up without a gifsicle trial whose next tier has other colours than theirs ("Palier 180p/10fps/256
// couleurs hors de portée ... -- palier suivant 180p/8fps/256 couleurs"): only a measured miss lowers colours.
std::vector<std::string> colours_lowered_unmeasured(RecordingSink& rec) {
  static const std::regex tiers(
      R"(Palier \d+p/\d+fps/(\d+) couleurs hors de portée.* palier suivant \d+p/\d+fps/(\d+) )");
  std::vector<std::string> out;
  std::smatch m;
  for (auto& l : rec.logs())
    if (std::regex_search(l, m, tiers) && m[1] != m[2]) out.push_back(l);
  return out;
}

class gif_search : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    media();
    use_data_folder(data.path());
    use_system_tools();
    setenv("TMPDIR", tmp.path().c_str(), 1);
    download::set_gif_converter(convert::gif_converter_in_job);
    convert::set_available_memory_reader([] { return std::optional<double>(16.0 * 1024 * 1024 * 1024); });
    int slots = GetParam();
    convert::set_processor_count_reader([slots] { return slots; });
    backend = std::make_unique<jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    download::set_gif_converter(nullptr);
    convert::set_available_memory_reader(nullptr);
    convert::set_processor_count_reader(nullptr);
    unsetenv("TMPDIR");
    foundation::reset_app_logger();
  }
  Json local(const fs::path& in, const fs::path& gif, const std::string& extra) {
    rec->events.clear();
    return tarv::download::start_download(
        *backend, "|GIF_LOCAL_PIPELINE|input=" + in.string() + "|output=" + gif.string() + extra);
  }
  bool no_leftovers() {
    for (auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("tarv_", 0) == 0) return false;
    return true;
  }
  TempDir tmp, data, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
};

}  // namespace

// Loss alone reaches 80 % of the loss-0 size; a third needs lower tiers; a limit nothing reaches delivers
// the smallest candidate with the warning. Every delivered file is measured at or under its limit.
TEST_P(gif_search, LimitsByLossAndByTier) {
  auto ref = out / "ref.gif";
  ASSERT_EQ(local(small_clip(), ref, "|fps=10|res=180"), Json({{"ok", true}}));
  double s0 = static_cast<double>(bytes(ref)) / 1048576.0;

  auto gif = out / "loss.gif";
  double limit = s0 * 0.8;
  ASSERT_EQ(local(small_clip(), gif, "|fps=10|res=180|sizelimit=" + std::to_string(limit)), Json({{"ok", true}}));
  EXPECT_LE(static_cast<double>(bytes(gif)), limit * 1048576.0);
  EXPECT_TRUE(rec->logged("[GIF] Target met: "));
  EXPECT_EQ(count_lines(*rec, "[GIF] Rendu structurel"), 1);
  EXPECT_TRUE(rec->logged("[GIF] Applied optimizations: lossy: 0\xE2\x86\x92"));
  EXPECT_FALSE(rec->logged("[GIF] Palier"));
  if (GetParam() >= 3) EXPECT_TRUE(rec->logged("[GIF] Recherche parallèle : jusqu'à "));
  else EXPECT_TRUE(rec->logged("[GIF]   Essai lossy="));
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_TRUE(no_leftovers());

  // A limit the loss-0 file already meets: the floor trial is the answer, and no search round is logged or
  // left behind (with parallel slots the floor shares a batch with the first round's trials).
  gif = out / "fits.gif";
  limit = s0 * 1.5;
  ASSERT_EQ(local(small_clip(), gif, "|fps=10|res=180|sizelimit=" + std::to_string(limit)), Json({{"ok", true}}));
  EXPECT_LE(static_cast<double>(bytes(gif)), limit * 1048576.0);
  EXPECT_TRUE(rec->logged("[GIF]   Niveau -O2 à lossy=0 : ")) << all_logs(*rec);
  EXPECT_TRUE(rec->logged("[GIF] Target met: "));
  EXPECT_FALSE(rec->logged("[GIF] Recherche parallèle"));
  EXPECT_FALSE(rec->logged("[GIF]   Essai lossy="));
  EXPECT_FALSE(rec->logged("[GIF]   Arrêt lossy="));
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_TRUE(no_leftovers());

  // Asked at 360p/10 fps (upscaled), under 75 % of the loss-0 size at 240p/8 fps: only a lower tier fits.
  auto ref240 = out / "ref240.gif";
  ASSERT_EQ(local(small_clip(), ref240, "|fps=8|res=240"), Json({{"ok", true}}));
  gif = out / "tier.gif";
  limit = static_cast<double>(bytes(ref240)) / 1048576.0 * 0.75;
  ASSERT_EQ(local(small_clip(), gif, "|fps=10|res=360|sizelimit=" + std::to_string(limit)), Json({{"ok", true}}))
      << all_logs(*rec);
  EXPECT_LE(static_cast<double>(bytes(gif)), limit * 1048576.0) << all_logs(*rec);
  EXPECT_TRUE(rec->logged("[GIF] Target met: "));
  EXPECT_TRUE(rec->logged("[GIF] Palier "));
  EXPECT_TRUE(rec->logged("[GIF] Mouvement mesuré "));
  EXPECT_LE(complete_renders(*rec), 3) << all_logs(*rec);
  EXPECT_EQ(colours_lowered_unmeasured(*rec), std::vector<std::string>{});
  EXPECT_TRUE(rec->logged("[GIF] Applied optimizations: "));
  EXPECT_TRUE(no_leftovers());

  gif = out / "never.gif";
  ASSERT_EQ(local(small_clip(), gif, "|fps=10|res=180|sizelimit=0.0005"), Json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(gif));
  EXPECT_TRUE(
      rec->logged("[GIF] Warning: limite non atteignable même en réduisant au maximum -- meilleur résultat gardé : "));
  EXPECT_TRUE(rec->logged("MB pour une cible de 0.0005MB"));
  EXPECT_TRUE(rec->logged("[GIF] Warning: Final size "));
  EXPECT_LE(complete_renders(*rec), 3) << all_logs(*rec);
  EXPECT_EQ(colours_lowered_unmeasured(*rec), std::vector<std::string>{});
  EXPECT_EQ(rec->last("onComplete")[0], true);
  EXPECT_TRUE(no_leftovers());
}

// A 1440p source under a tiny limit drops straight to 1080p without a gifsicle trial there.
TEST_P(gif_search, Above1080DropsTo1080) {
  auto gif = out / "q.gif";
  ASSERT_EQ(local(clip1440(), gif, "|fps=5|res=0|sizelimit=0.05"), Json({{"ok", true}}));
  EXPECT_TRUE(rec->logged("[GIF] 1440p hors de portée ("));
  EXPECT_TRUE(rec->logged("MB) -- repli direct en 1080p sans sonder gifsicle à cette résolution"));
  EXPECT_LE(static_cast<double>(bytes(gif)), 0.05 * 1048576.0);
  EXPECT_TRUE(no_leftovers());
}

// A tier that even the strongest lossy value leaves above the limit, though far under 5 times it: the early look
// (the clip's first part rendered alone and squeezed at lossy=200) gives it up without searching it, and the
// next tier is chosen from that measured compression.
TEST_P(gif_search, TierOutOfReachAtLossy200IsGivenUpByTheEarlyLook) {
  auto ref = out / "ref.gif";
  ASSERT_EQ(local(small_clip(), ref, "|fps=10|res=180"), Json({{"ok", true}}));
  auto squeezed = out / "ref200.gif";
  ASSERT_EQ(run_command({"gifsicle", "-O2", "--lossy=200", ref.string(), "-o", squeezed.string()}).exit_code, 0);
  const double limit = static_cast<double>(bytes(squeezed)) / 1048576.0 * 0.6;
  auto gif = out / "early.gif";
  ASSERT_EQ(local(small_clip(), gif, "|fps=10|res=180|sizelimit=" + std::to_string(limit)), Json({{"ok", true}}));
  const auto logs = rec->logs();
  size_t given_up = logs.size(), first_trial = logs.size();
  for (size_t i = 0; i < logs.size(); ++i) {
    if (given_up == logs.size() &&
        logs[i].find(
            "[GIF] Palier 180p/10fps/256 couleurs hors de portée (lossy=200 mesuré sur les 15 premiers % du clip") !=
            std::string::npos)
      given_up = i;
    if (first_trial == logs.size() && logs[i].find("[GIF]   Niveau ") != std::string::npos) first_trial = i;
  }
  ASSERT_LT(given_up, logs.size()) << all_logs(*rec);
  EXPECT_LT(given_up, first_trial) << all_logs(*rec);  // no gifsicle trial at the tier given up
  // The next tier keeps the colours (only a measured miss lowers them), within the allowed complete renders.
  EXPECT_EQ(colours_lowered_unmeasured(*rec), std::vector<std::string>{});
  EXPECT_LE(complete_renders(*rec), 3) << all_logs(*rec);
  EXPECT_TRUE(fs::exists(gif));
  EXPECT_TRUE(no_leftovers());
}

INSTANTIATE_TEST_SUITE_P(slots, gif_search, ::testing::Values(1, 6, 8));

// A tier of at least 250 million pixels taller than 540 is first measured on a 540p proxy.
TEST(gif_search_large, ProxyProbeSuggestsTheStart) {
  media();
  TempDir tmp, data, out;
  use_data_folder(data.path());
  use_system_tools();
  setenv("TMPDIR", tmp.path().c_str(), 1);
  download::set_gif_converter(convert::gif_converter_in_job);
  convert::set_processor_count_reader([] { return 6; });
  auto rec = std::make_shared<RecordingSink>();
  auto backend = std::make_unique<jobs::Backend>(rec);
  auto ref = out / "ref.gif";
  ASSERT_EQ(tarv::download::start_download(*backend, "|GIF_LOCAL_PIPELINE|input=" + clip_large().string() +
                                                         "|output=" + ref.string() + "|fps=25|res=720"),
            Json({{"ok", true}}));
  double limit = static_cast<double>(fs::file_size(ref)) / 1048576.0 * 0.7;
  rec->events.clear();
  auto gif = out / "big.gif";
  Json r = tarv::download::start_download(*backend, "|GIF_LOCAL_PIPELINE|input=" + clip_large().string() +
                                                        "|output=" + gif.string() +
                                                        "|fps=25|res=720|sizelimit=" + std::to_string(limit));
  EXPECT_EQ(r, Json({{"ok", true}}));
  EXPECT_TRUE(rec->logged("[GIF] Rendu structurel (fps=25, height=540, colors=256)"));
  EXPECT_TRUE(rec->logged("[GIF] Sonde 540p : lossy=")) << all_logs(*rec);
  EXPECT_LE(static_cast<double>(fs::file_size(gif)), limit * 1048576.0);
  backend.reset();
  download::set_gif_converter(nullptr);
  convert::set_processor_count_reader(nullptr);
  unsetenv("TMPDIR");
  foundation::reset_app_logger();
}

namespace {

// A gifsicle that sleeps lossy/20 seconds and copies its input: its timing shows which trials were cut.
fs::path sleepy_gifsicle(const fs::path& dir) {
  auto p = dir / "gifsicle";
  write_file(p,
             "#!/bin/sh\n"
             "lossy=0; out=''; in=''\n"
             "while [ $# -gt 0 ]; do case \"$1\" in --lossy=*) lossy=${1#--lossy=};; -o) shift; out=$1;; -O*) ;; "
             "*) in=$1;; esac; shift; done\n"
             "echo \"sleeping for $lossy\"\n"
             "sleep $(awk \"BEGIN{print $lossy/20}\")\n"
             "cp \"$in\" \"$out\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class gif_search_batch : public ::testing::Test {
 protected:
  void SetUp() override {
    use_data_folder(data.path());
    use_system_tools();
    setenv("TMPDIR", tmp.path().c_str(), 1);
    backend = std::make_unique<jobs::Backend>(rec);
    backend->_log_job_start("batch tests");
    write_file(out / "base.gif", std::string(1000, 'g'));
  }
  void TearDown() override {
    backend.reset();
    unsetenv("TMPDIR");
    convert::GifSearch::set_batch_limit_s(600);
    foundation::reset_app_logger();
  }
  TempDir tmp, data, out, bin;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;
};

}  // namespace

// The trial that ends first makes the slower ones useless: they are killed and come back as -1.0.
TEST_F(gif_search_batch, UselessTrialsAreKilled) {
  convert::GifConversion conv(*backend, 0, 100);
  convert::GifSearch c(conv);
  c.gifsicle_path = sleepy_gifsicle(bin.path()).string();
  using K = convert::GifSearch::TrialKey;
  std::vector<K> jobs = {{20, "-O2"}, {100, "-O2"}, {160, "-O2"}};
  auto res = c.run_gifsicle_batch((out / "base.gif").string(), jobs, [](const K& done, double) {
    return std::vector<K>{{100, "-O2"}, {160, "-O2"}};
  });
  // A trial left to finish would have copied its output: none of the killed ones has one.
  ASSERT_TRUE(res[K(20, "-O2")].path);
  EXPECT_NEAR(*res[K(20, "-O2")].size_mb, 1000 / 1048576.0, 1e-12);
  EXPECT_EQ(res[K(100, "-O2")].size_mb, -1.0);
  EXPECT_FALSE(res[K(100, "-O2")].path);
  EXPECT_EQ(res[K(160, "-O2")].size_mb, -1.0);
  EXPECT_TRUE(backend->_job_slot().gif_sibling_pids.empty());
  EXPECT_DOUBLE_EQ(rec->last("onProgress")[0].get<double>(), 97);
  EXPECT_FALSE(rec->logged("failed (code"));
  // A failing trial: its failure line and output.
  write_file(bin / "bad", "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo out$i; done\nexit 2\n");
  fs::permissions(bin / "bad", fs::perms::owner_all);
  c.gifsicle_path = (bin / "bad").string();
  res = c.run_gifsicle_batch((out / "base.gif").string(), {{5, "-O2"}, {6, "-O1"}}, nullptr);
  EXPECT_FALSE(res[K(5, "-O2")].path);
  EXPECT_FALSE(res[K(5, "-O2")].size_mb);
  EXPECT_TRUE(rec->logged("[GIF] Réglage lossy=5 (-O2) failed (code 2)"));
  EXPECT_TRUE(rec->logged("out10"));
  EXPECT_FALSE(rec->logged("out2"));
}

// A file whose size stops falling past lossy 120 sits within the zone tolerance of the limit from 120 to 200:
// the search still ends at most at 120, the smallest multiple of 10 that fits (a user trying every 10 finds no
// lower one).
TEST_F(gif_search_batch, ZoneToleranceNeverAnswersAboveTheUsersStep) {
  convert::GifConversion conv(*backend, 0, 100);
  convert::GifSearch c(conv);
  auto p = bin / "gifsicle";
  write_file(
      p,
      "#!/bin/sh\n"
      "lossy=0; out=''\n"
      "while [ $# -gt 0 ]; do case \"$1\" in --lossy=*) lossy=${1#--lossy=};; -o) shift; out=$1;; esac; shift; done\n"
      "n=$((100000 - 400 * lossy)); [ $n -lt 52000 ] && n=52000\n"
      "head -c $n /dev/zero > \"$out\"\n");
  fs::permissions(p, fs::perms::owner_all);
  c.gifsicle_path = p.string();
  c.working_optimize = "-O2";
  const double target = 52000 / 1048576.0;
  convert::Trial floor = c.run_gifsicle_pass((out / "base.gif").string(), 0, "-O2");
  ASSERT_TRUE(floor.path);
  auto r = c.search_best_lossy_parallel((out / "base.gif").string(), 0, target, floor.path, floor.size_mb, 6,
                                        std::nullopt, {});
  ASSERT_TRUE(r.lossy);
  EXPECT_TRUE(r.met_target);
  EXPECT_LE(*r.lossy, 120) << all_logs(*rec);
  EXPECT_GE(*r.lossy, 120);  // 119 does not fit
}

// During a batch every trial is a child in /proc; one pause stops them all, one cancel ends them all and the
// job once, and a stuck trial is killed at the batch's limit.
TEST_F(gif_search_batch, PauseCancelAndStuckTrials) {
  convert::GifConversion conv(*backend, 0, 100);
  convert::GifSearch c(conv);
  c.gifsicle_path = sleepy_gifsicle(bin.path()).string();
  auto done = std::async(std::launch::async, [&] {
    return c.run_gifsicle_batch((out / "base.gif").string(), {{100, "-O2"}, {120, "-O2"}, {140, "-O2"}}, nullptr);
  });
  auto& s = backend->_job_slot();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(s.mu);
      if (s.gif_sibling_pids.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<int> pids;
  {
    std::lock_guard l(s.mu);
    pids = s.gif_sibling_pids;
    pids.insert(pids.begin(), s.proc->pid());
  }
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(backend->pause_download()["paused"], true);
  // A process inside a disk read takes its stop when the read ends: wait for the state, not for a time.
  for (int pid : pids) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plateforme::process_state(pid) != 'T' && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plateforme::process_state(pid), 'T') << pid;
  }
  EXPECT_EQ(backend->resume_download()["paused"], false);
  EXPECT_EQ(backend->cancel_download()["action"], "cancelled");
  auto res = done.get();
  for (auto& [k, t] : res) EXPECT_FALSE(t.path);
  for (int pid : pids) EXPECT_FALSE(jobs::pid_alive(pid));
  EXPECT_EQ(rec->count("onComplete"), 1u);
  EXPECT_FALSE(rec->logged("failed (code"));
  // A stuck batch is ended at its limit and its trials count as failed.
  s.cancelled_by_user = false;
  convert::GifSearch::set_batch_limit_s(0.5);
  // Each trial sleeps 10 s before writing: an output would mean the limit did not end it.
  res = c.run_gifsicle_batch((out / "base.gif").string(), {{200, "-O2"}, {199, "-O2"}}, nullptr);
  for (auto& [k, t] : res) EXPECT_FALSE(t.path);
}

// The tier rendered beside a likely-out one is the structural render of that tier byte for byte, made by
// processes the job's pause reaches; taken, its palette is gone and its base is the caller's; dropped, both are
// gone and its processes ended.
TEST_F(gif_search_batch, SideRenderIsTheTiersStructuralRender) {
  media();
  convert::GifConversion conv(*backend, 0, 100);
  convert::GifSearch c(conv);
  conv.input_path = small_clip().string();
  conv.duration = 2;
  conv.scale_algo = "lanczos";
  conv.dither = "dither=sierra2_4a";
  conv.loop_argv = {"-loop", "0"};
  const convert::Tier tier{8, 120, 64};
  const auto rendered = c.render_structural(tier.fps, tier.height, tier.colors, std::nullopt);
  ASSERT_TRUE(rendered.base) << rendered.error;
  const auto& structural = rendered.base;
  auto side = c.start_side_render(tier);
  ASSERT_TRUE(side);
  auto base = c.take_side_render(*side);
  ASSERT_TRUE(base);
  EXPECT_EQ(read_file(*base), read_file(*structural));
  EXPECT_FALSE(fs::exists(side->palette));
  EXPECT_TRUE(backend->_job_slot().gif_sibling_pids.empty());
  // Paused with the job while it runs (the job's own process is the render of the tier beside it).
  auto& s = backend->_job_slot();
  auto main_proc = jobs::JobProcess::start({"sleep", "30"}, nullptr);
  ASSERT_TRUE(main_proc);
  s.set_proc(main_proc);
  s.proc_started_event.set();
  auto running = c.start_side_render(convert::Tier{10, 180, 256});
  ASSERT_TRUE(running);
  std::vector<int> pids;
  for (int i = 0; i < 1000 && pids.empty(); ++i) {
    {
      std::lock_guard l(s.mu);
      pids = s.gif_sibling_pids;
    }
    if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(backend->pause_download()["paused"], true);
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    stopped = !jobs::pid_alive(pids[0]) || plateforme::process_state(pids[0]) == 'T';
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(backend->resume_download()["paused"], false);
  const std::string palette = running->palette, side_base = running->base;
  c.drop_side_render(running);
  EXPECT_FALSE(running);
  EXPECT_FALSE(fs::exists(palette));
  EXPECT_FALSE(fs::exists(side_base));
  EXPECT_FALSE(jobs::pid_alive(pids[0]));
  EXPECT_TRUE(s.gif_sibling_pids.empty());
  main_proc->kill();
  main_proc->wait();
}
