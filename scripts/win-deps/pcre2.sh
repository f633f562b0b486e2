# PCRE2: the 8-bit library with UTF + UCP and the JIT (the back end's regular expressions).
PIN[pcre2]=10.42-1
WEIGHT[pcre2]=2

build_pcre2() {
  cmake_lib "$WORK/src" "$WORK/build" \
    -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SHOW_REPORT=OFF
  rm -rf "$OUT/share" "$OUT/man" "$OUT/bin" "$OUT/cmake" "$OUT/lib/pkgconfig" "$OUT/include/pcre2posix.h" "$OUT"/lib/libpcre2-posix*
  [ -f "$OUT/lib/libpcre2-8.a" ]
}
