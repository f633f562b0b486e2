// Threads started through the one wrapper carry their name at the operating-system level, cut as the
// system keeps it without splitting a UTF-8 character.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "foundation/threads.h"

using namespace tarv::foundation;

namespace {

std::string name_seen_inside(const std::string& name, bool jthread) {
  std::string seen = "?";
  if (jthread) {
    auto t = start_jthread(name, [&](std::stop_token) { seen = os_thread_name(); });
    t.join();
  } else {
    auto t = start_thread(name, [&] { seen = os_thread_name(); });
    t.join();
  }
  return seen;
}

}  // namespace

TEST(ThreadNames, TheWrapperNamesEveryThreadForTheSystem) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"job-worker", "job-worker"},
      {"contactsheet-worker", "contactsheet-wo"},  // the system keeps 15 bytes
      {"onde infos", "onde infos"},
      {"abcdefghijklmn\xC3\xA9-x", "abcdefghijklmn"},        // a two-byte character across the cut goes whole
      {"abcdefghijklm\xC3\xA9-x", "abcdefghijklm\xC3\xA9"},  // ... and stays when it fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_seen_inside(c.given, false), c.kept) << c.given;
    EXPECT_EQ(name_seen_inside(c.given, true), c.kept) << c.given;
  }
}

TEST(ThreadNames, AnEmptyNameLeavesTheInheritedOne) {
  set_os_thread_name("");
  const std::string before = os_thread_name();
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(name_seen_inside("", false), before.substr(0, 15));
}

// A value computed beside the caller: named like any thread, its exception comes out of get, and an
// abandoned one is waited for before the caller's locals it uses go away.
TEST(Beside, NamedValueExceptionAndAbandonedBodyWaitedFor) {
  Beside<std::string> named("diag-version", [] { return os_thread_name(); });
  EXPECT_EQ(named.get(), "diag-version");

  Beside<int> failing("x", []() -> int { throw std::runtime_error("no tool"); });
  try {
    failing.get();
    ADD_FAILURE() << "the body's exception comes out of get";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no tool");
  }

  std::atomic<bool> release{false}, ended{false};
  {
    int local = 0;
    Beside<void> slow("x", [&] {
      while (!release) std::this_thread::yield();
      local = 1;
      ended = true;
    });
    EXPECT_TRUE(slow.valid());
    EXPECT_FALSE(slow.ready());
    release = true;
  }  // never got: the destructor waits for the body, which wrote `local` while it lived
  EXPECT_TRUE(ended);

  Beside<int> moved;
  EXPECT_FALSE(moved.valid());
  moved = Beside<int>("x", [] { return 7; });
  moved.wait();
  EXPECT_TRUE(moved.ready());
  EXPECT_EQ(moved.get(), 7);
}
