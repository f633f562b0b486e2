# LibRaw: camera RAW pictures (DNG, CR2, NEF, ARW) rendered with the camera's white balance, colour matrix
# and gamma for the media report and the conversions. Its thread-safe library alone (libraw_r: reports run
# on several threads), with zlib for deflate-compressed DNG; no OpenMP, no programs, no LCMS (sRGB output
# needs none), no libjpeg (lossy DNG is not read on Windows). A program using it defines LIBRAW_NODLL and
# links raw_r, zlib and ws2_32.
PIN[libraw]=0.20.2-2.1+deb12u1
WEIGHT[libraw]=10

build_libraw() {
  (cd "$WORK/src" && autoreconf -fi)
  # mingw's zlib has no .pc file among the needs': its flags are given to configure's check directly.
  export ZLIB_CFLAGS="-I$SYSROOT/include" ZLIB_LIBS="-lz"
  configure_lib --disable-openmp --disable-jpeg --disable-jasper --disable-lcms --disable-examples \
    --enable-zlib CPPFLAGS="-DLIBRAW_NODLL"
  grep -q -- '-DUSE_ZLIB' "$WORK/build/Makefile"
  make -C "$WORK/build" lib/libraw_r.la
  make -C "$WORK/build" install-libLTLIBRARIES install-pkgconfigDATA install-nobase_includeHEADERS \
    lib_LTLIBRARIES=lib/libraw_r.la pkgconfig_DATA=libraw_r.pc
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libraw_r.a" ] && [ -f "$OUT/include/libraw/libraw.h" ]
}
