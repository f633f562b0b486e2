// Safe JSON files: reads that never fail, corrupt files set aside, writes that are never torn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::Json;
using tarv::testing::python;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// Runs the safe JSON reader and writer in a temporary folder that also holds the app log, so a
// test can compare the returned value, the files left behind and the logged lines. Unreadable
// content must be moved to a corrupted- name while the caller gets its default. A write must
// either replace the whole file or leave the former one, which is tried with refused renames,
// parallel threads and a child process killed while writing.
struct SafeJson : ::testing::Test {
  TempDir dir;
  // Built from dir, so dir must stay declared before it.
  fs::path file = dir / "app_settings.json";
  void SetUp() override {
    reset_app_logger();
    ASSERT_TRUE(setup_app_logger(dir / "app.log"));
  }
  // TearDown runs before dir is destroyed, so the logger is reset while its folder still exists.
  void TearDown() override { reset_app_logger(); }
  std::string log_text() { return read_file(dir / "app.log"); }
  // Sorted because directory_iterator promises no order; app.log is left out so that tests can
  // compare the whole list.
  std::vector<fs::path> entries() {
    std::vector<fs::path> v;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "app.log") v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace

TEST_F(SafeJson, ReadCases) {
  const Json dflt = {{"default", true}};
  struct Case {
    const char* name;
    std::string bytes;
    bool set_aside;
    bool logs;
  } cases[] = {
      {"blanks only", "   \n", false, false},         {"empty", "", false, false},
      {"cut off", "{\"a\": 1", true, true},           {"byte-order mark", "\xef\xbb\xbf{\"a\": 1}", true, true},
      {"not UTF-8", "{\"a\": \"\xff\"}", true, true},  // set aside before a save could replace it
  };
  EXPECT_EQ(read_json_file_safe(file, dflt), dflt);  // missing: nothing logged
  EXPECT_EQ(log_text(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "app.log") fs::remove(e.path());
    // Each case starts with an empty log, so its checks cannot match lines from the case before.
    fs::resize_file(dir / "app.log", 0);
    write_file(file, c.bytes);
    EXPECT_EQ(read_json_file_safe(file, dflt), dflt);
    auto names = entries();
    // One file must remain, so a corrupt file is moved rather than copied.
    ASSERT_EQ(names.size(), 1u);
    if (c.set_aside) {
      const std::string n = names[0].string();
      // rfind from position 0 can only match at the start, which makes this a prefix test.
      EXPECT_EQ(n.rfind("app_settings.corrupted-", 0), 0u) << n;
      EXPECT_EQ(n.substr(n.size() - 5), ".json");
      // The prefix app_settings.corrupted- is 23 characters and .json is 5, so taking 28 off the
      // length leaves just the part between them, which may hold only digits.
      EXPECT_EQ(n.substr(23, n.size() - 28).find_first_not_of("0123456789"), std::string::npos);
      EXPECT_EQ(read_file(dir / names[0]), c.bytes);
      EXPECT_NE(log_text().find("[ERROR] Corrupted JSON file app_settings.json, backing it up and using defaults: "),
                std::string::npos);
      EXPECT_NE(log_text().find("[WARNING] Corrupted file preserved at " + n), std::string::npos);
    } else {
      EXPECT_EQ(names[0], "app_settings.json");
      EXPECT_EQ(log_text().empty(), !c.logs);
      if (c.logs) EXPECT_NE(log_text().find("[ERROR] Failed to read app_settings.json: "), std::string::npos);
    }
  }
  write_file(file, "[1, 2]");  // valid but not what the caller expects: handed back as it is
  EXPECT_EQ(read_json_file_safe(file, dflt), Json::array({1, 2}));
}

TEST(SafeJsonNames, CorruptedName) {
  EXPECT_EQ(corrupted_name("/d/app_settings.json", 123), fs::path("/d/app_settings.corrupted-123.json"));
  // A leading dot does not start an extension, so the suffix goes at the end, as it does for
  // noext. In a.b.json only the last part counts as the extension.
  EXPECT_EQ(corrupted_name("/d/.hidden", 5), fs::path("/d/.hidden.corrupted-5"));
  EXPECT_EQ(corrupted_name("/d/a.b.json", 7), fs::path("/d/a.b.corrupted-7.json"));
  EXPECT_EQ(corrupted_name("/d/noext", 9), fs::path("/d/noext.corrupted-9"));
}

TEST_F(SafeJson, WritesMatchPythonAndLeaveNoTemporary) {
  Json value = Json::parse(R"({"z": 1, "caf\u00e9": "\u00e9t\u00e9 \ud83c\udfac", "list": [1, 2.5, true, null, []],
                              "nested": {"a": {}, "b": "q\"uote\n"}, "big": 12345678901234, "neg": -0.1})");
  ASSERT_TRUE(write_json_file_safe(file, value).ok);
  // Python gets the same value as compact JSON and lays it out itself, so the comparison covers
  // the two-space indent and the accented letters kept as UTF-8.
  std::string oracle = python(
      "import json,sys\n"
      "v=json.loads(sys.stdin.read())\n"
      "sys.stdout.buffer.write(json.dumps(v, indent=2, ensure_ascii=False).encode())\n",
      value.dump());
  EXPECT_EQ(read_file(file), oracle);
  EXPECT_EQ(entries(), std::vector<fs::path>{"app_settings.json"});
  // Mode 0600 exactly: the owner may read and write, and nobody else has access.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Ready-made text is stored unchanged, spacing included.
  const std::string text = "{ \"a\" :1,\n\n \"b\":[ ] }";
  // A std::string is taken as finished JSON text, not as a value to serialise; otherwise the file
  // would hold one quoted, escaped string.
  ASSERT_TRUE(write_json_file_safe(file, text).ok);
  EXPECT_EQ(read_file(file), text);

