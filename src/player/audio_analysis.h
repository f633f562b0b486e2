// The audio editor's analyses of a sound: the live spectrum (seven bands, twenty frames a second, one
// ffmpeg run), the peak waveform of a file or of the link open in the player (from one dump of the
// engine's cache), and the file's bitrate and cover. The page methods audio_spectrum and
// audio_waveform (page_methods.h) are defined here too.
// Any thread; each call blocks its caller for the run of its child processes. Nothing here throws.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "player/audio_results.h"
#include "player/page_requests.h"
#include "player/moteur_video.h"

namespace tarv::player {

// The display level (0..35) of one RMS level text in dB; 0 for what is not a number, NaN and -inf,
// 35 for +inf.
int _niveau_spectre(std::string_view db);

// The levels of one band file written by ffmpeg's ametadata filter, in file order.
std::vector<int> band_file_levels(std::string_view texte);

// The `levels` text of columns (one per band), frame-major, as long as the shortest column allows.
std::string levels_of_text(const std::vector<std::vector<int>>& columns);

// The spectrum of a local file, or the user's sentence.
SpectrumAnswer spectrum_analysis(const SpectrumRequest& asked);

// Peaks of a decoded s16le stream, reduced while it arrives: exact while the sound is short, then in
// blocks whose size doubles so that memory stays bounded whatever the length.
class WaveformReducer {
 public:
  // `capacity`: the most entries kept (even, at least 2); tests lower it to exercise the folding.
  explicit WaveformReducer(size_t capacity = size_t(1) << 22);
  void ajouter(std::string_view octets);
  // Samples seen so far (an odd trailing byte is not one).
  uint64_t total() const { return total_; }
  // At most `n_max` peaks scaled to the loudest (three decimals), as the page draws them.
  std::vector<double> pics(int n_max) const;

 private:
  void push(uint16_t v);
  size_t capacity_;
  std::vector<uint16_t> blocs_;  // the largest magnitude of each block of `taille_` samples
  uint64_t taille_ = 1;
  uint16_t courant_ = 0;
  uint64_t dans_courant_ = 0;
  uint64_t total_ = 0;
  int remainder_ = -1;  // a low byte waiting for its high byte
};

// A value rounded to three decimals as the page shows it (ties to the even last digit).
double three_decimals(double v);

// (bitrate, cover data URL) of an audio file; never fails.
std::pair<std::optional<int64_t>, std::optional<std::string>> _infos_fichier_audio(const std::string& chemin);
// The waveform of a local file, or the user's sentence.
WaveformAnswer _onde_fichier(const std::string& chemin);
// The waveform of the link open in the player (one dump of its cache per engine).
WaveformAnswer _onde_url(const std::string& source, int index);
// The page request: a file, a file of a selection, or the link open in the player.
WaveformAnswer waveform_analysis(const WaveformRequest& asked);

// How many cache dumps were sent to engines in this process (tests).
int waveform_dumps_sent();
// The waits of the link waveform; tests shorten them.
void set_link_waveform_waits(double attente_cache_s, double attente_fichier_s);

}  // namespace tarv::player
