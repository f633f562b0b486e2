// Where this build keeps what the tests run and read (the source folder, the staged program, the harnesses,
// the artifacts folder). The paths are written once, in build_paths.cpp, which CMake makes in the build
// folder: a test's own objects hold no path of the clone they were built in, so the compiler cache shared by
// every clone serves them to the next clone. Included in every test source by tarv_test_support.
#pragma once

namespace tarv::testing::build_paths {
extern const char source_dir[];
extern const char stage_dir[];
extern const char call_path[];
extern const char sessions_path[];
extern const char shell_path[];
extern const char test_bin_dir[];
extern const char artifact_dir[];
}  // namespace tarv::testing::build_paths

#define TARV_SOURCE_DIR (::tarv::testing::build_paths::source_dir)
#define TARV_STAGE_DIR (::tarv::testing::build_paths::stage_dir)
#define TARV_CALL_PATH (::tarv::testing::build_paths::call_path)
#define TARV_SESSIONS_PATH (::tarv::testing::build_paths::sessions_path)
#define TARV_SHELL_PATH (::tarv::testing::build_paths::shell_path)
#define TARV_TEST_BIN_DIR (::tarv::testing::build_paths::test_bin_dir)
#define TARV_ARTIFACT_DIR (::tarv::testing::build_paths::artifact_dir)
