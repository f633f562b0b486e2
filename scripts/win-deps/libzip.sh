# libzip: ZIP reading and writing with mingw's zlib and Windows CNG (archives, diagnostic reports).
PIN[libzip]=1.7.3-1
WEIGHT[libzip]=2

build_libzip() {
  cmake_lib "$WORK/src" "$WORK/build" \
    -DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$SYSROOT/lib/libz.a" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  rm -rf "$OUT/share" "$OUT/bin" "$OUT/lib/cmake" "$OUT/lib/pkgconfig"
  [ -f "$OUT/lib/libzip.a" ]
}
