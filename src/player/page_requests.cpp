// Reading the player's page requests (page_requests.h). Each reader refuses in the order the page's
// answers have always been given, so a request wrong in two ways keeps its first sentence.
#include "player/page_requests.h"

#include <cmath>
#include <fmt/format.h>

#include "foundation/pyfmt.h"
#include "foundation/pystr.h"
#include "player/composition.h"
#include "player/player_rules.h"

namespace tarv::player {

namespace {

// A member that must be text when given: false when it is something else.
bool text_or_absent(const Json& page, const char* key) {
  // Null passes as well as text, so a caller can go on to page_text for the member; a number,
  // boolean, array or object makes the request invalid.
  const Json& v = foundation::page_member(page, key);
  return v.is_null() || v.is_string();
}

// The page's null, false, "", [] and {}: "no value" to the gestures that take one as optional.
bool empty_value(const Json& v) {
  // The string test comes before get<std::string>(), which throws on a value of another type.
  return v.is_null() || v == Json(false) || (v.is_string() && v.get<std::string>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// Python's int() of a JSON number (fraction dropped); none for what is not a finite number.
std::optional<std::string> int_text(const Json& v) {
  // Whole numbers are printed from their own 64-bit type: going through a double would round those
  // beyond 2^53, so 9007199254740993 would lose its last digit.
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // Truncating first matters because the format alone rounds: 2.7 must give "2", not "3".
  return fmt::format("{:.0f}", std::trunc(d));
}

// A page value as the log writes it: text as it is, other values as Python shows them.
std::string log_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return foundation::float_repr(v.get<double>());
  // Integers, arrays and objects end up here; the last two are logged as JSON text.
  return v.dump();
}

}  // namespace

foundation::PageRequest<OpenRequest> OpenRequest::from_page(const foundation::PageArgs& args) {
  // A null page is accepted and yields a request with its defaults; only a page that is neither
  // null nor an object is refused.
  const Json& page = foundation::page_arg(args, 0);
  if (!page.is_null() && !page.is_object()) return std::string("Invalid parameters");
  if (!text_or_absent(page, "source") || !text_or_absent(page, "cookies_txt")) return std::string("Invalid parameters");
  OpenRequest q;
  const Json& marges = foundation::page_member(page, "marges");
  if (!marges.is_null() && !marges.is_object()) return std::string("Invalid parameters");
  // Only the four sides reach the engine's options; each a share of the surface.
  static const char* const SIDES[4] = {"left", "top", "right", "bottom"};
  if (marges.is_object()) {
    // Every key is checked, not only the four sides: {"left": 0.1, "zoom": 2} is refused because 2
    // exceeds 1. A value that is no number becomes NAN and fails the same test. Negative shares
    // down to -1 pass, and an unknown key with a valid share is ignored.
    for (auto it = marges.begin(); it != marges.end(); ++it) {
      const double d = it->is_number() ? it->get<double>() : NAN;
      if (!std::isfinite(d) || std::fabs(d) > 1.0) return std::string("Invalid parameters");
      for (size_t i = 0; i < 4; ++i)
        if (it.key() == SIDES[i]) q.marges[i] = d;
    }
  }
  q.source = foundation::page_text(foundation::page_member(page, "source")).value_or("");
  q.cookies_txt = foundation::page_text(foundation::page_member(page, "cookies_txt"));
  q.composition = foundation::page_truth(foundation::page_member(page, "composition"));
  // The handle is read only for a composed picture and only from an integer; otherwise it stays 0,
  // which means the screen's HDR state is not asked for.
  if (const Json& h = foundation::page_member(page, "hwnd_ecran"); q.composition && h.is_number_integer())
    q.hwnd_ecran = h.is_number_unsigned() ? static_cast<int64_t>(h.get<uint64_t>()) : h.get<int64_t>();
  q.video_index = _index_video(page);
  // A missing or too short size is not refused: the default surface size applies.
  if (const Json& t = foundation::page_member(page, "taille"); t.is_array() && t.size() >= 2)
    q.taille = surface_size_of(t);
  // Only a literal true counts here, unlike `composition`, which goes through page_truth.
  q.garder_visuel = foundation::page_member(page, "garder_visuel") == Json(true);
  return q;
}

foundation::PageRequest<PlayerCommand> PlayerCommand::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  if (!page.is_null() && !page.is_object()) return std::string("Invalid parameters");
  PlayerCommand c;
  const Json& action = foundation::page_member(page, "action");
  // An action that is not text never refuses the request: 5 becomes "5" and null becomes "None",
  // and the name is left for player_command to judge.
  c.action = action.is_string() ? action.get<std::string>() : action.is_null() ? "None" : action.dump();
  const Json& v = foundation::page_member(page, "value");
  CommandValue& r = c.value;
  // Each reading below is independent, and one that fails leaves its field empty without refusing
  // the request. A null value, for instance, gives absent = true, no number but a reason, the
  // track "no" and a bar share of 0.
  r.absent = v.is_null();
  r.truth = foundation::page_truth(v);
  if (v.is_null()) {
    // The wording is that of Python's own error for float(None).
    r.not_a_number = "float() argument must be a string or a real number, not 'NoneType'";
  } else if (auto d = number_from_json(v); d && std::isfinite(*d)) {
    r.number = d;
  } else {
    r.not_a_number = "could not convert to a finite number: " + v.dump();
  }
  // The unsigned case must come before the integer one, since is_number_integer() is also true for
  // unsigned values. Ids above INT64_MAX are clamped to it; a plain conversion would turn them
  // negative. Arrays, objects and non-finite numbers leave the track empty and fill the reason.
  if (v.is_null()) r.track = std::string("no");
  else if (v.is_string()) r.track = v.get<std::string>();
  else if (v.is_boolean()) r.track = v.get<bool>();
  else if (v.is_number_unsigned()) r.track = static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  else if (v.is_number_integer()) r.track = v.get<int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>())) r.track = v.get<double>();
  else r.not_a_track = "invalid track id: " + v.dump();
  // Only NaN is rejected here, so an infinite share gets through, whereas `number` above requires
  // a finite value.
  if (empty_value(v)) r.bar_share = 0.0;
  else if (auto d = number_from_json(v); d && !std::isnan(*d)) r.bar_share = d;
  return c;
}

