// The tarv program: settles folders and the log, then runs the requested mode.
#include <cstdio>

#include "app/startup.h"

int main(int argc, char** argv) {
  auto started = tarv::app::run_startup(argc, argv);
  if (!started.ok) {
    std::fprintf(stderr, "Tarv could not start: %s\n", started.error.c_str());
    return 1;
  }
  // The window opens here once the window shell is part of the program.
  return 0;
}
