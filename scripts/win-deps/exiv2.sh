# exiv2: the picture metadata (EXIF, XMP, IPTC, ICC) a conversion keeps, HEIF and AVIF sources' too (BMFF),
# with its XMP toolkit over expat and PNG through mingw's zlib. Unicode paths (the wstring calls): a user's
# folder name need not fit the ANSI code page. No programs, samples, video, web access or translations. A
# program using it defines exiv2lib_STATIC and links exiv2, exiv2-xmp, expat, zlib, psapi, ws2_32 and shell32.
PIN[exiv2]=0.27.6-1
NEEDS[exiv2]="expat"
WEIGHT[exiv2]=40

build_exiv2() {
  local flags="${DEP_CFLAGS:-} -DXML_STATIC"
  cmake_lib "$WORK/src" "$WORK/build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$SYSROOT/lib/libz.a" \
    -DEXPAT_INCLUDE_DIR="$(dir_of expat)/include" -DEXPAT_LIBRARY="$(dir_of expat)/lib/libexpat.a" \
    -DEXIV2_ENABLE_XMP=ON -DEXIV2_ENABLE_PNG=ON -DEXIV2_ENABLE_WIN_UNICODE=ON -DEXIV2_ENABLE_NLS=OFF \
    -DEXIV2_ENABLE_VIDEO=OFF -DEXIV2_ENABLE_WEBREADY=OFF -DEXIV2_ENABLE_CURL=OFF -DEXIV2_ENABLE_SSH=OFF \
    -DEXIV2_ENABLE_BMFF=ON -DEXIV2_ENABLE_LENSDATA=ON -DEXIV2_ENABLE_DYNAMIC_RUNTIME=OFF \
    -DEXIV2_BUILD_SAMPLES=OFF -DEXIV2_BUILD_EXIV2_COMMAND=OFF -DEXIV2_BUILD_UNIT_TESTS=OFF \
    -DEXIV2_BUILD_FUZZ_TESTS=OFF -DEXIV2_BUILD_DOC=OFF -DBUILD_WITH_CCACHE=OFF
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libexiv2.a" ] && [ -f "$OUT/lib/libexiv2-xmp.a" ]
}
