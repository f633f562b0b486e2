// The file hand-off pipe on Windows (\\.\pipe\Tarv.FileHandoff), as later launches reach it: senders that
// connect and say nothing hold at most one thread each of the 16 the server serves at once, each is dropped
// after the read time-out (so forty of them, connecting as instances free up, all get their turn), a real
// sender is served after them, and the pipe keeps accepting hand-off after hand-off. The Windows half of
// HandoffServer.CapsTimesOutAndNeverSpins (tests/app/test_hardened_doors.cpp).
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "ipc/handoff.h"

namespace {

const std::wstring PIPE = tarv::plateforme::detail::widen(std::string(tarv::config::HANDOFF_PIPE_NAME));

int thread_count() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  int n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// A sender that connects and says nothing: the pipe's first free instance, waited for while every instance
// is taken (bounded, to report a pipe that never frees one).
HANDLE connect_silent() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    HANDLE h = CreateFileW(PIPE.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_PIPE_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    else WaitNamedPipeW(PIPE.c_str(), 1000);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

TEST(WineHandoff, SilentSendersAreDroppedAndThePipeKeepsAccepting) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  const int base = thread_count();
  ASSERT_TRUE(tarv::ipc::start_handoff_server([&](const std::string& text) {
    std::lock_guard lock(mu);
    got.push_back(text);
    cv.notify_all();
  })) << "the hand-off pipe could not be made (another program holds its name?)";
  auto received = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  };

  // Forty silent senders, each connecting once an instance is free: more than the pipe ever holds at once,
  // so every one of them past the first seventeen got in because an earlier one was dropped.
  std::vector<HANDLE> silent;
  int most_threads = 0;
  for (int i = 0; i < 40; ++i) {
    HANDLE h = connect_silent();
    if (h == INVALID_HANDLE_VALUE) break;
    silent.push_back(h);
    most_threads = std::max(most_threads, thread_count());
  }
  EXPECT_EQ(silent.size(), 40u) << "silent senders were never dropped: the pipe stayed full";
  // The acceptor and one thread per sender served, at most sixteen (wine may start a thread of its own).
  EXPECT_LE(most_threads - base, 1 + 16 + 2) << "a thread per silent sender";

  // A real sender is served once the silent ones are dropped, and nothing of theirs reached the handler.
  EXPECT_TRUE(tarv::ipc::send_to_handoff("C:\\clips\\a real clip.mp4", 30000));
  ASSERT_TRUE(received(1));
  for (HANDLE h : silent) CloseHandle(h);
  // Two more hand-offs in a row: the pipe keeps accepting.
  EXPECT_TRUE(tarv::ipc::send_to_handoff("C:\\clips\\second.mp4", 30000));
  EXPECT_TRUE(tarv::ipc::send_to_handoff("C:\\clips\\third.mp4", 30000));
  ASSERT_TRUE(received(3));
  std::lock_guard lock(mu);
  // Each sender is served on its own thread: the last two may reach the handler in either order.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"C:\\clips\\a real clip.mp4", "C:\\clips\\second.mp4", "C:\\clips\\third.mp4"}));
}
