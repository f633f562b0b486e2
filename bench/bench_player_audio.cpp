// The audio editor's analyses and held engines against the bare tools, in interleaved pairs (medians with
// min-max, the load): audio_spectrum beside the same ffmpeg command run bare (and a plain decode), the waveform
// of a 10-minute file beside ffmpeg's raw s16le decode read through a pipe (and the same into /dev/null, and
// sox's own analysis), showing a held engine again beside a fresh open of the same file (the open comes first:
// it makes the engine that is held), and the memory of ten held engines. BENCH_PAIRS sets the pairs (default 5).
// Run: build/bench/bench_player_audio
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "config/backend_constants.h"
#include "jobs/backend.h"
#include "player/page_methods.h"
#include "player/held_engines.h"
#include "player/audio_analysis.h"
#include "player/diag.h"
#include "player/open_path.h"
#include "test_support/player_media.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"

using tarv::Json;
using namespace tarv::bench;
namespace fs = std::filesystem;

namespace {

void run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  auto before = fs::current_path();
  if (!cwd.empty()) fs::current_path(cwd);
  auto r = tarv::testing::run_command(argv, "", /*merge_stderr=*/true);  // sox prints its analysis there
  if (!cwd.empty()) fs::current_path(before);
  if (r.exit_code != 0) std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
}

}  // namespace

int main() {
  tarv::testing::TempDir data;
  tarv::testing::use_data_folder(data.path());
  tarv::testing::use_system_tools();
  tarv::jobs::Backend backend;
  const int pairs = pairs_from_env(5);
  print_start("bench_player_audio", pairs);

  // Spectrum of one minute of sound.
  auto tone =
      tarv::testing::player_media("bench_tone60.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=60:sample_rate=44100"});
  std::string graph =
      "[0:a:0]aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=mono,asetnsamples=n=2205:p=0,asplit=7"
      "[a0][a1][a2][a3][a4][a5][a6]";
  for (int i = 0; i < 7; ++i)
    graph += ";[a" + std::to_string(i) + "]bandpass=f=" + std::to_string(tarv::config::backend::SPECTRE_BANDES[i]) +
             ":width_type=o:w=1.2,astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=b" +
             std::to_string(i) + ".txt[o" + std::to_string(i) + "]";
  std::vector<std::string> bare = {"ffmpeg", "-nostdin", "-v", "error", "-i", tone.string(), "-filter_complex", graph};
  for (int i = 0; i < 7; ++i) bare.insert(bare.end(), {"-map", "[o" + std::to_string(i) + "]", "-f", "null", "-"});
  fs::create_directories(data / "bare");
  const Side spectrum{"audio_spectrum", [&] {
                        auto r = tarv::player::audio_spectrum(tarv::player::SpectrumRequest{tone.string()});
                        if (auto* e = std::get_if<std::string>(&r))
                          std::fprintf(stderr, "spectrum failed: %s\n", e->c_str());
                      }};
  compare("audio_spectrum (60 s)", pairs, spectrum,
          Side{"the same ffmpeg command, bare", [&] { run(bare, data / "bare"); }}, Goal::at_most(1.1));
  compare("audio_spectrum (60 s) beside a plain decode", pairs, spectrum,
          Side{"ffmpeg -f null (decode only)", [&] {
                 run({"ffmpeg", "-nostdin", "-v", "error", "-i", tone.string(), "-f", "null", "-"});
               }});

  // Waveform of ten minutes.
  auto ten = tarv::testing::player_media(
      "bench_ten_minutes.mp3",
      {"-f", "lavfi", "-i", "sine=f=440:d=600:sample_rate=44100", "-c:a", "libmp3lame", "-b:a", "128k"});
  auto ten_flac = tarv::testing::player_media("bench_ten_minutes.flac", {"-i", ten.string()});  // sox reads no mp3 here
  const std::vector<std::string> raw = {"ffmpeg", "-v",  "error", "-nostdin", "-i",   ten.string(), "-map",
                                        "0:a:0",  "-ac", "1",     "-ar",      "8000", "-f",         "s16le"};
  const Side waveform{"audio_waveform", [&] {
                        auto r = tarv::player::audio_waveform(tarv::player::WaveformRequest{ten.string()});
                        if (auto* e = std::get_if<std::string>(&r))
                          std::fprintf(stderr, "waveform failed: %s\n", e->c_str());
                      }};
  // The raw decode to standard output, read through a pipe as the waveform's own is.
  compare("audio_waveform (10 min)", pairs, waveform,
          Side{"ffmpeg -f s16le - (read through a pipe)",
               [&] {
                 auto a = raw;
                 a.push_back("-");
                 auto r = tarv::testing::run_command(a);
                 if (r.exit_code != 0 || r.output.size() < 9000000) std::fprintf(stderr, "raw decode failed\n");
               }},
          Goal::at_most(1.2));
  compare("audio_waveform (10 min) beside the decode into /dev/null", pairs, waveform,
          Side{"ffmpeg -f s16le /dev/null", [&] {
                 auto a = raw;
                 a.insert(a.end(), {"-y", "/dev/null"});
                 run(a);
               }});
  compare("audio_waveform (10 min) beside sox's analysis (the same sound as FLAC)", pairs, waveform,
          Side{"sox f.flac -n stat", [&] {
                 run({"sox", ten_flac.string(), "-n", "stat"});
               }});
  std::vector<double> probe;
  for (int i = 0; i < pairs; ++i)
    probe.push_back(seconds_of([&] { tarv::player::_infos_fichier_audio(ten.string()); }));
  std::printf("  the bitrate/cover probe alone (runs beside the decode): %s\n", spread_text(spread_of(probe)).c_str());

  // Showing a held engine again against a fresh open of the same file.
  auto clip = tarv::testing::clip_1080p().string();
  std::vector<double> reuse, fresh;
  for (int i = 0; i < pairs; ++i) {
    fresh.push_back(seconds_of([&] { tarv::player::player_open(tarv::player::OpenRequest{.source = clip}); }));
    if (auto m = tarv::player::moteur_courant()) m->set_jeton_rendu(1);  // the layer's token, as in a window
    tarv::player::_mettre_en_attente();
    reuse.push_back(seconds_of([&] {
      Json r = tarv::player::_reprendre_attente(clip, std::nullopt, 1);
      if (r.is_null()) std::fprintf(stderr, "no reuse\n");
    }));
    tarv::player::player_close();
  }
  print_row("a held engine shown again (goal < 50 ms)", "_reprendre_attente", reuse, "player_open (fresh engine)",
            fresh);
  std::printf("  held engine median %.2f ms %s\n", spread_of(reuse).median * 1000,
              spread_of(reuse).median < 0.05 ? "ok" : "OVER");

  // Ten held engines: one pending and nine in the reserve of a post.
  auto before = tarv::player::process_health();
  std::string post;
  for (int i = 1; i <= 10; ++i) post += (i > 1 ? "|MULTI|" : "") + clip;
  for (int i = 1; i <= 10; ++i) {
    tarv::player::player_open(tarv::player::OpenRequest{.source = post, .video_index = i});
    if (i < 10) tarv::player::_garer_moteur_affiche();
    else tarv::player::_mettre_en_attente();
  }
  auto after = tarv::player::process_health();
  if (before && after)
    std::printf("RSS with 10 held engines (1080p, decode only)  %lld MiB (%+lld MiB over none)\n",
                static_cast<long long>(after->rss_mo), static_cast<long long>(after->rss_mo - before->rss_mo));
  tarv::player::player_release();
  print_end();
  return 0;
}
