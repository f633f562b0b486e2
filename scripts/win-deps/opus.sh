# Opus: the encoder library (libopus).
PIN[opus]=1.3.1-3
WEIGHT[opus]=6

build_opus() {
  # No stack protector and no fortified calls: a static libopus built with either needs mingw's libssp in
  # every program (its configure adds _FORTIFY_SOURCE only when the flags do not define it already).
  cross_env
  export CFLAGS="$CFLAGS -D_FORTIFY_SOURCE=0"
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && "$WORK/src/configure" --host="$HOST" --prefix="$OUT" --enable-static --disable-shared \
    --disable-doc --disable-extra-programs --disable-stack-protector)
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
