# libde265: the HEVC decoder behind libheif's HEIC pictures; the library alone (no dec265/enc265 programs,
# no SDL viewer).
PIN[libde265]=1.0.11-1+deb12u2
WEIGHT[libde265]=10

build_libde265() {
  cmake_lib "$WORK/src" "$WORK/build" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
  rm -rf "$OUT/bin" "$OUT/share"
  [ -f "$OUT/lib/libde265.a" ]
}
