# libaom: the AV1 encoder only (libaom-av1: AVIF pictures, 8 to 12 bits); dav1d decodes AV1.
PIN[aom]=3.6.0-1+deb12u2
WEIGHT[aom]=100
TIER[aom]=full

build_aom() {
  cmake_lib "$WORK/src" "$WORK/build" -DAOM_TARGET_CPU=x86_64 -DCONFIG_AV1_DECODER=0 -DCONFIG_AV1_ENCODER=1 \
    -DENABLE_EXAMPLES=0 -DENABLE_TESTS=0 -DENABLE_TOOLS=0 -DENABLE_DOCS=0 -DENABLE_TESTDATA=0 -DENABLE_NASM=1 \
    -DCONFIG_RUNTIME_CPU_DETECT=1 -DCONFIG_PIC=1
  rm -rf "$OUT/bin"
}
