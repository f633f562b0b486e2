// A process that arms the early crash guard and then fails the way its argument says; the guard's wine
// tests start it and read what it left in its data folder (TARV_DATA_DIR).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "boot/tarv_boot.h"

namespace {

volatile int g_zero = 0;

__attribute__((noinline)) int deep(int n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  return deep(n + 1) + pad[0];
}

__attribute__((noinline)) void write_null() {
  volatile int* p = nullptr;
  *p = 42;
}

}  // namespace

int main(int argc, char** argv) {
  tarv::boot::install();
  const std::string mode = argc > 1 ? argv[1] : "";
  std::printf("%s\n", tarv::boot::fault_file().c_str());
  std::fflush(stdout);
  if (mode == "access") write_null();
  if (mode == "divide") std::printf("%d\n", 7 / g_zero);
  if (mode == "illegal") __builtin_trap();
  if (mode == "overflow") std::printf("%d\n", deep(0));
  if (mode == "abort") std::abort();
  if (mode == "thread") {
    std::thread t([] { write_null(); });
    t.join();
  }
  if (mode == "throw") throw std::runtime_error("boom before the handlers");
  if (mode == "clean") tarv::boot::close();
  return 0;
}
