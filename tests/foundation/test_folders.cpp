// Data folders: the one-time takeover of the former data folder, the writability test, the working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "foundation/folders.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::foundation;
using tarv::testing::read_file;
using tarv::testing::TempDir;
using tarv::testing::write_file;

namespace {

// Runs `body` in a child process and returns its exit code (0 = every check passed).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool drop_to_nobody() { return getuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

std::error_code refuse_cross_device(const fs::path&, const fs::path&) { return {EXDEV, std::generic_category()}; }

struct MigrationCase {
  const char* name;
  bool old_exists;
  bool marker;
  enum { NEW_MISSING, NEW_EMPTY, NEW_FULL, NEW_FULL_ASIDE_TAKEN } new_state;
};

}  // namespace

TEST(LegacyMigration, Table) {
  const MigrationCase cases[] = {
      {"no former folder", false, false, MigrationCase::NEW_FULL},
      {"former folder and marker", true, true, MigrationCase::NEW_FULL},
      {"new missing", true, false, MigrationCase::NEW_MISSING},
      {"new empty", true, false, MigrationCase::NEW_EMPTY},
      {"new not empty", true, false, MigrationCase::NEW_FULL},
      {"aside name taken twice", true, false, MigrationCase::NEW_FULL_ASIDE_TAKEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path old_root = t / "Documents/Quarnel Downloader";
    fs::path new_root = t / "share/Tarv";
    fs::create_directories(new_root.parent_path());
    if (c.old_exists) {
      fs::create_directories(old_root);
      write_file(old_root / "history.json", "[1]");
    }
    if (c.new_state != MigrationCase::NEW_MISSING) fs::create_directories(new_root);
    if (c.new_state == MigrationCase::NEW_FULL || c.new_state == MigrationCase::NEW_FULL_ASIDE_TAKEN)
      write_file(new_root / "app_settings.json", "{}");
    if (c.marker) write_file(new_root / LEGACY_MIGRATION_MARKER, "");
    if (c.new_state == MigrationCase::NEW_FULL_ASIDE_TAKEN) {
      fs::create_directories(t / "share/Tarv (before migration)");
      fs::create_directories(t / "share/Tarv (before migration 2)");
    }

    fs::path result = migrate_legacy_data_root(new_root, old_root);
    EXPECT_EQ(result, new_root);

    const bool should_move = c.old_exists && !c.marker;
    if (!should_move) {
      EXPECT_EQ(fs::exists(new_root / LEGACY_MIGRATION_MARKER), c.marker);
      EXPECT_EQ(fs::exists(old_root), c.old_exists);
      if (c.old_exists) EXPECT_TRUE(fs::exists(old_root / "history.json"));
      continue;
    }
    EXPECT_FALSE(fs::exists(old_root));
    EXPECT_EQ(read_file(new_root / "history.json"), "[1]");
    EXPECT_TRUE(fs::is_regular_file(new_root / LEGACY_MIGRATION_MARKER));
    EXPECT_EQ(fs::file_size(new_root / LEGACY_MIGRATION_MARKER), 0u);
    EXPECT_FALSE(fs::exists(new_root / "app_settings.json"));
    if (c.new_state == MigrationCase::NEW_FULL) {
      EXPECT_EQ(read_file(t / "share/Tarv (before migration)/app_settings.json"), "{}");
    } else if (c.new_state == MigrationCase::NEW_FULL_ASIDE_TAKEN) {
      EXPECT_EQ(read_file(t / "share/Tarv (before migration 3)/app_settings.json"), "{}");
    } else {
      EXPECT_FALSE(fs::exists(t / "share/Tarv (before migration)"));
    }
    // A second start finds the marker and leaves everything alone.
    fs::create_directories(old_root);
    EXPECT_EQ(migrate_legacy_data_root(new_root, old_root), new_root);
    EXPECT_TRUE(fs::exists(old_root));
  }
}

TEST(LegacyMigration, MoveRefusedAcrossFileSystemsUsesTheFormerFolderAndWritesNoMarker) {
  for (bool new_exists : {false, true}) {
    SCOPED_TRACE(new_exists ? "new not empty" : "new missing");
    TempDir t;
    fs::path old_root = t / "old";
    fs::path new_root = t / "new";
    fs::create_directories(old_root);
    write_file(old_root / "history.json", "[2]");
    if (new_exists) {
      fs::create_directories(new_root);
      write_file(new_root / "x", "x");
    }
    int calls = 0;
    auto rename = [&](const fs::path& a, const fs::path& b) {
      ++calls;
      // Moving the current folder aside stays on its own file system; the former folder lies elsewhere.
      if (a == old_root) return refuse_cross_device(a, b);
      return system_rename(a, b);
    };
    fs::path result = migrate_legacy_data_root(new_root, old_root, rename);
    EXPECT_EQ(result, old_root);
    EXPECT_EQ(read_file(old_root / "history.json"), "[2]");
    EXPECT_FALSE(fs::exists(new_root / LEGACY_MIGRATION_MARKER));
    EXPECT_FALSE(fs::exists(old_root / LEGACY_MIGRATION_MARKER));
    // Nothing is rolled back: the folder set aside stays aside.
    EXPECT_EQ(fs::exists(t / "new (before migration)/x"), new_exists);
    EXPECT_EQ(calls, new_exists ? 2 : 1);
  }
}

TEST(LegacyMigration, RealMoveBetweenTwoFileSystems) {
  struct stat shm {
  }, tmp{};
  if (stat("/dev/shm", &shm) != 0 || stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system here";
  char tmpl[] = "/dev/shm/tarv-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path old_root = fs::path(tmpl) / "Quarnel Downloader";
  fs::create_directories(old_root);
  write_file(old_root / "a.json", "{}");
  TempDir t;
  fs::path new_root = t / "Tarv";
  fs::path result = migrate_legacy_data_root(new_root, old_root);
  EXPECT_EQ(result, old_root);
  EXPECT_TRUE(fs::exists(old_root / "a.json"));
  EXPECT_FALSE(fs::exists(new_root / LEGACY_MIGRATION_MARKER));
  fs::remove_all(tmpl);
}

TEST(LegacyMigration, MissingParentsOfTheNewRootAreCreated) {
  TempDir t;
  fs::create_directories(t / "old");
  EXPECT_EQ(migrate_legacy_data_root(t / "home/.local/share/Tarv", t / "old"), t / "home/.local/share/Tarv");
  EXPECT_TRUE(fs::exists(t / "home/.local/share/Tarv" / LEGACY_MIGRATION_MARKER));
}

TEST(LegacyMigration, NewRootIsAFile) {
  TempDir t;
  fs::create_directories(t / "old");
  write_file(t / "new", "not a folder");
  EXPECT_EQ(migrate_legacy_data_root(t / "new", t / "old"), t / "old");
  EXPECT_EQ(read_file(t / "new"), "not a folder");
}

TEST(DataFolders, DefaultRootFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved ? saved : "";
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(default_data_root("/home/u"), fs::path("/home/u/.local/share/Tarv"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_data_root("/home/u"), fs::path("/home/u/.local/share/Tarv"));
  setenv("XDG_DATA_HOME", "rel/data", 1);
  EXPECT_EQ(default_data_root("/home/u"), fs::path("rel/data/Tarv"));
  if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(legacy_data_root("/home/u"), fs::path("/home/u/Documents/Quarnel Downloader"));
}

TEST(DataFolders, OwnPathComesFromProc) {
  std::string p = real_process_path("whatever");
  EXPECT_TRUE(fs::path(p).is_absolute());
  EXPECT_TRUE(fs::equivalent(p, "/proc/self/exe"));
  EXPECT_EQ(get_base_dir("/opt/tarv/tarv"), fs::path("/opt/tarv"));
}

TEST(DataFolders, WritabilityIsTestedForRealAndLeavesNothing) {
  TempDir t;
  fs::create_directories(t / "locked");
  fs::create_directories(t / "open");
  chmod((t / "locked").c_str(), 0555);
  chmod((t / "open").c_str(), 0777);
  chmod(t.path().c_str(), 0755);
  const fs::path locked = t / "locked", open = t / "open", missing = t / "missing";
  int rc = in_child([&] {
    if (!drop_to_nobody()) return 10;
    if (dir_is_writable(locked)) return 1;
    if (dir_is_writable(missing)) return 2;
    if (!dir_is_writable(open)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_TRUE(fs::is_empty(open));
}

TEST(DataFolders, WorkingFolderMovesOnlyWhenUnwritable) {
  TempDir t;
  fs::create_directories(t / "system");
  fs::create_directories(t / "data");
  chmod((t / "system").c_str(), 0555);
  chmod((t / "data").c_str(), 0777);
  chmod(t.path().c_str(), 0755);
  const fs::path sys = t / "system", data = t / "data";
  int rc = in_child([&] {
    if (!drop_to_nobody()) return 10;
    if (chdir(data.c_str()) != 0) return 11;
    if (ensure_writable_cwd(sys).has_value()) return 1;  // writable: unchanged
    if (fs::current_path() != data) return 2;
    if (chdir(sys.c_str()) != 0) return 12;
    auto moved = ensure_writable_cwd(data);
    if (!moved || *moved != data.string()) return 3;
    if (fs::current_path() != data) return 4;
    if (chdir(sys.c_str()) != 0) return 13;
    if (ensure_writable_cwd(t.path() / "missing").has_value()) return 5;  // change fails: none
    if (fs::current_path() != sys) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A job's output never takes the place of a file already there: the first free "name (n)" beside it.
TEST(DataFolders, FreeOutputPathNeverNamesAnExistingFile) {
  TempDir dir;
  const fs::path wanted = dir.path() / "still.jpg";
  EXPECT_EQ(free_output_path(wanted), wanted);
  tarv::testing::write_file(wanted, "x");
  EXPECT_EQ(free_output_path(wanted), dir.path() / "still (1).jpg");
  tarv::testing::write_file(dir.path() / "still (1).jpg", "x");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "still (2).jpg");  // a dangling link is taken too
  EXPECT_EQ(free_output_path(wanted), dir.path() / "still (3).jpg");
  EXPECT_EQ(free_output_path(dir.path() / "noext"), dir.path() / "noext");
  tarv::testing::write_file(dir.path() / "noext", "x");
  EXPECT_EQ(free_output_path(dir.path() / "noext"), dir.path() / "noext (1)");

  // A name at the system's limit (255 bytes, here of two-byte letters and a four-byte one) keeps to it with
  // " (1)": the title gives way, never a letter in two, and the copy can really be written.
  std::string stem;
  while (stem.size() < 246) stem += "\xC3\xA9";  // é
  stem += "\xF0\x9F\x8E\x89";                    // 🎉, ending at byte 250
  const fs::path full = dir.path() / (stem + ".webm");
  ASSERT_EQ(full.filename().string().size(), 255u);
  tarv::testing::write_file(full, "x");
  const fs::path copy = free_output_path(full);
  EXPECT_LE(copy.filename().string().size(), 255u);
  EXPECT_EQ(copy.filename().string().substr(copy.filename().string().size() - 9), " (1).webm");
  tarv::testing::write_file(copy, "y");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(fit_file_name(stem, " (1).webm").size(), 246u + 9u);  // back to the last whole letter
  EXPECT_EQ(fit_file_name("short", ".mp4"), "short.mp4");
}
