// The image header reader, the larger-edge probe output, the type sniffer and the conversion command, from
// hand-built bytes; sizes checked against identify on images made by ImageMagick and ffmpeg.
#include <gtest/gtest.h>

#include "servers/image_convert.h"
#include "servers/image_sniff.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::servers;
using tarv::testing::run_command;

namespace {
// Takes ints so that values above 127 can be written without a cast, and appends one character at
// a time so that zero bytes are kept instead of ending the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}
std::string be16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }
// Most significant byte first, the order used by PNG and JPEG. The value is unsigned, so the top
// shift brings in no sign bits.
std::string be32(uint32_t v) {
  return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}
// Adds up to the shortest prefix that holds both sizes: 8 bytes of signature, 4 of chunk length, 4
// of chunk name, then width and height of 4 each, 24 in all. The 13 is the length of an IHDR
// chunk. Passing another name gives a prefix that is valid except for its first chunk.
std::string png_prefix(uint32_t w, uint32_t h, const std::string& chunk = "IHDR") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(w) + be32(h);
}
// The stored length counts its own two bytes but not the marker, hence the + 2: a body of 60,000
// bytes is announced as 60,002. The field has 16 bits, so a body may have at most 65,533 bytes.
std::string segment(int code, const std::string& body) {
  return bytes({0xFF, code}) + be16(int(body.size()) + 2) + body;
}
// After the sample precision JPEG stores the height before the width, so the arguments are swapped
// here on purpose. With its marker and length the result is 13 bytes; cutting it to 7, as one case
// below does, ends it after the height and before the width.
std::string sof(int code, int w, int h) {
  return segment(code, bytes({8}) + be16(h) + be16(w) + bytes({3, 1, 0x22, 0}));
}
const std::string SOI = bytes({0xFF, 0xD8});
}  // namespace

TEST(servers_image_sniff, HeaderSizeTable) {
  // An empty want means that no size could be read. That differs from a stored height of 0, which
  // is reported as found, {300, 0}, and left for the caller to judge.
  struct Case {
    const char* what;
    std::string data;
    std::optional<ImageSize> want;
  } cases[] = {
      {"PNG prefix of 24 bytes", png_prefix(11000, 8000), ImageSize{11000, 8000}},
      {"PNG cut after 20 bytes", png_prefix(11000, 8000).substr(0, 20), std::nullopt},
      {"PNG whose first chunk is not IHDR", png_prefix(10, 10, "gAMA"), std::nullopt},
      {"JPEG with a 60,000-byte APP1 first", SOI + segment(0xE1, std::string(60000, 'x')) + sof(0xC0, 640, 480),
       ImageSize{640, 480}},
      {"DHT before a progressive SOF2", SOI + segment(0xC4, std::string(30, '\1')) + sof(0xC2, 1024, 768),
       ImageSize{1024, 768}},
      {"restart marker and repeated SOI stepped over", SOI + bytes({0xFF, 0xD0}) + SOI + sof(0xC1, 5, 7),
       ImageSize{5, 7}},
      {"DAC and JPG are not frame headers", SOI + segment(0xCC, "ab") + segment(0xC8, "cd") + sof(0xCF, 9, 8),
       ImageSize{9, 8}},
      {"cut inside the frame header", SOI + sof(0xC0, 640, 480).substr(0, 7), std::nullopt},
      {"stored height 0", SOI + sof(0xC0, 300, 0), ImageSize{300, 0}},
      {"length 0 ends the walk", SOI + bytes({0xFF, 0xE0, 0, 0}) + sof(0xC0, 1, 1), std::nullopt},
      {"length 1 ends the walk", SOI + bytes({0xFF, 0xE0, 0, 1}) + sof(0xC0, 1, 1), std::nullopt},
      {"a byte other than FF where a marker belongs", SOI + bytes({0x00, 0xC0}), std::nullopt},
      {"fill bytes FF FF read as a marker with a length", SOI + bytes({0xFF, 0xFF, 0, 2}) + sof(0xC0, 3, 4),
       ImageSize{3, 4}},
      {"no SOI", bytes({0xFF, 0xD9}), std::nullopt},
      {"empty", "", std::nullopt},
      {"one byte", bytes({0xFF}), std::nullopt},
      {"GIF", "GIF89a\x10\x00\x10\x00", std::nullopt},
  };
  tarv::testing::TempDir dir;
  int i = 0;
  // Each case goes through three entries: the plain byte function, a source made of bytes and a
  // source made of a file. All must agree, so a change to how files are read cannot silently
  // differ from the in-memory path.
  for (const auto& c : cases) {
    EXPECT_EQ(image_header_size_of_bytes(c.data), c.want) << c.what;
    EXPECT_EQ(image_header_size(ImageSource::bytes(c.data)), c.want) << c.what;
    // The file names carry no extension, so the format can only be recognised from the content.
    const fs::path f = dir / ("f" + std::to_string(i++));
    tarv::testing::write_file(f, c.data);
    EXPECT_EQ(image_header_size(ImageSource::file(f.string())), c.want) << c.what << " (file)";
  }
  EXPECT_EQ(image_header_size(ImageSource::file((dir / "missing.png").string())), std::nullopt);
  EXPECT_EQ(image_header_size(ImageSource::file(dir.path().string())), std::nullopt);  // a folder
}

