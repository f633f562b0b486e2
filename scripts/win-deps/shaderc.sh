# shaderc: the GLSL-to-SPIR-V compiler of mpv's Direct3D 11 renderer, built with Debian's patch against the
# glslang, SPIRV-Tools and SPIRV-Headers recipes instead of its bundled copies. Its static libraries only,
# with a shaderc.pc that names them and theirs in link order.
PIN[shaderc]=2023.2-1
NEEDS[shaderc]="glslang spirv-tools spirv-headers"
WEIGHT[shaderc]=10

build_shaderc() {
  local glslang spirv_tools
  glslang="$(dir_of glslang)"
  spirv_tools="$(dir_of spirv-tools)"
  write_toolchain "$WORK/toolchain.cmake"
  mkdir -p "$WORK/build"
  printf '"shaderc 2023.2\\n"\n' >"$WORK/build/build-version.inc"
  cmake -S "$WORK/src" -B "$WORK/build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$OUT" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="$DEP_CFLAGS" -DCMAKE_CXX_FLAGS="$DEP_CFLAGS" \
    -Dglslang_SOURCE_DIR="$glslang/include/glslang" -Dspirv-tools_SOURCE_DIR="$spirv_tools" \
    -DSPIRV-Headers_SOURCE_DIR="$(dir_of spirv-headers)" \
    -DSHADERC_SKIP_TESTS=ON -DSHADERC_SKIP_EXAMPLES=ON -DSHADERC_SKIP_COPYRIGHT_CHECK=ON
  make -C "$WORK/build" shaderc_static shaderc_util
  mkdir -p "$OUT/include/shaderc" "$OUT/lib/pkgconfig"
  cp "$WORK"/src/libshaderc/include/shaderc/*.h "$WORK"/src/libshaderc/include/shaderc/*.hpp "$OUT/include/shaderc/"
  cp "$(find "$WORK/build/libshaderc" -name 'libshaderc_static.a' | head -n 1)" "$OUT/lib/libshaderc_static.a"
  cp "$(find "$WORK/build/libshaderc_util" -name 'libshaderc_util.a' | head -n 1)" "$OUT/lib/libshaderc_util.a"
  cat >"$OUT/lib/pkgconfig/shaderc.pc" <<PC
prefix=$OUT
Name: shaderc
Description: GLSL to SPIR-V compiler (static)
Version: 2023.2
Libs: -L\${prefix}/lib -L$glslang/lib -L$spirv_tools/lib -lshaderc_static -lshaderc_util -lglslang -lMachineIndependent -lOSDependent -lGenericCodeGen -lOGLCompiler -lHLSL -lSPIRV -lglslang -lMachineIndependent -lGenericCodeGen -lOSDependent -lSPIRV-Tools-opt -lSPIRV-Tools -lstdc++
Cflags: -I\${prefix}/include
PC
}
