# Expat: the XML parser under exiv2's XMP support; the library alone. Debian's security fixes test
# `XML_DTD == 1`, which its autotools build defines and CMake's configuration header defines empty: the
# header is made to say 1.
PIN[expat]=2.5.0-1+deb12u2
WEIGHT[expat]=2

build_expat() {
  sed -i 's|^#cmakedefine XML_DTD$|#cmakedefine XML_DTD 1|' "$WORK/src/expat/expat_config.h.cmake"
  grep -q '^#cmakedefine XML_DTD 1$' "$WORK/src/expat/expat_config.h.cmake"
  cmake_lib "$WORK/src/expat" "$WORK/build" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libexpat.a" ]
}
