// Rows of the native player engine and of its composition in the window (player/page_methods.h).
#include "app/pageapi/rows.h"
#include "player/page_methods.h"

namespace tarv::app::pageapi {

void add_player_rows(Rows& t) {
  auto row = [&t](int owner, std::string name, std::vector<PageParam> params, std::function<Json(Args)> call) {
    t.push_back(plain_row(std::move(name), std::move(params), owner, std::move(call)));
  };
  row(17, "player_available", {}, [](Args) { return player::player_available(); });
  row(17, "player_open", {{"params", std::nullopt}}, [](Args a) { return player::player_open(a[0]); });
  row(17, "player_state", {}, [](Args) { return player::player_state(); });
  row(17, "player_tracks", {}, [](Args) { return player::player_tracks(); });
  row(17, "player_command", {{"params", std::nullopt}}, [](Args a) { return player::player_command(a[0]); });
  row(17, "player_close", {}, [](Args) { return player::player_close(); });
  row(17, "player_cancel_open", {}, [](Args) { return player::player_cancel_open(); });
  row(17, "player_release", {}, [](Args) { return player::player_release(); });
  row(17, "audio_spectrum", {{"path", std::nullopt}}, [](Args a) { return player::audio_spectrum(a[0]); });
  row(17, "audio_waveform", {{"params", std::nullopt}}, [](Args a) { return player::audio_waveform(a[0]); });
  row(18, "player_diag", {{"params", std::nullopt}}, [](Args a) { return player::player_diag(a[0]); });

  row(18, "player_fullscreen", {{"params", std::nullopt}}, [](Args a) { return player::player_fullscreen(a[0]); });
  row(18, "player_fullscreen_figer", {{"params", Json(nullptr)}},
      [](Args a) { return player::player_fullscreen_figer(a[0]); });
  row(18, "player_fullscreen_degeler", {{"params", Json(nullptr)}},
      [](Args a) { return player::player_fullscreen_degeler(a[0]); });
  // The page's sink hears the player's messages.
  t.push_back({"player_switch", {{"params", std::nullopt}}, 18, false, [](Backend& b, Args a) {
                 return player::player_switch(b.sink(), a[0]);
               }});
  t.push_back({"player_show", {{"params", std::nullopt}}, 18, false, [](Backend& b, Args a) {
                 return player::player_show(b.sink(), a[0]);
               }});
  row(18, "player_move", {{"params", std::nullopt}}, [](Args a) { return player::player_move(a[0]); });
  row(18, "player_hide", {{"params", Json(nullptr)}}, [](Args a) { return player::player_hide(a[0]); });
}

}  // namespace tarv::app::pageapi