foundation::PageRequest<ShownSource> ShownSource::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  if (!page.is_null() && !page.is_object()) return std::string("Invalid parameters");
  // All three texts are checked before any is read, so a wrong type in one refuses the whole
  // request.
  for (const char* k : {"source", "cookies_txt", "mode"})
    if (!text_or_absent(page, k)) return std::string("Invalid parameters");
  ShownSource s;
  s.source = foundation::page_text(foundation::page_member(page, "source")).value_or("");
  s.cookies_txt = foundation::page_text(foundation::page_member(page, "cookies_txt"));
  s.mode = foundation::page_text(foundation::page_member(page, "mode")).value_or("");
  s.video_index = _index_video(page);
  // A clip that is not an object is dropped rather than refused, and the field stays null.
  if (const Json& clip = foundation::page_member(page, "clip"); clip.is_object()) s.clip = clip;
  return s;
}

foundation::PageRequest<ShowRequest> ShowRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  if (!page.is_null() && !page.is_object()) return std::string("Invalid parameters");
  ShowRequest q;
  const Json& rect = foundation::page_member(page, "rect");
  // Without a rectangle the show answers "No rect" once it knows there is a window: nothing else is read.
  if (rect_absent(rect)) return q;
  q.rect = css_rect_of(rect);
  // The rectangle is judged before the source: a request wrong in both answers "Invalid rect".
  if (!q.rect) return std::string("Invalid rect");
  // The same arguments are read a second time for the source part, and its refusal sentence is
  // passed on unchanged.
  auto shown = ShownSource::from_page(args);
  if (auto* sentence = std::get_if<std::string>(&shown)) return *sentence;
  q.shown = std::move(std::get<ShownSource>(shown));
  return q;
}