TEST(servers_image_sniff, MimeAndProbeOutputTables) {
  // Data with zero bytes is built with an explicit length, since a plain literal would stop at the
  // first zero. The literals around "ftyp" are split because a hex escape takes every hex digit
  // that follows: "\x1cftyp" would swallow the f.
  struct Mime {
    std::string data;
    std::optional<std::string> want;
  } mimes[] = {
      {bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {bytes({0xFF, 0xD8}), std::nullopt},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x1c"
                   "ftypavis",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x1c"
                   "ftypheic",
                   12),
       std::nullopt},
      {"BM", "image/bmp"},
      {"B", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& m : mimes) EXPECT_EQ(image_sniff_mime(m.data), m.want) << m.data;
  // The answer is the larger of the first two comma-separated numbers; a leading space and further
  // fields do no harm. A missing, negative or non-numeric edge makes the whole result 0, so "-5,3"
  // gives 0 and not 3.
  struct Probe {
    std::string out;
    int want;
  } probes[] = {
      {"1920,1080\n", 1920}, {"1080,1920", 1920}, {" 640,480,extra\n", 640}, {"", 0}, {"abc,480", 0}, {"640", 0},
      {"640,", 0},           {"-5,3", 0}};
  for (const auto& p : probes) EXPECT_EQ(max_edge_from_probe_output(p.out), p.want) << p.out;
}

