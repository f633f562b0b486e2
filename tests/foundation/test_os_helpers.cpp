// The file and system helpers that stand in for POSIX calls, on both systems (this file is also built for
// Windows and run under wine): descriptors never inherited, exclusive creation, links not followed,
// temporaries, status, locks, renames over a target, UTF-8 paths, calendar times and the process's names.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "foundation/os_files.h"
#include "foundation/os_info.h"
#include "foundation/os_net.h"
#include "foundation/wide_text.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

bool inherited_by_children(int fd) {
#ifdef _WIN32
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

std::string name_of(const fs::path& p) { return path_to_utf8(p.filename()); }

}  // namespace

TEST(OsFiles, OpenFlagsTable) {
  TempDir t;
  const fs::path existing = t / "existing.txt";
  write_file(existing, "old text");
  struct Case {
    const char* name;
    fs::path path;
    unsigned flags;
    bool opens;
    int error;
    std::string content_after;  // what the file holds after writing "new" (when it opens for writing)
  };
  const Case cases[] = {
      {"read an existing file", existing, OPEN_READ, true, 0, "old text"},
      {"exclusive creation over a file", existing, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE, false, EEXIST, ""},
      {"missing without create", t / "missing", OPEN_READ, false, ENOENT, ""},
      {"truncate then write", existing, OPEN_WRITE | OPEN_TRUNCATE, true, 0, "new"},
      {"append", existing, OPEN_APPEND, true, 0, "newnew"},
      {"create a new one", t / "fresh", OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE, true, 0, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    int fd = open_file(c.path, c.flags);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd < 0) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    EXPECT_FALSE(inherited_by_children(fd));
    if (c.flags & (OPEN_WRITE | OPEN_APPEND)) EXPECT_TRUE(write_all(fd, "new"));
    EXPECT_EQ(close_file(fd), 0);
    EXPECT_EQ(read_file(c.path), c.content_after);
  }
}

TEST(OsFiles, ReadsWholeAndAtAnOffsetWithBinaryBytes) {
  TempDir t;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 251);  // CR, LF and 0x1A among them
  const fs::path p = t / "bytes.bin";
  int fd = open_file(p, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, bytes));
  ASSERT_TRUE(sync_file(fd));
  close_file(fd);
  fd = open_file(p, OPEN_READ);
  ASSERT_GE(fd, 0);
  char at[5];
  ASSERT_EQ(read_at(fd, at, sizeof at, 13), 5);
  EXPECT_EQ(std::string(at, 5), bytes.substr(13, 5));
  EXPECT_EQ(read_at(fd, at, sizeof at, bytes.size()), 0);  // at the end
  std::string back;
  char buf[4096];
  long long n;
  ASSERT_TRUE(seek_file(fd, 0));
  while ((n = read_some(fd, buf, sizeof buf)) > 0) back.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(back, bytes);
  auto st = file_status(fd);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular());
  EXPECT_EQ(st->size, bytes.size());
  close_file(fd);
  fd = open_file(p, OPEN_READ_WRITE);
  ASSERT_TRUE(truncate_file(fd, 10));
  close_file(fd);
  EXPECT_EQ(fs::file_size(p), 10u);
}

