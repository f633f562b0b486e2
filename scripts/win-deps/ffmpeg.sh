# ffmpeg.exe and ffprobe.exe as the setup ships them. Static (the mingw runtime too), with ffmpeg's own
# assembly. In them, and why:
#   every native demuxer, decoder, parser, muxer, bitstream filter and encoder (a user's file of any kind
#     is read; the image encoders mjpeg, png, exr, tiff, bmp, gif; aac, flac, alac, pcm...);
#   protocols: all native ones, https through Windows' own TLS (schannel);
#   the encoders of the page's presets and of the conversions, one per library in NEEDS: libx264, libx265,
#     libvpx (VP8/VP9), libsvtav1 (AV1 video), libaom-av1 (AVIF), libopus, libmp3lame, libvorbis, libwebp,
#     libopenjpeg; dav1d decodes AV1;
#   the hardware encoders the encoder probe tries on Windows: Media Foundation (h264_mf, hevc_mf; mfplat.dll
#     is loaded at run time) and NVENC (h264_nvenc, hevc_nvenc; the driver's DLL at run time). AMF and
#     Quick Sync are left out: Debian carries neither AMF's headers nor a Windows build of Intel's
#     dispatcher library for this ffmpeg;
#   the filters the back end and the page pass (GIF making, image conversion, frame picker, contact sheets,
#     colour fixes, motion measure, audio spectrum, HDR tone-mapping through zimg, subtitles through libass,
#     drawtext through FreeType) and a few common ones for the user's own commands;
#   lavfi sources testsrc2, sine, color, anullsrc, nullsrc (the encoder probe, the tests' fixtures).
# This one has the heavy encoders (x265, libaom, SVT-AV1), whose builds take most of a cold build's time:
# it is made by `scripts/windows-deps --full`; ffmpeg-light.sh is the same without them.
PIN[ffmpeg]=7:5.1.9-0+deb12u1
NEEDS[ffmpeg]="x264 x265 libvpx svt-av1 aom opus lame libvorbis libwebp openjpeg2 dav1d zimg libass nv-codec-headers"
WEIGHT[ffmpeg]=200
TIER[ffmpeg]=full

# The configure switches of each library recipe an ffmpeg build may need.
declare -A FFMPEG_LIBRARY_SWITCHES=(
  [x264]=--enable-libx264 [x265]=--enable-libx265 [libvpx]=--enable-libvpx [svt-av1]=--enable-libsvtav1
  [aom]=--enable-libaom [opus]=--enable-libopus [lame]=--enable-libmp3lame [libvorbis]=--enable-libvorbis
  [libwebp]=--enable-libwebp [openjpeg2]=--enable-libopenjpeg [dav1d]=--enable-libdav1d [zimg]=--enable-libzimg
  [libass]="--enable-libass --enable-libfreetype" [nv-codec-headers]="--enable-ffnvcodec --enable-nvenc"
)

# Builds ffmpeg.exe and ffprobe.exe with the libraries of the recipe `recipe` needs.
ffmpeg_build() {  # recipe
  local filters=(testsrc2 testsrc sine color anullsrc nullsrc scale fps palettegen paletteuse split asplit trim
    atrim reverse areverse setpts asetpts concat format aformat aresample crop pad setsar setdar tile overlay
    drawbox transpose hflip vflip null anull tblend signalstats metadata ametadata sidedata setparams
    colorspace select aselect volume asetnsamples bandpass astats zscale tonemap subtitles ass drawtext eq
    thumbnail yadif bwdif fade afade atempo loudnorm amix amerge pan rotate showinfo cropdetect silencedetect
    ebur128 unsharp boxblur framestep apad copy acopy fifo afifo)
  local list=(--enable-gpl --disable-autodetect --disable-doc --disable-debug --disable-shared --enable-static
    --disable-programs --enable-ffmpeg --enable-ffprobe --x86asmexe=nasm
    --enable-w32threads --enable-zlib --enable-schannel --enable-mediafoundation
    --disable-hwaccels --disable-indevs --enable-indev=lavfi --disable-outdevs
    --disable-decoder=libaom_av1 --disable-filters)
  local x d
  for d in ${NEEDS[$1]}; do
    [ -n "${FFMPEG_LIBRARY_SWITCHES[$d]:-}" ] || { echo "no ffmpeg switch for $d"; return 1; }
    list+=(${FFMPEG_LIBRARY_SWITCHES[$d]})
  done
  for x in "${filters[@]}"; do list+=(--enable-filter="$x"); done
  # ffmpeg.exe with all of it; ffprobe.exe, which only reads, without a single encoder or muxer (19 MB, where a
  # second copy of ffmpeg's libraries took 55 MB).
  ffmpeg_configure "$WORK/build" "${list[@]}"
  make -C "$WORK/build" ffmpeg.exe
  ffmpeg_configure "$WORK/build-probe" "${list[@]}" --disable-encoders --disable-muxers
  make -C "$WORK/build-probe" ffprobe.exe
  mkdir -p "$OUT/bin"
  "$STRIP" -o "$OUT/bin/ffmpeg.exe" "$WORK/build/ffmpeg_g.exe"
  "$STRIP" -o "$OUT/bin/ffprobe.exe" "$WORK/build-probe/ffprobe_g.exe"
}

# Configures a build of ffmpeg in `dir` with the feature switches given. What -version and -buildconf print
# is those switches alone: never the build machine's folders (the prefix, the libraries' include and library
# paths); and the data folder it names (which the Windows build does not search for presets: it looks in
# ffpresets beside ffmpeg.exe) is a plain /share/ffmpeg, not the build's prefix.
ffmpeg_configure() {  # dir switches...
  local dir="$1"
  shift
  mkdir -p "$dir"
  (cd "$dir" && "$WORK/src/configure" --prefix="$OUT" --arch=x86_64 --target-os=mingw32 \
    --enable-cross-compile --cross-prefix=$HOST- --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
    --pkg-config-flags=--static --extra-cflags="$DEP_CFLAGS" --extra-ldflags="-static $DEP_LDFLAGS" \
    --extra-libs="-lstdc++" --optflags=-O2 --datadir=/share/ffmpeg "$@")
  local shown="--arch=x86_64 --target-os=mingw32 $*"
  sed -i "s|^#define FFMPEG_CONFIGURATION .*|#define FFMPEG_CONFIGURATION \"${shown}\"|" "$dir/config.h"
  grep -q "^#define FFMPEG_CONFIGURATION \"--arch=x86_64 " "$dir/config.h"
  if grep -q "$CACHE" "$dir/config.h"; then
    echo "ffmpeg's config.h names the cache folder"
    return 1
  fi
}

build_ffmpeg() { ffmpeg_build ffmpeg; }
