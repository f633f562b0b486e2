// The page's file operations on real folders: delete only regular (non-program) files, make folders, count
// images with the highest sequence number rule.
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "foundation/chosen_folders.h"
#include "foundation/settings.h"
#include "app/shell_common/shell_methods.h"
#include "jobs/backend.h"
#include "test_support/backend_setup.h"
#include "test_support/test_support.h"

using tarv::Json;
namespace fs = std::filesystem;

namespace {
// A private data folder whose settings name `output` as the output folder, a folder the user picked in the
// program's dialog (what makes it a root of the path rule: the setting alone does not).
void use_output_folder(const fs::path& data, const fs::path& output) {
  tarv::testing::use_data_folder(data);
  tarv::foundation::forget_chosen_folders();
  ASSERT_EQ(tarv::foundation::save_app_settings(Json{{"defaultOutput", output.string()}})["ok"], true);
  tarv::foundation::record_chosen_folder(output);
}
}  // namespace

TEST(PageFiles, DeleteFile) {
  tarv::testing::TempDir dir;
  tarv::testing::TempDir data;
  use_output_folder(data.path(), dir.path());
  tarv::jobs::Backend b;
  tarv::testing::write_file(dir / "out.mp4", "x");
  tarv::testing::write_file(dir / "target.mp4", "t");
  fs::create_symlink(dir / "target.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");
  fs::create_directory(dir / "folder");
  tarv::testing::write_file(dir / "tool.sh", "#!/bin/sh\n");
  ::chmod((dir / "tool.sh").c_str(), 0755);

  EXPECT_EQ(tarv::app::delete_file(b, (dir / "out.mp4").string()), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  EXPECT_EQ(tarv::app::delete_file(b, (dir / "link.mp4").string()), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::is_symlink(dir / "link.mp4"));
  EXPECT_TRUE(fs::exists(dir / "target.mp4"));  // the link goes, never its target
  for (const char* name : {"folder", "missing.mp4", "dangling.mp4"})
    EXPECT_EQ(tarv::app::delete_file(b, (dir / name).string()), (Json{{"ok", false}, {"error", "File not found"}}))
        << name;
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(tarv::app::delete_file(b, (dir / "tool.sh").string()).value("ok", true), false);
  EXPECT_TRUE(fs::exists(dir / "tool.sh"));
  EXPECT_EQ(tarv::app::delete_file(b, 42).value("ok", true), false);
}

// The page deletes only media, pictures and partial downloads in the output folder or recorded as a job's
// output: never a key, a document, a hidden file or the program's own data.
TEST(PageFiles, DeleteFileRefusesWhatIsNotAnOutput) {
  // The output folder is the home folder (no Desktop), with the data folder inside it.
  tarv::testing::TempDir home, other;
  const fs::path out = home.path(), data = home / "data", elsewhere = other.path();
  fs::create_directories(data);
  use_output_folder(data, out);
  tarv::jobs::Backend b;
  struct Case {
    fs::path file;
    bool deleted;
  } cases[] = {
      {out / "clip.mp4", true},
      {out / "Videos" / "pic.PNG", true},
      {out / "clip.mp4.part", true},
      {out / "clip.f137.mp4.ytdl", true},
      {out / ".ssh" / "id_ed25519", false},
      {out / "id_rsa", false},
      {out / "notes.docx", false},
      {out / ".bashrc", false},
      {out / ".hidden.mp4", false},
      {elsewhere / "report.mp4", false},
      {data / "app.log", false},
      {data / "history.json", false},
      {data / "cache" / "thumb.jpg", false},
      {out / "Videos" / ".." / ".." / fs::path(elsewhere).filename() / "x.mp4", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    tarv::testing::write_file(c.file, "x");
    Json r = tarv::app::delete_file(b, c.file.string());
    EXPECT_EQ(r.value("ok", false), c.deleted) << c.file << " " << r.dump();
    EXPECT_EQ(fs::exists(c.file), !c.deleted) << c.file;
  }
  // A folder the page wrote into the settings, however wide, is no root: only the chosen one is.
  tarv::foundation::forget_chosen_folders();
  ASSERT_EQ(tarv::foundation::save_app_settings(Json{{"defaultOutput", "/"}})["ok"], true);
  tarv::testing::write_file(out / "clip.mp4", "x");
  tarv::testing::write_file(elsewhere / "report.mp4", "x");
  for (const fs::path& f : {out / "clip.mp4", elsewhere / "report.mp4"}) {
    EXPECT_EQ(tarv::app::delete_file(b, f.string()), (Json{{"ok", false}, {"error", "Not in the output folder"}})) << f;
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // A job's recorded output may lie elsewhere.
  tarv::testing::write_file(elsewhere / "job.mp4", "x");
  b._call_react_callback("onOutputDetected", Json::array({(elsewhere / "job.mp4").string()}));
  EXPECT_EQ(tarv::app::delete_file(b, (elsewhere / "job.mp4").string()), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(elsewhere / "job.mp4"));
}

TEST(PageFiles, CreateDirectory) {
  tarv::testing::TempDir dir;
  EXPECT_EQ(tarv::app::create_directory((dir / "a/b/c").string()), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(tarv::app::create_directory((dir / "a").string()), (Json{{"ok", true}}));
  tarv::testing::write_file(dir / "file", "x");
  auto r = tarv::app::create_directory((dir / "file").string());
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_FALSE(r.value("error", "").empty());
}

TEST(PageFiles, CountImages) {
  struct Case {
    std::vector<std::string> files;
    long long count;
  } cases[] = {
      {{"a.png", "b.JPG", "c.bmp"}, 2},              // case-sensitive names on Linux
      {{"x_0.png"}, 1},                              // no number above 0: the number of entries
      {{"notes.txt", "clip.mp4"}, 0},                // no image names
      {{"shot_3.final.png", "img-7.png"}, 2},        // no sequence number in either name
      {{"a_0002.tif", "b_0009.TIFF", "c.jpeg"}, 2},  // .TIFF is not collected; highest number 2
  };
  for (const auto& c : cases) {
    tarv::testing::TempDir dir;
    for (const auto& f : c.files) {
      tarv::testing::write_file(dir / f, std::string(f.size(), 'x'));
    }
    auto r = tarv::app::count_images_in_folder(dir.path().string());
    EXPECT_EQ(r.value("ok", false), true);
    EXPECT_EQ(r.value("count", -1LL), c.count) << c.files[0];
  }
  // frame_0001..0120 plus a cover: the highest number counts, every file's size is summed.
  tarv::testing::TempDir dir;
  for (int i = 1; i <= 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d.png", i);
    tarv::testing::write_file(dir / name, "12345");
  }
  tarv::testing::write_file(dir / "cover.jpg", "1234567");
  auto r = tarv::app::count_images_in_folder(dir.path().string());
  EXPECT_EQ(r, (Json{{"ok", true}, {"count", 120}, {"size", 120 * 5 + 7}}));
  EXPECT_EQ(tarv::app::count_images_in_folder((dir / "cover.jpg").string()),
            (Json{{"ok", false}, {"count", 0}, {"size", 0}, {"error", "Folder not found"}}));
  EXPECT_EQ(tarv::app::count_images_in_folder("/no/such/folder").value("error", ""), "Folder not found");
}

// The output-folder check a view makes as a folder is typed: a folder there and writable, one not there yet.
// (A read-only one is driven by the journeys, on a read-only mount: root writes through permission bits.)
TEST(PageFiles, CheckOutputFolder) {
  tarv::testing::TempDir dir;
  EXPECT_EQ(tarv::app::check_output_folder(dir.path().string()),
            (Json{{"ok", true}, {"exists", true}, {"writable", true}}));
  EXPECT_EQ(tarv::app::check_output_folder((dir / "not yet").string()),
            (Json{{"ok", true}, {"exists", false}, {"writable", false}}));
}