TEST(OsFiles, TemporariesAreNewPrivateAndKeepTheirSuffix) {
  TempDir t;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    fs::path tmpl = t / "state.json.XXXXXX.tmp";
    int fd = make_temp_file(tmpl, 4);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(inherited_by_children(fd));
    close_file(fd);
    const std::string n = name_of(tmpl);
    EXPECT_EQ(n.size(), std::string("state.json.XXXXXX.tmp").size());
    EXPECT_EQ(n.rfind("state.json.", 0), 0u);
    EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
    EXPECT_EQ(n.find("XXXXXX"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(tmpl));
    names.insert(n);
#ifndef _WIN32
    EXPECT_EQ(file_status(tmpl)->mode, 0600u);
#endif
  }
  EXPECT_EQ(names.size(), 20u);
  fs::path folder = t / "work-XXXXXX";
  ASSERT_TRUE(make_temp_folder(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_NE(name_of(folder), "work-XXXXXX");
#ifndef _WIN32
  EXPECT_EQ(file_status(folder)->mode, 0700u);
#endif
  fs::path bad = t / "no-template";
  EXPECT_FALSE(make_temp_folder(bad));
  EXPECT_EQ(make_temp_file(bad), -1);
}

TEST(OsFiles, StatusAndRenameOverATarget) {
  TempDir t;
  write_file(t / "a", "first");
  write_file(t / "b", "second, longer");
  auto a = file_status(t / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 5u);
  auto mtime = fs::last_write_time(t / "a");
  auto sys = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                 .count();
  EXPECT_NEAR(a->mtime_s(), static_cast<double>(sys), 1.0);
  EXPECT_TRUE(file_status(t.path())->directory());
  errno = 0;
  EXPECT_FALSE(file_status(t / "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(file_status(t / "a")->inode, file_status(t / "b")->inode);

  // A reader holding the target open does not stop the replacement. Windows before 10 1709 (and wine)
  // cannot replace a file that is open: there the rename outlasts a reader's brief hold instead of failing.
  int reader = open_file(t / "a", OPEN_READ);
  ASSERT_GE(reader, 0);
#ifdef _WIN32
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    close_file(reader);
  });
  EXPECT_FALSE(rename_file(t / "b", t / "a"));
  release.join();
#else
  EXPECT_FALSE(rename_file(t / "b", t / "a"));
  close_file(reader);
#endif
  EXPECT_EQ(read_file(t / "a"), "second, longer");
  EXPECT_FALSE(fs::exists(t / "b"));
  EXPECT_TRUE(rename_file(t / "gone", t / "a"));

  EXPECT_EQ(make_folder(t / "sub"), 0);
  EXPECT_EQ(make_folder(t / "sub"), -1);
  EXPECT_EQ(errno, EEXIST);
}

#ifndef _WIN32
TEST(OsFiles, LinksAreNotFollowedWhenAsked) {
  TempDir t;
  write_file(t / "target", "secret");
  fs::create_symlink(t / "target", t / "link");
  EXPECT_EQ(file_status(t / "link", false)->type, FileType::symlink);
  EXPECT_TRUE(file_status(t / "link", true)->regular());
  errno = 0;
  EXPECT_EQ(open_file(t / "link", OPEN_READ | OPEN_NO_FOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);
  int fd = open_file(t / "link", OPEN_READ);
  EXPECT_GE(fd, 0);
  close_file(fd);
}
#endif

TEST(OsFiles, LockIsExclusiveAcrossDescriptors) {
  TempDir t;
  int a = open_file(t / "x.lock", OPEN_READ_WRITE | OPEN_CREATE);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(lock_file(a));
  // A second descriptor waits until the first lets go.
  std::atomic<bool> got{false};
  std::thread other([&] {
    int b = open_file(t / "x.lock", OPEN_READ_WRITE);
    lock_file(b);
    got = true;
    close_file(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  close_file(a);
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(OsFiles, NonAsciiNamesRoundTripThroughUtf8) {
  TempDir t;
  const std::string name = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC.txt";  // café 日本 🎬
  const fs::path p = t.path() / path_from_utf8(name);
  EXPECT_EQ(path_to_utf8(p.filename()), name);
  int fd = open_file(p, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE);
  ASSERT_GE(fd, 0);
  write_all(fd, "x");
  close_file(fd);
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(t.path())) listed.push_back(path_to_utf8(e.path().filename()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], name);
  fs::path tmpl = t.path() / path_from_utf8("\xC3\xA9t\xC3\xA9-XXXXXX");
  ASSERT_TRUE(make_temp_folder(tmpl));
  EXPECT_EQ(path_to_utf8(tmpl.filename()).rfind("\xC3\xA9t\xC3\xA9-", 0), 0u);
}

TEST(OsInfo, CalendarTimesAndTheProcess) {
  auto utc = utc_time(86400 * 365 + 3600 + 61);  // 1971-01-01 01:01:01
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->tm_year, 71);
  EXPECT_EQ(utc->tm_yday, 0);
  EXPECT_EQ(utc->tm_hour, 1);
  EXPECT_EQ(utc->tm_min, 1);
  EXPECT_EQ(utc->tm_sec, 1);
  auto local = local_time(86400 * 365 + 3600 + 61);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->tm_sec, 1);
#ifdef _WIN32
  EXPECT_EQ(process_id(), static_cast<long long>(GetCurrentProcessId()));
  EXPECT_EQ(system_name().system, "Windows");
  EXPECT_EQ(system_name().machine, "AMD64");
#else
  EXPECT_EQ(process_id(), static_cast<long long>(::getpid()));
  EXPECT_EQ(system_name().system, "Linux");
#endif
  EXPECT_FALSE(system_name().release.empty());
  EXPECT_TRUE(fs::is_regular_file(executable_file()));
  EXPECT_FALSE(user_name().empty());
  EXPECT_FALSE(machine_name().empty());
  EXPECT_TRUE(fs::is_directory(account_home()));
  EXPECT_GE(page_size(), 4096u);
}

TEST(OsInfo, EnvironmentAsUtf8) {
  const std::string value = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC";
  ASSERT_TRUE(set_env("TARV_OS_HELPER_TEST", value));
  EXPECT_EQ(get_env("TARV_OS_HELPER_TEST"), value);
  ASSERT_TRUE(set_env("TARV_OS_HELPER_TEST", std::nullopt));
  EXPECT_FALSE(get_env("TARV_OS_HELPER_TEST"));
}

#ifdef _WIN32
// The one UTF-8 <-> UTF-16 conversion of the Windows halves: characters outside the basic plane go as
// surrogate pairs and come back whole; bad input is replaced, or refused where the text must be exact.
TEST(WideText, RoundTripsAndBadInput) {
  const std::string text = "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC";
  const std::wstring wide = utf8_to_wide(text);
  EXPECT_EQ(wide, std::wstring(L"\u00e9t\u00e9 \u65e5\u672c \xD83C\xDFAC"));
  EXPECT_EQ(wide_to_utf8(wide), text);
  EXPECT_EQ(utf8_to_wide_exact(text), wide);
  EXPECT_EQ(utf8_to_wide(""), L"");
  EXPECT_EQ(wide_to_utf8(L""), "");
  // A stray continuation byte and a cut-short sequence.
  EXPECT_EQ(utf8_to_wide("a\x80"
                         "b"),
            std::wstring(L"a\uFFFDb"));
  EXPECT_FALSE(
      utf8_to_wide_exact("a\x80"
                         "b"));
  EXPECT_FALSE(utf8_to_wide_exact("\xE2\x82"));
  // An unpaired surrogate.
  const wchar_t lone[] = {L'x', static_cast<wchar_t>(0xD800), L'y', 0};
  EXPECT_EQ(wide_to_utf8(lone), "x\xEF\xBF\xBDy");
  // A length-limited view stops where it is told, not at a terminator.
  EXPECT_EQ(wide_to_utf8(std::wstring_view(L"abc", 2)), "ab");
}
#endif

#ifndef _WIN32
// Who holds the other end of a loopback connection: a live client is this user; a client that has already
// closed its end has no owner left (the socket table says uid 0 for it), so it is nobody, never root, even when
// the program itself runs as root and a flood of another user's closed connections would pass as its own.
TEST(OsNet, AClosedClientIsNoUserAtAll) {
  int port = 0;
  std::string error;
  const Socket listener = listen_loopback(8, &port, &error);
  ASSERT_NE(listener, NO_SOCKET) << error;
  auto connect_client = [&] {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  };
  auto accept_one = [&] {
    bool retry = false;
    Socket s;
    do s = accept_connection(listener, &retry);
    while (s == NO_SOCKET && retry);
    return s;
  };
  const int live = connect_client();
  const Socket served_live = accept_one();
  auto peer = loopback_peer(served_live);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->id, ::geteuid());
  EXPECT_TRUE(peer->own_user);

  const int gone = connect_client();
  ::close(gone);
  // The client's end settles (its closing handshake is loopback-fast) before the server takes the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Socket served_gone = accept_one();
  ASSERT_NE(served_gone, NO_SOCKET);
  const auto nobody = loopback_peer(served_gone);
  EXPECT_FALSE(nobody.has_value()) << "a closed client read as uid " << nobody->id
                                   << (nobody->own_user ? " (the owner's)" : "");
  close_connection(served_live);
  close_connection(served_gone);
  ::close(live);
  interrupt_listener(listener);
  release_listener(listener);
}
#endif
