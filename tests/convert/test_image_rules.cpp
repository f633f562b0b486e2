// Image containers, settings clamps, base filters and their merge, output sizes, as tables.
#include <gtest/gtest.h>

#include <zlib.h>

#include "test_support/page_call.h"
#include "convert/animated_images.h"
#include "convert/image_conversion.h"
#include "linkrules/jobcommand.h"

using namespace tarv;
using namespace tarv::convert;
using V = std::vector<std::string>;

namespace {
// The settings as the page sends them.
ImageSettings chosen(const Json& page) { return image_settings_from(page); }
ContainerSettings own(const Json& page) { return image_settings_from(page).container; }
// Builds the ffmpeg arguments with the plain words in and out as file names. An unknown container
// gives an empty list, so a case that indexes the result needs a container name that
// _spec_conteneur knows.
V args_of(const std::string& container, const Json& page) {
  auto spec = _spec_conteneur(container, own(page));
  return spec ? spec->build_args("in", "out") : V{};
}
}  // namespace

TEST(image_rules, Containers) {
  // The whole list is compared once, then single settings by position: 6 is the quality value and
  // 10 the pixel format. A flag added or moved in the jpeg arguments shifts these indexes.
  EXPECT_EQ(args_of("jpeg", Json::object()),
            (V{"-y", "-i", "in", "-c:v", "mjpeg", "-q:v", "5", "-huffman", "optimal", "-pix_fmt", "yuvj420p", "out"}));
  // Quality is held to 2..31, so 1 becomes 2 and 40 becomes 31. Text that is no number falls back
  // to 5, and spaces around a number are dropped.
  EXPECT_EQ(args_of("jpeg", {{"quality", "1"}})[6], "2");
  EXPECT_EQ(args_of("jpeg", {{"quality", "40"}})[6], "31");
  EXPECT_EQ(args_of("jpeg", {{"quality", "high"}})[6], "5");
  EXPECT_EQ(args_of("jpeg", {{"quality", " 12 "}})[6], "12");
  EXPECT_EQ(args_of("jpeg", {{"chroma_subsampling", "444"}})[10], "yuvj444p");
  // Two settings are normalised at once: level 12 is cut to 9 and the predictor name is lowered to
  // the spelling ffmpeg takes.
  EXPECT_EQ(args_of("png", {{"compression", "12"}, {"predictor", "Mixed"}}),
            (V{"-y", "-i", "in", "-c:v", "png", "-compression_level", "9", "-pred", "mixed", "out"}));
  // A fraction is not a whole number, so it gives 80 instead of being cut to 7.
  EXPECT_EQ(args_of("webp", {{"quality", "7.5"}})[8], "80");
  // The compression key is shared by several containers: a level that suits png names no exr
  // method, and zip16 is used.
  EXPECT_EQ(args_of("exr", {{"compression", "6"}})[6], "zip16");
  EXPECT_EQ(args_of("tiff", {{"color_depth", "16bit"}}),
            (V{"-y", "-i", "in", "-c:v", "tiff", "-compression_algo", "deflate", "-pix_fmt", "rgba64le", "out"}));
  // With no depth chosen, tiff limits the format through a filter instead of -pix_fmt, so it
  // already owns a -vf that the merge below has to extend.
  EXPECT_EQ(args_of("tiff", Json::object())[8], "format=pix_fmts=rgb24|rgba");
  EXPECT_EQ(args_of("bmp", {{"color_depth", "24bit"}}),
            (V{"-y", "-i", "in", "-c:v", "bmp", "-pix_fmt", "bgr24", "out"}));
  EXPECT_EQ(args_of("bmp", Json::object()), (V{"-y", "-i", "in", "-c:v", "bmp", "out"}));
  EXPECT_EQ(args_of("gif", Json::object())[4],
            "split[a][b];[a]palettegen=max_colors=256[p];[b][p]paletteuse=dither=sierra2_4a:alpha_threshold=128");
  // One colour is raised to the minimum of 4, and sierra3 comes out as sierra2, not as the
  // sierra2_4a used when no dither is set.
  EXPECT_EQ(args_of("gif", {{"colors", "1"}, {"dither", "sierra3"}})[4],
            "split[a][b];[a]palettegen=max_colors=4[p];[b][p]paletteuse=dither=sierra2:alpha_threshold=128");
  EXPECT_EQ(args_of("jpeg2000", {{"transform", "irreversible"}})[8], "1");
  // 80 is beyond the top of the scale and is held at 63.
  EXPECT_EQ(args_of("avif", {{"quality", "80"}})[6], "63");
  // Container names match exactly: neither the file extension jpg nor a capitalised name is
  // accepted. The extension is a separate field, as jpeg2000 and .jp2 show.
  EXPECT_FALSE(_spec_conteneur("jpg", {}));
  EXPECT_FALSE(_spec_conteneur("JPEG", {}));
  EXPECT_EQ(_spec_conteneur("jpeg2000", {})->ext, ".jp2");

  // The extension is read whatever its case. A kind with no container of its own, a name that is
  // only a dot and letters, and a dot that belongs to a folder all fall back to png.
  EXPECT_EQ(conteneur_image_auto("/a/photo.JPG"), "jpeg");
  EXPECT_EQ(conteneur_image_auto("scan.TIF"), "tiff");
  EXPECT_EQ(conteneur_image_auto("y.heic"), "png");
  EXPECT_EQ(conteneur_image_auto(".jpg"), "png");
  EXPECT_EQ(conteneur_image_auto("/a.b/noext"), "png");
  EXPECT_FALSE(image_container_keeps_alpha("jpeg", {}));
  // For bmp the answer depends on the depth, since 24 bits leave no room for an alpha channel.
  // This decides whether a transparent source must be flattened.
  EXPECT_FALSE(image_container_keeps_alpha("bmp", own({{"color_depth", "24bit"}})));
  EXPECT_TRUE(image_container_keeps_alpha("bmp", {}));
  EXPECT_TRUE(image_container_keeps_alpha("png", {}));
  // The count is one more than the number of times the shorter side can be halved before it drops
  // below 1: 31 gives 5, 32 gives 6, and 4000x17 follows the 17 and gives 5. A zero side still
  // gives 1.
  EXPECT_EQ(jpeg2000_numresolution(1, 1), 1);
  EXPECT_EQ(jpeg2000_numresolution(3, 2), 2);
  EXPECT_EQ(jpeg2000_numresolution(31, 31), 5);
  EXPECT_EQ(jpeg2000_numresolution(32, 32), 6);
  EXPECT_EQ(jpeg2000_numresolution(4000, 17), 5);
  EXPECT_EQ(jpeg2000_numresolution(0, 10), 1);
}

