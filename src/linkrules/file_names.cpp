/*
 * Decides what a downloaded file is called, from its container, its first bytes, its extension or
 * a server's header. The container table is the shared base: container_extension looks up the
 * family by ffprobe's format name, is_known_media_extension searches the same extensions, and
 * sniffed_container answers with a format name that the table also knows. Separately,
 * content_disposition_file_name extracts a name from a header, and harmless_download_name uses
 * runnable_extension to decide whether a name needs a ".txt" tail. The functions hold no changing
 * state, only fixed tables built on first use.
 */
#include "linkrules/file_names.h"

#include <algorithm>
#include <array>

#include "foundation/text.h"
#include "linkrules/jobcommand.h"

namespace tarv::linkrules {

namespace {

using foundation::ascii_lower;

struct Container {
  std::vector<std::string_view> formats;  // ffprobe's format names of the family
  std::vector<std::string_view> exts;     // its extensions, the usual one first
};

// The first extension of a row is its default and also the key usual_extension branches on, so
// reordering a row changes the names files get. A new format needs its ffprobe name in the first
// list.
const std::vector<Container>& containers() {
  static const std::vector<Container> t = {
      {{"mov", "mp4", "m4a", "3gp", "3g2", "mj2"}, {"mp4", "m4a", "m4v", "mov", "3gp", "3g2", "mj2", "qt", "f4v"}},
      {{"matroska", "webm"}, {"mkv", "webm", "mka", "mk3d"}},
      {{"mp3"}, {"mp3"}},
      {{"aac"}, {"aac"}},
      {{"flac"}, {"flac"}},
      {{"ogg"}, {"ogg", "oga", "ogv", "opus", "spx"}},
      {{"wav"}, {"wav"}},
      {{"aiff"}, {"aiff", "aif"}},
      {{"mpegts"}, {"ts", "m2ts", "mts"}},
      {{"flv"}, {"flv"}},
      {{"avi"}, {"avi"}},
      {{"asf"}, {"wmv", "wma", "asf"}},
      {{"mpeg"}, {"mpg", "mpeg", "vob"}},
      {{"gif"}, {"gif"}},
      {{"png_pipe"}, {"png"}},
      {{"jpeg_pipe"}, {"jpg", "jpeg"}},
      {{"webp_pipe"}, {"webp"}},
      {{"bmp_pipe"}, {"bmp"}},
      {{"tiff_pipe"}, {"tif", "tiff"}},
  };
  return t;
}

bool has_stream(const std::vector<ProbedStream>& streams, std::string_view type) {
  return std::any_of(streams.begin(), streams.end(), [&](const ProbedStream& s) { return s.type == type; });
}

// Whether every video and audio stream is of a codec a WebM file may hold.
bool web_codecs_only(const std::vector<ProbedStream>& streams) {
  static const std::array<std::string_view, 5> web = {"vp8", "vp9", "av1", "opus", "vorbis"};
  // Stays false when there is no video or audio stream, so a Matroska file with only subtitles, or
  // with no streams listed, is not taken for WebM.
  bool any = false;
  for (const auto& s : streams) {
    if (s.type != "video" && s.type != "audio") continue;
    any = true;
    if (std::find(web.begin(), web.end(), s.codec) == web.end()) return false;
  }
  return any;
}

// The usual extension of a family for what the file holds.
std::string usual_extension(const Container& c, const std::vector<ProbedStream>& streams) {
  const std::string_view first = c.exts.front();
  const bool video = has_stream(streams, "video"), audio = has_stream(streams, "audio");
  // With no streams known this falls back to "mp4"; "m4a" needs an audio stream and no video.
  if (first == "mp4") return video || !audio ? "mp4" : "m4a";
  // The codec test comes first, so audio-only Opus gives "webm", while audio-only AAC gives "mka"
  // and H.264 video "mkv".
  if (first == "mkv") return web_codecs_only(streams) ? "webm" : video || !audio ? "mkv" : "mka";
  if (first == "ogg") {
    if (video) return "ogv";
    // all_of is true when there are no audio streams at all, hence the separate audio check. One
    // Vorbis track beside an Opus one is enough to give "ogg".
    bool opus = audio && std::all_of(streams.begin(), streams.end(),
                                     [](const ProbedStream& s) { return s.type != "audio" || s.codec == "opus"; });
    return opus ? "opus" : "ogg";
  }
  if (first == "wmv") return video ? "wmv" : "wma";
  return std::string(first);
}

// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The last part of a path a server may send ("dir/a.mp4", "C:\\a.mp4"); none for nothing or a dot name.
std::optional<std::string> last_part(std::string name) {
  // Both separators are cut on every system, as the server may run another one. A name ending in a
  // slash leaves nothing and gives none.
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  name = trimmed(name);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> container_extension(std::string_view format_name, const std::vector<ProbedStream>& streams,
                                               std::string_view current) {
  // ffprobe lists a family as "mov,mp4,m4a,3gp,3g2,mj2"; only the part before the first comma is
  // looked up.
  const std::string first = ascii_lower(std::string(format_name.substr(0, format_name.find(','))));
  const std::string cur = ascii_lower(std::string(current));
  for (const auto& c : containers()) {
    if (std::find(c.formats.begin(), c.formats.end(), first) == c.formats.end()) continue;
    // A fitting extension is kept, in lower case: "MOV" on an MP4 family file stays "mov" and is
    // not turned into "mp4".
    if (std::find(c.exts.begin(), c.exts.end(), cur) != c.exts.end()) return cur;
    return usual_extension(c, streams);
  }
  return std::nullopt;
}

std::optional<std::string> sniffed_container(std::string_view head) {
  // An ISO media file opens with a 4-byte box size, so the type "ftyp" sits at offset 4.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "mov";
  if (head.size() >= 4 && head.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) return "matroska";
  return std::nullopt;
}

bool is_known_media_extension(std::string_view ext) {
  const std::string e = ascii_lower(std::string(ext));
  for (const auto& c : containers())
    if (std::find(c.exts.begin(), c.exts.end(), e) != c.exts.end()) return true;
  return false;
}

namespace {

// Returns a view into the caller's text, valid only as long as that text is. "a.exe. ." becomes
// "a.exe".
std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::optional<std::string> runnable_extension(std::string_view file_name) {
  static const std::vector<std::string_view> runnable = {
      // Windows: programs and installers
      "exe", "com", "scr", "pif", "msi", "msp", "mst", "appx", "appxbundle", "msix", "msixbundle",
      // Windows: scripts and consoles
      "bat", "cmd", "ps1", "psm1", "psd1", "ps1xml", "psc1", "ps2", "ps2xml", "psc2", "vbs", "vbe", "js", "jse", "wsf",
      "wsh", "wsc", "ws", "sct", "hta", "msc", "msh", "msh1", "msh2", "mshxml", "msh1xml", "msh2xml", "py", "pyw",
      "pyz", "jar",
      // Windows: shortcuts and hand-offs to another program
      "lnk", "url", "scf", "website", "appref-ms", "application", "settingcontent-ms", "library-ms",
      "searchconnector-ms", "reg", "inf", "cpl", "chm", "gadget", "xbap", "diagcab",
      // Linux: launchers and scripts
      "desktop", "sh", "bash", "zsh", "csh", "ksh", "fish", "command", "run", "appimage", "flatpakref"};
  const std::string_view name = without_trailing_dots(file_name);
  // The folder part is cut off before the dot is sought, so "a.exe/readme" has no extension.
  const size_t slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the last extension counts: "a.exe.txt" gives none, while "a.txt.exe" gives "exe".
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = ascii_lower(std::string(base.substr(dot + 1)));
  if (std::find(runnable.begin(), runnable.end(), ext) == runnable.end()) return std::nullopt;
  return ext;
}

std::optional<std::string> harmless_download_name(std::string_view file_name) {
  if (!runnable_extension(file_name)) return std::nullopt;
  // Trailing dots go before the tail is added, so "a.exe." becomes "a.exe.txt". The result ends in
  // "txt", so passing it in again gives none.
  return std::string(without_trailing_dots(file_name)) + ".txt";
}

std::optional<std::string> content_disposition_file_name(std::string_view header) {
  std::optional<std::string> plain, extended;
  // The disposition type before the first semicolon is skipped; a header without a semicolon has
  // no parameters and gives none.
  size_t at = header.find(';');
  while (at != std::string_view::npos && at < header.size()) {
    ++at;
    const size_t eq = header.find('=', at);
    if (eq == std::string_view::npos) break;
    const std::string key = ascii_lower(trimmed(header.substr(at, eq - at)));
    size_t v = eq + 1;
    while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
    std::string value;
    size_t next;
    if (v < header.size() && header[v] == '"') {
      size_t i = v + 1;
      for (; i < header.size() && header[i] != '"'; ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      // The search resumes at the closing quote, so a semicolon inside the quotes, as in
      // "a;b.mp4", does not split the name. If the closing quote is absent, the value runs to the
      // end and the loop stops.
      next = header.find(';', i);
    } else {
      next = header.find(';', v);
      value = trimmed(header.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v));
    }
    if (key == "filename") {
      plain = value;
    } else if (key == "filename*") {
      // charset'language'percent-encoded text
      const size_t q1 = value.find('\''), q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string::npos) {
        const std::string charset = ascii_lower(value.substr(0, q1));
        const std::string encoded = value.substr(q2 + 1);
        // Any other charset leaves the extended name unset, and the plain one is used. Latin-1
        // needs the raw bytes: percent_decode would replace a lone 0xE9 as invalid UTF-8 before it
        // could be converted.
        if (charset == "utf-8") extended = percent_decode(encoded);
        else if (charset == "iso-8859-1") extended = latin1_to_utf8(percent_decode_bytes(encoded));
      }
    }
    at = next;
  }
  // An extended name that reduces to nothing, such as "..", falls through to the plain one.
  if (extended)
    if (auto n = last_part(*extended)) return n;
  if (plain) return last_part(*plain);
  return std::nullopt;
}

}  // namespace tarv::linkrules
