# GNU FriBidi: the bidirectional text algorithm of libass.
PIN[fribidi]=1.0.8-2.1
WEIGHT[fribidi]=2

build_fribidi() {
  # This version has no switch for its small program and tests: they are built, and the program dropped.
  meson_lib -Ddocs=false
  rm -rf "$OUT/bin"
  # A static library on Windows must say so to its users, or its header asks for a DLL's imports.
  grep -q FRIBIDI_LIB_STATIC "$OUT/lib/pkgconfig/fribidi.pc" ||
    sed -i 's/^Cflags:\(.*\)$/Cflags:\1 -DFRIBIDI_LIB_STATIC/' "$OUT/lib/pkgconfig/fribidi.pc"
}
