# libvorbis: the Vorbis encoder (libvorbis; the audio step of the gallery-dl fallback writes Vorbis).
PIN[libvorbis]=1.3.7-1
NEEDS[libvorbis]="libogg"
WEIGHT[libvorbis]=4

build_libvorbis() {
  configure_lib --disable-docs --disable-examples --disable-oggtest
  make -C "$WORK/build/lib" libvorbis.la libvorbisenc.la
  make -C "$WORK/build/lib" install-libLTLIBRARIES
  make -C "$WORK/build/include" install
  make -C "$WORK/build" install-pkgconfigDATA
}
