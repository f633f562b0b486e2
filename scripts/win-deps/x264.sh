# x264: the H.264 encoder library (libx264), 8- and 10-bit, with its assembly; no program of its own.
PIN[x264]=2:0.164.3095+gitbaee400-3
WEIGHT[x264]=30

build_x264() {
  cross_env
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && "$WORK/src/configure" --host="$HOST" --cross-prefix="$HOST-" --prefix="$OUT" \
    --enable-static --disable-cli --bit-depth=all --chroma-format=all --enable-strip --disable-opencl \
    --disable-avs --disable-swscale --disable-lavf --disable-ffms --disable-gpac --disable-lsmash)
  make -C "$WORK/build"
  make -C "$WORK/build" install-lib-static
}
