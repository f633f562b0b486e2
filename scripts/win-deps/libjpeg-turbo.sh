# libjpeg-turbo: decodes the CMYK and YCCK JPEGs that lcms2 converts (ffmpeg's own decoder hands out RGB by
# a fixed formula); the static library alone, with its SIMD code (nasm).
PIN[libjpeg-turbo]=1:2.1.5-2
WEIGHT[libjpeg-turbo]=4

build_libjpeg_turbo() {
  cmake_lib "$WORK/src" "$WORK/build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JAVA=OFF -DREQUIRE_SIMD=OFF -DCMAKE_INSTALL_DOCDIR="$WORK/doc" -DCMAKE_INSTALL_MANDIR="$WORK/man"
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libjpeg.a" ] && [ -f "$OUT/include/jpeglib.h" ]
}
