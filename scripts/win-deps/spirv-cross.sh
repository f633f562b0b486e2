# SPIRV-Cross: translates the player's SPIR-V shaders to HLSL for Direct3D 11 (its C interface, static),
# with the spirv-cross-c-shared.pc mpv looks for naming the static libraries.
PIN[spirv-cross]=2021.01.15+1.3.239.0-1
WEIGHT[spirv-cross]=20

build_spirv_cross() {
  cmake_lib "$WORK/src" "$WORK/build" -DSPIRV_CROSS_SHARED=OFF -DSPIRV_CROSS_STATIC=ON -DSPIRV_CROSS_CLI=OFF \
    -DSPIRV_CROSS_ENABLE_TESTS=OFF -DSPIRV_CROSS_FORCE_PIC=OFF
  mkdir -p "$OUT/lib/pkgconfig"
  cat >"$OUT/lib/pkgconfig/spirv-cross-c-shared.pc" <<PC
prefix=$OUT
Name: spirv-cross-c-shared
Description: C API for SPIRV-Cross (static)
Version: 0.48.0
Libs: -L\${prefix}/lib -lspirv-cross-c -lspirv-cross-glsl -lspirv-cross-hlsl -lspirv-cross-msl -lspirv-cross-cpp -lspirv-cross-reflect -lspirv-cross-util -lspirv-cross-core -lstdc++
Cflags: -I\${prefix}/include/spirv_cross
PC
}
