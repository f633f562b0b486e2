// The early crash guard with real processes: children that die of SIGSEGV, SIGBUS, SIGFPE, SIGABRT and a
// stack overflow leave a fault file and die of their signal; the next start folds it into a "native"
// block. An uncaught exception before the application's hooks becomes a "boot" block posted at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "test_support/collector.h"
#include "boot/tarv_boot.h"
#include "test_support/test_support.h"

namespace {
namespace fs = std::filesystem;
using tarv::Json;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

const std::string CHILD = std::string(TARV_TEST_BIN_DIR) + "/boot/tarv-boot-child";

// One of the two results counts: a killed child has code -1, and one that exited has signal 0.
struct Died {
  pid_t pid;
  int signal;  // 0 when it exited
  int code;
};

// Forks, replaces the child with the boot program and waits for it. The pid is returned although
// the process is gone by then, because the name of the fault file is built from it.
Died run_child(const std::string& mode, const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set after the fork, so the variables reach the child alone and the test process keeps its
    // own environment. If execl fails, _exit ends the copy at once with 127, without running the
    // test program's exit handlers a second time.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(CHILD.c_str(), CHILD.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {pid, WIFSIGNALED(status) ? WTERMSIG(status) : 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(boot_guard, NativeFaultsLeaveADumpAndTheNextStartMakesANativeBlock) {
  struct Case {
    const char* mode;
    int signal;
    const char* name;
  };
  // A stack overflow is expected as SIGSEGV, since the runaway recursion ends in memory it may not
  // touch. The "thread" mode raises the same fault on a worker thread, so the guard has to work
  // off the main thread too.
  const Case cases[] = {{"segv", SIGSEGV, "SIGSEGV"},     {"bus", SIGBUS, "SIGBUS"},
                        {"fpe", SIGFPE, "SIGFPE"},        {"abort", SIGABRT, "SIGABRT"},
                        {"overflow", SIGSEGV, "SIGSEGV"}, {"thread", SIGSEGV, "SIGSEGV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new folder for each mode keeps the count of collected files at 1 and the log down to a
    // single block.
    TempDir dir;
    Died d = run_child(c.mode, {{"TARV_DATA_DIR", dir.path().string()}});
    EXPECT_EQ(d.signal, c.signal) << "dies of its own signal";
    fs::path fault = dir / ("telemetry/fault-" + std::to_string(d.pid) + ".txt");
    ASSERT_TRUE(fs::exists(fault));
    std::string dump = read_file(fault);
    // The first line names the signal and comes back below as the last line of the block. Without
    // any newline, find gives npos and the whole dump is the head.
    std::string head = dump.substr(0, dump.find('\n'));
    EXPECT_NE(head.find("Fatal"), std::string::npos) << dump;
    EXPECT_NE(head.find(c.name), std::string::npos) << dump;
    EXPECT_TRUE(std::regex_search(dump, std::regex("\n  \\S"))) << "blank-led frame lines\n" << dump;
    // The next start, with the dead run's marker present, folds it into a "native" block.
    write_file(dir / "telemetry/session.json", "{}");
    // run_child has already reaped the child, so its pid no longer names a live process and the
    // file may be collected.
    EXPECT_EQ(tarv::boot::collect_faults(dir.path().string()), 1);
    EXPECT_FALSE(fs::exists(fault));
    std::string log = read_file(dir / "crash_log.txt");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[native\] Tarv \?\n)")))
        << log;
    // Takes the last line with its newline. The search starts at size - 2 to step over the closing
    // newline: in "a\nb\n" it finds index 1, and the text from index 2 is "b\n".
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), head + "\n") << "the head is the summary";
  }
}

