# SPIRV-Tools: the SPIR-V optimiser and validator shaderc runs on the player's shaders (its libraries only).
PIN[spirv-tools]=2023.1-2
NEEDS[spirv-tools]="spirv-headers"
WEIGHT[spirv-tools]=40

build_spirv_tools() {
  cmake_lib "$WORK/src" "$WORK/build" -DSPIRV-Headers_SOURCE_DIR="$(dir_of spirv-headers)" \
    -DSPIRV_SKIP_TESTS=ON -DSPIRV_SKIP_EXECUTABLES=ON -DSPIRV_WERROR=OFF \
    -DPython3_EXECUTABLE="$(command -v python3)"
}