  // Invalid text: refused, the previous file untouched.
  WriteResult bad = write_json_file_safe(file, std::string("{\"a\": 1"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("Invalid JSON: ", 0), 0u);
  EXPECT_EQ(read_file(file), text);
  EXPECT_NE(log_text().find("[ERROR] Refusing to write invalid JSON to app_settings.json: "), std::string::npos);

  // A missing folder: an error, and no temporary file anywhere.
  WriteResult nowhere = write_json_file_safe(dir / "missing/x.json", Json::object());
  EXPECT_FALSE(nowhere.ok);
  EXPECT_FALSE(nowhere.error.empty());
  EXPECT_EQ(entries(), std::vector<fs::path>{"app_settings.json"});
}

TEST_F(SafeJson, RefusedReplaceKeepsThePreviousFile) {
  ASSERT_TRUE(write_json_file_safe(file, Json{{"v", 1}}).ok);
  if (getuid() == 0) {
    // Root ignores permissions: put a folder where the rename must land instead.
    fs::path target = dir / "folder.json";
    // A file cannot be renamed over a folder, whoever asks, so the write fails at its last step.
    fs::create_directories(target / "inside");
    EXPECT_FALSE(write_json_file_safe(target, Json{{"v", 2}}).ok);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
  } else {
    // Without write permission on the folder, no file can be created or renamed in it. The
    // permission is given back straight after the attempt.
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(write_json_file_safe(file, Json{{"v", 2}}).ok);
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  // The default is null here, so a lost or damaged file could not pass for the old value.
  EXPECT_EQ(read_json_file_safe(file, nullptr), Json({{"v", 1}}));
  EXPECT_NE(log_text().find("[ERROR] Failed to write "), std::string::npos);
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(SafeJson, ConcurrentWritersNeverTearTheFile) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = read_file(file);
      if (text.empty()) continue;  // not created yet
      ++reads;
      auto v = parse_json(text);
      // A partly written file would fail to parse, lack a key or carry a pad of the wrong length.
      if (!v || !v->contains("writer") || (*v)["pad"].get<std::string>().size() != 20000) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared and outlives them.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        Json v = {{"writer", w}, {"i", i}, {"pad", std::string(20000, static_cast<char>('a' + w))}};
        if (!write_json_file_safe(file, v).ok) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader runs alongside all 320 writes, and before
  // reader.join(), which would otherwise never return.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // Without at least one real read, a torn count of zero would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(entries(), std::vector<fs::path>{"app_settings.json"});
}

TEST_F(SafeJson, WriterKilledMidWriteLeavesAWholeFile) {
  // A large pad lengthens each write, so a kill is more likely to land inside one.
  const std::string pad(400000, 'p');
  ASSERT_TRUE(write_json_file_safe(file, Json{{"n", -1}, {"pad", pad}}).ok);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child never leaves this loop, so it cannot go on to run the rest of the test as a
      // second process.
      for (int n = 0;; ++n) write_json_file_safe(file, Json{{"n", n}, {"pad", pad}});
    }
    // Let it write for a varying while, then kill it wherever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped, no write of its own can still change the file read below.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto v = parse_json(read_file(file));
    ASSERT_TRUE(v.has_value()) << "round " << round;
    EXPECT_EQ((*v)["pad"], pad);
  }
  // The killed writers' temporaries are swept once they are old; a fresh one (a live writer) stays.
  std::vector<fs::path> temps;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".tmp") temps.push_back(e.path());
  write_file(dir / "app_settings.json.ABCDEF.tmp", "live");
  // Moving their time back an hour makes these files look abandoned. The next write does the
  // sweeping, and ABCDEF keeps its current time.
  for (const auto& t : temps) fs::last_write_time(t, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write_json_file_safe(file, Json{{"n", 0}, {"pad", pad}}).ok);
  for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_TRUE(fs::exists(dir / "app_settings.json.ABCDEF.tmp"));
  // The python3 parser agrees.
  EXPECT_EQ(python("import json,sys\nprint(len(json.load(sys.stdin)['pad']))", read_file(file)), "400000\n");
}

TEST(PrivateDirs, CreatesMissingFoldersPrivate) {
  TempDir t;
  fs::create_directories(t / "exists");
  fs::permissions(t / "exists", fs::perms(0755));
  std::string err;
  ASSERT_TRUE(create_private_dirs(t / "exists/a/b", &err)) << err;
  // The folder that was already there keeps 0755; only the two created below it get 0700.
  EXPECT_EQ(fs::status(t / "exists").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(t / "exists/a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(t / "exists/a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  write_file(t / "file", "x");
  // A regular file stands where a parent folder is needed, so creation must fail and fill in err.
  EXPECT_FALSE(create_private_dirs(t / "file/sub", &err));
  EXPECT_FALSE(err.empty());
}
