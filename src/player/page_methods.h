// The player's page methods: the engine (open, state, tracks, commands, close), the held engines, the audio
// editor's analyses, the page's diagnostics and the composition of the picture in the window. The page-API
// rows (app/pageapi/player.cpp) read the page's requests (page_requests.h) and call them; each answers
// {ok, ...} and never throws. Any thread but the UI
// thread: those that touch the window wait for it.
#pragma once
#include <memory>

#include "foundation/json.h"
#include "jobs/fwd.h"
#include "player/audio_results.h"
#include "player/page_requests.h"

namespace tarv::player {

// ---- The engine (backend_player.cpp) ----
// player_open blocks its caller for the whole open (up to the link or file deadline); the others answer at
// once.
Json player_available();
Json player_open(const OpenRequest& asked);
Json player_state();
Json player_tracks();
Json player_command(const PlayerCommand& gesture);
Json player_close();
// Marks the engine being opened as cancelled (its open then answers the cancel); nothing to answer.
void player_cancel_open();
// Releases the held engines (pending and reserve) when the page's input changes: {ok, released}.
Json player_release();
// The page's movement samples and fullscreen events into the log ("diag" lines); never fails.
void player_diag(const DiagRequest& report);
// The audio editor's analyses (audio_analysis.cpp): one ffmpeg run each, up to 300 s (spectrum) or 60 s plus
// the probes (waveform), on the calling thread. The result, or the user's sentence.
SpectrumAnswer audio_spectrum(const SpectrumRequest& asked);
WaveformAnswer audio_waveform(const WaveformRequest& asked);

// ---- The composition (composition.cpp) ----
// Without a window they answer "No window" (a request the page's JSON does not make never reaches them:
// its row answers the reader's sentence). player_show blocks its caller until the first picture is
// presented (at most 15 s); the others wait for the UI thread only. `sink` is the page that hears the
// player's messages.
Json player_show(const std::shared_ptr<jobs::PageSink>& sink, const ShowRequest& asked);
// Another video of the post (or selection) on screen without detaching the picture: the left video waits in
// the post's reserve. {ok: false, fallback: true} when no player shows this very source (the page then shows
// it). Blocks like player_show.
Json player_switch(const std::shared_ptr<jobs::PageSink>& sink, const ShownSource& asked);
Json player_move(const MoveRequest& asked);
Json player_hide(const HideRequest& asked = {});
// The window-level fullscreen; also called without a page request when the layer's detach leaves it.
Json player_fullscreen(const FullscreenRequest& asked);
Json player_fullscreen_figer();
Json player_fullscreen_degeler();

}  // namespace tarv::player
