# fmt: the headers of libfmt-dev, used header-only.
HEADER_PKG[fmt]=libfmt-dev

build_fmt() {
  mkdir -p "$OUT/include"
  cp -r /usr/include/fmt "$OUT/include/"
}
