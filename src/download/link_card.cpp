// The link card of yt-dlp's info records, and the small pure pieces every link probe shares.
#include <algorithm>
#include <cmath>
#include <map>

#include "download/link_probe.h"
#include "linkrules/jobcommand.h"
#include "linkrules/links.h"
#include "linkrules/output_rules.h"
#include "linkrules/titles.h"
#include "foundation/pyfmt.h"
#include "foundation/pyjson.h"
#include "foundation/pystr.h"
#include "foundation/regex.h"
#include "foundation/utf8.h"
#include "mediainfo/stream_labels.h"
#include "cookies/jars.h"
#include "tools/tools_support.h"

namespace tarv::download {

using foundation::py_truth;

namespace {

const Json* field(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// The value as text the way the card shows it: empty for absent, null and empty values.
std::string text_of(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "";
  return foundation::py_str(*v);
}

// Python's `a or b`: the first truthy value.
const Json* first_truthy(std::initializer_list<const Json*> values) {
  for (auto* v : values)
    if (v && py_truth(*v)) return v;
  return nullptr;
}

bool is_number(const Json* v) {
  return v && (v->is_number_integer() || v->is_number_unsigned() || v->is_number_float());
}

double num(const Json* v) { return is_number(v) ? v->get<double>() : 0.0; }

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string codec_tag(const std::string& codec) { return upper(codec.substr(0, codec.find('.'))); }

std::string video_label(const std::string& vcodec) {
  std::string t = codec_tag(vcodec);
  if (t.find("H264") != std::string::npos || t.find("AVC") != std::string::npos) return "H.264";
  if (t.find("H265") != std::string::npos || t.find("HEVC") != std::string::npos) return "H.265";
  if (t.find("VP9") != std::string::npos) return "VP9";
  if (t.find("AV1") != std::string::npos || t.find("AV01") != std::string::npos) return "AV1";
  return std::string(foundation::utf8_prefix(t, 8));
}

std::string audio_label(const std::string& acodec) {
  std::string t = codec_tag(acodec);
  if (t.find("AAC") != std::string::npos || t.find("MP4A") != std::string::npos) return "AAC";
  if (t.find("OPUS") != std::string::npos) return "Opus";
  if (t.find("VORBIS") != std::string::npos) return "Vorbis";
  return std::string(foundation::utf8_prefix(t, 6));
}

std::string subtitle_name(const std::string& code) {
  static const std::map<std::string, std::string> names = {{"en", "English"},  {"fr", "French"},  {"es", "Spanish"},
                                                           {"de", "German"},   {"it", "Italian"}, {"pt", "Portuguese"},
                                                           {"ja", "Japanese"}, {"ko", "Korean"},  {"zh", "Chinese"},
                                                           {"ar", "Arabic"},   {"ru", "Russian"}};
  auto it = names.find(code.substr(0, code.find('-')));
  return it != names.end() ? it->second : upper(code);
}

Json subtitles_of(const Json& rec) {
  Json out = Json::array();
  const Json* subs = field(rec, "subtitles");
  if (!subs || !subs->is_object()) return out;
  std::vector<std::string> codes;
  for (auto it = subs->begin(); it != subs->end(); ++it) codes.push_back(it.key());
  std::sort(codes.begin(), codes.end());
  for (const auto& c : codes) out.push_back(Json{{"code", c}, {"name", subtitle_name(c)}, {"auto", false}});
  return out;
}

std::string platform_of(const std::string& url, const Json& rec) {
  if (auto p = linkrules::platform_from_url(url)) return *p;
  std::string ex = foundation::ascii_lower(text_of(field(rec, "extractor")));
  if (ex.find("youtube") != std::string::npos) return "youtube";
  if (ex.find("tiktok") != std::string::npos) return "tiktok";
  if (ex.find("instagram") != std::string::npos) return "instagram";
  if (ex.find("twitter") != std::string::npos || ex.find("x.com") != std::string::npos) return "twitter";
  for (const char* w : {"twitch", "vimeo", "soundcloud", "facebook", "dailymotion", "reddit"})
    if (ex.find(w) != std::string::npos) return w;
  return "web";
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    out.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool blank(std::string_view s) { return linkrules::strip(s).empty(); }

// The Instagram title of a post without caption titled "Video by ...": account - [Story ]date.
std::optional<std::string> instagram_account_title(const std::string& url, const Json& rec) {
  std::string account = text_of(first_truthy({field(rec, "uploader"), field(rec, "channel")}));
  std::optional<std::string> date;
  const Json* ts = field(rec, "timestamp");
  if (is_number(ts) && !ts->is_boolean())
    date = foundation::strftime_local_english(ts->get<double>(), "%Y-%m-%d %H-%M-%S");
  if (!date) {
    const Json* ud = field(rec, "upload_date");
    if (ud && ud->is_string()) {
      std::string d = ud->get<std::string>();
      if (d.size() == 8 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
        date = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
    }
  }
  std::string label = foundation::ascii_lower(url).find("/stories/") != std::string::npos ? " Story" : "";
  if (account.empty()) return std::nullopt;
  if (date) return account + " -" + label + " " + *date;
  return account + label;
}

// What the card says of the link, read from a playlist's record or from one video's.
struct CardFacts {
  std::string title, thumbnail, uploader, upload_date, description;
  Json thumbnails = Json::array(), entries = Json::array(), specs = Json::array();
  long long count = 0;
  double duration = 0.0, total_duration = 0.0;
  bool total_complete = false, audio_only = false;
  long long width = 0, height = 0;
  Json fps = 0;
  std::string vcodec, acodec;
};

// A link the card refuses: a live stream, or (read as the link's own post) a tweet whose only video is
// another's or a post whose media is another site's. `gallery_preview`: the tweet's pictures, when kept.
std::optional<Json> refusal_of(const std::string& url, const Json& rec, bool read_as_post,
                               const AmplifyCheck& amplify_check, Json& gallery_preview) {
  const Json* is_live = field(rec, "is_live");
  if ((is_live && is_live->is_boolean() && is_live->get<bool>()) || text_of(field(rec, "live_status")) == "is_live")
    return video_info_failure(
        "This is a currently live stream, not a finished video -- live captures have no natural end point and "
        "aren't supported. Use the channel's VOD or clip link instead, once the stream has ended.");
  if (!read_as_post) return std::nullopt;
  if (linkrules::is_amplify_video_only(rec)) {
    std::pair<bool, Json> check{false, empty_gallery_preview()};
    if (amplify_check) check = amplify_check();
    if (!check.first) {
      Json card = video_info_failure(
          "yt-dlp only found a video unrelated to this tweet's own media (likely from a quoted/parent tweet)");
      card["looksLikeImageGallery"] = true;
      card["galleryPreview"] = check.second;
      return card;
    }
    gallery_preview = check.second;
  }
  if (linkrules::is_foreign_linked_media(url, rec)) {
    Json card = video_info_failure("yt-dlp only found media from another site linked in this post");
    card["looksLikeImageGallery"] = true;
    return card;
  }
  return std::nullopt;
}

// A playlist: its title and owner, its entries (the record's, else one JSON line each), their total
// duration when every one is known, and the pictures of its first three.
void read_playlist(const Json& rec, const std::vector<std::string>& lines, const std::string& output,
                   bool is_playlist_url, CardFacts& f) {
  if (text_of(field(rec, "_type")) == "playlist") {
    f.title = text_of(first_truthy({field(rec, "title"), field(rec, "playlist_title")}));
    f.uploader = text_of(first_truthy({field(rec, "uploader"), field(rec, "channel")}));
  } else {
    f.title = text_of(field(rec, "playlist_title"));
    f.uploader = text_of(first_truthy({field(rec, "playlist_uploader"), field(rec, "playlist_channel")}));
  }
  const Json* entries = field(rec, "entries");
  bool has_entries = entries && entries->is_array() && !entries->empty();
  std::vector<const Json*> durations;
  std::vector<Json> line_objects;
  if (has_entries) {
    for (const auto& e : *entries) durations.push_back(py_truth(e) ? field(e, "duration") : nullptr);
  } else {
    for (const auto& l : lines) {
      auto o = foundation::parse_json(l);
      if (o && o->is_object()) line_objects.push_back(std::move(*o));
    }
    for (const auto& o : line_objects) durations.push_back(field(o, "duration"));
  }
  bool all_known = !durations.empty();
  for (auto* d : durations) {
    if (is_number(d) && !d->is_boolean() && d->get<double>() > 0) f.total_duration += d->get<double>();
    else all_known = false;
  }
  f.total_complete = all_known;
  std::vector<std::string> pictures;
  if (has_entries) {
    f.count = static_cast<long long>(entries->size());
    size_t n = 0;
    for (const auto& e : *entries) {
      if (n++ >= 3) break;
      if (!py_truth(e)) continue;
      std::string pic = text_of(field(e, "thumbnail"));
      const Json* ts = field(e, "thumbnails");
      if (pic.empty() && ts && ts->is_array() && !ts->empty()) pic = text_of(field((*ts)[0], "url"));
      if (!pic.empty() && pic.rfind("http", 0) == 0) pictures.push_back(pic);
    }
  } else {
    for (const auto& l : lines) f.count += blank(l) ? 0 : 1;
    if (is_playlist_url) {
      auto [links, flat] = linkrules::parse_flat_playlist_entries(output);
      for (size_t i = 0; i < flat.size(); ++i) {
        f.entries.push_back(flat[i]);
        if (i < 3) {
          std::string pic = text_of(field(flat[i], "thumbnail"));
          if (pic.rfind("http", 0) == 0) pictures.push_back(pic);
        }
      }
    }
  }
  for (auto& p : pictures) f.thumbnails.push_back(p);
  f.thumbnail = pictures.empty() ? "" : pictures[0];
}

// One video's title: an Instagram post's caption (cut at 120 characters) or, for a post titled "Video by
// ...", its account and date; otherwise the record's title cleaned as a post title.
std::string video_title(const std::string& url, const Json& rec) {
  // A page's one embedded video goes by the page's title, as its download is named.
  std::string title = linkrules::single_page_embed_title(rec).value_or(text_of(field(rec, "title")));
  if (foundation::ascii_lower(url).find("instagram.com") != std::string::npos) {
    std::string caption = linkrules::strip(text_of(field(rec, "description")));
    if (!caption.empty()) {
      auto cps = foundation::utf8_to_u32(caption);
      if (cps.size() <= 120) {
        title = caption;
      } else {
        std::u32string cut = cps.substr(0, 119);
        while (!cut.empty() &&
               (cut.back() == U' ' || cut.back() == U'\t' || cut.back() == U'\n' || cut.back() == U'\r'))
          cut.pop_back();
        title = foundation::u32_to_utf8(cut) + "\u2026";
      }
    } else if (foundation::ascii_lower(title).rfind("video by ", 0) == 0) {
      if (auto t = instagram_account_title(url, rec)) title = *t;
      return title;
    }
  }
  linkrules::PostTitleOptions opt;
  const Json* up = first_truthy({field(rec, "uploader"), field(rec, "channel")});
  if (up) opt.uploader = text_of(up);
  const Json* ts = field(rec, "timestamp");
  if (is_number(ts)) opt.timestamp = ts->get<double>();
  const Json* ud = field(rec, "upload_date");
  if (ud && ud->is_string()) opt.upload_date = ud->get<std::string>();
  opt.platform = linkrules::platform_from_url(url);
  return linkrules::clean_post_title(title, opt).value_or("");
}

// One video's streams: the badges of its streams (codecs, resolution, rate, audio bit rate and sampling), its size,
// rate and codecs, and whether it is sound only.
void read_streams(const Json& rec, CardFacts& f) {
  f.duration = num(field(rec, "duration"));
  std::string vcodec = foundation::ascii_lower(text_of(field(rec, "vcodec")));
  std::string acodec = foundation::ascii_lower(text_of(field(rec, "acodec")));
  if (!vcodec.empty() && vcodec != "none") f.specs.push_back(video_label(text_of(field(rec, "vcodec"))));
  const Json* w = field(rec, "width");
  const Json* h = field(rec, "height");
  if (auto badge = mediainfo::_resolution_badge(w ? *w : Json(nullptr), h ? *h : Json(nullptr)))
    f.specs.push_back(*badge);
  const Json* fps = field(rec, "fps");
  if (is_number(fps) && fps->get<double>() > 0)
    f.specs.push_back(foundation::format_g(foundation::py_round(fps->get<double>(), 3), 6) + "fps");
  if (!acodec.empty() && acodec != "none") f.specs.push_back(audio_label(text_of(field(rec, "acodec"))));
  const Json* abr = field(rec, "abr");
  if (is_number(abr) && abr->get<double>() != 0)
    f.specs.push_back(std::to_string(static_cast<long long>(abr->get<double>())) + "kb/s");
  const Json* asr = field(rec, "asr");
  if (is_number(asr) && asr->get<double>() != 0) {
    long long hz = static_cast<long long>(asr->get<double>());
    long long k = hz >= 0 ? hz / 1000 : -((-hz + 999) / 1000);
    f.specs.push_back(std::to_string(k) + "kHz");
  }
  f.audio_only = (vcodec.empty() || vcodec == "none") && !acodec.empty() && acodec != "none";
  f.vcodec = vcodec == "none" ? "" : vcodec;
  f.acodec = acodec == "none" ? "" : acodec;
  f.width = static_cast<long long>(num(w));
  f.height = static_cast<long long>(num(h));
  if (is_number(fps) && fps->get<double>() != 0) f.fps = fps->get<double>();
}

// One video: its title, who made it and when, what it says of itself (a page's JSON-LD author, uploadDate
// and description; not an Instagram caption, which is the title), its picture and its streams.
void read_video(const std::string& url, const Json& rec, CardFacts& f) {
  f.title = video_title(url, rec);
  f.uploader = text_of(first_truthy({field(rec, "uploader"), field(rec, "channel"), field(rec, "creator")}));
  if (const Json* ud = field(rec, "upload_date"); ud && ud->is_string() && ud->get<std::string>().size() == 8) {
    const std::string d = ud->get<std::string>();
    if (d.find_first_not_of("0123456789") == std::string::npos)
      f.upload_date = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
  }
  if (foundation::ascii_lower(url).find("instagram.com") == std::string::npos) {
    auto cps = foundation::utf8_to_u32(linkrules::strip(text_of(field(rec, "description"))));
    if (cps.size() > 400) cps = cps.substr(0, 399) + U"\u2026";
    f.description = foundation::u32_to_utf8(cps);
  }
  f.thumbnail = text_of(field(rec, "thumbnail"));
  if (f.thumbnail.empty()) {
    const Json* ts = field(rec, "thumbnails");
    if (ts && ts->is_array()) {
      for (auto it = ts->rbegin(); it != ts->rend(); ++it) {
        std::string u = it->is_object() ? text_of(field(*it, "url")) : "";
        if (!u.empty()) {
          f.thumbnail = u;
          break;
        }
      }
    }
  }
  if (!f.thumbnail.empty()) f.thumbnails.push_back(f.thumbnail);
  read_streams(rec, f);
}

Json summarize(const std::string& url, std::string_view output, std::optional<long long> explicit_index,
               bool is_playlist_url, bool cookies_failed, const AmplifyCheck& amplify_check) {
  std::string trimmed = linkrules::strip(output);
  if (trimmed.empty()) return video_info_failure("No output from yt-dlp");
  auto lines = split_lines(trimmed);
  std::optional<long long> index = explicit_index;
  if (!index) {
    if (auto c = linkrules::_instagram_carousel_index(url)) index = *c;
  }
  size_t sel = 0;
  if (index && *index >= 1 && *index <= static_cast<long long>(lines.size())) sel = static_cast<size_t>(*index - 1);
  auto parsed = foundation::parse_json(lines[sel]);
  if (!parsed) return video_info_failure("JSON parse error");
  const Json& rec = *parsed;
  if (!rec.is_object()) return video_info_failure("yt-dlp printed a record that is not an object");

  const bool is_pl = text_of(field(rec, "_type")) == "playlist" || is_playlist_url;
  Json gallery_preview = nullptr;
  if (auto refused = refusal_of(url, rec, !explicit_index && !is_pl, amplify_check, gallery_preview)) return *refused;

  CardFacts f;
  if (is_pl) read_playlist(rec, lines, trimmed, is_playlist_url, f);
  else read_video(url, rec, f);

  Json card = Json::object();
  card["ok"] = true;
  card["title"] = f.title;
  card["thumbnail"] = f.thumbnail;
  card["thumbnails"] = f.thumbnails;
  card["is_playlist"] = is_pl;
  card["entries"] = f.entries;
  card["platform"] = platform_of(url, rec);
  card["count"] = f.count;
  card["duration"] = f.duration;
  card["uploader"] = f.uploader;
  card["upload_date"] = f.upload_date;
  card["description"] = f.description;
  card["total_duration"] = f.total_duration;
  card["total_duration_complete"] = f.total_complete;
  card["specs"] = f.specs;
  card["subtitles"] = subtitles_of(rec);
  card["cookies_failed"] = cookies_failed;
  card["width"] = f.width;
  card["height"] = f.height;
  card["fps"] = f.fps;
  card["audio_only"] = f.audio_only;
  card["vcodec"] = f.vcodec;
  card["acodec"] = f.acodec;
  card["galleryPreview"] = gallery_preview;
  return card;
}

const Json* map_field(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

bool is_whole(const Json* v) { return v && (v->is_number_integer() || v->is_number_unsigned()); }

Json positive_int_or_null(const Json* v) {
  if (is_whole(v) && v->get<long long>() > 0) return v->get<long long>();
  return nullptr;
}

std::string upper_trim_text(const std::string& s) {
  std::string t = linkrules::strip(s);
  for (auto& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

}  // namespace

Json video_info_failure(const std::string& error, const std::string& platform) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  j["title"] = "";
  j["thumbnail"] = "";
  j["thumbnails"] = Json::array();
  j["is_playlist"] = false;
  j["platform"] = platform;
  j["count"] = 0;
  j["duration"] = 0.0;
  return j;
}

Json summarize_video_info_output(const std::string& url, std::string_view output,
                                 std::optional<long long> playlist_item_index, bool is_playlist_url,
                                 bool cookies_failed, const AmplifyCheck& amplify_check) {
  try {
    return summarize(url, output, playlist_item_index, is_playlist_url, cookies_failed, amplify_check);
  } catch (const std::exception& e) {
    return video_info_failure(e.what());
  } catch (...) {
    return video_info_failure("Unexpected failure while reading yt-dlp's output");
  }
}

std::optional<std::string> probe_link(const Json& url) {
  if (!url.is_string()) return std::nullopt;
  std::string t = linkrules::strip(url.get<std::string>());
  std::string l = foundation::ascii_lower(t.substr(0, 8));
  if (l.rfind("http://", 0) != 0 && l.rfind("https://", 0) != 0) return std::nullopt;
  if (t.size() <= (l[4] == 's' ? 8u : 7u)) return std::nullopt;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return t;
}

bool is_playlist_link(std::string_view url) {
  std::string l = foundation::ascii_lower(url);
  if (l.find("playlist") != std::string::npos) return true;
  if (l.find("/sets/") != std::string::npos && l.find("soundcloud.com") != std::string::npos) return true;
  auto parts = linkrules::split_url(url);
  if (!parts) return false;
  bool has_list = false, has_v = false;
  for (auto& [k, v] : linkrules::parse_query(parts->query)) {
    if (k == "list") has_list = true;
    if (k == "v") has_v = true;
  }
  return has_list && !has_v;
}

std::vector<std::string> run_memo_key(const std::vector<std::string>& cmd, const std::optional<std::string>& jar_path,
                                      const std::optional<std::string>& jar_txt) {
  if (!jar_path || jar_path->empty() || !jar_txt) return cmd;
  auto fp = cookies::_session_fingerprint(*jar_txt);
  std::string tag = "jar:" + (fp ? *fp : tools::sha256_hex(*jar_txt));
  std::vector<std::string> key;
  key.reserve(cmd.size());
  for (const auto& a : cmd) key.push_back(a == *jar_path ? tag : a);
  return key;
}

std::vector<std::pair<Json, std::string>> accepted_batch_targets(const Json& targets) {
  std::vector<std::pair<Json, std::string>> out;
  if (!targets.is_array()) return out;
  for (const auto& t : targets) {
    if (!t.is_object()) continue;
    auto id = t.find("id");
    auto url = t.find("url");
    if (id == t.end() || url == t.end() || !py_truth(*id) || !py_truth(*url)) continue;
    out.emplace_back(*id, url->is_string() ? url->get<std::string>() : std::string());
  }
  return out;
}

Json empty_gallery_preview() {
  Json j = Json::object();
  j["ok"] = false;
  j["count"] = 0;
  j["caption"] = "";
  j["mediaUrls"] = Json::array();
  j["container"] = "";
  j["imageUrls"] = Json::array();
  j["videoUrls"] = Json::array();
  j["videoNums"] = Json::array();
  j["imageNums"] = Json::array();
  j["imageCount"] = 0;
  j["videoCount"] = 0;
  j["isMixed"] = false;
  return j;
}

GalleryWalk walk_gallery_json(std::string_view output) {
  GalleryWalk walk;
  auto parsed = foundation::parse_json(output);
  if (!parsed) return walk;
  walk.parsed = true;
  const Json& value = *parsed;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_array() || e.size() < 2 || !e[1].is_object()) continue;
      const Json* err = map_field(e[1], "error");
      const Json* msg = map_field(e[1], "message");
      bool wall = (err && err->is_string() && linkrules::is_login_wall_text(err->get<std::string>())) ||
                  (msg && msg->is_string() && linkrules::is_login_wall_text(msg->get<std::string>()));
      if (wall) {
        std::string m = (msg && msg->is_string()) ? msg->get<std::string>() : "";
        if (m.empty()) m = (err && err->is_string()) ? err->get<std::string>() : "";
        walk.login_wall = m;
        return walk;
      }
    }
  }
  Json media_urls = Json::array(), image_urls = Json::array(), video_urls = Json::array();
  Json video_nums = Json::array(), image_nums = Json::array(), image_specs = Json::array();
  std::optional<std::string> caption, container, picture_container;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_array() || e.size() < 2) continue;
      const Json& second = e[1];
      std::string s = second.is_string() ? second.get<std::string>() : "";
      bool delegated = second.is_string() && s.rfind("ytdl:", 0) == 0;
      bool media = delegated || (second.is_string() && s.rfind("http", 0) == 0);
      std::string media_url = delegated ? s.substr(5) : s;
      Json empty_meta = Json::object();
      const Json& meta = (e.size() > 2 && e[2].is_object()) ? e[2] : empty_meta;
      bool video = false;
      if (media) {
        media_urls.push_back(media_url);
        const Json* type = map_field(meta, "type");
        std::string t = (type && type->is_string()) ? type->get<std::string>() : "";
        const Json* ext = map_field(meta, "extension");
        std::string x = (ext && ext->is_string()) ? foundation::ascii_lower(ext->get<std::string>()) : "";
        video = delegated || t == "video" ||
                (t != "photo" && t != "image" && (x == "mp4" || x == "mov" || x == "webm" || x == "mkv" || x == "m4v"));
        const Json* n = map_field(meta, "num");
        if (video) {
          video_urls.push_back(media_url);
          if (is_whole(n)) video_nums.push_back(n->get<long long>());
        } else {
          image_urls.push_back(s);
          Json spec = Json::object();
          spec["ext"] = (ext && ext->is_string()) ? upper_trim_text(ext->get<std::string>()) : "";
          spec["width"] = positive_int_or_null(map_field(meta, "width"));
          spec["height"] = positive_int_or_null(map_field(meta, "height"));
          image_specs.push_back(spec);
          if (is_whole(n)) image_nums.push_back(n->get<long long>());
        }
      }
      for (const auto& el : e) {
        if (!el.is_object()) continue;
        if (!caption) {
          for (const char* k : {"content", "description", "caption", "tweet_text", "title"}) {
            const Json* c = map_field(el, k);
            if (c && c->is_string() && !linkrules::strip(c->get<std::string>()).empty()) {
              caption = linkrules::strip(c->get<std::string>());
              break;
            }
          }
        }
        const Json* ext = map_field(el, "extension");
        if (ext && ext->is_string() && !linkrules::strip(ext->get<std::string>()).empty()) {
          std::string up = upper_trim_text(ext->get<std::string>());
          if (!container) container = up;
          if (!picture_container && media && !video) picture_container = up;
        }
      }
    }
  }
  walk.media = media_urls.size();
  linkrules::PostTitleOptions opt;
  opt.repli = false;
  std::string cleaned = caption ? linkrules::clean_post_title(*caption, opt).value_or("") : "";
  Json mediaUrls = Json::array();
  const Json& src = image_urls.empty() ? media_urls : image_urls;
  for (size_t i = 0; i < src.size() && i < 4; ++i) mediaUrls.push_back(src[i]);
  Json p = Json::object();
  p["ok"] = true;
  p["count"] = media_urls.size();
  p["caption"] = cleaned;
  p["mediaUrls"] = mediaUrls;
  p["container"] = picture_container ? *picture_container : container.value_or("");
  p["imageUrls"] = image_urls;
  p["videoUrls"] = video_urls;
  p["videoNums"] = video_nums;
  p["imageNums"] = image_nums;
  p["imageCount"] = image_urls.size();
  p["imageSpecs"] = image_specs;
  p["videoCount"] = video_urls.size();
  p["isMixed"] = !image_urls.empty() && !video_urls.empty();
  walk.preview = std::move(p);
  return walk;
}

std::vector<std::string> counted_lines(std::string_view output) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find_first_of("\r\n", pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string t = linkrules::strip(line);
    if (!t.empty() && line[0] != '[') out.push_back(t);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool gallery_sign_in_error(std::string_view stderr_text) {
  static const foundation::Regex re(R"(log ?in|sign ?in|authenticat|cookies|blocked|unauthori[sz]ed|\b401\b|\b403\b)",
                                    foundation::Regex::IGNORECASE);
  return re.search(stderr_text).has_value();
}

}  // namespace tarv::download
