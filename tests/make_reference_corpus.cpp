// make-reference-corpus conversions|readers FOLDER: makes one corpus of the reference tests in FOLDER (created
// when missing), so that the wine tests run the Windows programs on the very files the Linux tests use.
// Exit 0 when every file was made; otherwise what failed goes to stderr and the exit code is 1.
#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support/reference_corpus.h"

int main(int argc, char** argv) {
  const std::string which = argc == 3 ? argv[1] : "";
  if (which != "conversions" && which != "readers") {
    std::fprintf(stderr, "usage: make-reference-corpus conversions|readers FOLDER\n");
    return 2;
  }
  std::filesystem::create_directories(argv[2]);
  const std::string errors = which == "conversions" ? tarv::testing::make_conversion_corpus(argv[2])
                                                    : tarv::testing::make_reader_corpus(argv[2]);
  if (!errors.empty()) std::fprintf(stderr, "%s", errors.c_str());
  return errors.empty() ? 0 : 1;
}
