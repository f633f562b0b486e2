# libass: the subtitle renderer behind ffmpeg's subtitles and ass filters, with Windows' DirectWrite for
# the system's fonts (no fontconfig).
PIN[libass]=1:0.17.1-1
NEEDS[libass]="freetype fribidi harfbuzz"
WEIGHT[libass]=5

build_libass() {
  configure_lib --disable-fontconfig --enable-directwrite --disable-require-system-font-provider \
    --disable-libunibreak --disable-test --disable-compare --disable-profile --disable-fuzz
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