foundation::PageRequest<MoveRequest> MoveRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  const Json& rect = foundation::page_member(page, "rect");
  if (rect_absent(rect)) return std::string("No rect");
  MoveRequest q;
  // A measurement number is a whole number within the doubles' exact range.
  if (const Json& s = foundation::page_member(page, "seq"); !s.is_null()) {
    if (!s.is_number()) return std::string("Invalid seq");
    double d = s.get<double>();
    // Beyond 2^53 a double no longer holds every integer, so two measurements could compare equal.
    // 12.0 is accepted as 12 and 12.5 is refused; the bound also keeps the cast below within
    // int64_t.
    if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0 || std::floor(d) != d) return std::string("Invalid seq");
    q.seq = static_cast<int64_t>(d);
  }
  // Judged after the number, so a request wrong in both answers "Invalid seq".
  auto r = css_rect_of(rect);
  if (!r) return std::string("Invalid rect");
  q.rect = *r;
  return q;
}

foundation::PageRequest<HideRequest> HideRequest::from_page(const foundation::PageArgs& args) {
  // Anything but a literal true means the engine is not kept; this reader never refuses.
  return HideRequest{foundation::page_member(foundation::page_arg(args, 0), "keep") == Json(true)};
}

foundation::PageRequest<FullscreenRequest> FullscreenRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  FullscreenRequest q;
  q.on = foundation::page_truth(foundation::page_member(page, "on"));
  const Json& target = foundation::page_member(page, "rect_cible");
  // No rectangle is a valid request: the target stays empty and its text keeps the default "None".
  if (target.is_null()) return q;
  q.target_text = target.dump();
  // Being empty is only noted here; css_rect_of still decides whether the rectangle can be used.
  q.target_empty = rect_absent(target);
  q.target = css_rect_of(target);
  if (!q.target) return std::string("Invalid rect");
  return q;
}

foundation::PageRequest<DiagRequest> DiagRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  DiagRequest q;
  if (const Json& samples = foundation::page_member(page, "echantillons"); samples.is_array()) {
    for (auto& e : samples) {
      // Malformed samples are skipped one by one and never refuse the report; values past the
      // fifth are ignored.
      if (!e.is_array() || e.size() < 5) continue;
      std::array<std::string, 5> line;
      bool good = true;
      for (size_t i = 0; i < 5 && good; ++i) {
        auto t = int_text(e[i]);
        if (t) line[i] = *t;
        else good = false;
      }
      // One unreadable number drops the whole sample, so a stored line has all five texts.
      if (good) q.moves.push_back(std::move(line));
    }
  }
  if (const Json& events = foundation::page_member(page, "evenements"); events.is_array()) {
    for (auto& e : events) {
      if (!e.is_array() || e.size() < 3) continue;
      // Only the time has to be a number; the other two may be anything. [12.9, "enter", null] is
      // kept as "12", "enter", "None".
      auto t = int_text(e[0]);
      if (!t) continue;
      q.events.push_back({*t, log_text_of(e[1]), log_text_of(e[2])});
    }
  }
  return q;
}

foundation::PageRequest<SpectrumRequest> SpectrumRequest::from_page(const foundation::PageArgs& args) {
  const Json& path = foundation::page_arg(args, 0);
  // The argument is the path itself, not an object with members. A missing path gets the same
  // sentence as a wrong type, and whether the file exists is not checked here.
  if (!path.is_string()) return std::string("File not found");
  return SpectrumRequest{path.get<std::string>()};
}

foundation::PageRequest<WaveformRequest> WaveformRequest::from_page(const foundation::PageArgs& args) {
  const Json& page = foundation::page_arg(args, 0);
  auto source = foundation::page_text(foundation::page_member(page, "source"));
  // An empty source is refused here, whereas OpenRequest and ShownSource let it through with a
  // meaning of its own.
  if (!source || source->empty()) return std::string("No source");
  return WaveformRequest{*source, _index_video(page)};
}

}  // namespace tarv::player
