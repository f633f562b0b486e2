# The ffmpeg libraries the player library (mpv) links: the same Debian ffmpeg as ffmpeg.exe's, static, for
# playing only: every native demuxer, decoder, parser and protocol (https through schannel), dav1d for AV1,
# the filters of mpv's own filter chains, Direct3D 11 and DXVA2 decoding, and the image encoders of its
# screenshots (png, mjpeg). No programs and no other encoders.
PIN[ffmpeg-mpv]=7:5.1.9-0+deb12u1
SOURCE[ffmpeg-mpv]=ffmpeg
NEEDS[ffmpeg-mpv]="dav1d"
WEIGHT[ffmpeg-mpv]=150

build_ffmpeg_mpv() {
  local switches=(--x86asmexe=nasm --enable-gpl --disable-autodetect --disable-doc --disable-debug --disable-programs
    --disable-shared --enable-static --enable-w32threads --enable-zlib --enable-schannel --enable-libdav1d
    --enable-d3d11va --enable-dxva2 --disable-devices --disable-muxers --enable-muxer=image2,mjpeg,matroska
    --disable-encoders --enable-encoder=png,mjpeg,ljpeg)
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && "$WORK/src/configure" --prefix="$OUT" --arch=x86_64 --target-os=mingw32 \
    --enable-cross-compile --cross-prefix=$HOST- --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
    --pkg-config-flags=--static --extra-cflags="$DEP_CFLAGS" --extra-ldflags="$DEP_LDFLAGS" --optflags=-O2 \
    "${switches[@]}")
  # What the libraries report as their configuration is those switches alone: never the build machine's
  # folders (the prefix, the libraries' include and library paths).
  sed -i "s|^#define FFMPEG_CONFIGURATION .*|#define FFMPEG_CONFIGURATION \"--arch=x86_64 --target-os=mingw32 ${switches[*]}\"|" \
    "$WORK/build/config.h"
  grep -q "^#define FFMPEG_CONFIGURATION \"--arch=x86_64 " "$WORK/build/config.h"
  make -C "$WORK/build"
  make -C "$WORK/build" install
}
