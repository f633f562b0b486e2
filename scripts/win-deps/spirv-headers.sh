# SPIRV-Headers: the SPIR-V headers and grammar files that SPIRV-Tools, glslang and shaderc build on,
# copied from Debian's spirv-headers package (its source package is not served here).
HEADER_PKG[spirv-headers]=spirv-headers

build_spirv_headers() {
  mkdir -p "$OUT/include"
  cp -r /usr/include/spirv "$OUT/include/"
}
