# Lua 5.2: the scripting engine of mpv's built-in scripts (the yt-dlp hook that opens links), as a static
# library with the lua5.2.pc mpv looks for.
PIN[lua]=5.2.4-3
SOURCE[lua]=lua5.2
WEIGHT[lua]=3

build_lua() {
  local objs=() f
  # The core and the standard libraries (src/Makefile's CORE_O and LIB_O), without the programs.
  for f in lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable \
    ltm lundump lvm lzio lauxlib lbaselib lbitlib lcorolib ldblib liolib lmathlib loslib lstrlib ltablib loadlib \
    linit; do
    "$CC" -O2 $PREFIX_MAP -DLUA_COMPAT_ALL -c "$WORK/src/src/$f.c" -o "$WORK/$f.o"
    objs+=("$WORK/$f.o")
  done
  mkdir -p "$OUT/include/lua5.2" "$OUT/lib/pkgconfig"
  "$AR" rcs "$OUT/lib/liblua5.2.a" "${objs[@]}"
  cp "$WORK"/src/src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} "$OUT/include/lua5.2/"
  cat >"$OUT/lib/pkgconfig/lua5.2.pc" <<PC
prefix=$OUT
Name: Lua
Description: Lua 5.2 (static)
Version: 5.2.4
Libs: -L\${prefix}/lib -llua5.2
Cflags: -I\${prefix}/include/lua5.2
PC
}
