# x265: the HEVC encoder library (libx265), 8-bit with the 10-bit encoder linked in (the fallback from a
# 10-bit hardware encode asks for yuv420p10le); no program of its own.
PIN[x265]=3.5-2
WEIGHT[x265]=80
TIER[x265]=full

build_x265() {
  local common=(-DENABLE_SHARED=OFF -DENABLE_CLI=OFF -DENABLE_PIC=ON -DENABLE_HDR10_PLUS=OFF
    -DCMAKE_ASM_NASM_FLAGS=-DHAVE_ALIGNED_STACK=1)
  write_toolchain "$WORK/toolchain.cmake"
  local tc=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS="$PREFIX_MAP" -DCMAKE_CXX_FLAGS="$PREFIX_MAP")
  cmake -S "$WORK/src/source" -B "$WORK/b10" "${tc[@]}" "${common[@]}" -DHIGH_BIT_DEPTH=ON -DEXPORT_C_API=OFF
  cmake -S "$WORK/src/source" -B "$WORK/b8" "${tc[@]}" "${common[@]}" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DEXTRA_LIB=x265_main10.a -DEXTRA_LINK_FLAGS=-L. -DLINKED_10BIT=ON
  # Both depths at once: they share the job server's slots.
  make -C "$WORK/b10" x265-static &
  local b10=$!
  make -C "$WORK/b8"
  wait "$b10"
  make -C "$WORK/b8" install
  # One archive with both encoders; the .pc names it alone.
  "$AR" -M <<AR
CREATE $WORK/libx265.a
ADDLIB $WORK/b8/libx265.a
ADDLIB $WORK/b10/libx265.a
SAVE
END
AR
  cp "$WORK/libx265.a" "$OUT/lib/libx265.a"
  "$RANLIB" "$OUT/lib/libx265.a"
  # The C++ runtime the static library needs, for pkg-config --static (CMake writes the build machine's).
  sed -i 's/^Libs.private:.*/Libs.private: -lstdc++/' "$OUT/lib/pkgconfig/x265.pc"
  rm -rf "$OUT/bin"
}
