# libogg: the Ogg bitstream library libvorbis is built on.
PIN[libogg]=1.3.5-3
WEIGHT[libogg]=1

build_libogg() {
  configure_lib
  make -C "$WORK/build/src" libogg.la
  make -C "$WORK/build/src" install-libLTLIBRARIES
  make -C "$WORK/build/include" install
  make -C "$WORK/build" install-pkgconfigDATA
}