TEST(image_rules, SizesAndBaseFilters) {
  using P = std::pair<long long, long long>;
  EXPECT_EQ(image_output_size({}, 4000, 3000), (P{4000, 3000}));
  EXPECT_EQ(image_output_size(chosen({{"rotate", "cw90"}}).shape, 4000, 3000), (P{3000, 4000}));
  // The crop keeps the largest area of the asked ratio and cuts fractions: 1080 * 4/5 = 864 wide
  // here, and 1080 * 9/16 = 607.5 becomes 607 below.
  EXPECT_EQ(image_output_size(chosen({{"crop_ratio", "4:5"}}).shape, 1920, 1080), (P{864, 1080}));
  EXPECT_EQ(image_output_size(chosen({{"crop_ratio", "16:9"}}).shape, 1080, 1920), (P{1080, 607}));
  EXPECT_EQ(image_output_size(chosen({{"max_edge", "1000"}}).shape, 3000, 2000), (P{1000, 666}));
  // 3 * 16 / 5000 is below one pixel, so the short side is held at 1.
  EXPECT_EQ(image_output_size(chosen({{"max_edge", "16"}}).shape, 5000, 3), (P{16, 1}));
  // The order is rotate, crop, then shrink: 4000x3000 turns into 3000x4000, is cropped to
  // 3000x1687 and shrinks to 1000x562. Cropping before the turn would give an upright picture
  // instead.
  EXPECT_EQ(
      image_output_size(chosen({{"rotate", "cw90"}, {"crop_ratio", "16:9"}, {"max_edge", "1000"}}).shape, 4000, 3000),
      (P{1000, 562}));
  // Only whole numbers from 16 to 16384 count as a limit; everything else means no limit, not the
  // nearest allowed value.
  for (const char* bad : {"15", "16385", "Original", "", "12.5"}) EXPECT_FALSE(image_max_edge(bad)) << bad;
  EXPECT_EQ(image_max_edge("16"), 16);
  EXPECT_EQ(image_max_edge("16384"), 16384);

  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}}), "png", false, std::nullopt));
  // Default settings drop metadata, which alone adds a filter. The other cases pass metadata keep
  // so that only the filter under test shows.
  EXPECT_EQ(*image_base_filters({}, "png", false, std::nullopt), "sidedata=mode=delete:type=31");
  EXPECT_EQ(*image_base_filters(chosen({{"metadata", "keep"}, {"rotate", "180"}}), "png", false, std::nullopt),
            "hflip,vflip");
  // An unknown rotation is ignored, and with nothing to do the result is no value, which the merge
  // takes as leaving the arguments alone.
  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}, {"rotate", "left"}}), "png", false, std::nullopt));
  // The size is worked out by ffmpeg from iw and ih, with the same truncation as
  // image_output_size, so 1080x1920 gives 1080x607 in both. The single quotes keep the commas
  // inside the expressions from ending the filter.
  EXPECT_EQ(*image_base_filters(chosen({{"metadata", "keep"}, {"crop_ratio", "16:9"}}), "png", false, std::nullopt),
            "crop=w='max(1,min(iw,trunc(ih*(16/9))))':h='max(1,min(ih,trunc(iw/(16/9))))'");
  // A WebP side cannot exceed 16383 pixels. The min with iw and ih keeps a smaller picture from
  // being enlarged.
  const std::string scale16383 =
      "scale=w='min(16383,iw)':h='min(16383,ih)':force_original_aspect_ratio=decrease:flags=lanczos";
  EXPECT_EQ(*image_base_filters(chosen({{"metadata", "keep"}}), "webp", false, P{20000, 300}), scale16383);
  // A chosen edge below the WebP limit is used in its place.
  EXPECT_NE(image_base_filters(chosen({{"metadata", "keep"}, {"max_edge", "1000"}}), "webp", false, P{20000, 300})
                ->find("min(1000,iw)"),
            std::string::npos);
  // The limit needs a known source size; without one no scale is added. The png case after it
  // shows that the limit belongs to webp.
  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}}), "webp", false, std::nullopt));
  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}}), "png", false, P{20000, 300}));
  // One copy of the picture is painted over completely, alpha included, and the other is laid on
  // top. The long label names stay apart from the a, b and p of the gif graph when both are
  // joined.
  const std::string white =
      "format=yuva444p,split[quarnelfg][quarnelbg];[quarnelbg]drawbox=c=white@1:replace=1:t=fill[quarnelbg2];"
      "[quarnelbg2][quarnelfg]overlay=format=auto";
  EXPECT_EQ(*image_base_filters(chosen({{"metadata", "keep"}}), "jpeg", true, std::nullopt), white);
  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}}), "png", true, std::nullopt));
  EXPECT_NE(image_base_filters(chosen({{"metadata", "keep"}, {"background", "black"}}), "png", true, std::nullopt)
                ->find("c=black@1"),
            std::string::npos);
  // An opaque source has nothing to flatten, so even an explicit background adds no filter.
  EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}, {"background", "black"}}), "png", false, std::nullopt));
  // A colour picked in the player flattens as white and black do; a text that is not one never does.
  EXPECT_NE(image_base_filters(chosen({{"metadata", "keep"}, {"background", "#0AABFF"}}), "png", true, std::nullopt)
                ->find("c=0x0AABFF@1"),
            std::string::npos);
  // The form is a hash and exactly six hex digits: one too few, one too many, no hash, a wrong
  // letter and trailing text each fail. The value goes into the drawbox options, where a colon
  // would start another option.
  for (const char* bad : {"#0AABF", "#0AABFFF", "0AABFF", "#0AABFG", "#0AABFF:x"})
    EXPECT_FALSE(image_base_filters(chosen({{"metadata", "keep"}, {"background", bad}}), "png", true, std::nullopt))
        << bad;
  // An explicit transparent turns off the flattening that auto would apply for jpeg.
  EXPECT_FALSE(
      image_base_filters(chosen({{"metadata", "keep"}, {"background", "transparent"}}), "jpeg", true, std::nullopt));

  // Merging: one -vf, the base first.
  auto gif = _spec_conteneur("gif", {})->build_args("in", "out");
  // ffmpeg keeps only the last -vf given for a stream, so a second one would silently drop the
  // first. The base output gets a label that feeds the split at the head of the gif graph.
  auto merged = fusionner_filtres_image(gif, white);
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "-vf"), 1);
  EXPECT_EQ(merged[4], white + "[quarnelbase];[quarnelbase]" + gif[4]);
  auto tiff = _spec_conteneur("tiff", {})->build_args("in", "out");
  // Two simple chains need no label and are joined by a comma, with the base first.
  merged = fusionner_filtres_image(tiff, std::string("sidedata=mode=delete:type=31"));
  EXPECT_EQ(merged[8], "sidedata=mode=delete:type=31,format=pix_fmts=rgb24|rgba");
  auto png = _spec_conteneur("png", {})->build_args("in", "out");
  // Arguments without a -vf get one just before the output name, because ffmpeg applies options to
  // the file that follows them.
  merged = fusionner_filtres_image(png, std::string("hflip"));
  EXPECT_EQ(V(merged.end() - 3, merged.end()), (V{"-vf", "hflip", "out"}));
  EXPECT_EQ(fusionner_filtres_image(png, std::nullopt), png);
}

