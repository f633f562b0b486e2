# Opus: the encoder library (libopus).
PIN[opus]=1.3.1-3
WEIGHT[opus]=6

build_opus() {
  # No stack protector: a static libopus built with it would need mingw's libssp in every program.
  configure_lib --disable-doc --disable-extra-programs --disable-stack-protector
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
