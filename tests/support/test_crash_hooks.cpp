// The crash log and its hooks: one block per failure on the main thread (std::terminate) and in a guarded
// thread, the exact header, the summary line last, and the quiet ends.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "foundation/threads.h"
#include "foundation/version.h"
#include "support/crash_log.h"
#include "test_support/test_support.h"

namespace {
namespace fs = std::filesystem;
using tarv::testing::read_file;
using tarv::testing::TempDir;

const std::regex HEADER(R"(^=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[(main|thread .+)\] Tarv (\d+\.\d+\.\d+|\?)$)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

std::string last_non_empty(const std::string& text) {
  auto ls = lines_of(text);
  for (auto it = ls.rbegin(); it != ls.rend(); ++it)
    if (!it->empty()) return *it;
  return "";
}

TEST(crash_hooksDeathTest, UncaughtOnTheMainThreadWritesOneMainBlock) {
  TempDir dir;
  EXPECT_DEATH(
      {
        tarv::support::install_crash_hooks(dir.path());
        // Escaping a noexcept function ends in std::terminate with the exception still current.
        []() noexcept { throw std::runtime_error("disk on fire"); }();
      },
      "");
  std::string log = read_file(dir / "crash_log.txt");
  auto ls = lines_of(log);
  ASSERT_FALSE(ls.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ls[0], m, HEADER)) << ls[0];
  EXPECT_EQ(m[1], "main");
  EXPECT_EQ(last_non_empty(log), "std::runtime_error: disk on fire");
  EXPECT_EQ(std::count(log.begin(), log.end(), '='), 3) << "one block";
}

TEST(crash_hooks, WrappedThreadFailureEndsOnlyThatThread) {
  TempDir dir;
  tarv::support::install_crash_hooks(dir.path());
  auto t = tarv::foundation::start_thread("worker-7", [] { throw std::logic_error("bad state"); });
  t.join();
  auto quiet = tarv::foundation::start_thread("quiet", [] { throw tarv::foundation::ThreadExit{}; });
  quiet.join();
  auto unnamed = tarv::foundation::start_thread("", [] { throw 42; });
  unnamed.join();
  std::string log = read_file(dir / "crash_log.txt");
  auto ls = lines_of(log);
  std::vector<std::string> headers;
  for (const auto& l : ls)
    if (l.rfind("=== ", 0) == 0) headers.push_back(l);
  ASSERT_EQ(headers.size(), 2u) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(headers[0], m, HEADER));
  EXPECT_EQ(m[1], "thread worker-7");
  ASSERT_TRUE(std::regex_match(headers[1], m, HEADER));
  EXPECT_EQ(m[1], "thread ?");
  // The first block ends with its summary; the second block (an int) has an empty message.
  size_t second = log.find(headers[1]);
  EXPECT_EQ(last_non_empty(log.substr(0, second)), "std::logic_error: bad state");
  EXPECT_EQ(last_non_empty(log), "int: ");
  tarv::foundation::set_thread_failure_handler(nullptr);
}

TEST(crash_log, AppendsAndNeverCreatesTheFolder) {
  TempDir dir;
  tarv::support::write_crash_log(dir.path(), "A", "one");
  tarv::support::write_crash_log(dir.path(), "B", "two", {"  frame"}, "thread x");
  std::string log = read_file(dir / "crash_log.txt");
  auto ls = lines_of(log);
  ASSERT_EQ(ls.size(), 6u) << log;
  EXPECT_TRUE(std::regex_match(ls[0], HEADER));
  EXPECT_EQ(ls[1], "A: one");
  EXPECT_TRUE(std::regex_match(ls[2], HEADER));
  EXPECT_EQ(ls[5], "B: two");
  EXPECT_NE(ls[0].find("] Tarv " + tarv::foundation::app_version().value_or("?")), std::string::npos);
  tarv::support::write_crash_log(dir / "missing", "A", "x");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(crash_log, TelemetryIso) {
  EXPECT_EQ(tarv::support::telemetry_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(tarv::support::telemetry_iso(1792670587.9), "2026-10-22T12:03:07Z");
}

}  // namespace