TEST(image_rules, ProbesAndKeys) {
  EXPECT_TRUE(pix_fmt_has_alpha("rgba64le"));
  EXPECT_TRUE(pix_fmt_has_alpha("yuva420p"));
  // A palette can hold transparent entries, so pal8 counts as having alpha. An empty answer from
  // the probe counts as opaque.
  EXPECT_TRUE(pix_fmt_has_alpha("pal8"));
  EXPECT_FALSE(pix_fmt_has_alpha("gbrp"));
  EXPECT_FALSE(pix_fmt_has_alpha("yuv420p"));
  EXPECT_FALSE(pix_fmt_has_alpha(""));
  // Seeks are cut to the millisecond, never rounded past the frame.
  EXPECT_EQ(seek_text(2.0 / 30), "0.066");
  EXPECT_EQ(seek_text(0.5), "0.500");
  EXPECT_EQ(seek_text(0), "0.000");
  for (const char* k : {"quality", "max_edge", "frame_time", "crop", "container"})
    EXPECT_TRUE(linkrules::is_image_setting_key(k));
  // These keys say where files are read, written or cleaned up. Accepting them as settings would
  // let a job command redirect its output or name a folder to clear.
  for (const char* k : {"input_paths", "output_dir", "output_stem", "cleanup_temp_dir", "output_path", "input"})
    EXPECT_FALSE(linkrules::is_image_setting_key(k));
}

