// Rows of the native player engine and of its composition in the window (player/page_methods.h). Each row
// reads the page's JSON once into the player's request (player/page_requests.h); a request the JSON does not
// make is answered here with its sentence.
#include "app/pageapi/rows.h"
#include "player/page_methods.h"

namespace tarv::app::pageapi {

void add_player_rows(Rows& t) {
  using namespace player;
  auto row = [&t](int owner, std::string name, std::vector<PageParam> params, std::function<Json(Args)> call) {
    t.push_back(plain_row(std::move(name), std::move(params), owner, std::move(call)));
  };
  row(17, "player_available", {}, [](Args) { return player_available(); });
  row(17, "player_open", {{"params", std::nullopt}},
      [](Args a) { return with_request<OpenRequest>(a[0], [](const auto& q) { return player_open(q); }); });
  row(17, "player_state", {}, [](Args) { return player_state(); });
  row(17, "player_tracks", {}, [](Args) { return player_tracks(); });
  row(17, "player_command", {{"params", std::nullopt}},
      [](Args a) { return with_request<PlayerCommand>(a[0], [](const auto& q) { return player_command(q); }); });
  row(17, "player_close", {}, [](Args) { return player_close(); });
  row(17, "player_cancel_open", {}, [](Args) { return player_cancel_open(); });
  row(17, "player_release", {}, [](Args) { return player_release(); });
  row(17, "audio_spectrum", {{"path", std::nullopt}},
      [](Args a) { return with_request<SpectrumRequest>(a[0], [](const auto& q) { return audio_spectrum(q); }); });
  row(17, "audio_waveform", {{"params", std::nullopt}},
      [](Args a) { return with_request<WaveformRequest>(a[0], [](const auto& q) { return audio_waveform(q); }); });
  row(18, "player_diag", {{"params", std::nullopt}}, [](Args a) { return player_diag(DiagRequest::from_page(a[0])); });

  row(18, "player_fullscreen", {{"params", std::nullopt}},
      [](Args a) { return with_request<FullscreenRequest>(a[0], [](const auto& q) { return player_fullscreen(q); }); });
  // Their one parameter is the page's habit; nothing is read from it.
  row(18, "player_fullscreen_figer", {{"params", Json(nullptr)}}, [](Args) { return player_fullscreen_figer(); });
  row(18, "player_fullscreen_degeler", {{"params", Json(nullptr)}}, [](Args) { return player_fullscreen_degeler(); });
  // The page's sink hears the player's messages.
  t.push_back({"player_switch", {{"params", std::nullopt}}, 18, false, [](Backend& b, Args a) {
                 return with_request<ShownSource>(a[0], [&b](const auto& q) { return player_switch(b.sink(), q); });
               }});
  t.push_back({"player_show", {{"params", std::nullopt}}, 18, false, [](Backend& b, Args a) {
                 return with_request<ShowRequest>(a[0], [&b](const auto& q) { return player_show(b.sink(), q); });
               }});
  row(18, "player_move", {{"params", std::nullopt}},
      [](Args a) { return with_request<MoveRequest>(a[0], [](const auto& q) { return player_move(q); }); });
  row(18, "player_hide", {{"params", Json(nullptr)}}, [](Args a) { return player_hide(HideRequest::from_page(a[0])); });
}

}  // namespace tarv::app::pageapi
