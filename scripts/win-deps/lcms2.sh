# lcms2: the colour management that converts a CMYK JPEG to sRGB through its own profile; the library alone
# (no utilities: they would need libjpeg and libtiff of their own).
PIN[lcms2]=2.14-2+deb12u1
WEIGHT[lcms2]=3

build_lcms2() {
  configure_lib --without-jpeg --without-tiff --without-zlib --disable-dependency-tracking
  make -C "$WORK/build/src"
  make -C "$WORK/build/src" install
  make -C "$WORK/build/include" install
  make -C "$WORK/build" install-pkgconfigDATA
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/liblcms2.a" ] && [ -f "$OUT/include/lcms2.h" ]
}
