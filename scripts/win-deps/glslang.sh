# glslang: the GLSL front end shaderc compiles the player's shaders with (its libraries only; SPIR-V is
# optimised by shaderc itself through SPIRV-Tools).
PIN[glslang]=12.0.0-2
WEIGHT[glslang]=40

build_glslang() {
  cmake_lib "$WORK/src" "$WORK/build" -DENABLE_GLSLANG_BINARIES=OFF -DENABLE_CTEST=OFF -DBUILD_TESTING=OFF \
    -DENABLE_OPT=OFF -DENABLE_HLSL=ON -DENABLE_PCH=OFF -DBUILD_EXTERNAL=OFF
}
