// The corpora of the reference tests (see reference_corpus.h).
#include "test_support/reference_corpus.h"

#include <cstdint>
#include <tuple>
#include <vector>

#include "test_support/media_corpus.h"
#include "test_support/test_support.h"

namespace tarv::testing {

namespace fs = std::filesystem;
using std::string;

namespace {

// Runs the tools of a corpus, noting each one that failed.
struct Maker {
  string errors;
  bool run(const std::vector<string>& argv) {
    auto r = run_command(argv, "", true);
    if (r.exit_code != 0) errors += argv[0] + ": " + r.output.substr(0, 300) + "\n";
    return r.exit_code == 0;
  }
};

// An ID3v2.3 tag whose comment frame has an empty UTF-16 description written without its byte-order mark
// (as some writers do), followed by an MP3.
string id3_with_bomless_comment(const string& mp3) {
  auto be32 = [](uint32_t v) { return string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto frame = [&](const string& id, const string& body) {
    return id + be32(static_cast<uint32_t>(body.size())) + string(2, '\0');
  };
  string text;
  for (char c : string("Recorded live")) text += string{c, '\0'};
  const string comm = string("\x01", 1) + "eng" + string(2, '\0') + "\xFF\xFE" + text + string(2, '\0');
  const string tit2 = string("\x03", 1) + "Song";
  const string frames = frame("TIT2", tit2) + tit2 + frame("COMM", comm) + comm;
  const uint32_t n = static_cast<uint32_t>(frames.size());
  const string size{char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
  return string("ID3\x03\x00\x00", 6) + size + frames + mp3;
}

// An MP4 with a WebVTT track as ISO/IEC 14496-30 lays it out (a "wvtt" sample entry with its "vttC" header,
// each cue a "vttc" box holding its "payl" text, the gaps "vtte" boxes), added to the MP4 ffmpeg wrote
// (ftyp, mdat, then moov): the cues go in a second mdat before the moov, and the moov gains the track. The
// language is German; the cues end at 5.5 s. Empty when the MP4 is not laid out so.
string mp4_with_wvtt(const string& mp4) {
  auto be16 = [](uint32_t v) { return string{char(v >> 8), char(v)}; };
  auto be32 = [](uint32_t v) { return string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto rd32 = [&](size_t at) {
    return uint32_t(uint8_t(mp4[at])) << 24 | uint32_t(uint8_t(mp4[at + 1])) << 16 |
           uint32_t(uint8_t(mp4[at + 2])) << 8 | uint32_t(uint8_t(mp4[at + 3]));
  };
  auto box = [&](const string& type, const string& body) {
    return be32(static_cast<uint32_t>(body.size() + 8)) + type + body;
  };
  auto full = [&](const string& type, uint32_t version_flags, const string& body) {
    return box(type, be32(version_flags) + body);
  };
  // The top-level boxes: the moov must be last.
  size_t moov_at = string::npos;
  for (size_t at = 0; at + 8 <= mp4.size();) {
    const uint32_t size = rd32(at);
    if (size < 8 || size > mp4.size() - at) return "";
    if (mp4.compare(at + 4, 4, "moov") == 0) moov_at = at;
    at += size;
  }
  if (moov_at == string::npos || moov_at + rd32(moov_at) != mp4.size()) return "";
  // The movie's time scale, from its mvhd (version 0, the moov's first child as ffmpeg writes it).
  if (mp4.compare(moov_at + 12, 4, "mvhd") != 0 || mp4[moov_at + 16] != 0) return "";
  const uint32_t movie_scale = rd32(moov_at + 28);
  const uint32_t scale = 1000;
  const string cue1 = box("vttc", box("payl", "Hallo Welt")), gap = box("vtte", "");
  const string cue2 = box("vttc", box("payl", "Zweite Zeile"));
  const std::vector<std::pair<string, uint32_t>> samples = {{cue1, 1500}, {gap, 500}, {cue2, 3500}};
  string payload;
  for (const auto& [bytes, d] : samples) payload += bytes;
  const string mdat = box("mdat", payload);
  const uint32_t chunk = static_cast<uint32_t>(moov_at + 8);  // the cues, behind the new mdat's header
  string stts = be32(static_cast<uint32_t>(samples.size())), stsz = be32(0) + be32(uint32_t(samples.size()));
  for (const auto& [bytes, d] : samples) {
    stts += be32(1) + be32(d);
    stsz += be32(static_cast<uint32_t>(bytes.size()));
  }
  const string wvtt = box("wvtt", string(6, '\0') + be16(1) + box("vttC", "WEBVTT"));
  const string stbl = box("stbl", full("stsd", 0, be32(1) + wvtt) + full("stts", 0, stts) +
                                      full("stsc", 0, be32(1) + be32(1) + be32(uint32_t(samples.size())) + be32(1)) +
                                      full("stsz", 0, stsz) + full("stco", 0, be32(1) + be32(chunk)));
  const string minf =
      box("minf", full("nmhd", 0, "") + box("dinf", full("dref", 0, be32(1) + full("url ", 1, ""))) + stbl);
  // "deu" packed as three 5-bit letters.
  const uint16_t lang = uint16_t(('d' - 0x60) << 10 | ('e' - 0x60) << 5 | ('u' - 0x60));
  const uint32_t duration = 5500;
  const string mdhd = full("mdhd", 0, be32(0) + be32(0) + be32(scale) + be32(duration) + be16(lang) + be16(0));
  const string hdlr = full("hdlr", 0, be32(0) + "text" + string(12, '\0') + string("WebVTT\0", 7));
  const string matrix =
      be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x40000000);
  const string tkhd = full("tkhd", 3,
                           be32(0) + be32(0) + be32(9) + be32(0) +
                               be32(static_cast<uint32_t>(uint64_t(duration) * movie_scale / scale)) + string(8, '\0') +
                               be16(0) + be16(0) + be16(0) + be16(0) + matrix + be32(0) + be32(0));
  const string trak = box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
  const string moov_body = mp4.substr(moov_at + 8) + trak;
  // The cues' chunk sits right after the new mdat's own header, where the old moov began.
  return mp4.substr(0, moov_at) + mdat + box("moov", moov_body);
}

// A JPEG whose EXIF block writes its GPS position as ASCII text (type 2), as some phones' software does.
string jpeg_with_ascii_gps(const string& jpeg) {
  auto le16 = [](uint32_t v) { return string{char(v), char(v >> 8)}; };
  auto le32 = [](uint32_t v) { return string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const string lat = "48.858222", lon = "2.294481";
  // IFD0 at 8 with one entry (the GPS pointer), the GPS IFD at 26 with four entries, then the texts.
  string t = "II" + le16(42) + le32(8);
  t += le16(1) + le16(0x8825) + le16(4) + le32(1) + le32(26) + le32(0);
  const uint32_t texts = 26 + 2 + 4 * 12 + 4;
  t += le16(4);
  t += le16(1) + le16(2) + le32(2) + string("N\0\0\0", 4);
  t += le16(2) + le16(2) + le32(static_cast<uint32_t>(lat.size() + 1)) + le32(texts);
  t += le16(3) + le16(2) + le32(2) + string("E\0\0\0", 4);
  t += le16(4) + le16(2) + le32(static_cast<uint32_t>(lon.size() + 1)) +
       le32(texts + static_cast<uint32_t>(lat.size() + 1));
  t += le32(0) + lat + string(1, '\0') + lon + string(1, '\0');
  const string app1 = string("Exif\0\0", 6) + t;
  const uint32_t len = static_cast<uint32_t>(app1.size() + 2);
  return jpeg.substr(0, 2) + "\xFF\xE1" + string{char(len >> 8), char(len)} + app1 + jpeg.substr(2);
}

// A HEIF file whose primary picture is turned `quarters` quarter turns counter-clockwise: an "irot" property
// added to its properties and to the picture's, the boxes around them grown and the data offsets moved by
// the bytes added (no Debian tool writes one into a HEIC). Empty when the file is not laid out as heif-enc
// lays it out (one meta box before the data, 4-byte offsets).
string heif_with_irot(const string& heif, int quarters) {
  auto be = [&](const string& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  auto put = [](string& b, size_t at, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xFF);
  };
  // The box `type` among the boxes of [from, to): its offset, or npos.
  auto find = [&](const string& b, const char* type, size_t from, size_t to) {
    for (size_t at = from; at + 8 <= to;) {
      const uint64_t size = be(b, at, 4);
      if (size < 8 || at + size > to) return string::npos;
      if (b.compare(at + 4, 4, type) == 0) return at;
      at += size;
    }
    return string::npos;
  };
  const size_t meta = find(heif, "meta", 0, heif.size());
  if (meta == string::npos) return "";
  const size_t meta_end = meta + be(heif, meta, 4);
  const size_t pitm = find(heif, "pitm", meta + 12, meta_end), iloc = find(heif, "iloc", meta + 12, meta_end),
               iprp = find(heif, "iprp", meta + 12, meta_end);
  if (pitm == string::npos || iloc == string::npos || iprp == string::npos || heif[pitm + 8] != 0) return "";
  const uint64_t primary = be(heif, pitm + 12, 2);
  const size_t iprp_end = iprp + be(heif, iprp, 4);
  const size_t ipco = find(heif, "ipco", iprp + 8, iprp_end), ipma = find(heif, "ipma", iprp + 8, iprp_end);
  if (ipco == string::npos || ipma == string::npos || ipma < ipco || heif[ipma + 8] != 0 || (heif[ipma + 11] & 1))
    return "";
  const size_t ipco_end = ipco + be(heif, ipco, 4);
  int properties = 0;
  for (size_t at = ipco + 8; at < ipco_end; at += be(heif, at, 4)) ++properties;
  // The primary picture's entry in ipma (version 0: 2-byte ids, 1-byte associations).
  size_t entry = ipma + 16, count_at = string::npos;
  for (uint64_t e = be(heif, ipma + 12, 4); e > 0; --e) {
    if (be(heif, entry, 2) == primary) count_at = entry + 2;
    entry += 3 + static_cast<size_t>(static_cast<unsigned char>(heif[entry + 2]));
  }
  if (count_at == string::npos || properties >= 127) return "";
  const size_t association_at = count_at + 1 + static_cast<unsigned char>(heif[count_at]);
  const string irot = string("\0\0\0\x09irot", 8) + string(1, static_cast<char>(quarters & 3));
  string out = heif.substr(0, ipco_end) + irot + heif.substr(ipco_end, association_at - ipco_end) +
               string(1, static_cast<char>(0x80 | (properties + 1))) + heif.substr(association_at);
  const size_t grown = irot.size() + 1;
  put(out, meta, 4, be(out, meta, 4) + grown);
  put(out, iprp, 4, be(out, iprp, 4) + grown);
  put(out, ipco, 4, be(out, ipco, 4) + irot.size());
  put(out, ipma + irot.size(), 4, be(out, ipma + irot.size(), 4) + 1);
  ++out[count_at + irot.size()];
  // iloc version 0: the data's offsets, all after the meta box, move by what was added.
  if (iloc > ipco || out[iloc + 8] != 0) return "";
  const int offset_size = static_cast<unsigned char>(out[iloc + 12]) >> 4,
            length_size = static_cast<unsigned char>(out[iloc + 12]) & 15,
            base_size = static_cast<unsigned char>(out[iloc + 13]) >> 4;
  size_t at = iloc + 16;
  for (uint64_t items = be(out, iloc + 14, 2); items > 0; --items) {
    at += 4;  // item id, data reference
    if (base_size) {
      if (base_size != 4) return "";
      put(out, at, 4, be(out, at, 4) + grown);
    }
    at += base_size;
    uint64_t extents = be(out, at, 2);
    at += 2;
    for (; extents > 0; --extents) {
      if (!base_size) {
        if (offset_size != 4) return "";
        put(out, at, 4, be(out, at, 4) + grown);
      }
      at += offset_size + length_size;
    }
  }
  return out;
}

// A JPEG whose EXIF block begins with an entry of type 0 (its description, as a faulty writer leaves one),
// then camera, model and date as any camera writes them.
string jpeg_with_bad_first_entry(const string& jpeg) {
  auto le16 = [](uint32_t v) { return string{char(v), char(v >> 8)}; };
  auto le32 = [](uint32_t v) { return string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The model's text is longer than four bytes, so that it sits among the texts as the others do.
  const string make = "TestCam", model = "X1 Mark", date = "2021:05:06 07:08:09";
  // IFD0 at 8: the bad entry, Make, Model, the EXIF pointer; the EXIF IFD with DateTimeOriginal; the texts.
  const uint32_t ifd0 = 8, exif_ifd = ifd0 + 2 + 4 * 12 + 4, texts = exif_ifd + 2 + 12 + 4;
  string t = "II" + le16(42) + le32(ifd0);
  t += le16(4);
  t += le16(0x010e) + le16(0) + le32(1) + le32(0);
  t += le16(0x010f) + le16(2) + le32(static_cast<uint32_t>(make.size() + 1)) + le32(texts);
  t += le16(0x0110) + le16(2) + le32(static_cast<uint32_t>(model.size() + 1)) + le32(texts + 8);
  t += le16(0x8769) + le16(4) + le32(1) + le32(exif_ifd) + le32(0);
  t += le16(1) + le16(0x9003) + le16(2) + le32(static_cast<uint32_t>(date.size() + 1)) +
       le32(texts + static_cast<uint32_t>(make.size() + model.size() + 2)) + le32(0);
  t += make + string(1, '\0') + model + string(1, '\0') + date + string(1, '\0');
  const string app1 = string("Exif\0\0", 6) + t;
  const uint32_t len = static_cast<uint32_t>(app1.size() + 2);
  return jpeg.substr(0, 2) + "\xFF\xE1" + string{char(len >> 8), char(len)} + app1 + jpeg.substr(2);
}

// An icon's bytes as a cursor: the directory's type 2 and each entry's hotspot (x 5, y 7) where an icon has
// its colour planes and bit count. Empty when the bytes are no icon.
string cursor_of(string icon) {
  if (icon.size() < 6 || icon.compare(0, 4, string("\0\0\1\0", 4)) != 0) return "";
  const size_t count = static_cast<unsigned char>(icon[4]) | static_cast<unsigned char>(icon[5]) << 8;
  if (6 + 16 * count > icon.size()) return "";
  icon[2] = 2;
  for (size_t i = 0; i < count; ++i) icon.replace(6 + 16 * i + 4, 4, string("\x05\0\x07\0", 4));
  return icon;
}

}  // namespace

// An APNG of PNG frames (8-bit RGBA, not interlaced, as ImageMagick's PNG32 writes them): each frame's
// compressed rows copied into the animation with its place, delay and the dispose and blend operations asked;
// the first frame is the default image and fills the canvas. Empty when a frame is not laid out so.
struct ApngFrame {
  string png;
  uint32_t x = 0, y = 0;
  uint16_t delay_cs = 20;
  uint8_t dispose = 0, blend = 0;  // dispose: 0 none, 1 background, 2 previous; blend: 0 source, 1 over
};
string apng_of(const std::vector<ApngFrame>& frames) {
  auto be32 = [](uint32_t v) { return string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto rd32 = [](const string& d, size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint32_t(uint8_t(d[at + 3]));
  };
  auto crc32 = [](const string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto chunk = [&](const string& type, const string& body) {
    return be32(static_cast<uint32_t>(body.size())) + type + body + be32(crc32(type + body));
  };
  const string signature = "\x89PNG\r\n\x1a\n";
  string out = signature, ihdr;
  uint32_t seq = 0;
  for (size_t n = 0; n < frames.size(); ++n) {
    const string& png = frames[n].png;
    if (png.compare(0, 8, signature) != 0 || png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return "";
    const uint32_t w = rd32(png, 16), h = rd32(png, 20);
    if (png[24] != 8 || png[25] != 6 || png[28] != 0) return "";
    string data;
    for (size_t at = 8; at + 12 <= png.size();) {
      const uint32_t len = rd32(png, at);
      if (len > png.size() - at - 12) return "";
      if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, len);
      at += 12 + len;
    }
    if (n == 0) {
      ihdr = png.substr(16, 13);
      out += chunk("IHDR", ihdr) + chunk("acTL", be32(static_cast<uint32_t>(frames.size())) + be32(0));
    }
    const ApngFrame& f = frames[n];
    out += chunk("fcTL", be32(seq++) + be32(w) + be32(h) + be32(f.x) + be32(f.y) +
                             string{char(f.delay_cs >> 8), char(f.delay_cs), 0, 100, char(f.dispose), char(f.blend)});
    out += n == 0 ? chunk("IDAT", data) : chunk("fdAT", be32(seq++) + data);
  }
  return out + chunk("IEND", "");
}

string make_conversion_corpus(const fs::path& dir) {
  Maker m;
  auto at = [&](const string& name) { return dir / name; };
  auto run = [&](const std::vector<string>& argv) { return m.run(argv); };
  auto ffmpeg = [&](const string& out, std::vector<string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    args.push_back(at(out).string());
    run(args);
  };
  // A phone clip stored 320x180 and shown turned (a display rotation).
  ffmpeg("upright.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  ffmpeg("rotated.mp4", {"-i", at("upright.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  // HDR10: an SDR picture carried as PQ (white at 203 nits) in 10-bit x265 with mastering display and
  // light levels; its SDR original for the frame export.
  ffmpeg("hdr10.mkv",
         {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-vf",
          "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=203,zscale=pin=bt709:p=bt2020:t=smpte2084:m=bt2020nc:"
          "npl=203:r=tv,format=yuv420p10le",
          "-c:v", "libx265", "-x265-params",
          "log-level=error:crf=12:hdr10=1:repeat-headers=1:master-display=G(13250,34500)B(7500,3000)"
          "R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
          "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-color_range", "tv"});
  // The same with its HDR10 metadata in the Matroska track's colour element too, as mkvmerge writes it.
  run({"mkvmerge",
       "-q",
       "-o",
       at("hdr10_tagged.mkv").string(),
       "--max-content-light",
       "0:1000",
       "--max-frame-light",
       "0:400",
       "--chromaticity-coordinates",
       "0:0.68,0.32,0.265,0.69,0.15,0.06",
       "--white-colour-coordinates",
       "0:0.3127,0.329",
       "--max-luminance",
       "0:1000",
       "--min-luminance",
       "0:0.0001",
       "--colour-transfer-characteristics",
       "0:16",
       "--colour-primaries",
       "0:9",
       "--colour-matrix-coefficients",
       "0:9",
       at("hdr10.mkv").string()});
  // A PQ JPEG XL still by cjxl: the SDR picture below carried as PQ (white at 203 nits) in BT.2020.
  ffmpeg("pq_source.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1", "-vf",
                           "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=203,zscale=pin=bt709:p=bt2020:t=smpte2084:"
                           "npl=203,format=rgb48be,setparams=color_trc=unknown:color_primaries=unknown:colorspace="
                           "unknown"});
  run({"cjxl", "--quiet", at("pq_source.png").string(), at("pq.jxl").string(), "-x", "color_space=RGB_D65_202_Per_PeQ",
       "-d", "0.5"});
  ffmpeg("sdr_still.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1", "-pix_fmt", "rgb24"});
  ffmpeg("sdr_frame10.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-vf", "select=eq(n\\,10)",
                             "-frames:v", "1", "-pix_fmt", "rgb24"});
  // Anamorphic PAL: 720x576 stored, 16:9 shown.
  ffmpeg("anamorphic.mp4", {"-f", "lavfi", "-i", "testsrc2=s=720x576:r=10:d=1", "-vf", "setsar=64/45", "-c:v",
                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Two subtitle tracks (SubRip, styled ASS) and a font attachment, muxed by mkvmerge.
  write_file(at("s.srt"), "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n");
  write_file(at("s.ass"),
             "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
             "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
             "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: "
             "Tarv,DejaVu Sans,40,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,2,0,2,10,10,"
             "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
             "Dialogue: 0,0:00:00.00,0:00:00.80,Tarv,,0,0,0,,{\\b1}Styled\n");
  run({"mkvmerge", "-q", "-o", at("multi.mkv").string(), at("upright.mp4").string(), "--language", "0:eng",
       at("s.srt").string(), "--language", "0:fre", at("s.ass").string(), "--attachment-mime-type", "font/ttf",
       "--attach-file", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  // A WebVTT track (S_TEXT/WEBVTT) beside a SubRip one, as mkvmerge muxes a .vtt file.
  write_file(at("s.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:00.800\nHello <b>there</b>\n");
  run({"mkvmerge", "-q", "-o", at("webvtt.mkv").string(), at("upright.mp4").string(), "--language", "0:eng",
       at("s.vtt").string(), "--language", "0:fre", at("s.srt").string()});
  // Tagged songs by their own encoders: Ogg Vorbis and Opus keep their tags on the stream, MP3 (ID3) and FLAC
  // in the file.
  ffmpeg("song.wav", {"-f", "lavfi", "-i", "sine=f=440:d=2:r=44100", "-ac", "2", "-bitexact"});
  const std::vector<string> song = {"Song", "Artist", "Album"};
  run({"oggenc", "-Q", "-t", song[0], "-a", song[1], "-l", song[2], at("song.wav").string(), "-o",
       at("song.ogg").string()});
  run({"opusenc", "--quiet", "--title", song[0], "--artist", song[1], "--album", song[2], at("song.wav").string(),
       at("song.opus").string()});
  // HDR10 stated only in the Matroska Colour element (mkvmerge's options) of a 10-bit AV1 stream encoded
  // untagged: the SDR picture of sdr_frame10.png carried as PQ, as in hdr10.mkv.
  ffmpeg("untagged_av1.mkv",
         {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-vf",
          "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=203,zscale=pin=bt709:p=bt2020:t=smpte2084:m=bt2020nc:"
          "npl=203:r=tv,format=yuv420p10le,setparams=color_trc=unknown:color_primaries=unknown:colorspace=unknown",
          "-c:v", "libsvtav1", "-preset", "12", "-crf", "20"});
  run({"mkvmerge",
       "-q",
       "-o",
       at("colour_av1.mkv").string(),
       "--colour-transfer-characteristics",
       "0:16",
       "--colour-primaries",
       "0:9",
       "--colour-matrix-coefficients",
       "0:9",
       "--max-content-light",
       "0:1000",
       "--max-frame-light",
       "0:400",
       "--chromaticity-coordinates",
       "0:0.708,0.292,0.170,0.797,0.131,0.046",
       "--white-colour-coordinates",
       "0:0.3127,0.3290",
       "--max-luminance",
       "0:1000",
       "--min-luminance",
       "0:0.005",
       at("untagged_av1.mkv").string()});
  // WebVTT in MP4 (ISO 14496-30) beside a video, which this ffmpeg reads as a data stream.
  ffmpeg("nowvtt.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=6", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p"});
  if (string w = mp4_with_wvtt(read_file(at("nowvtt.mp4"))); !w.empty()) write_file(at("wvtt.mp4"), w);
  else m.errors += "wvtt.mp4: nowvtt.mp4 is not laid out as ffmpeg lays it out\n";
  // Covers as Matroska attachments (mkvmerge --attach-file): a song (MKA) and a video beside a font, the
  // cover's name outside ASCII. ffmpeg reads each cover as a video stream marked attached_pic.
  run({"convert", "-size", "48x48", "gradient:yellow-green", "-quality", "90", at("cover.jpg").string()});
  run({"mkvmerge", "-q", "-o", at("cover.mka").string(), at("song.opus").string(), "--attachment-mime-type",
       "image/jpeg", "--attachment-name", "cover.jpg", "--attach-file", at("cover.jpg").string()});
  run({"mkvmerge", "-q", "-o", at("cover.mkv").string(), at("upright.mp4").string(), "--attachment-mime-type",
       "font/ttf", "--attach-file", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "--attachment-mime-type",
       "image/jpeg", "--attachment-name", "couverture \xC3\xA9t\xC3\xA9.jpg", "--attach-file",
       at("cover.jpg").string()});
  run({"lame", "--quiet", "--tt", song[0], "--ta", song[1], "--tl", song[2], at("song.wav").string(),
       at("song.mp3").string()});
  run({"flac", "-s", "-f", "-T", "TITLE=" + song[0], "-T", "ARTIST=" + song[1], "-T", "ALBUM=" + song[2],
       at("song.wav").string(), "-o", at("song.flac").string()});
  // A DVD-style program stream, 8.3 s of NTSC MPEG-2 with MP2 audio multiplexed by mplex, which times only
  // the packets that begin a picture.
  ffmpeg("dvd.m2v", {"-f", "lavfi", "-i", "testsrc2=s=720x480:r=30000/1001:d=8.3", "-c:v", "mpeg2video", "-b:v", "4M",
                     "-maxrate", "8M", "-bufsize", "1835k", "-bf", "2", "-g", "15"});
  ffmpeg("dvd.mp2", {"-f", "lavfi", "-i", "sine=d=8.3:r=48000", "-c:a", "mp2", "-b:a", "192k"});
  run({"mplex", "-v", "0", "-f", "8", "-o", at("dvd.mpeg").string(), at("dvd.m2v").string(), at("dvd.mp2").string()});
  ffmpeg("movtext.mp4", {"-i", at("upright.mp4").string(), "-i", at("s.srt").string(), "-map", "0", "-map", "1", "-c:v",
                         "copy", "-c:a", "copy", "-c:s", "mov_text"});
  // An animation of 12 frames, 5 of 70 ms, 6 of 130 ms and a last one of 500 ms, repeated 3 times after the
  // first play.
  ffmpeg("base.gif",
         {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=1.2", "-vf", "split[a][b];[a]palettegen[p];[b][p]paletteuse"});
  run({"gifsicle", "--loopcount=3", at("base.gif").string(), "-d", "7", "#0-4", "-d", "13", "#5-10", "-d", "50", "#11",
       "-o", at("anim.gif").string()});
  run({"gif2webp", "-quiet", at("anim.gif").string(), "-o", at("anim.webp").string()});
  // apngasm reads numbered frames, each with its delay in a text file beside it.
  fs::create_directories(at("frames"));
  for (int n = 0; n < 12; ++n) {
    std::string frame = std::string("frames/f") + (n < 10 ? "0" : "") + std::to_string(n);
    ffmpeg(frame + ".png",
           {"-i", at("anim.gif").string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1"});
    write_file(at(frame + ".txt"), std::string("delay=") + (n < 5 ? "7" : n < 11 ? "13" : "50") + "/100\n");
  }
  run({"apngasm", at("anim.png").string(), at("frames/f00.png").string(), "-l4"});
  // Transparent animations of 60x60 whose frames are disposed to the background or to the frame before, with
  // whole opaque frames between: squares by ImageMagick (a clear edge around each), an animated WebP by webpmux,
  // an APNG by apng_of above.
  fs::create_directories(at("shapes"));
  auto shape = [&](const string& name, const string& colour, int side, bool edge) {
    const string file = at("shapes/" + name + ".png").string();
    const string box = std::to_string(edge ? 1 : 0) + "," + std::to_string(edge ? 1 : 0) + " " +
                       std::to_string(side - (edge ? 2 : 1)) + "," + std::to_string(side - (edge ? 2 : 1));
    run({"convert", "-size", std::to_string(side) + "x" + std::to_string(side), "xc:none", "-fill", colour, "-draw",
         "rectangle " + box, "PNG32:" + file});
    run({"cwebp", "-quiet", "-lossless", "-exact", file, "-o", at("shapes/" + name + ".webp").string()});
    return name;
  };
  for (auto [name, colour, side, edge] :
       {std::tuple{"yellow", "yellow", 60, false}, std::tuple{"cyan", "cyan", 60, false},
        std::tuple{"red", "red", 26, true}, std::tuple{"blue", "blue", 26, true}, std::tuple{"lime", "lime", 26, true},
        std::tuple{"big", "lime", 30, true}})
    shape(name, colour, side, edge);
  // webpmux frames: file +duration+x+y+dispose(1: background)(+b: blend, -b: no blend); offsets even. Only
  // opaque frames are not blended: ImageMagick, the reader, blends a clear pixel all the same.
  std::vector<string> webp = {"webpmux"};
  for (const auto& [name, spec] : std::vector<std::pair<string, string>>{{"yellow", "+200+0+0+1-b"},
                                                                         {"red", "+200+4+4+0+b"},
                                                                         {"blue", "+200+30+30+1+b"},
                                                                         {"lime", "+200+16+16+0+b"},
                                                                         {"cyan", "+200+0+0+0-b"},
                                                                         {"red", "+200+32+2+1+b"},
                                                                         {"blue", "+500+2+32+0+b"}})
    webp.insert(webp.end(), {"-frame", at("shapes/" + name + ".webp").string(), spec});
  webp.insert(webp.end(), {"-loop", "0", "-bgcolor", "0,0,0,0", "-o", at("disposed.webp").string()});
  run(webp);
  std::vector<ApngFrame> apng;
  for (const auto& [name, x, y, dispose, blend] :
       {std::tuple{"yellow", 0, 0, 2, 0}, std::tuple{"red", 10, 10, 2, 1}, std::tuple{"lime", 30, 30, 0, 1},
        std::tuple{"cyan", 0, 0, 2, 0}, std::tuple{"blue", 5, 33, 1, 1}, std::tuple{"red", 33, 5, 0, 0},
        std::tuple{"big", 15, 15, 2, 0}, std::tuple{"blue", 20, 20, 0, 1}})
    apng.push_back(ApngFrame{read_file(at(string("shapes/") + name + ".png")), static_cast<uint32_t>(x),
                             static_cast<uint32_t>(y), 20, static_cast<uint8_t>(dispose), static_cast<uint8_t>(blend)});
  if (string a = apng_of(apng); !a.empty()) write_file(at("disposed.png"), a);
  else m.errors += "disposed.png: a frame by ImageMagick is not 8-bit RGBA\n";
  // Photos stored 320x240 and shown turned (EXIF orientation 6), with camera, date, GPS, XMP and a profile.
  write_file(at("profile.icc"), make_icc_profile("Tarv Test RGB"));
  for (const char* ext : {"jpg", "png", "webp", "tiff"}) {
    std::string name = std::string("photo.") + ext;
    ffmpeg(name, {"-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1"});
    run({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=TestCam", "-Model=X1",
         "-DateTimeOriginal=2021:05:06 07:08:09", "-GPSLatitude=48.858093", "-GPSLatitudeRef=N",
         "-GPSLongitude=2.294694", "-GPSLongitudeRef=E", "-XMP-dc:Title=Tower",
         "-icc_profile<=" + at("profile.icc").string(), at(name).string()});
  }
  // The photo with an IPTC record too (exiftool).
  fs::copy_file(at("photo.jpg"), at("iptc.jpg"));
  run({"exiftool", "-q", "-overwrite_original", "-IPTC:Keywords=Tower", "-IPTC:City=Paris", at("iptc.jpg").string()});
  // The same photo as a phone's HEIC (heif-enc carries its EXIF and XMP; the pixels stay as stored).
  run({"heif-enc", "-q", "80", at("photo.jpg").string(), "-o", at("photo.heic").string()});
  // An icon of three sizes by ImageMagick; TIFF-structured camera files (a TIFF under a RAW extension: DNG,
  // CR2 and NEF are TIFF) and bytes that are no picture under the others.
  run({"convert", "-size", "64x64", "gradient:red-blue", "-define", "icon:auto-resize=64,32,16",
       at("icon.ico").string()});
  write_file(at("arrow.cur"), cursor_of(read_file(at("icon.ico"))));
  ffmpeg("raw.tiff", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
  for (const char* ext : {"dng", "cr2", "nef"}) fs::copy_file(at("raw.tiff"), at(std::string("camera.") + ext));
  for (const char* ext : {"raf", "orf", "rw2"})
    write_file(at(std::string("camera.") + ext), string("FUJIFILMCCD-RAW 0201") + string(200, '\x7f'));
  // CMYK pictures by ImageMagick: a TIFF (photometric separated) and an Adobe JPEG of four components.
  ffmpeg("rgb.png", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
  run({"convert", at("rgb.png").string(), "-colorspace", "CMYK", at("cmyk.tiff").string()});
  run({"convert", at("rgb.png").string(), "-colorspace", "CMYK", "-quality", "92", at("cmyk.jpg").string()});
  // A JPEG whose EXIF holds one malformed entry before the good ones; an AVIF tile grid (avifenc) with the
  // camera's EXIF, which exiv2 does not read from it.
  ffmpeg("plain.jpg", {"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1"});
  write_file(at("badexif.jpg"), jpeg_with_bad_first_entry(read_file(at("plain.jpg"))));
  ffmpeg("wide.png", {"-f", "lavfi", "-i", "testsrc2=s=256x192", "-frames:v", "1"});
  ffmpeg("wide.jpg", {"-i", at("wide.png").string()});
  run({"exiftool", "-q", "-overwrite_original", "-Make=TestCam", "-Model=X1", "-DateTimeOriginal=2021:05:06 07:08:09",
       at("wide.jpg").string()});
  {
    auto exif = run_command({"exiftool", "-b", "-Exif", at("wide.jpg").string()}, "", false);
    write_file(at("wide.exif"), exif.output);
  }
  run({"avifenc", "-g", "2x2", "--exif", at("wide.exif").string(), at("wide.png").string(), at("grid.avif").string()});
  // HDR with audio: the HDR10 clip beside opusenc's Opus, its colours and mastering data in the track as mkvmerge
  // writes them; an HLG VP9 stream (ffmpeg's IVF) muxed by mkvmerge into WebM after the Opus track, so that the
  // file's first packets are audio.
  run({"mkvmerge", "-q", "-o", at("hdr10_opus.mkv").string(), "--max-content-light", "0:1000", "--max-frame-light",
       "0:400", "--chromaticity-coordinates", "0:0.68,0.32,0.265,0.69,0.15,0.06", "--white-colour-coordinates",
       "0:0.3127,0.329", "--max-luminance", "0:1000", "--min-luminance", "0:0.0001", at("hdr10.mkv").string(),
       at("song.opus").string()});
  ffmpeg("hlg.ivf", {"-f",
                     "lavfi",
                     "-i",
                     "testsrc2=s=160x120:r=25:d=1",
                     "-vf",
                     "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=100,zscale=pin=bt709:p=bt2020:t=arib-std-b67:"
                     "m=bt2020nc:npl=100:r=tv,format=yuv420p10le",
                     "-c:v",
                     "libvpx-vp9",
                     "-deadline",
                     "realtime",
                     "-cpu-used",
                     "8",
                     "-color_primaries",
                     "bt2020",
                     "-color_trc",
                     "arib-std-b67",
                     "-colorspace",
                     "bt2020nc",
                     "-color_range",
                     "tv"});
  run({"mkvmerge", "-q", "--webm", "-o", at("hlg.webm").string(), at("song.opus").string(),
       "--colour-transfer-characteristics", "0:18", "--colour-primaries", "0:9", "--colour-matrix-coefficients", "0:9",
       at("hlg.ivf").string()});
  // AVI with B-frames and MP3 audio: DivX 5 (MPEG-4 Visual tagged DX50) and x264; their packets carry no
  // presentation times.
  for (const auto& [name, codec] :
       {std::pair<string, std::vector<string>>{"dx50.avi", {"-c:v", "mpeg4", "-vtag", "DX50"}},
        {"x264.avi", {"-c:v", "libx264", "-preset", "ultrafast"}}}) {
    std::vector<string> args = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-bf", "2", "-c:a", "libmp3lame", "-shortest"});
    ffmpeg(name, args);
  }
  // Interlaced PAL, top field first: MPEG-2 by mpeg2enc (a program stream by mplex), H.264 coded as fields in
  // MP4 by x264 through ffmpeg.
  run({"sh", "-c",
       "ffmpeg -v error -f lavfi -i testsrc2=s=720x576:r=50:d=2 -vf interlace=scan=tff,setfield=tff -pix_fmt "
       "yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f 3 -I 1 -b 8000 -o '" +
           at("interlaced.m2v").string() + "'"});
  run({"mplex", "-v", "0", "-f", "3", "-o", at("interlaced.mpg").string(), at("interlaced.m2v").string(),
       at("dvd.mp2").string()});
  ffmpeg("interlaced.mp4", {"-i", at("interlaced.m2v").string(), "-c:v", "libx264", "-preset", "ultrafast", "-flags",
                            "+ildct+ilme", "-top", "1"});
  // A grey PQ JPEG XL by cjxl (a transfer, no primaries: grey has none), from the grey SDR picture carried as PQ
  // (white at 203 nits); a PNG whose compressed data is overwritten halfway.
  ffmpeg("grey_sdr.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1", "-pix_fmt", "gray"});
  ffmpeg("grey_pq.png", {"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1", "-vf",
                         "format=gbrpf32le,zscale=tin=bt709:t=linear:npl=203,zscale=pin=bt709:p=bt2020:t=smpte2084:"
                         "npl=203,format=gray16be,setparams=color_trc=unknown:color_primaries=unknown:colorspace="
                         "unknown"});
  run({"cjxl", "--quiet", at("grey_pq.png").string(), at("grey_pq.jxl").string(), "-x", "color_space=Gra_D65_Rel_PeQ",
       "-d", "0.5"});
  {
    string png = read_file(at("grey_sdr.png"));
    const size_t idat = png.find("IDAT");
    if (idat == string::npos || idat + 200 > png.size()) m.errors += "bad.png: grey_sdr.png has no IDAT to spoil\n";
    else
      for (size_t k = idat + 10; k < idat + 200; ++k) png[k] = '\x55';
    write_file(at("bad.png"), png);
  }
  // A 16-bit opaque PNG with its own profile (a wide-gamut linear one in real life).
  ffmpeg("deep.png", {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", "-pix_fmt", "rgb48be"});
  write_file(at("linear.icc"), make_icc_profile("Linear Rec2020"));
  run({"exiftool", "-q", "-overwrite_original", "-icc_profile<=" + at("linear.icc").string(), at("deep.png").string()});
  return m.errors;
}

string make_reader_corpus(const fs::path& dir) {
  Maker m;
  auto run = [&](const std::vector<string>& argv) { m.run(argv); };
  auto ffmpeg = [&](std::vector<string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    run(args);
  };
  const string d = dir.string() + "/";
  // cjpeg reads PPM.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", d + "src.ppm"});
  // Sources.
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=3:r=44100", "-ac", "2", d + "src.wav"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3:r=44100", "-c:v",
          "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", d + "src.mp4"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", d + "src.png"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", d + "src.jpg"});
  run({"convert", "-size", "300x300", "gradient:red-blue", "-quality", "95", d + "cover.jpg"});
  // Audio by their own encoders.
  run({"lame", "--quiet", "-b", "128", d + "src.wav", d + "lame.mp3"});
  run({"flac", "-s", "-f", d + "src.wav", "-o", d + "flac.flac"});
  run({"flac", "-s", "-f", "--picture=" + d + "cover.jpg", d + "src.wav", "-o", d + "cover.flac"});
  run({"flac", "-s", "-f", "--picture=3||||" + d + "cover.jpg", "--picture=4||||" + d + "cover.jpg", d + "src.wav",
       "-o", d + "covers.flac"});
  // A broadcast WAV: its bext chunk's origination date and time (ffmpeg's writer).
  ffmpeg({"-i", d + "src.wav", "-write_bext", "1", "-metadata", "origination_date=2024-05-17", "-metadata",
          "origination_time=10:20:30", "-metadata", "originator=Tarv", d + "bwf.wav"});
  // A TIFF of three pages (ImageMagick).
  run({"convert", d + "src.png", d + "src.png", d + "src.png", d + "pages.tif"});
  run({"opusenc", "--quiet", d + "src.wav", d + "opus.opus"});
  run({"oggenc", "-Q", "-c", "COMMENTS=Recorded live", d + "src.wav", "-o", d + "vorbis.ogg"});
  ffmpeg({"-i", d + "src.wav", "-c:a", "pcm_s16le", d + "pcm.wav"});
  write_file(dir / "bom.mp3", id3_with_bomless_comment(read_file(dir / "lame.mp3")));
  // HDR10 stated only in the Matroska Colour element (mkvmerge's options) of a 10-bit AV1 stream encoded
  // untagged: ffprobe reads the bitstream's "unknown" colour, and the mastering data from the container.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-pix_fmt", "yuv420p10le", "-c:v", "libsvtav1", "-preset",
          "12", d + "untagged_av1.mkv"});
  run({"mkvmerge",
       "-q",
       "-o",
       d + "colour_av1.mkv",
       "--colour-transfer-characteristics",
       "0:16",
       "--colour-primaries",
       "0:9",
       "--colour-matrix-coefficients",
       "0:9",
       "--max-content-light",
       "0:1000",
       "--max-frame-light",
       "0:400",
       "--chromaticity-coordinates",
       "0:0.708,0.292,0.170,0.797,0.131,0.046",
       "--white-colour-coordinates",
       "0:0.3127,0.3290",
       "--max-luminance",
       "0:1000",
       "--min-luminance",
       "0:0.005",
       d + "untagged_av1.mkv"});
  // WebVTT in MP4 (ISO 14496-30), which this ffmpeg reads as a data stream.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", d + "nowvtt.mp4"});
  if (string w = mp4_with_wvtt(read_file(dir / "nowvtt.mp4")); !w.empty()) write_file(dir / "wvtt.mp4", w);
  else m.errors += "wvtt.mp4: nowvtt.mp4 is not laid out as ffmpeg lays it out\n";
  // Video: mkvmerge's Matroska with two subtitle tracks, ffmpeg's, an MP4 whose last sample is short, older codecs.
  write_file(dir / "s.srt", "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n2\n00:00:02,500 --> 00:00:03,500\nBye\n");
  write_file(dir / "t.srt", "1\n00:00:01,000 --> 00:00:02,250\nLater\n");
  run({"mkvmerge", "-q", "-o", d + "mkvmerge.mkv", d + "src.mp4", d + "s.srt", d + "t.srt"});
  ffmpeg({"-i", d + "src.mp4", "-c", "copy", d + "ffmpeg.mkv"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=8.3", "-c:v", "libx264", "-preset", "ultrafast", "-frames:v",
          "249", d + "a.mp4"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1000:d=0.001", "-c:v", "libx264", "-preset", "ultrafast",
          "-video_track_timescale", "15360", d + "b.mp4"});
  write_file(dir / "l.txt", "file " + d + "a.mp4\nfile " + d + "b.mp4\n");
  ffmpeg({"-f", "concat", "-safe", "0", "-i", d + "l.txt", "-c", "copy", d + "shortlast.mp4"});
  // The same stream in Matroska (timestamps in milliseconds, a track default duration from the MP4's average
  // rate), and mkvmerge's Matroska of a stream timed by a timestamps file: 40 ms and 20 ms frames by turns of ten.
  ffmpeg({"-i", d + "shortlast.mp4", "-c", "copy", d + "shortlast.mkv"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
          "-f", "h264", d + "raw.h264"});
  string stamps = "# timestamp format v2\n";
  for (int i = 0, t = 0; i < 90; t += (i / 10) % 2 ? 20 : 40, ++i) stamps += std::to_string(t) + "\n";
  write_file(dir / "stamps.txt", stamps);
  run({"mkvmerge", "-q", "-o", d + "vfr.mkv", "--timestamps", "0:" + d + "stamps.txt", d + "raw.h264"});
  // A phone clip's timing: 30 fps whose first frame lasts 0.533 s (ffmpeg's setts moves every later frame on),
  // and the same with the second frame long instead.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
          "-video_track_timescale", "30000", d + "even.mp4"});
  ffmpeg(
      {"-i", d + "even.mp4", "-c", "copy", "-bsf:v", "setts=ts='if(eq(N\\,0)\\,0\\,PTS+15000)'", d + "longfirst.mp4"});
  ffmpeg({"-i", d + "even.mp4", "-c", "copy", "-bsf:v", "setts=ts='if(lte(N\\,1)\\,PTS\\,PTS+15000)'",
          d + "longsecond.mp4"});
  // A Matroska DATE_RECORDED (mkvmerge's global tags).
  write_file(dir / "tags.xml",
             "<?xml version=\"1.0\"?><Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets><Simple>"
             "<Name>DATE_RECORDED</Name><String>2024-05-17 14:03:22</String></Simple></Tag></Tags>");
  run({"mkvmerge", "-q", "-o", d + "recorded.mkv", "--global-tags", d + "tags.xml", d + "src.mp4"});
  // Timestamps that start again halfway (mkvmerge's v4 timestamps file allows any order).
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
          "-f", "h264", d + "r25.h264"});
  string restart = "# timestamp format v4\n";
  for (int run = 0; run < 2; ++run)
    for (int i = 0; i < 50; ++i) restart += std::to_string(i * 40) + "\n";
  write_file(dir / "restart.txt", restart);
  run({"mkvmerge", "-q", "-o", d + "restart.mkv", "--timestamps", "0:" + d + "restart.txt", d + "r25.h264"});
  // A WebVTT track in Matroska (S_TEXT/WEBVTT, which this ffmpeg reads as an unknown codec).
  write_file(dir / "s.vtt", "WEBVTT\n\n00:00:00.500 --> 00:00:02.000\nHello\n\n00:00:02.500 --> 00:00:03.500\nBye\n");
  run({"mkvmerge", "-q", "-o", d + "vtt.mkv", d + "src.mp4", "--language", "0:eng", d + "s.vtt"});
  // mkvmerge's Matroska without its statistics tags (the Vorbis frames laced eight to a block).
  run({"mkvmerge", "-q", "--disable-track-statistics-tags", "-o", d + "nostats.mkv", d + "src.mp4", d + "vorbis.ogg"});
  // A DVD-style program stream by mpeg2enc and mplex: most frames carry only a decoding timestamp.
  run({"sh", "-c",
       "ffmpeg -v error -f lavfi -i testsrc2=s=720x480:r=30000/1001:d=8.3 -pix_fmt yuv420p -f yuv4mpegpipe - | "
       "mpeg2enc -v 0 -f 8 -o '" +
           d + "dvd.m2v'"});
  ffmpeg({"-f", "lavfi", "-i", "sine=d=8.3:r=48000", "-ac", "2", "-c:a", "mp2", "-b:a", "192k", d + "dvd.mp2"});
  run({"mplex", "-v", "0", "-f", "8", "-o", d + "mplex.mpeg", d + "dvd.m2v", d + "dvd.mp2"});
  // MPEG-4 Visual and MP3 in AVI (ffmpeg drops the first frame after the start for the audio's delay: an empty
  // chunk, a frame without a packet).
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=24:d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v", "mpeg4", "-c:a",
          "libmp3lame", d + "mpeg4.avi"});
  // x264 in ASF (whose packets have decoding timestamps only), GStreamer's Theora at 29.97 and 50 fps.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-f", "asf",
          d + "x264.asf"});
  for (const auto& [name, rate, frames] :
       {std::tuple{"theora.ogv", "30000/1001", "90"}, std::tuple{"theora50.ogv", "50/1", "150"}})
    run({"gst-launch-1.0", "-q", "videotestsrc", string("num-buffers=") + frames, "!",
         string("video/x-raw,width=320,height=240,framerate=") + rate, "!", "theoraenc", "!", "oggmux", "!", "filesink",
         "location=" + d + name});
  ffmpeg({"-i", d + "src.mp4", "-c", "copy", "-metadata:s:v", "rotate=90", d + "rotated.mov"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=176x144:r=15:d=1", "-c:v", "flv1", d + "flv1.flv"});
  // AMR-NB by sox (this ffmpeg has no AMR encoder), beside ffmpeg's H.263.
  run({"sox", "-n", "-r", "8000", "-c", "1", "-t", "amr-nb", d + "tone.amr", "synth", "1", "sine", "440"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=176x144:r=15:d=1", "-i", d + "tone.amr", "-c:v", "h263", "-c:a", "copy",
          d + "h263.3gp"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=176x144:r=15:d=1", "-c:v", "rv10", d + "rv10.rm"});
  // Pictures by their own encoders.
  run({"cjpeg", "-quality", "80", "-outfile", d + "cjpeg.jpg", d + "src.ppm"});
  run({"cwebp", "-quiet", d + "src.png", "-o", d + "cwebp.webp"});
  run({"convert", d + "src.png", "-colorspace", "CMYK", "-sampling-factor", "2x2", "-quality", "90", d + "cmyk.jpg"});
  fs::copy_file(dir / "src.jpg", dir / "camera.jpg");
  run({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=Canon", "-Model=Canon EOS R5",
       "-GPSLatitude=48.858222", "-GPSLatitudeRef=N", "-GPSLongitude=2.294481", "-GPSLongitudeRef=E",
       "-DateTimeOriginal=2024:05:17 14:03:22", "-XMP-dc:Title=A title", "-XMP-dc:Description=A description",
       d + "camera.jpg"});
  fs::copy_file(dir / "src.png", dir / "exif.png");
  run({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-GPSLatitude=48.858222", "-GPSLatitudeRef=N",
       "-GPSLongitude=2.294481", "-GPSLongitudeRef=E", "-DateTimeOriginal=2024:05:17 14:03:22", d + "exif.png"});
  write_file(dir / "asciigps.jpg", jpeg_with_ascii_gps(read_file(dir / "src.jpg")));
  // Report details: a CMYK TIFF (ImageMagick), a UserComment (exiftool), ImageMagick's PNG of a photo (its eXIf
  // after the image data, the same fields again as "exif:" text chunks), cwebp's WebP keeping the photo's EXIF
  // (orientation 6), a PQ JPEG XL (cjxl).
  run({"convert", d + "src.png", "-colorspace", "CMYK", d + "cmyk.tif"});
  fs::copy_file(dir / "src.jpg", dir / "comment.jpg");
  run({"exiftool", "-q", "-overwrite_original", "-UserComment=Shot at dawn", d + "comment.jpg"});
  run({"convert", d + "camera.jpg", d + "magick.png"});
  run({"cwebp", "-quiet", "-metadata", "exif", d + "camera.jpg", "-o", d + "exif.webp"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", "-pix_fmt", "rgb48be", d + "deep16.png"});
  run({"cjxl", "--quiet", d + "deep16.png", d + "pq.jxl", "-x", "color_space=RGB_D65_202_Rel_PeQ"});
  write_file(dir / "pic.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\"><rect width=\"120\" "
             "height=\"80\" fill=\"red\"/></svg>");
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=0.5", "-plays", "0", "-f", "apng", d + "anim.png"});
  // An icon of three sizes, the smallest first (ImageMagick), and the same pictures as a cursor: type 2, each
  // entry's colour planes and bit count fields holding a hotspot.
  run({"convert", "-size", "64x64", "gradient:red-blue", "-define", "icon:auto-resize=16,32,64", d + "icon.ico"});
  write_file(dir / "arrow.cur", cursor_of(read_file(dir / "icon.ico")));
  // HEIF: heif-enc (8-bit, 10-bit from a 16-bit PNG, with EXIF and XMP), avifenc (still, grid, turned),
  // ffmpeg's AVIF sequence.
  run({"heif-enc", "-q", "60", d + "src.png", "-o", d + "still.heic"});
  run({"convert", "-size", "96x64", "gradient:#3366cc-#ffcc00", "-depth", "16", d + "deep.png"});
  run({"heif-enc", "-q", "60", d + "deep.png", "-o", d + "deep.heic"});
  run({"heif-enc", "-q", "60", d + "camera.jpg", "-o", d + "camera.heic"});
  const string turned = heif_with_irot(read_file(dir / "still.heic"), 1);
  if (turned.empty()) m.errors += "turned.heic: still.heic is not laid out as expected\n";
  write_file(dir / "turned.heic", turned);
  run({"avifenc", d + "src.png", d + "still.avif"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x192", "-frames:v", "1", d + "wide.png"});
  run({"avifenc", "-g", "2x2", d + "wide.png", d + "grid.avif"});
  run({"avifenc", "--irot", "1", d + "src.png", d + "turned.avif"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=10:d=0.5", "-c:v", "libaom-av1", "-cpu-used", "8", "-f", "avif",
          d + "sequence.avif"});
  return m.errors;
}

}  // namespace tarv::testing
