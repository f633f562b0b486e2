# SVT-AV1: the AV1 video encoder of the page's AV1 presets and of the hardware fallback (libsvtav1);
# encoder only, no programs.
PIN[svt-av1]=1.4.1+dfsg-1
WEIGHT[svt-av1]=90
TIER[svt-av1]=full

build_svt_av1() {
  cmake_lib "$WORK/src" "$WORK/build" -DBUILD_DEC=OFF -DBUILD_ENC=ON -DBUILD_APPS=OFF -DBUILD_TESTING=OFF \
    -DCOVERAGE=OFF -DENABLE_NASM=ON
  rm -rf "$OUT/bin"
}
