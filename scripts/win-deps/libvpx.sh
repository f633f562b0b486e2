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
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
