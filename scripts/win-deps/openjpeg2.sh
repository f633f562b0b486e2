# OpenJPEG: the JPEG 2000 encoder (libopenjpeg); no codec programs.
PIN[openjpeg2]=2.5.0-2+deb12u3
WEIGHT[openjpeg2]=4

build_openjpeg2() {
  cmake_lib "$WORK/src" "$WORK/build" -DBUILD_CODEC=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_PKGCONFIG_FILES=ON \
    -DBUILD_JPIP=OFF -DBUILD_JAVA=OFF -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
  rm -rf "$OUT/bin" "$OUT/lib/openjpeg-2.5"
}
