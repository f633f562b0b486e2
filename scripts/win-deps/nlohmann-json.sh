# nlohmann JSON: the headers of nlohmann-json3-dev.
HEADER_PKG[nlohmann-json]=nlohmann-json3-dev

build_nlohmann_json() {
  mkdir -p "$OUT/include"
  cp -r /usr/include/nlohmann "$OUT/include/"
}
