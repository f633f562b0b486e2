// Rows of the native player engine and of its composition in the window (player/page_methods.h). Each row
// reads the page's JSON once into the player's request (player/page_requests.h); a request the JSON does not
// make is answered here with its sentence.
#include "app/pageapi/rows.h"
#include "player/page_methods.h"

namespace tarv::app::pageapi {

namespace {

// The player's results as the page reads them.
Json to_page(const player::Spectrum& s) {
  return Json{{"ok", true}, {"fps", s.fps}, {"bands", s.bands}, {"levels", s.levels}};
}

Json to_page(const player::Waveform& w) {
  return Json{{"ok", true},
              {"peaks", w.peaks},
              {"bitrate", w.bitrate ? Json(*w.bitrate) : Json(nullptr)},
              {"cover", w.cover ? Json(*w.cover) : Json(nullptr)}};
}

// A result through its to_page, a sentence as the page's failure.
template <class Result>
Json answered(const foundation::PageAnswer<Result>& answer) {
  if (const auto* sentence = std::get_if<std::string>(&answer)) return page_failure(*sentence);
  return to_page(std::get<Result>(answer));
}

}  // namespace

void add_player_rows(Rows& t) {
  using namespace player;
  auto row = [&t](int owner, std::string name, std::vector<PageParam> params, std::function<Json(Args)> call) {
    t.push_back(plain_row(std::move(name), std::move(params), owner, std::move(call)));
  };
  row(owner::player_engine, "player_available", {}, [](Args) { return player_available(); });
  row(owner::player_engine, "player_open", {{"params", std::nullopt}},
      [](Args a) { return with_request<OpenRequest>(a, [](const auto& q) { return player_open(q); }); });
  row(owner::player_engine, "player_state", {}, [](Args) { return player_state(); });
  row(owner::player_engine, "player_tracks", {}, [](Args) { return player_tracks(); });
  row(owner::player_engine, "player_command", {{"params", std::nullopt}},
      [](Args a) { return with_request<PlayerCommand>(a, [](const auto& q) { return player_command(q); }); });
  row(owner::player_engine, "player_close", {}, [](Args) { return player_close(); });
  row(owner::player_engine, "player_cancel_open", {}, [](Args) {
    player_cancel_open();
    return Json{{"ok", true}};
  });
  row(owner::player_engine, "player_release", {}, [](Args) { return player_release(); });
  row(owner::player_engine, "audio_spectrum", {{"path", std::nullopt}}, [](Args a) {
    return with_request<SpectrumRequest>(a, [](const auto& q) { return answered(audio_spectrum(q)); });
  });
  row(owner::player_engine, "audio_waveform", {{"params", std::nullopt}}, [](Args a) {
    return with_request<WaveformRequest>(a, [](const auto& q) { return answered(audio_waveform(q)); });
  });
  row(owner::composition, "player_diag", {{"params", std::nullopt}}, [](Args a) {
    return with_request<DiagRequest>(a, [](const auto& q) {
      player_diag(q);
      return Json{{"ok", true}};
    });
  });

  row(owner::composition, "player_fullscreen", {{"params", std::nullopt}},
      [](Args a) { return with_request<FullscreenRequest>(a, [](const auto& q) { return player_fullscreen(q); }); });
  // Their one parameter is the page's habit; nothing is read from it.
  row(owner::composition, "player_fullscreen_figer", {{"params", Json(nullptr)}},
      [](Args) { return player_fullscreen_figer(); });
  row(owner::composition, "player_fullscreen_degeler", {{"params", Json(nullptr)}},
      [](Args) { return player_fullscreen_degeler(); });
  // The page's sink hears the player's messages.
  t.push_back({"player_switch", {{"params", std::nullopt}}, owner::composition, false, [](Backend& b, Args a) {
                 return with_request<ShownSource>(a, [&b](const auto& q) { return player_switch(b.sink(), q); });
               }});
  t.push_back({"player_show", {{"params", std::nullopt}}, owner::composition, false, [](Backend& b, Args a) {
                 return with_request<ShowRequest>(a, [&b](const auto& q) { return player_show(b.sink(), q); });
               }});
  row(owner::composition, "player_move", {{"params", std::nullopt}},
      [](Args a) { return with_request<MoveRequest>(a, [](const auto& q) { return player_move(q); }); });
  row(owner::composition, "player_hide", {{"params", Json(nullptr)}},
      [](Args a) { return with_request<HideRequest>(a, [](const auto& q) { return player_hide(q); }); });
}

}  // namespace tarv::app::pageapi
