# LAME: the MP3 encoder library (libmp3lame); no program, no decoder (ffmpeg decodes MP3 itself).
PIN[lame]=3.100-6
WEIGHT[lame]=5

build_lame() {
  configure_lib --disable-frontend --disable-decoder --disable-gtktest --disable-analyzer-hooks --enable-nasm
  make -C "$WORK/build/libmp3lame"
  make -C "$WORK/build/libmp3lame" install
  make -C "$WORK/build/include" install
}
