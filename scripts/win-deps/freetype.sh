# FreeType: the font renderer of libass and of drawtext (contact sheet headers).
PIN[freetype]=2.12.1+dfsg-5+deb12u4
WEIGHT[freetype]=5

build_freetype() {
  cmake_lib "$WORK/src" "$WORK/build" -DFT_DISABLE_ZLIB=TRUE -DFT_DISABLE_BZIP2=TRUE -DFT_DISABLE_PNG=TRUE \
    -DFT_DISABLE_HARFBUZZ=TRUE -DFT_DISABLE_BROTLI=TRUE
}
