# Expat: the XML parser under exiv2's XMP support; the library alone.
PIN[expat]=2.5.0-1+deb12u2
WEIGHT[expat]=2

build_expat() {
  cmake_lib "$WORK/src/expat" "$WORK/build" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libexpat.a" ]
}