// The page's value read once into the request: what the job and its output rule read from it.
TEST(image_rules, RequestFromThePage) {
  struct Case {
    Json page;
    std::vector<std::string> inputs;
    // first_named is the first entry as sent, even when empty, while the input list keeps only
    // non-empty text. not_text is the key of a place whose value is not text.
    std::optional<std::string> first_named, not_text, container_read;
    std::optional<double> frame_time;
  };
  // An absent container reads as jpeg but a null one as empty. When both the stem and the path are
  // not text, the stem is reported. A frame time may be a number or numeric text, and an infinite
  // one is dropped.
  const std::vector<Case> cases = {
      {Json("x"), {}, std::nullopt, std::nullopt, "jpeg", std::nullopt},
      {{{"input_paths", Json::array({"", "/a.png", 3})}, {"container", nullptr}}, {"/a.png"}, "", std::nullopt, ""},
      {{{"input_paths", Json::array({"/a.png"})}, {"output_dir", 5}, {"output_stem", nullptr}},
       {"/a.png"},
       "/a.png",
       "output_dir",
       "jpeg"},
      {{{"output_path", true}, {"output_stem", Json::array()}}, {}, std::nullopt, "output_stem", "jpeg"},
      {{{"frame_time", "2.5"}, {"container", "png"}}, {}, std::nullopt, std::nullopt, "png", 2.5},
      {{{"frame_time", "inf"}}, {}, std::nullopt, std::nullopt, "jpeg", std::nullopt},
      {{{"frame_time", 1}}, {}, std::nullopt, std::nullopt, "jpeg", 1.0},
  };
  for (const auto& c : cases) {
    const auto r = tarv::testing::page_call<ImageConversionRequest>({c.page});
    EXPECT_EQ(r.input_paths, c.inputs) << c.page.dump();
    EXPECT_EQ(r.first_named, c.first_named) << c.page.dump();
    EXPECT_EQ(r.place_not_text, c.not_text) << c.page.dump();
    EXPECT_EQ(r.container, c.container_read) << c.page.dump();
    EXPECT_EQ(r.frame_time, c.frame_time) << c.page.dump();
  }
  // The clean-up folder comes only from a job's own record.
  const Json with_cleanup = {{"cleanup_temp_dir", "/tmp/__temp_img_1"}};
  EXPECT_FALSE(tarv::testing::page_call<ImageConversionRequest>({with_cleanup}).cleanup_temp_dir);
  EXPECT_EQ(ImageConversionRequest::from_record(with_cleanup).cleanup_temp_dir, "/tmp/__temp_img_1");
  // A null background is no background; an absent one is the container's own choice.
  EXPECT_EQ(chosen({{"background", nullptr}}).background, "");
  EXPECT_EQ(chosen(Json::object()).background, "auto");
  // The progress range: two numbers, or null for the whole bar; anything else refuses the call.
  EXPECT_EQ(tarv::testing::page_call<ImageConversionRequest>({Json::object(), Json::array({20, 60})})
                .progress_range.scale(50),
            40);
  // Half of the 20 to 60 range is 20 + 0.5 * 40 = 40, whereas null leaves 50 as it is.
  EXPECT_EQ(tarv::testing::page_call<ImageConversionRequest>({Json::object(), nullptr}).progress_range.scale(50), 50);
  // Unlike frame_time, the range takes no numeric text.
  EXPECT_EQ(foundation::sentence_of(ImageConversionRequest::from_page({Json::object(), Json::array({20, "60"})})),
            "The progress range must be two numbers");
}

