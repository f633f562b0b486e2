# Helpers shared by the recipes of scripts/windows-deps (sourced by it; a change here gives every build a
# new folder). A recipe's build_<name> runs in a subshell with -e and its output in its log, with:
#   $WORK/src  the unpacked Debian source (patches applied)     $OUT    the folder to install into
#   $FINAL     the cache folder $OUT becomes                    $HOST $CC $CXX $AR $RANLIB $STRIP $SYSROOT
#   PKG_CONFIG_LIBDIR, DEP_CFLAGS, DEP_LDFLAGS: the folders of the recipes it builds on (and theirs); DEP_CFLAGS
#              also maps the cache's folders away (PREFIX_MAP): a recipe passes it to every compilation
# Recipes run make without -j: the job server of the plan gives the parallelism (MAKEFLAGS).

# A toolchain file of our own, so that the libraries' builds do not depend on the project's.
write_toolchain() {  # file
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $(command -v "$CC"))
set(CMAKE_CXX_COMPILER $(command -v "$CXX"))
set(CMAKE_RC_COMPILER $(command -v $HOST-windres))
set(CMAKE_AR $(command -v "$AR"))
set(CMAKE_RANLIB $(command -v "$RANLIB"))
set(CMAKE_ASM_NASM_COMPILER $(command -v nasm))
set(CMAKE_FIND_ROOT_PATH $SYSROOT ${DEP_ROOTS:-})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# Every recipe a build rests on, its needs' needs included, each once.
needs_closure() {  # name
  local seen=" " out=() stack=(${NEEDS[$1]:-}) d
  while [ "${#stack[@]}" -gt 0 ]; do
    d="${stack[0]}"
    stack=("${stack[@]:1}")
    [[ "$seen" == *" $d "* ]] && continue
    seen+="$d "
    out+=("$d")
    stack+=(${NEEDS[$d]:-})
  done
  echo "${out[@]:-}"
}

deps_env() {  # name
  local pc="" inc="" lib="" roots="" d dir
  for d in $(needs_closure "$1"); do
    dir="$(dir_of "$d")"
    roots+=" $dir"
    [ -d "$dir/lib/pkgconfig" ] && pc+=":$dir/lib/pkgconfig"
    [ -d "$dir/include" ] && inc+=" -I$dir/include"
    [ -d "$dir/lib" ] && lib+=" -L$dir/lib"
  done
  # Only the needs' .pc files: never the build machine's own.
  export PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="${pc#:}" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
  # No folder of the build machine in what is built: a path the compiler records (__FILE__ in assertions and
  # messages, debug information) is written relative to the cache (work/<build>/src/..., <build>/include/...).
  export PREFIX_MAP="-ffile-prefix-map=$CACHE/="
  export DEP_CFLAGS="$PREFIX_MAP${inc}" DEP_LDFLAGS="${lib# }" DEP_ROOTS="${roots# }"
}

# A CMake project: Makefiles (they take the job server's slots), static, Release, installed into $OUT.
cmake_lib() {  # source-dir build-dir cmake-args...
  local src="$1" build="$2"
  shift 2
  write_toolchain "$WORK/toolchain.cmake"
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$OUT" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="${DEP_CFLAGS:-}" -DCMAKE_CXX_FLAGS="${DEP_CFLAGS:-}" "$@"
  make -C "$build"
  make -C "$build" install
}

# The cross compilers for a configure script of autotools or of the project's own.
cross_env() {
  export CC CXX AR RANLIB STRIP NM="$HOST-nm" RC="$HOST-windres" WINDRES="$HOST-windres"
  export CFLAGS="-O2 ${DEP_CFLAGS:-}" CXXFLAGS="-O2 ${DEP_CFLAGS:-}" LDFLAGS="${DEP_LDFLAGS:-}"
}

# An autotools package: static library only, into $OUT, built in $WORK/build.
configure_lib() {  # configure-args...
  cross_env
  mkdir -p "$WORK/build"
  (cd "$WORK/build" && "$WORK/src/configure" --host="$HOST" --prefix="$OUT" --enable-static --disable-shared "$@")
}

# A meson cross file for the Windows target.
write_meson_cross() {  # file
  cat >"$1" <<EOF
[binaries]
c = '$(command -v "$CC")'
cpp = '$(command -v "$CXX")'
ar = '$(command -v "$AR")'
strip = '$(command -v "$STRIP")'
windres = '$(command -v $HOST-windres)'
nasm = '$(command -v nasm)'
pkg-config = '$(command -v pkg-config)'

[built-in options]
c_args = [$(for f in ${DEP_CFLAGS:-}; do printf "'%s', " "$f"; done)]
cpp_args = [$(for f in ${DEP_CFLAGS:-}; do printf "'%s', " "$f"; done)]
default_library = 'static'
buildtype = 'release'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
}

# A meson project into $OUT. ninja keeps one slot of the plan's (it does not speak the job server).
meson_lib() {  # meson-args...
  write_meson_cross "$WORK/cross.txt"
  meson setup "$WORK/build" "$WORK/src" --cross-file "$WORK/cross.txt" --prefix="$OUT" --libdir=lib "$@"
  ninja -C "$WORK/build" -j 1
  ninja -C "$WORK/build" -j 1 install
}

# After a recipe: no documentation, no libtool archives, no CMake package files, and the .pc files naming
# the cache folder the build is moved to.
finish_install() {  # out final
  local out="$1" final="$2" f
  rm -rf "$out/share/doc" "$out/share/man" "$out/share/info" "$out/lib/cmake"
  rm -f "$out"/lib/*.la
  if [ -d "$out/share" ] && [ -z "$(ls -A "$out/share")" ]; then rmdir "$out/share"; fi
  if [ -d "$out/lib/pkgconfig" ]; then
    for f in "$out"/lib/pkgconfig/*.pc; do
      [ -f "$f" ] && sed -i "s|$out|$final|g" "$f"
    done
  fi
}
