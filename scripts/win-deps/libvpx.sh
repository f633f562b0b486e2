# libvpx: the VP8 and VP9 encoders (libvpx, libvpx-vp9); ffmpeg's own decoders read those formats.
PIN[libvpx]=1.12.0-1+deb12u5
WEIGHT[libvpx]=40

build_libvpx() {
  cross_env
  export LD="$CC" AS=nasm
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && CROSS="$HOST-" "$WORK/src/configure" --target=x86_64-win64-gcc --prefix="$OUT" \
    --as=nasm --enable-static --disable-shared --disable-examples --disable-tools --disable-docs \
    --disable-unit-tests --disable-decode-perf-tests --disable-encode-perf-tests --disable-vp8-decoder \
    --disable-vp9-decoder --enable-vp8-encoder --enable-vp9-encoder --enable-runtime-cpu-detect \
    --disable-install-bins --disable-install-srcs)
  # The configuration the library reports (vpx_codec_build_config, which ffmpeg logs) without its prefix, a
  # folder of the build machine.
  sed -i "s| --prefix=$OUT||" "$WORK/build/vpx_config.c"
  if grep -q "$CACHE" "$WORK/build/vpx_config.c"; then
    echo "vpx_config.c names the cache folder"
    return 1
  fi
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