// The last frame's delay written into a GIF or an APNG's bytes: only the last frame changes, its CRC is
// right again, and a file cut anywhere is refused without a read past its end.
TEST(image_rules, LastFrameDelayRewritten) {
  auto u16le = [](int v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  // A control block with a delay of 13 hundredths, then a 1x1 image. The explicit lengths are
  // needed because a zero byte would otherwise end the literal.
  std::string frame = std::string("\x21\xF9\x04\x00", 4) + u16le(13) + std::string("\x00\x00", 2) + "\x2C" + u16le(0) +
                      u16le(0) + u16le(1) + u16le(1) + std::string("\x00\x02\x02\x44\x01\x00", 6);
  // 0x80 announces a two-colour palette, hence the six bytes after the 13-byte header.
  const std::string gif =
      "GIF89a" + u16le(1) + u16le(1) + std::string("\x80\x00\x00", 3) + std::string(6, '\0') + frame + frame + "\x3B";
  // The delay is passed in milliseconds and GIF stores hundredths, so 500 is written as 50.
  auto changed = gif_with_last_delay(gif, 500);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), gif.size());
  // Header, palette and first frame come before the second frame, and its delay starts four bytes
  // into its control block.
  const size_t second = 13 + 6 + frame.size();
  EXPECT_EQ(changed->substr(second + 4, 2), u16le(50));
  EXPECT_EQ(changed->substr(0, second), gif.substr(0, second)) << "the first frame keeps its delay";
  EXPECT_FALSE(gif_with_last_delay("GIF89a" + gif.substr(6, 13 + 6 - 6) + frame + "\x3B", 500)) << "one frame";
  // The loop leaves out the cut that loses only the closing byte, so that length is not checked.
  for (size_t n = 0; n < gif.size() - 1; ++n) EXPECT_FALSE(gif_with_last_delay(gif.substr(0, n), 500)) << n;

  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // In a PNG chunk the length counts the body alone, but the CRC covers the type and the body.
  auto chunk = [&](const std::string& type, const std::string& body) {
    uLong crc = crc32(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4),
                      reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(body.size())) + type + body + be32(static_cast<uint32_t>(crc));
  };
  // The last six bytes hold the delay as a fraction, 13/100 of a second, then the dispose and
  // blend modes.
  auto fctl = [&](uint32_t seq) {
    return chunk("fcTL",
                 be32(seq) + be32(1) + be32(1) + be32(0) + be32(0) + std::string("\x00\x0D\x00\x64\x00\x00", 6));
  };
  // The fdAT chunk shares the numbering of the control chunks, so it takes 2 after their 0 and 1.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) +
                          chunk("acTL", be32(2) + be32(0)) + fctl(0) + chunk("IDAT", "x") + fctl(1) +
                          chunk("fdAT", be32(2) + "x") + chunk("IEND", "");
  changed = apng_with_last_delay(png, 500);
  ASSERT_TRUE(changed);
  // The new delay is 0x01F4 over 0x03E8, or 500/1000 of a second. Only the second control chunk
  // differs, and chunk() gives it a matching CRC.
  const std::string want =
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) + chunk("acTL", be32(2) + be32(0)) +
      fctl(0) + chunk("IDAT", "x") +
      chunk("fcTL", be32(1) + be32(1) + be32(1) + be32(0) + be32(0) + std::string("\x01\xF4\x03\xE8\x00\x00", 6)) +
      chunk("fdAT", be32(2) + "x") + chunk("IEND", "");
  EXPECT_EQ(*changed, want);
  // Cut anywhere: refused, or (cut after the last frame's control chunk) rewritten within its bytes.
  for (size_t n = 0; n < png.size(); ++n) {
    auto cut = apng_with_last_delay(png.substr(0, n), 500);
    if (cut) {
      EXPECT_EQ(cut->size(), n);
    }
  }
}