TEST(servers_image_sniff, ConversionCommands) {
  // Looks for the words as one unbroken run, so it also checks that an option is directly followed
  // by its value and that groups keep their order.
  auto has = [](const std::vector<std::string>& a, const std::vector<std::string>& seq) {
    return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
  };
  auto bytes_cmd = convert_command(ImageSource::bytes("x"), "png");
  EXPECT_TRUE(has(bytes_cmd, {"-i", "pipe:0"}));
  // The picture itself arrives on standard input here, so the switch that stops ffmpeg from
  // reading it must be absent; for files it is present.
  EXPECT_FALSE(has(bytes_cmd, {"-nostdin"}));
  // Limits ffmpeg to the pipe, so input that refers to other files or addresses cannot make it
  // open them.
  EXPECT_TRUE(has(bytes_cmd, {"-protocol_whitelist", "pipe"}));
  EXPECT_TRUE(has(bytes_cmd, {"-pix_fmt", "rgba", "-c:v", "png", "-compression_level", "1", "-f", "image2pipe", "-"}));
  auto exr = convert_command(ImageSource::file("/tmp/Pic.EXR"), "webp");
  EXPECT_TRUE(has(exr, {"-nostdin"}));
  // The capital extension still counts as EXR. The transfer option has to stand before -i, because
  // ffmpeg applies input options to the input that follows them.
  EXPECT_TRUE(has(exr, {"-apply_trc", "iec61966_2_1", "-i", "file:/tmp/Pic.EXR"}));
  EXPECT_TRUE(has(exr, {"-protocol_whitelist", "file", "-f", "image2", "-pattern_type", "none"}));
  EXPECT_TRUE(has(exr, {"-c:v", "png"}));  // any other format than jpeg is PNG
  // The min() terms keep small pictures at their size, and the last option fits the result inside
  // that box: 10000 x 5000 gets a box of 4096 x 4096 and comes out as 4096 x 2048.
  EXPECT_TRUE(has(exr, {"-vf", "scale=w='min(4096,iw)':h='min(4096,ih)':force_original_aspect_ratio=decrease"}));
  EXPECT_FALSE(has(convert_command(ImageSource::bytes("x"), "png"), {"-apply_trc"}));
  auto jpeg = convert_command(ImageSource::file("-rel ative.jpg"), "jpeg");
  EXPECT_TRUE(has(jpeg, {"-c:v", "mjpeg", "-q:v", "3"}));
  // Takes the word right after -i, which is the input name as ffmpeg will see it. The given name
  // starts with a dash and contains a space.
  const std::string in = *std::next(std::find(jpeg.begin(), jpeg.end(), "-i"));
  EXPECT_EQ(in.rfind("file:/", 0), 0u) << in;  // absolute, never read as an option
}

TEST(servers_image_sniff, HeaderSizesAgreeWithIdentify) {
  tarv::testing::TempDir dir;
  struct Made {
    std::string name;
    std::vector<std::string> argv;
  } made[] = {
      {"baseline.jpg", {"convert", "-size", "321x123", "gradient:red-blue", "-quality", "80"}},
      {"progressive.jpg", {"convert", "-size", "400x300", "gradient:red-blue", "-interlace", "Plane"}},
      {"restart.jpg", {"convert", "-size", "250x260", "gradient:red-blue", "-define", "jpeg:restart-interval=1"}},
      {"exif.jpg", {"convert", "-size", "64x48", "gradient:red-blue", "-set", "comment", std::string(60000, 'c')}},
      {"plain.png", {"convert", "-size", "77x33", "gradient:red-blue"}},
      {"interlaced.png", {"convert", "-size", "90x70", "gradient:red-blue", "-interlace", "PNG"}},
  };
  for (auto& m : made) {
    // Works on a copy, so the table row keeps its arguments without the output path.
    auto argv = m.argv;
    argv.push_back((dir / m.name).string());
    ASSERT_EQ(run_command(argv).exit_code, 0) << m.name;
    // ImageMagick serves as an independent reference, so the expected sizes are not written out by
    // hand.
    auto id = run_command({"identify", "-format", "%w %h", (dir / m.name).string()});
    auto size = image_header_size(ImageSource::file((dir / m.name).string()));
    ASSERT_TRUE(size) << m.name;
    EXPECT_EQ(std::to_string(size->width) + " " + std::to_string(size->height), id.output) << m.name;
    EXPECT_EQ(image_header_size(ImageSource::bytes(tarv::testing::read_file(dir / m.name))), size) << m.name;
  }
  // Truncated files give nothing, never a read past the end.
  const std::string whole = tarv::testing::read_file(dir / "exif.jpg");
  // This picture carries a 60,000-byte comment, so a cut at 1000 bytes falls before the frame
  // header. The announced segment length then points far past the end of the file, which the
  // reader has to notice.
  tarv::testing::write_file(dir / "cut.jpg", whole.substr(0, 1000));
  EXPECT_EQ(image_header_size(ImageSource::file((dir / "cut.jpg").string())), std::nullopt);
}
