# cpp-httplib: the full single-file header, no TLS (the loopback servers and the Windows HTTP tests).
PIN[cpp-httplib]=0.11.4+ds-1+deb12u1

build_cpp_httplib() {
  # The source package keeps the single-file header whole (the binary package splits it into a library).
  mkdir -p "$OUT/include"
  cp "$WORK/src/httplib.h" "$OUT/include/httplib.h"
  grep -q 'class Server' "$OUT/include/httplib.h"
}
