# ffmpeg.exe and ffprobe.exe: what the setup ships and the wine tests run. Static (the mingw runtime too),
# with ffmpeg's own assembly. In them, and why:
#   every native demuxer, decoder, parser, muxer, bitstream filter and encoder (a user's file of any kind
#     is read; the Parts' image encoders mjpeg, png, exr, tiff, bmp, gif; aac, flac, alac, pcm...);
#   protocols: all native ones, https through Windows' own TLS (schannel);
#   the encoders of the page's presets and the Parts: libx264, libx265, libvpx (VP8/VP9), libsvtav1 (AV1
#     video), libaom-av1 (AVIF), libopus, libmp3lame, libvorbis, libwebp, libopenjpeg; dav1d decodes AV1;
#   the hardware encoders the encoder probe tries on Windows: Media Foundation (h264_mf, hevc_mf; mfplat.dll
#     is loaded at run time) and NVENC (h264_nvenc, hevc_nvenc; the driver's DLL at run time). AMF and
#     Quick Sync are left out: Debian carries neither AMF's headers nor a Windows build of Intel's
#     dispatcher library for this ffmpeg;
#   the filters the back end and the page pass (GIF making, image conversion, frame picker, contact sheets,
#     colour fixes, motion measure, audio spectrum, HDR tone-mapping through zimg, subtitles through libass,
#     drawtext through FreeType) and a few common ones for the user's own commands;
#   lavfi sources testsrc2, sine, color, anullsrc, nullsrc (the encoder probe, the tests' fixtures).
PIN[ffmpeg]=7:5.1.9-0+deb12u1
NEEDS[ffmpeg]="x264 x265 libvpx svt-av1 aom opus lame libvorbis libwebp openjpeg2 dav1d zimg libass nv-codec-headers"
WEIGHT[ffmpeg]=200

build_ffmpeg() {
  local filters=(testsrc2 testsrc sine color anullsrc nullsrc scale fps palettegen paletteuse split asplit trim
    atrim reverse areverse setpts asetpts concat format aformat aresample crop pad setsar setdar tile overlay
    drawbox transpose hflip vflip null anull tblend signalstats metadata ametadata sidedata setparams
    colorspace select aselect volume asetnsamples bandpass astats zscale tonemap subtitles ass drawtext eq
    thumbnail yadif bwdif fade afade atempo loudnorm amix amerge pan rotate showinfo cropdetect silencedetect
    ebur128 unsharp boxblur framestep apad copy acopy fifo afifo)
  local list=(--enable-gpl --disable-autodetect --disable-doc --disable-debug --disable-shared --enable-static
    --disable-programs --enable-ffmpeg --enable-ffprobe --x86asmexe=nasm
    --enable-w32threads --enable-zlib --enable-schannel --enable-mediafoundation --enable-ffnvcodec
    --enable-nvenc
    --enable-libx264 --enable-libx265 --enable-libvpx --enable-libsvtav1 --enable-libaom --enable-libopus
    --enable-libmp3lame --enable-libvorbis --enable-libwebp --enable-libopenjpeg --enable-libdav1d
    --enable-libzimg --enable-libass --enable-libfreetype
    --disable-hwaccels --disable-indevs --enable-indev=lavfi --disable-outdevs
    --disable-decoder=libaom_av1 --disable-filters)
  local x
  for x in "${filters[@]}"; do list+=(--enable-filter="$x"); done
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && "$WORK/src/configure" --prefix="$OUT" --arch=x86_64 --target-os=mingw32 \
    --enable-cross-compile --cross-prefix=$HOST- --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
    --pkg-config-flags=--static --extra-cflags="$DEP_CFLAGS" --extra-ldflags="-static $DEP_LDFLAGS" \
    --extra-libs="-lstdc++" --optflags=-O2 "${list[@]}")
  make -C "$WORK/build" ffmpeg.exe ffprobe.exe
  mkdir -p "$OUT/bin"
  "$STRIP" -o "$OUT/bin/ffmpeg.exe" "$WORK/build/ffmpeg_g.exe"
  "$STRIP" -o "$OUT/bin/ffprobe.exe" "$WORK/build/ffprobe_g.exe"
}