// Every frame of a GIF cleared once shown: each control block says "restore to background" and keeps its delay and
// transparency, a frame without one gets one, a GIF87a becomes GIF89a, and a file cut anywhere is refused without
// a read past its end.
TEST(image_rules, GifFramesClearedOnceShown) {
  auto u16le = [](int v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  const std::string image =
      "\x2C" + u16le(0) + u16le(0) + u16le(1) + u16le(1) + std::string("\x00\x02\x02\x44\x01\x00", 6);
  // Kept as is (1), with a transparent colour 3 and 13 cs.
  const std::string control = std::string("\x21\xF9\x04\x05", 4) + u16le(13) + std::string("\x03\x00", 2);
  const std::string head = "GIF87a" + u16le(1) + u16le(1) + std::string("\x80\x00\x00", 3) + std::string(6, '\0');
  // A comment block between the frames must be copied through and not be taken for the control
  // block of the second image.
  const std::string comment = std::string("\x21\xFE\x02hi\x00", 6);
  const std::string gif = head + control + image + comment + image + "\x3B";
  auto cleared = gif_cleared_after_each_frame(gif);
  ASSERT_TRUE(cleared);
  // The disposal mode sits two bits up, so restore to background (2) is written as 8, with no
  // delay and no transparent colour.
  const std::string added = std::string("\x21\xF9\x04\x08\x00\x00\x00\x00", 8);
  // The first control byte goes from 5 to 9: the disposal changes from 1 to 2 while the low
  // transparency bit stays.
  EXPECT_EQ(*cleared, "GIF89a" + head.substr(6) + std::string("\x21\xF9\x04\x09", 4) + u16le(13) +
                          std::string("\x03\x00", 2) + image + comment + added + image + "\x3B");
  EXPECT_EQ(gif_cleared_after_each_frame(*cleared), cleared) << "already cleared";
  for (size_t n = 0; n < gif.size() - 1; ++n) EXPECT_FALSE(gif_cleared_after_each_frame(gif.substr(0, n))) << n;
  // Only the signature differs here, so it must be checked and not just the block structure.
  EXPECT_FALSE(gif_cleared_after_each_frame("PNG" + gif.substr(3)));
}
