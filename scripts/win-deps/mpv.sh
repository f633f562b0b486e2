# libmpv-2.dll, the player library the setup ships in bin/: Debian's mpv 0.35.1 with our composition output
# (mpv.composition.patch, beside this recipe: the d3d11 context's "d3d11-output-mode" = composition and
# "d3d11-composition-size", a swapchain made for composition with no window of mpv's own, and the read-only
# "display-swapchain" property that gives its address). Direct3D 11 through vo=gpu (libplacebo's source is
# not served, so no gpu-next), shaderc and SPIRV-Cross for its shaders, Lua 5.2 for the yt-dlp hook, WASAPI
# sound. The DLL carries libstdc++, libgcc, winpthread and zlib: it imports Windows DLLs only.
PIN[mpv]=0.35.1-4
NEEDS[mpv]="ffmpeg-mpv libass shaderc spirv-cross lua"
WEIGHT[mpv]=60

build_mpv() {
  patch -p1 -N --batch -d "$WORK/src" <"$RECIPES/mpv.composition.patch" ||
    { echo "mpv.composition.patch does not apply to mpv ${PIN[mpv]}"; return 1; }
  write_meson_cross "$WORK/cross.txt"
  meson setup "$WORK/build" "$WORK/src" --cross-file "$WORK/cross.txt" --prefix="$OUT" --libdir=lib \
    -Ddefault_library=shared -Dprefer_static=true -Dauto_features=disabled \
    -Dc_link_args="-static $DEP_LDFLAGS" -Dcpp_link_args="-static $DEP_LDFLAGS" \
    -Dlibmpv=true -Dcplayer=false -Dtests=false -Dbuild-date=false -Dgl=disabled \
    -Dd3d11=enabled -Dshaderc=enabled -Dspirv-cross=enabled -Dd3d-hwaccel=enabled -Dlua=lua5.2 \
    -Dzlib=enabled -Dwasapi=enabled -Dwin32-internal-pthreads=enabled
  # What the library says it was configured with names the options alone, and its configuration folder (a
  # Unix one, unused on Windows) no folder of the build machine.
  sed -i "s| -Dprefix=$OUT||; s|\"$OUT/|\"/|" "$WORK/build/config.h"
  if grep -q "$CACHE" "$WORK/build/config.h"; then
    echo "mpv's config.h names the cache folder"
    return 1
  fi
  ninja -C "$WORK/build" -j 1
  ninja -C "$WORK/build" -j 1 install
  "$STRIP" "$OUT/bin/libmpv-2.dll"
  # Only Windows' own DLLs may be imported.
  local imports
  imports="$($HOST-objdump -p "$OUT/bin/libmpv-2.dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')"
  echo "libmpv-2.dll imports: $(echo $imports)"
  if grep -Eq '^(libstdc|libgcc|libwinpthread|zlib|libz)' <<<"$imports"; then
    echo "libmpv-2.dll imports a runtime DLL"
    return 1
  fi
}