TEST(boot_guard, CollectionRules) {
  TempDir dir;
  fs::create_directories(dir / "telemetry");
  const std::string dead = "999999";  // above the pid range of this machine's default
  auto f = [&](const std::string& name) { return dir / "telemetry" / name; };
  // No marker: the file goes, no block.
  write_file(f("fault-" + dead + ".txt"), "Fatal signal X\n\nStack:\n  a\n");
  // The result counts blocks written, not files removed: this file is deleted and the answer is
  // still 0.
  EXPECT_EQ(tarv::boot::collect_faults(dir.path().string()), 0);
  EXPECT_FALSE(fs::exists(f("fault-" + dead + ".txt")));
  EXPECT_FALSE(fs::exists(dir / "crash_log.txt"));
  // With the marker: three dumps, the last of a caught code -> the second one.
  write_file(dir / "telemetry/session.json", "{}");
  // The last dump has the code that counts as caught, so the one before it is reported. Its first
  // line moves behind its stack, which is why the log ends with 0xC0000005 after b1 and b2.
  write_file(f("fault-" + dead + ".txt"),
             "Fatal one\n\nStack:\n  a1\nWindows fatal exception: code 0xC0000005\n\nStack:\n  b1\n  b2\n"
             "Windows fatal exception: code 0xe24c4a02\n\nStack:\n  c1\n");
  // The part after "fault-" is not a process number, so collection leaves this file alone.
  write_file(f("fault-abc.txt"), "Fatal x\n");
  write_file(f("fault-" + std::to_string(::getpid()) + ".txt"), "Fatal mine\n");
  // Three files lie in the folder, but just the one of the dead process makes a block.
  EXPECT_EQ(tarv::boot::collect_faults(dir.path().string()), 1);
  std::string log = read_file(dir / "crash_log.txt");
  EXPECT_NE(log.find("Stack:\n  b1\n  b2\nWindows fatal exception: code 0xC0000005\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(f("fault-abc.txt"))) << "foreign names stay";
  EXPECT_TRUE(fs::exists(f("fault-" + std::to_string(::getpid()) + ".txt"))) << "a live process's file stays";
  // Only caught codes: no block; no head at all: the whole file, its first line last.
  write_file(f("fault-" + dead + ".txt"), "Windows fatal exception: code 0xe24c4a02\n\n  x\n");
  EXPECT_EQ(tarv::boot::collect_faults(dir.path().string()), 0);
  write_file(f("fault-" + dead + ".txt"), "something odd\n  frame\n");
  // Needs the session.json written further up, which nobody writes again, so collecting has to
  // leave the marker in place.
  EXPECT_EQ(tarv::boot::collect_faults(dir.path().string()), 1);
  log = read_file(dir / "crash_log.txt");
  EXPECT_NE(log.find("]"
                     " Tarv ?\n  frame\nsomething odd\n"),
            std::string::npos)
      << log;
}

TEST(boot_guard, UncaughtExceptionBeforeTheHooksIsPostedAtOnce) {
  tarv::testing::Collector collector;
  struct Case {
    int status;
    bool moves;
  };
  // The collector's answer decides whether the log counts as delivered: 200 moves the recorded
  // size, 503 leaves the key absent.
  for (const Case c : {Case{200, true}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    fs::create_directories(dir / "telemetry");
    // The extra key has to survive when the state file is written again with the new size.
    write_file(dir / "telemetry/state.json", R"({"install_id": "11111111-2222-4333-8444-555555555555", "other": 1})");
    // Both cases share one collector, and without this the second would also count the first one's
    // post.
    collector.clear();
    collector.script({c.status});
    Died d = run_child("throw", {{"TARV_DATA_DIR", dir.path().string()}, {"TARV_ACCOUNT_URL", collector.url()}});
    // The exception leaves a noexcept function, so the runtime calls std::terminate, and the
    // process ends by SIGABRT after the report has gone out.
    EXPECT_EQ(d.signal, SIGABRT);
    std::string log = read_file(dir / "crash_log.txt");
    EXPECT_NE(log.find(" [boot] Tarv ?\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "std::runtime_error: cannot load the page table\n");
    auto posted = collector.posted();
    ASSERT_EQ(posted.size(), 1u);
    const Json& body = posted[0].body;
    EXPECT_EQ(body["source"], "auto");
    EXPECT_EQ(body["kind"], "crash");
    EXPECT_EQ(body["os"], "linux");
    // Comparing the whole object as text also proves that no other machine detail is sent.
    EXPECT_EQ(body["machine"].dump(), R"({"install_id":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(body["message"], "std::runtime_error: cannot load the page table");
    // The folder is new, so the complete log file and the single posted block are the same text.
    EXPECT_EQ(body["log"], log);
    EXPECT_FALSE(posted[0].has_authorization);
    Json state = Json::parse(read_file(dir / "telemetry/state.json"));
    EXPECT_EQ(state["other"], 1);
    // The recorded size is the length of the log in bytes, so it marks how far the log has been
    // delivered.
    if (c.moves) EXPECT_EQ(state["crash_log_size"], log.size());
    else EXPECT_FALSE(state.contains("crash_log_size"));
  }
}

TEST(boot_guard, CleanEndRemovesTheFaultFileAndAMissingDataFolderWaits) {
  TempDir dir;
  // In this mode the child takes the guard down by uninstall and then close, and ends normally.
  Died d = run_child("clean", {{"TARV_DATA_DIR", dir.path().string()}});
  EXPECT_EQ(d.code, 0);
  EXPECT_FALSE(fs::exists(dir / ("telemetry/fault-" + std::to_string(d.pid) + ".txt")));
  // The data folder does not exist at install: nothing is created until the entry has settled it.
  Died e = run_child("segv", {{"TARV_DATA_DIR", (dir / "new").string()}});
  // Without a folder to write to, the fault still has to end the process by its own signal.
  EXPECT_EQ(e.signal, SIGSEGV);
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(boot_guard, VersionAndDataFolderRules) {
  ::unsetenv("TARV_DATA_DIR");
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  // The shared data root gets "Tarv" appended, whereas TARV_DATA_DIR below is taken as it stands.
  // The argument is the home folder, used when neither variable is set.
  EXPECT_EQ(tarv::boot::data_dir("/h"), "/x/data/Tarv");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(tarv::boot::data_dir("/h"), "/h/.local/share/Tarv");
  ::setenv("TARV_DATA_DIR", "/d", 1);
  EXPECT_EQ(tarv::boot::data_dir("/h"), "/d");
  ::unsetenv("TARV_DATA_DIR");
  EXPECT_TRUE(tarv::boot::pid_alive(::getpid()));
  EXPECT_FALSE(tarv::boot::pid_alive(999999));
}

}  // namespace
