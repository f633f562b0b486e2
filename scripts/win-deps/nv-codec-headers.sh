# The NVENC interface headers (libffmpeg-nvenc-dev, the binary package of Debian's nv-codec-headers): ffmpeg
# loads the driver's encoder at run time, so only the headers are built in.
HEADER_PKG[nv-codec-headers]=libffmpeg-nvenc-dev

build_nv_codec_headers() {
  mkdir -p "$OUT/include" "$OUT/lib/pkgconfig"
  cp -r /usr/include/ffnvcodec "$OUT/include/"
  sed "s|^prefix=.*|prefix=$OUT|" /usr/share/pkgconfig/ffnvcodec.pc >"$OUT/lib/pkgconfig/ffnvcodec.pc"
}
