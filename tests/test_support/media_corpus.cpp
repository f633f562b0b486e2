/*
 * Builds a set of small media files on disk with ffmpeg, ImageMagick, exiftool and gifsicle, plus
 * two formats written byte by byte here: an ICC profile and a TIFF-based RAW. The first call in a
 * process takes a file lock, then either makes everything or, when the stamp matches the version,
 * walks the same recipe without running or writing anything, just to fill the map of files. The
 * stamp is written last and only when no command failed, so an incomplete corpus is not taken for
 * a finished one. A failed command adds to the error text and leaves its file out of the map.
 */
#include "test_support/media_corpus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "test_support/test_support.h"

namespace tarv::testing {

namespace fs = std::filesystem;

namespace {
// Appends the most significant byte first, the order ICC uses: 144 becomes 00 00 00 90.
void put_be32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Appends integers in the byte order chosen by `le`, so one layout routine serves both TIFF
// flavours. 274 (0x0112) is written 12 01 when `le` is true, 01 12 otherwise.
struct TiffWriter {
  bool le;
  std::string buf;
  void u16(uint32_t v) {
    if (le) {
      buf += static_cast<char>(v & 0xFF);
      buf += static_cast<char>((v >> 8) & 0xFF);
    } else {
      buf += static_cast<char>((v >> 8) & 0xFF);
      buf += static_cast<char>(v & 0xFF);
    }
  }
  void u32(uint32_t v) {
    if (le)
      for (int k = 0; k < 4; ++k) buf += static_cast<char>((v >> (8 * k)) & 0xFF);
    else
      for (int k = 3; k >= 0; --k) buf += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  void set_u32(size_t at, uint32_t v) {
    std::string save = buf;
    buf.clear();
    u32(v);
    std::string b = buf;
    buf = save;
    buf.replace(at, 4, b);
  }
};

// One IFD entry before it is laid out. `count` is in units of the type, not bytes: one rational
// has count 1 and 8 bytes of data.
struct Tag {
  uint16_t tag, type;
  uint32_t count;
  std::string data;  // raw value bytes in file order (written inline when <= 4 bytes)
};
}  // namespace

// Lays out a 128-byte header, a tag table with a single entry and that entry's data. Sizes are
// known only at the end, so the total in bytes 0 to 3 is filled in last.
std::string make_icc_profile(const std::string& description) {
  std::string p(128, '\0');
  p.replace(36, 4, "acsp");
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p[8] = 2;  // version 2.1
  p[9] = 0x10;
  put_be32(p, 1);  // tag count
  // Where the tag's data starts: after the header, the 4-byte tag count and one 12-byte table
  // entry, so 144. A second tag would move it by 12.
  uint32_t off = 128 + 4 + 12;
  std::string desc = "desc";
  desc += std::string(4, '\0');
  // The length counts the closing NUL: 14 for the 13 letters of "Tarv Test RGB".
  put_be32(desc, static_cast<uint32_t>(description.size() + 1));
  desc += description;
  desc += '\0';
  desc += std::string(4 + 2 + 1 + 67, '\0');  // Unicode and ScriptCode parts, empty
  while (desc.size() % 4) desc += '\0';
  p += "desc";
  put_be32(p, off);
  put_be32(p, static_cast<uint32_t>(desc.size()));
  p += desc;
  std::string size;
  // For "Tarv Test RGB" the tag data takes 100 bytes, so the profile is 144 + 100 = 244 bytes.
  put_be32(size, static_cast<uint32_t>(p.size()));
  p.replace(0, 4, size);
  return p;
}

// Works in two passes: every tag is first given data of its final size, positions are computed
// from those sizes, then the pointers are filled in and all is written in the same order. No
// sensor data is written, so the result serves for reading metadata and embedded JPEGs, not for
// decoding a raw picture.
std::string make_raw_tiff(const RawSpec& s) {
  TiffWriter w{s.little_endian};
  // The explicit length keeps the NUL byte, at which a plain C string would end.
  w.buf = s.little_endian ? std::string("II\x2A\x00", 4) : std::string("MM\x00\x2A", 4);
  // Offset of IFD0, straight after this 8-byte header.
  w.u32(8);
  // Values are encoded ahead of writing, through a temporary writer with the file's byte order, so
  // they can later be copied as they are.
  auto encode16 = [&](uint32_t v) {
    TiffWriter t{s.little_endian};
    t.u16(v);
    return t.buf;
  };
  auto encode32 = [&](uint32_t v) {
    TiffWriter t{s.little_endian};
    t.u32(v);
    return t.buf;
  };
  auto ascii = [](const std::string& t) { return t + std::string(1, '\0'); };
  // Layout: IFD0 at 8, then the Exif IFD, the two SubIFDs, then the value area and the JPEGs.
  std::vector<Tag> ifd0, exif, sub_raw, sub_prev;
  // This order fixes the positions in the file; `ifd_at` and `value_at` are indexed by it: 0 IFD0,
  // 1 Exif, 2 raw, 3 preview.
  std::vector<std::vector<Tag>*> order{&ifd0, &exif, &sub_raw, &sub_prev};
  // Offsets are patched after the sizes are known: compute the layout in two passes.
  auto ifd_size = [](size_t n) { return 2 + 12 * n + 4; };
  // Pointers start as zeros of the right size. The two SubIFD offsets need all 8 bytes here, since
  // more than 4 means room in the value area. Entries 3 to 6 are patched by index below, so an
  // entry added before them moves those indices.
  ifd0 = {{271, 2, 0, ascii(s.make)},        {272, 2, 0, ascii(s.model)}, {274, 3, 1, encode16(s.orientation)},
          {330, 4, 2, std::string(8, '\0')}, {513, 4, 1, encode32(0)},    {514, 4, 1, encode32(0)},
          {34665, 4, 1, encode32(0)}};
  // A rational is two 32-bit numbers, numerator first: 28 and 10 give 2.8. The signed -1 over 3 is
  // stored as FFFFFFFF, then 3.
  exif = {{33434, 5, 1, encode32(1) + encode32(250)},
          {33437, 5, 1, encode32(28) + encode32(10)},
          {34855, 3, 1, encode16(100)},
          {36867, 2, 0, ascii("2024:05:17 14:03:22")},
          {37380, 10, 1, encode32(static_cast<uint32_t>(-1)) + encode32(3)},
          {37386, 5, 1, encode32(50) + encode32(1)},
          {40962, 4, 1, encode32(static_cast<uint32_t>(s.width))},
          {40963, 4, 1, encode32(static_cast<uint32_t>(s.height))}};
  // The raw frame is declared 48 wider and 24 higher than the size in the Exif IFD, so a reader
  // that mixes up the two can be told apart.
  sub_raw = {{256, 4, 1, encode32(static_cast<uint32_t>(s.width + 48))},
             {257, 4, 1, encode32(static_cast<uint32_t>(s.height + 24))},
             {258, 3, 1, encode16(static_cast<uint32_t>(s.bits))},
             {259, 3, 1, encode16(32767)}};
  sub_prev = {
      {259, 3, 1, encode16(7)}, {256, 4, 1, encode32(1616)}, {513, 4, 1, encode32(0)}, {514, 4, 1, encode32(0)}};
  // For text the count is the number of bytes with the closing NUL, which ascii() has already
  // added.
  for (auto& t : ifd0)
    if (t.type == 2) t.count = static_cast<uint32_t>(t.data.size());
  for (auto& t : exif)
    if (t.type == 2) t.count = static_cast<uint32_t>(t.data.size());
  // With 7, 8, 4 and 4 entries the IFDs take 90, 102, 54 and 54 bytes: they start at 8, 98, 200
  // and 254, and the value area at 308.
  size_t pos = 8;
  std::vector<size_t> ifd_at;
  for (auto* v : order) {
    ifd_at.push_back(pos);
    pos += ifd_size(v->size());
  }
  // value area
  std::vector<std::vector<size_t>> value_at(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    for (auto& t : *order[i]) {
      if (t.data.size() > 4) {
        value_at[i].push_back(pos);
        // Values start at even offsets: 5 bytes take up 6. The writing loop below must pad in the
        // same way, or every later offset is wrong.
        pos += t.data.size() + (t.data.size() & 1);
      } else {
        // A filler for values stored in the entry itself, which keeps `value_at` in step with the
        // tags.
        value_at[i].push_back(0);
      }
    }
  size_t thumb_at = pos;
  pos += s.thumb_jpeg.size();
  size_t prev_at = pos;
  pos += s.preview_jpeg.size();
  // patch pointers
  ifd0[3].data = encode32(static_cast<uint32_t>(ifd_at[2])) + encode32(static_cast<uint32_t>(ifd_at[3]));
  // Without a thumbnail the offset and the length are both 0.
  ifd0[4].data = encode32(s.thumb_jpeg.empty() ? 0 : static_cast<uint32_t>(thumb_at));
  ifd0[5].data = encode32(static_cast<uint32_t>(s.thumb_jpeg.size()));
  ifd0[6].data = encode32(static_cast<uint32_t>(ifd_at[1]));
  sub_prev[2].data = encode32(static_cast<uint32_t>(prev_at));
  sub_prev[3].data = encode32(static_cast<uint32_t>(s.preview_jpeg.size()));
  for (size_t i = 0; i < order.size(); ++i) {
    auto& v = *order[i];
    w.u16(static_cast<uint32_t>(v.size()));
    for (size_t k = 0; k < v.size(); ++k) {
      w.u16(v[k].tag);
      w.u16(v[k].type);
      w.u32(v[k].count);
      // The 4-byte field holds either the offset of the value or the value itself, first bytes
      // first and filled up with zeros.
      if (v[k].data.size() > 4) w.u32(static_cast<uint32_t>(value_at[i][k]));
      else w.buf += v[k].data + std::string(4 - v[k].data.size(), '\0');
    }
    // No next IFD: the other three are reached through pointers in IFD0, not through a chain.
    w.u32(0);
  }
  // Same order and same padding as when the positions were computed; the JPEGs then follow at
  // `thumb_at` and `prev_at`.
  for (size_t i = 0; i < order.size(); ++i)
    for (auto& t : *order[i])
      if (t.data.size() > 4) {
        w.buf += t.data;
        if (t.data.size() & 1) w.buf += '\0';
      }
  w.buf += s.thumb_jpeg;
  w.buf += s.preview_jpeg;
  return w.buf;
}

namespace {
// Bump when a recipe below changes: the corpus kept in the build folder is then made again.
constexpr const char* CORPUS_VERSION = "media corpus 1";

// Holds the lock from the stamp check to the end, so a process that waited finds the finished
// corpus. The object is never deleted; media_corpus() keeps it for the life of the process.
MediaCorpus* build_corpus() {
  auto* c = new MediaCorpus;
  // Kept in the build folder and shared by every test process (ctest runs each test in its own process);
  // a lock file makes concurrent processes wait for the first one to finish making it.
  c->dir = fs::path(TARV_TEST_BIN_DIR) / "media_corpus";
  fs::create_directories(c->dir);
  // The lock file lies beside the folder, not in it. If it cannot be opened, the build goes on
  // without a lock.
  int lock_fd = open((c->dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
  const fs::path stamp = c->dir / "complete.stamp";
  // Read only once the lock is held: before that, another process could still be making the files.
  const bool cached = fs::exists(stamp) && read_file(stamp) == CORPUS_VERSION;
  auto run = [&](const std::vector<std::string>& argv) {
    // Reports success without running anything, so the recipe below registers the kept files
    // through the same add() calls.
    if (cached) return true;
    auto r = run_command(argv, "", true);
    if (r.exit_code != 0) c->errors += argv[0] + " failed: " + r.output.substr(0, 400) + "\n";
    return r.exit_code == 0;
  };
  auto add = [&](const std::string& name, bool ok) {
    // The existence check matters for a kept corpus, where `ok` is true for every command.
    if (ok && fs::exists(c->dir / name)) c->files[name] = c->dir / name;
  };
  const std::string d = c->dir.string() + "/";
  // A kept corpus is only read: another test process may be reading its files at this moment (their times too).
  auto write_once = [&](const fs::path& p, const std::string& bytes) {
    if (!cached) write_file(p, bytes);
  };
  const std::vector<std::string> ff = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
  auto ffmpeg = [&](std::vector<std::string> args) {
    std::vector<std::string> a = ff;
    a.insert(a.end(), args.begin(), args.end());
    return run(a);
  };
  // Video with two audio tracks, two subtitle tracks and chapters.
  write_once(c->dir / "chapters.txt",
             ";FFMETADATA1\ntitle=Corpus clip\nartist=Tarv\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\n"
             "title=Opening\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Ending\n");
  write_once(c->dir / "a.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n");
  write_once(
      c->dir / "b.ass",
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
      "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
      "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,"
      "20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\nFormat: "
      "Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:00.80,"
      "Default,,0,0,0,,Bonjour\n");
  // The -map numbers follow the order of the inputs: 0 is the picture, 1 and 2 the tones, 3 and 4
  // the subtitles, 5 the chapter file, which gives both the tags and the chapters. A new input put
  // before them shifts all of these. The second audio track is marked as default.
  add("clip.mkv", ffmpeg({"-f",
                          "lavfi",
                          "-i",
                          "testsrc2=s=64x48:r=25:d=1",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=f=440:d=1:r=48000",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=f=660:d=1:r=44100",
                          "-i",
                          d + "a.srt",
                          "-i",
                          d + "b.ass",
                          "-i",
                          d + "chapters.txt",
                          "-map",
                          "0:v",
                          "-map",
                          "1:a",
                          "-map",
                          "2:a",
                          "-map",
                          "3:s",
                          "-map",
                          "4:s",
                          "-map_metadata",
                          "5",
                          "-map_chapters",
                          "5",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-pix_fmt",
                          "yuv420p",
                          "-c:a:0",
                          "flac",
                          "-c:a:1",
                          "libopus",
                          "-c:s:0",
                          "srt",
                          "-c:s:1",
                          "ass",
                          "-metadata:s:a:0",
                          "language=eng",
                          "-metadata:s:a:1",
                          "language=fre",
                          "-metadata:s:s:0",
                          "language=eng",
                          "-metadata:s:s:1",
                          "language=ger",
                          "-disposition:a:1",
                          "default",
                          d + "clip.mkv"}));
  // 30000/1001 is about 29.97 frames a second, a rate that is not a whole number.
  add("clip.mp4", ffmpeg({"-f",       "lavfi",   "-i",        "testsrc2=s=64x48:r=30000/1001:d=1",
                          "-f",       "lavfi",   "-i",        "sine=f=440:d=1",
                          "-c:v",     "libx264", "-preset",   "ultrafast",
                          "-pix_fmt", "yuv420p", "-c:a",      "aac",
                          "-b:a",     "64k",     "-shortest", d + "clip.mp4"}));
  // x265 takes the mastering display in steps of 0.00002 for colour coordinates and 0.0001 cd/m²
  // for light: G(13250,34500) is 0.265, 0.69, and L(10000000,50) is 1000 down to 0.005 cd/m².
  add("hdr10.mkv",
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25:d=0.2", "-vf", "format=yuv420p10le", "-c:v", "libx265",
              "-preset", "ultrafast", "-x265-params",
              "log-level=none:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display="
              "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400:hdr10=1:"
              "repeat-headers=1",
              "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", d + "hdr10.mkv"}));
  // plain.mp4 is only a step on the way and is not registered. The stream is copied, so the pixels
  // stay 64x48 and the rotation is asked for as metadata.
  if (ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.2", "-c:v", "libx264", "-preset", "ultrafast",
              d + "plain.mp4"}))
    add("rot.mov", ffmpeg({"-i", d + "plain.mp4", "-c", "copy", "-metadata:s:v", "rotate=90", d + "rot.mov"}));
  add("tone.wav", ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.5", "-c:a", "pcm_s16le", d + "tone.wav"}));
  add("tone.ogg", ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.5", "-c:a", "libvorbis", d + "tone.ogg"}));
  // Source picture for the still-image variants.
  bool src = run({"convert", "-size", "96x64", "gradient:#3366cc-#ffcc00", d + "src.png"});
  // Every still picture derives from src.png or is made alongside it; without it the whole block
  // is skipped and the error text says why.
  if (src) {
    for (int q : {10, 25, 50, 75, 85, 92, 95}) {
      std::string name = "q" + std::to_string(q) + ".jpg";
      if (run({"convert", d + "src.png", "-quality", std::to_string(q), d + name})) {
        add(name, true);
        // Lists only the qualities whose file was made, so tests can go through it without meeting
        // a missing one.
        c->jpeg_qualities.push_back(q);
      }
    }
    add("progressive.jpg", run({"convert", d + "src.png", "-interlace", "JPEG", "-quality", "85", "-density", "300",
                                "-units", "PixelsPerInch", d + "progressive.jpg"}));
    add("cmyk.jpg", run({"convert", d + "src.png", "-colorspace", "CMYK", "-quality", "90", d + "cmyk.jpg"}));
    write_once(c->dir / "profile.icc", make_icc_profile("Tarv Test RGB"));
    // exiftool edits the new JPEG in place and leaves no backup copy. With -n it takes raw
    // numbers, such as 6 for the orientation. GPS values are stored without a sign: 2.350833 with
    // the reference W means -2.350833 degrees.
    if (run({"convert", d + "src.png", "-quality", "88", d + "exif.jpg"}))
      add("exif.jpg", run({"exiftool",
                           "-q",
                           "-overwrite_original",
                           "-n",
                           "-Make=Canon",
                           "-Model=Canon EOS R5",
                           "-ExposureTime=0.004",
                           "-FNumber=2.8",
                           "-ISO=100",
                           "-DateTimeOriginal=2024:05:17 14:03:22",
                           "-OffsetTimeOriginal=+02:00",
                           "-FocalLength=50",
                           "-FocalLengthIn35mmFormat=75",
                           "-LensModel=RF 50mm F1.8",
                           "-ExposureProgram=3",
                           "-ColorSpace=1",
                           "-Orientation=6",
                           "-Artist=Jane Doe",
                           "-Copyright=CC BY",
                           "-GPSLatitude=48.856778",
                           "-GPSLatitudeRef=N",
                           "-GPSLongitude=2.350833",
                           "-GPSLongitudeRef=W",
                           "-GPSAltitude=35.5",
                           "-GPSAltitudeRef=0",
                           "-icc_profile<=" + d + "profile.icc",
                           d + "exif.jpg"}));
    add("text.png",
        run({"convert", d + "src.png", "-density", "300", "-units", "PixelsPerInch", "-set", "Title", "Corpus title",
             "-set", "Author", "Jane Doe", "-set", "Comment", "A comment", d + "text.png"}));
    add("interlaced.png", run({"convert", d + "src.png", "-interlace", "PNG", d + "interlaced.png"}));
    // The PNG8: prefix asks for a palette image, so the transparent background is kept as
    // transparency of a palette entry.
    add("trns.png", run({"convert", "-size", "96x64", "xc:none", "-fill", "red", "-draw", "rectangle 10,10 40,40",
                         "PNG8:" + d + "trns.png"}));
    add("srgb.png", run({"convert", d + "src.png", "-intent", "Perceptual", "PNG24:" + d + "srgb.png"}));
    add("image.bmp",
        run({"convert", d + "src.png", "-density", "72", "-units", "PixelsPerInch", "BMP3:" + d + "image.bmp"}));
    // ImageMagick calls PackBits compression RLE when it writes TIFF.
    for (auto [name, comp] : std::vector<std::pair<std::string, std::string>>{
             {"none.tif", "None"}, {"lzw.tif", "LZW"}, {"zip.tif", "Zip"}, {"packbits.tif", "RLE"}})
      add(name, run({"convert", d + "src.png", "-compress", comp, d + name}));
    add("lossy.webp", ffmpeg({"-i", d + "src.png", "-c:v", "libwebp", "-quality", "70", d + "lossy.webp"}));
    add("lossless.webp", ffmpeg({"-i", d + "src.png", "-c:v", "libwebp", "-lossless", "1", d + "lossless.webp"}));
    // 0.4 s at 10 frames a second gives 4 frames; a loop count of 0 means without end.
    add("anim.webp", ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=48x32:r=10:d=0.4", "-c:v", "libwebp_anim", "-loop", "0",
                             d + "anim.webp"}));
    // The clip is split because one copy has to yield the palette that the other is then drawn
    // with. The 10 frames at 25 a second match gifsicle's delay of 4 hundredths of a second.
    if (ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=48x32:r=25:d=0.4", "-vf",
                "split[a][b];[a]palettegen=max_colors=32[p];[b][p]paletteuse", d + "raw.gif"}))
      add("anim.gif", run({"gifsicle", "--delay", "4", "--loopcount=3", d + "raw.gif", "-o", d + "anim.gif"}));
    add("still.gif", run({"convert", d + "src.png", "-colors", "8", d + "still.gif"}));
    // TIFF-based RAW with an embedded preview made from a real JPEG.
    std::string prev = read_file(c->dir / "q85.jpg");
    // The RAW needs the JPEG of quality 85 as its preview; when that one failed, camera.arw is
    // left out.
    if (c->has("q85.jpg")) {
      RawSpec spec;
      spec.orientation = 6;
      spec.preview_jpeg = prev;
      spec.thumb_jpeg = read_file(c->dir / "q10.jpg");
      write_once(c->dir / "camera.arw", make_raw_tiff(spec));
      add("camera.arw", true);
    }
  }
  // Written after all the files, so a run that was interrupted or had a failed command leaves no
  // valid stamp and the next process makes the corpus again.
  if (c->errors.empty() && !cached) write_file(stamp, CORPUS_VERSION);
  if (lock_fd >= 0) close(lock_fd);  // releases the lock
  return c;
}
}  // namespace

// Builds on the first call in each process; other threads calling meanwhile wait for it. The
// reference stays valid until the process ends. Failed commands do not stop it: look at `errors`
// or has() before using a file.
const MediaCorpus& media_corpus() {
  static std::once_flag once;
  static MediaCorpus* corpus = nullptr;
  std::call_once(once, [] { corpus = build_corpus(); });
  return *corpus;
}

}  // namespace tarv::testing
