# zimg: the scaling and colour library behind ffmpeg's zscale (the HDR tone-map chains).
PIN[zimg]=3.0.4+ds1-1
WEIGHT[zimg]=10

build_zimg() {
  (cd "$WORK/src" && autoreconf -fi)
  configure_lib --disable-testapp --disable-example --disable-unit-test
  make -C "$WORK/build" libzimg.la
  make -C "$WORK/build" install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA
}
