// Subtitle maps and sidecar files.
#include "ffmpeg/subtitles.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "ffmpeg/tool_env.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "plateforme/child_process.h"
#include "foundation/text.h"

namespace tarv::ffmpeg {

namespace {

using foundation::ascii_lower;

using foundation::starts_with;

// An empty string gives false, so "0:s:" with nothing after it never reaches a number conversion.
// Only ASCII digits pass, which also rules out signs and spaces.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A trailing "?" in an ffmpeg map only makes it optional, so "0:s:1?" and "0:s:1" select the same
// stream and compare equal here.
std::string strip_trailing_questions(std::string s) {
  while (!s.empty() && s.back() == '?') s.pop_back();
  return s;
}

// The length test comes first: on a shorter string, size() - 4 would wrap around and substr would
// throw.
bool ends_with_srt(const std::string& s) { return s.size() >= 4 && ascii_lower(s.substr(s.size() - 4)) == ".srt"; }

// The probe's standard output, or "" on any failure. The probe runs in the install folder; a relative
// input path is first made absolute against our own working folder, where ffmpeg will look for it.
// It is passed after "-i", so a path that begins with "-" is never read as an option.
std::string probe_subtitles(const std::string& input_path, const char* entries, bool headers = false) {
  const std::string path = absolute_input(input_path);
  std::error_code ec;
  plateforme::SplitCaptureOptions options;
  const auto& base = foundation::app_paths().base_dir;
  // The error_code form does not throw. A base folder that is missing or unreadable leaves the
  // working folder of the options unset.
  if (!base.empty() && std::filesystem::is_directory(base, ec)) options.working_dir = base;
  ArgList argv = {ffprobe_path(), "-v", "error", "-select_streams", "s", "-show_entries", entries};
  // The hex dump of a codec header spans several lines, which JSON keeps inside one string. The
  // plain form uses "p=0" to drop the section name, so a line starts directly with the first value
  // asked for.
  if (headers) argv.insert(argv.end(), {"-show_data", "-of", "json"});
  else argv.insert(argv.end(), {"-of", "csv=p=0"});
  argv.insert(argv.end(), {"-i", path});
  auto run = plateforme::run_capture_split(argv, SUBTITLE_PROBE_TIMEOUT_S, options);
  if (!run.started || run.timed_out) return "";
  return utf8_replace_invalid(run.out);
}

// Takes "\n", "\r" and "\r\n" each as one line break. Empty lines in the middle are kept, but a
// final line break adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

// The match is exact and in lower case, the form subtitle_streams() stores. Picture-based
// subtitles are absent because ffmpeg cannot turn them into srt text.
bool is_sidecar_text_codec(const std::string& codec) {
  static const std::set<std::string> kCodecs = {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"};
  return kCodecs.count(codec) > 0;
}

bool is_unreadable_subtitle_codec(const std::string& codec) {
  return codec.empty() || codec == "unknown" || codec == "none";
}

std::string unread_subtitle_format(const std::string& extradata_dump) {
  // The dump's text column: "00000000: 5745 4256 5454    WEBVTT". mkvmerge writes the file header.
  std::string text;
  // A header can run over several dump lines, so their text columns are joined before the test at
  // the end.
  for (const auto& line : split_lines(extradata_dump)) {
    size_t colon = line.find(": ");
    // The text column starts 41 characters after the colon and space. With an eight-digit offset
    // that is 8 + 2 + 41 = 51; a shorter line is skipped, which keeps substr in range.
    if (colon == std::string::npos || line.size() < colon + 2 + 41) continue;
    text += line.substr(colon + 2 + 41);
  }
  return text.rfind("WEBVTT", 0) == 0 ? "WebVTT" : "";
}

// Untagged streams are dropped, so a position in this list is not a stream number. Case and
// duplicates stay as printed; resolve_subtitle_language_maps() evens them out.
std::vector<std::string> subtitle_stream_languages(const std::string& input_path) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(probe_subtitles(input_path, "stream_tags=language"))) {
    std::string t = strip_unicode_space(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The first probe gives one comma-separated line per stream: "2,subrip,FRE" becomes index 2, codec
// "subrip", language "fre". The second probe is joined to those entries by stream index, so its
// order does not matter.
std::vector<SubtitleStreamEntry> subtitle_streams(const std::string& input_path) {
  std::vector<SubtitleStreamEntry> out;
  for (const auto& line : split_lines(probe_subtitles(input_path, "stream=index,codec_name:stream_tags=language"))) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t comma = line.find(',', start);
      fields.push_back(
          strip_unicode_space(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Nine digits at most keeps std::stoi inside a 32-bit int (999999999 is below 2147483647), so
    // a strange line is skipped instead of throwing.
    if (fields.size() < 2 || !all_digits(fields[0]) || fields[0].size() > 9) continue;
    SubtitleStreamEntry e;
    e.index = std::stoi(fields[0]);
    e.codec = ascii_lower(fields[1]);
    e.langue = fields.size() >= 3 ? ascii_lower(fields[2]) : "";
    out.push_back(std::move(e));
  }
  if (std::none_of(out.begin(), out.end(), [](const auto& e) { return is_unreadable_subtitle_codec(e.codec); }))
    return out;
  auto doc = foundation::parse_json(probe_subtitles(input_path, "stream=index,extradata", true));
  // If the second probe yields nothing usable, the entries of the first are still returned, with
  // unread_format left empty.
  if (!doc || !doc->is_object() || !doc->contains("streams") || !(*doc)["streams"].is_array()) return out;
  for (const auto& st : (*doc)["streams"]) {
    if (!st.is_object() || !st.contains("index") || !st["index"].is_number_integer()) continue;
    const std::string dump =
        st.contains("extradata") && st["extradata"].is_string() ? st["extradata"].get<std::string>() : "";
    for (auto& e : out)
      if (e.index == st["index"].get<long long>() && is_unreadable_subtitle_codec(e.codec))
        e.unread_format = unread_subtitle_format(dump);
  }
  return out;
}

// All language maps collapse into the place of the first one; the other arguments keep their
// order. With requests for "fre" and "eng" and an input that has only "eng", the first "-map" pair
// becomes the "eng" map and the second pair disappears.
ArgList resolve_subtitle_language_maps(const ArgList& args, const std::vector<std::string>& input_languages) {
  auto is_lang_map = [&](size_t i) {
    return i + 1 < args.size() && args[i] == "-map" && starts_with(args[i + 1], SUBTITLE_LANGUAGE_MAP_PREFIX);
  };
  std::vector<std::string> requested;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (is_lang_map(i))
      requested.push_back(strip_trailing_questions(args[i + 1].substr(SUBTITLE_LANGUAGE_MAP_PREFIX.size())));
  }
  if (requested.empty()) return args;
  std::set<std::string> present;
  for (const auto& l : input_languages) present.insert(ascii_lower(strip_unicode_space(l)));
  std::vector<std::string> kept;
  for (const auto& r : requested) {
    // Languages are compared in lower case, but the spelling of the request is what goes back into
    // the map.
    if (present.count(ascii_lower(r))) kept.push_back(r);
  }
  ArgList out;
  bool replaced = false;
  for (size_t i = 0; i < args.size();) {
    if (is_lang_map(i)) {
      if (!replaced) {
        replaced = true;
        if (kept.empty()) {
          // The "?" lets ffmpeg carry on when the input has no subtitle stream at all.
          out.insert(out.end(), {"-map", "0:s?"});
        } else {
          for (const auto& k : kept) out.insert(out.end(), {"-map", std::string(SUBTITLE_LANGUAGE_MAP_PREFIX) + k});
        }
      }
      i += 2;
    } else {
      out.push_back(args[i]);
      i += 1;
    }
  }
  return out;
}

// Works on the tail of the list, which must read "-map X" one or more times, then "-c:s srt
// NAME.srt"; any other shape comes back unchanged. Selectors are turned into tracks, duplicates
// removed, and each remaining track gets its own output. If nothing is chosen, the block is
// removed with no output in its place.
ArgList expand_subtitle_sidecar(const ArgList& args, const std::vector<SubtitleStreamEntry>& streams) {
  const size_t n = args.size();
  if (n < 4 || !ends_with_srt(args[n - 1]) || args[n - 3] != "-c:s" || args[n - 2] != "srt") return args;
  // Steps back over the "-map" pairs until debut is the first word of the block. In "-i a.mkv -map
  // 0:s:0 -c:s srt a.srt" it goes from 4 to 2 and stops there, since word 0 is "-i".
  size_t debut = n - 3;
  while (debut >= 2 && args[debut - 2] == "-map") debut -= 2;
  std::vector<std::string> selectors;
  for (size_t p = debut; p < n - 3; p += 2) selectors.push_back(args[p + 1]);
  if (selectors.empty()) return args;

  std::vector<SubtitleStreamEntry> text_tracks;
  for (const auto& s : streams) {
    if (is_sidecar_text_codec(s.codec)) text_tracks.push_back(s);
  }
  std::vector<SubtitleStreamEntry> chosen;
  bool any_language_selector = false;
  for (const auto& raw : selectors) {
    std::string sel = strip_trailing_questions(raw);
    if (sel == "0:s") {
      chosen.insert(chosen.end(), text_tracks.begin(), text_tracks.end());
    } else if (starts_with(sel, SUBTITLE_LANGUAGE_MAP_PREFIX)) {
      any_language_selector = true;
      std::string lang = ascii_lower(sel.substr(SUBTITLE_LANGUAGE_MAP_PREFIX.size()));
      for (const auto& t : text_tracks) {
        if (t.langue == lang) chosen.push_back(t);
      }
    } else if (starts_with(sel, "0:s:") && all_digits(sel.substr(4))) {
      std::string digits = sel.substr(4);
      size_t first = digits.find_first_not_of('0');
      // Leading zeros go before the length test, so "007" is 7 and "000" is 0, while a number too
      // long for std::stoul is ignored.
      digits = first == std::string::npos ? "0" : digits.substr(first);
      if (digits.size() <= 9) {
        size_t k = std::stoul(digits);
        // As in ffmpeg, N in "0:s:N" counts all subtitle streams, not just the text ones. The
        // lookup therefore uses streams; indexing text_tracks would pick the wrong track as soon
        // as a picture track comes first.
        if (k < streams.size() && is_sidecar_text_codec(streams[k].codec)) chosen.push_back(streams[k]);
      }
    }
  }
  // Only a language request falls back to every text track. A numbered selector that matches
  // nothing does not.
  if (chosen.empty() && any_language_selector) chosen = text_tracks;
  std::vector<SubtitleStreamEntry> kept;
  std::set<int> seen;
  for (const auto& c : chosen) {
    // Selectors may overlap, as "0:s" and "0:s:1" do. The first occurrence wins, so the order of
    // the selectors is kept.
    if (seen.insert(c.index).second) kept.push_back(c);
  }
  ArgList out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(debut));
  const std::string base = args[n - 1].substr(0, args[n - 1].size() - 4);
  std::set<std::string> used;
  for (size_t k = 0; k < kept.size(); ++k) {
    std::string suffix;
    if (kept.size() > 1) {
      // A single track keeps the plain name. Several tracks get their language or their position
      // from 1, and a repeated language gets both: tracks "fre", "fre" and untagged on film.srt
      // give film.fre.srt, film.fre.2.srt and film.3.srt.
      suffix = "." + (kept[k].langue.empty() ? std::to_string(k + 1) : kept[k].langue);
      if (used.count(suffix)) suffix += "." + std::to_string(k + 1);
    }
    used.insert(suffix);
    // ffmpeg applies options to the next output file only, so the map and the codec are repeated
    // for each one.
    out.insert(out.end(), {"-map", "0:" + std::to_string(kept[k].index), "-c:s", "srt", base + suffix + ".srt"});
  }
  return out;
}

// When the sidecar step matches, it takes the language maps of its own block out of the list, so
// the language step handles only those left for other outputs.
ArgList apply_subtitle_rewrites(const std::string& program, const ArgList& args) {
  // Only the file name counts: "FFmpeg.exe" passes, while another tool inside a folder called
  // ffmpeg does not.
  const std::string name = ascii_lower(foundation::path_to_utf8(foundation::path_from_utf8(program).filename()));
  if (name.find("ffmpeg") == std::string::npos) return args;
  // Finds the first "-i", the input that maps starting with "0:" refer to. No "-i" gives no value;
  // a "-i" at the very end gives an empty path.
  auto input_of = [](const ArgList& list) -> std::optional<std::string> {
    auto it = std::find(list.begin(), list.end(), "-i");
    if (it == list.end()) return std::nullopt;
    return it + 1 == list.end() ? std::string() : *(it + 1);
  };
  ArgList list = args;
  // Both steps read the same input: one stream probe serves both (its language column gives the
  // language list; both rewrites compare languages in lower case).
  std::optional<std::vector<SubtitleStreamEntry>> streams;
  if (!list.empty() && ends_with_srt(list.back())) {
    if (auto input = input_of(list)) {
      streams = subtitle_streams(*input);
      list = expand_subtitle_sidecar(list, *streams);
    }
  }
  const bool has_language_map = std::any_of(
      list.begin(), list.end(), [](const std::string& a) { return starts_with(a, SUBTITLE_LANGUAGE_MAP_PREFIX); });
  if (has_language_map) {
    if (auto input = input_of(list)) {
      std::vector<std::string> languages;
      // A first probe that failed still counts as an answer: its empty list is reused without a
      // new probe, and the maps become "0:s?".
      if (streams && input_of(args) == input) {
        for (const auto& s : *streams) {
          if (!s.langue.empty()) languages.push_back(s.langue);
        }
      } else {
        languages = subtitle_stream_languages(*input);
      }
      list = resolve_subtitle_language_maps(list, languages);
    }
  }
  return list;
}

}  // namespace tarv::ffmpeg
