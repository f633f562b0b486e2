# dav1d: the AV1 decoder (libdav1d), 8 and 10/12 bits; no tools, no tests.
PIN[dav1d]=1.0.0-2+deb12u1
WEIGHT[dav1d]=20

build_dav1d() {
  meson_lib -Denable_tools=false -Denable_tests=false -Denable_examples=false -Dbitdepths=8,16 \
    -Dlogging=false -Denable_asm=true
}
