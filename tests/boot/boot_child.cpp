// A process that installs the early crash guard and then fails the way its argument says: a real fault
// (segv, bus, fpe, overflow, abort, thread) or an uncaught exception before the application's hooks (throw).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/threads.h"
#include "boot/tarv_boot.h"

namespace {
volatile int g_zero = 0;
volatile char g_sink;

int deep(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return deep(n + 1) + pad[0];
}

void fail(const std::string& mode) {
  if (mode == "segv") {
    volatile int* p = nullptr;
    *p = 1;
  } else if (mode == "bus") {
    char path[] = "/tmp/tarv-bus-XXXXXX";
    int fd = ::mkstemp(path);
    ::unlink(path);
    auto* m = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    g_sink = m[0];
  } else if (mode == "fpe") {
    volatile int seven = 7;
    volatile int x = seven / g_zero;
    (void)x;
  } else if (mode == "overflow") {
    std::printf("%d\n", deep(0));
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "throw") {
    []() noexcept { throw std::runtime_error("cannot load the page table"); }();
  }
}
}  // namespace

int main(int argc, char** argv) {
  tarv::boot::install();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "thread") {
    auto t = tarv::foundation::start_thread("worker", [] { fail("segv"); });
    t.join();
    return 0;
  }
  if (mode == "clean") {
    tarv::boot::uninstall();
    tarv::boot::close();
    return 0;
  }
  fail(mode);
  return 0;
}
