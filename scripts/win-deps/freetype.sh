# FreeType: the font renderer of libass and of drawtext (contact sheet headers). No gzip-compressed fonts:
# with its zlib support on, this FreeType compiles a copy of zlib of its own whose public names clash with
# mingw's zlib in ffmpeg's link (Windows' fonts are plain TrueType and OpenType files anyway).
PIN[freetype]=2.12.1+dfsg-5+deb12u4
WEIGHT[freetype]=5

build_freetype() {
  sed -i 's|^#define FT_CONFIG_OPTION_USE_ZLIB$|/* #undef FT_CONFIG_OPTION_USE_ZLIB */|' \
    "$WORK/src/include/freetype/config/ftoption.h"
  if grep -q '^#define FT_CONFIG_OPTION_USE_ZLIB' "$WORK/src/include/freetype/config/ftoption.h"; then return 1; fi
  cmake_lib "$WORK/src" "$WORK/build" -DFT_DISABLE_ZLIB=TRUE -DFT_DISABLE_BZIP2=TRUE -DFT_DISABLE_PNG=TRUE \
    -DFT_DISABLE_HARFBUZZ=TRUE -DFT_DISABLE_BROTLI=TRUE
}
