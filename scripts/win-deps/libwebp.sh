# libwebp: the WebP encoder (libwebp, libwebp_anim with libwebpmux); no programs.
PIN[libwebp]=1.2.4-0.2+deb12u1
WEIGHT[libwebp]=8

build_libwebp() {
  cmake_lib "$WORK/src" "$WORK/build" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_WEBP_JS=OFF
  rm -rf "$OUT/bin" "$OUT/share"
}
