# libheif: HEIF and AVIF pictures for the media report, the preview and the conversions, decoding HEVC with
# libde265 and AV1 with dav1d, both built in (no plugin loading). No encoders, examples or thumbnailers. A
# program using it defines LIBHEIF_STATIC_BUILD and links heif, de265 and dav1d.
PIN[libheif]=1.15.1-1+deb12u1
NEEDS[libheif]="libde265 dav1d"
WEIGHT[libheif]=15

build_libheif() {
  local flags="${DEP_CFLAGS:-} -DLIBDE265_STATIC_BUILD -DLIBHEIF_STATIC_BUILD"
  cmake_lib "$WORK/src" "$WORK/build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DENABLE_PLUGIN_LOADING=OFF -DWITH_EXAMPLES=OFF -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
    -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF -DWITH_X265=OFF -DWITH_AOM_ENCODER=OFF -DWITH_AOM_DECODER=OFF \
    -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF -DWITH_FUZZERS=OFF -DWITH_DEFLATE_HEADER_COMPRESSION=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GDK_PIXBUF=ON
  grep -q 'libde265 (HEIC decoder): found (built-in)' "$LOG" && grep -q 'Dav1d (AVIF decoder): found (built-in)' "$LOG"
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libheif.a" ]
}
