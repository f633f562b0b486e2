// The tarv program: settles folders and the log, then runs the requested mode.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
