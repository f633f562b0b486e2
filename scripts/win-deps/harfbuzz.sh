# HarfBuzz: the text shaper of libass; the core alone, compiled from its one-file form.
PIN[harfbuzz]=6.0.0+dfsg-3
WEIGHT[harfbuzz]=8

build_harfbuzz() {
  "$CXX" -O2 $DEP_CFLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -c "$WORK/src/src/harfbuzz.cc" -o "$WORK/harfbuzz.o"
  mkdir -p "$OUT/include/harfbuzz" "$OUT/lib/pkgconfig"
  "$AR" rcs "$OUT/lib/libharfbuzz.a" "$WORK/harfbuzz.o"
  local h
  for h in "$WORK"/src/src/hb.h "$WORK"/src/src/hb-*.h; do
    case "$(basename "$h")" in
      hb-ft.h|hb-glib.h|hb-gobject*.h|hb-graphite2.h|hb-icu.h|hb-uniscribe.h|hb-directwrite.h|hb-gdi.h|hb-coretext.h|hb-cairo.h) ;;
      *) cp "$h" "$OUT/include/harfbuzz/" ;;
    esac
  done
  cat >"$OUT/lib/pkgconfig/harfbuzz.pc" <<PC
prefix=$OUT
Name: harfbuzz
Description: HarfBuzz text shaping library
Version: 6.0.0
Libs: -L\${prefix}/lib -lharfbuzz
Libs.private: -lstdc++
Cflags: -I\${prefix}/include/harfbuzz
PC
}
