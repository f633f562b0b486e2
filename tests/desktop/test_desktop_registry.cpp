// The registry side of the desktop integration over MemoryRegistry: the context-menu verbs, the former
// name's clean-up, the toast identity with its icon copy, and the autostart decision; and the Windows
// toast's request (its script's variables and command line) and how its answer is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "config/config.h"
#include "desktop/desktop.h"
#include "desktop/desktop_registry.h"
#include "test_support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace pf = tarv::plateforme;
namespace dk = tarv::desktop;
using pf::RegRoot;

// Reads one value of the current user's hive as text. An empty name asks for the key's default
// value. A query that yields no RegValue gives "<missing>", so an absent value stays distinct from
// one that holds an empty string.
std::string text(pf::Registry& reg, const std::string& key, const std::string& name) {
  auto v = reg.query_value(RegRoot::CurrentUser, key, name);
  auto* val = std::get_if<pf::RegValue>(&v);
  return val ? val->text : "<missing>";
}

const std::string OPEN_WITH(tarv::config::OPEN_WITH_APP_KEY);

TEST(DesktopRegistry, MediaExtensionsAreTheSortedSixty) {
  auto e = dk::media_info_extensions();
  // The size is asserted first because front() and back() on an empty list would be undefined. The
  // order matters beyond this test: the write-failure test picks extensions by index and relies on
  // registration walking the same sequence.
  ASSERT_EQ(e.size(), 60u);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
  EXPECT_EQ(e.front(), ".3gp");
  EXPECT_EQ(e.back(), ".wmv");
}

TEST(DesktopRegistry, RegisterWritesEveryVerbAndRemovesTheOlderOpenWithKey) {
  pf::MemoryRegistry reg;
  // The old key is planted with three levels below it, so its removal has to take the whole
  // subtree.
  reg.create_key(RegRoot::CurrentUser, OPEN_WITH + "\\shell\\open\\command");
  int notices = 0;
  // The callback counts change notices: one is expected for the whole pass, not one for each
  // extension.
  auto r = dk::register_context_menu_reg(reg, R"(C:\Apps\Tarv\Tarv.exe)", [&] { ++notices; });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, OPEN_WITH));
  for (const auto& ext : dk::media_info_extensions()) {
    // The path is spelled out instead of taken from verb_key, so a change to the verb's name or
    // location fails here. The other tests build their keys with verb_key and would follow such a
    // change silently.
    const std::string key = R"(Software\Classes\SystemFileAssociations\)" + ext + R"(\shell\TarvMediaInfo)";
    EXPECT_EQ(text(reg, key, ""), "Tarv") << ext;
    EXPECT_EQ(text(reg, key, "Icon"), R"(C:\Apps\Tarv\Tarv.exe)") << ext;
    // Both parts are quoted: Windows puts the clicked file in place of %1, and a path with blanks
    // must reach the program as one argument.
    EXPECT_EQ(text(reg, key + "\\command", ""), R"("C:\Apps\Tarv\Tarv.exe" "%1")") << ext;
  }
  EXPECT_TRUE(dk::is_context_menu_registered_reg(reg).registered);
  // Again, from another folder: the same keys rewritten with the new path.
  ASSERT_TRUE(dk::register_context_menu_reg(reg, R"(D:\Tarv.exe)").ok);
  // The repeated registration passes no callback, so the notice is optional. One extension is
  // enough here, as the loop above has already covered the full list.
  EXPECT_EQ(text(reg, dk::verb_key(".mkv") + "\\command", ""), R"("D:\Tarv.exe" "%1")");
  // The state follows the ".mp4" command key alone.
  ASSERT_FALSE(reg.delete_key(RegRoot::CurrentUser, dk::verb_key(".mp4") + "\\command"));
  auto st = dk::is_context_menu_registered_reg(reg);
  EXPECT_TRUE(st.ok);
  EXPECT_FALSE(st.registered);
  // The .mkv verb is still in place while the state reads unregistered, so a partly removed menu
  // counts as absent once the .mp4 command is gone.
  EXPECT_EQ(text(reg, dk::verb_key(".mkv"), ""), "Tarv");
}

TEST(DesktopRegistry, AWriteFailureStopsAtThatExtension) {
  pf::MemoryRegistry reg;
  const auto exts = dk::media_info_extensions();
  // The refusal is set before registration starts, so indices 0 to 8 can be written and index 9 is
  // the first to fail.
  reg.deny(RegRoot::CurrentUser, dk::verb_key(exts[9]));  // the tenth
  int notices = 0;
  auto r = dk::register_context_menu_reg(reg, "C:\\T.exe", [&] { ++notices; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "[WinError 5] Access is denied");
  // A failed pass raises no notice, although nine extensions have already changed.
  EXPECT_EQ(notices, 0);
  // There is no rollback: the nine entries written before the refusal stay complete, down to their
  // command keys.
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(reg.has_key(RegRoot::CurrentUser, dk::verb_key(exts[i]) + "\\command"));
  // Index 10 is not refused itself, so its absence shows that the loop ended at the failure and
  // did not skip over it.
  EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, dk::verb_key(exts[10])));
  // The state query reports another failure than absence as an error.
  pf::MemoryRegistry locked;
  locked.deny(RegRoot::CurrentUser, dk::verb_key(".mp4") + "\\command");
  // Compare the deleted .mp4 key in the test above: absence gives ok with registered false, while
  // a refused read gives ok false and the system's text.
  auto st = dk::is_context_menu_registered_reg(locked);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, "[WinError 5] Access is denied");
}

TEST(DesktopRegistry, UnregisterRemovesVerbsAndCommandsOnly) {
  pf::MemoryRegistry reg;
  ASSERT_TRUE(dk::unregister_context_menu_reg(reg).ok) << "nothing registered is no failure";
  ASSERT_TRUE(dk::register_context_menu_reg(reg, "C:\\T.exe").ok);
  // The registration test removes this key with a subtree below it; here it is bare, so the
  // removal must not depend on finding subkeys.
  reg.create_key(RegRoot::CurrentUser, OPEN_WITH);  // without a shell subkey
  int notices = 0;
  ASSERT_TRUE(dk::unregister_context_menu_reg(reg, [&] { ++notices; }).ok);
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, OPEN_WITH));
  for (const auto& ext : dk::media_info_extensions()) {
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, dk::verb_key(ext))) << ext;
    // The shell key above the verb has to survive, because other programs can keep their own verbs
    // for the same extension there.
    EXPECT_TRUE(reg.has_key(RegRoot::CurrentUser, R"(Software\Classes\SystemFileAssociations\)" + ext + R"(\shell)"));
  }
  // A refused deletion ends the pass with its text.
  ASSERT_TRUE(dk::register_context_menu_reg(reg, "C:\\T.exe").ok);
  // The refusal sits on the command subkey and not on the verb, so an error met while deleting the
  // inner key has to reach the caller's result.
  reg.deny(RegRoot::CurrentUser, dk::verb_key(".avi") + "\\command");
  auto r = dk::unregister_context_menu_reg(reg);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "[WinError 5] Access is denied");
}

TEST(DesktopRegistry, FormerNameCleanUp) {
  const std::string run = pf::RUN_KEY_PATH;
  const std::string legacy_verb(tarv::config::LEGACY_CONTEXT_VERB);
  // The result is true just for a former context-menu verb that was really removed; the startup
  // steps use that to register the menu again. Removing the Run value, the toast identity or the
  // open-with key is done silently, with false and no notice.
  struct Case {
    const char* what;
    std::function<void(pf::MemoryRegistry&)> setup;
    bool result;
    int notices;
  };
  const Case cases[] = {
      {"nothing", [](pf::MemoryRegistry&) {}, false, 0},
      {"Run value only",
       [&](pf::MemoryRegistry& r) { r.set_value(RegRoot::CurrentUser, run, "Quarnel Downloader", {}); }, false, 0},
      {"toast identity and open-with",
       [&](pf::MemoryRegistry& r) {
         // The extra subkey makes the clean-up delete a tree, not a single key.
         r.create_key(RegRoot::CurrentUser, pf::aumid_key_path("QuarnelDownloader.QuarnelDownloader") + "\\sub");
         r.create_key(RegRoot::CurrentUser,
                      std::string(tarv::config::LEGACY_OPEN_WITH_APP_KEY) + "\\shell\\open\\command");
       },
       false, 0},
      {"former verb on .mkv",
       [&](pf::MemoryRegistry& r) {
         r.create_key(RegRoot::CurrentUser, dk::verb_key(".mkv", legacy_verb) + "\\command");
       },
       true, 1},
      {"former verb refused",
       [&](pf::MemoryRegistry& r) {
         r.create_key(RegRoot::CurrentUser, dk::verb_key(".png", legacy_verb));
         // The verb exists but cannot be removed, so it counts as not cleaned: false, no notice,
         // and no error for the caller to handle.
         r.deny(RegRoot::CurrentUser, dk::verb_key(".png", legacy_verb));
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pf::MemoryRegistry reg;
    // The current program's entry sits in the same Run key as the former one in every case, so a
    // clean-up that dropped the whole key would be caught.
    reg.set_value(RegRoot::CurrentUser, run, "Tarv",
                  pf::RegValue{pf::RegValue::Type::String, "\"C:\\T.exe\" --tray", 0, ""});
    c.setup(reg);
    int notices = 0;
    EXPECT_EQ(dk::_cleanup_legacy_registry(reg, [&] { ++notices; }), c.result);
    EXPECT_EQ(notices, c.notices);
    // These checks hold for every case, whatever its setup planted, so a row needs to state just
    // its result and notice count.
    EXPECT_EQ(text(reg, run, "Quarnel Downloader"), "<missing>");
    EXPECT_EQ(text(reg, run, "Tarv"), "\"C:\\T.exe\" --tray") << "the current entry stays";
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, pf::aumid_key_path("QuarnelDownloader.QuarnelDownloader")));
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, std::string(tarv::config::LEGACY_OPEN_WITH_APP_KEY)));
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, dk::verb_key(".mkv", legacy_verb)));
    EXPECT_FALSE(dk::_cleanup_legacy_registry(reg)) << "a second run finds nothing";
  }
}

TEST(DesktopRegistry, ToastIdentityAndItsIconCopy) {
  tarv::testing::TempDir dir;
  fs::create_directories(dir / "base/assets");
  fs::create_directories(dir / "docs");
  const std::string key = pf::aumid_key_path("Tarv.Tarv");
  {
    // No icon source: the identity is registered and IconUri is left as it was.
    pf::MemoryRegistry reg;
    // A recognisable earlier value tells "left alone" apart from "written empty" or "removed".
    reg.set_value(RegRoot::CurrentUser, key, "IconUri", pf::RegValue{pf::RegValue::Type::String, "old", 0, ""});
    dk::_register_toast_aumid(reg, dir / "base", dir / "docs");
    EXPECT_EQ(text(reg, key, "DisplayName"), "Tarv");
    EXPECT_EQ(text(reg, key, "IconUri"), "old");
    EXPECT_EQ(text(reg, key, "IconBackgroundColor"), "FF2B2B2B");
  }
  tarv::testing::write_file(dir / "base/assets/tarv_icon_64.png", "PNGDATA1");
  pf::MemoryRegistry reg;
  dk::_register_toast_aumid(reg, dir / "base", dir / "docs");
  const fs::path copy = dir / "docs/tarv_notification_icon.png";
  EXPECT_EQ(text(reg, key, "IconUri"), copy.string());
  EXPECT_EQ(tarv::testing::read_file(copy), "PNGDATA1");
  // A copy of the same size is kept even when its content differs; another size is replaced.
  tarv::testing::write_file(dir / "base/assets/tarv_icon_64.png", "PNGDATA2");
  // Both contents are 8 bytes long, so the size comparison finds no difference and the first copy
  // stays.
  dk::_register_toast_aumid(reg, dir / "base", dir / "docs");
  EXPECT_EQ(tarv::testing::read_file(copy), "PNGDATA1");
  // 14 bytes against the copy's 8: the sizes differ, so the copy is made again.
  tarv::testing::write_file(dir / "base/assets/tarv_icon_64.png", "PNGDATA-LONGER");
  dk::_register_toast_aumid(reg, dir / "base", dir / "docs");
  EXPECT_EQ(tarv::testing::read_file(copy), "PNGDATA-LONGER");
  // A refused key: one error line.
  pf::MemoryRegistry locked;
  locked.create_key(RegRoot::CurrentUser, key);
  locked.deny(RegRoot::CurrentUser, key);
  std::string logged;
  // Lines are appended, not assigned, so a second logged line would make the comparison below
  // fail.
  dk::_register_toast_aumid(locked, dir / "base", dir / "docs", [&](const std::string& l) { logged += l; });
  EXPECT_EQ(logged, "toast AUMID registration failed: [WinError 5] Access is denied");
}

TEST(DesktopRegistry, AutostartTargetAndDecision) {
  tarv::testing::TempDir dir;
  tarv::testing::write_file(dir / "Tarv.exe", "x");
  fs::create_directories(dir / "Program Files");
  tarv::testing::write_file(dir / "Program Files/Tarv.exe", "x");
  // The unquoted commands below are cut at their first blank, so their expected answers depend on
  // this folder's path having none.
  const std::string d = dir.path().string();
  // An entry counts as missing when a program path can be read from it and no file is there. With
  // no command, a blank one or empty quotes there is no path to judge, so the answer is false. For
  // the unquoted "Program Files" command the path read is the folder's "/Program", which does not
  // exist, hence true.
  const std::pair<std::optional<std::string>, bool> targets[] = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"\"" + d + "/Tarv.exe\" --tray", false},
      {"  \"" + d + "/Tarv.exe\" --tray  ", false},
      {"\"" + d + "/Gone.exe\" --tray", true},
      {"\"" + d + "/Tarv.exe", false},  // no closing quote: to the end
      {d + "/Tarv.exe --tray", false},
      {d + "/Program Files/Tarv.exe --tray", true},  // ends at the first blank
      {"\"\" --tray", false},
      {"\"" + d + "\" --tray", true},  // a folder is no executable
  };
  for (const auto& [cmd, missing] : targets)
    EXPECT_EQ(dk::_autostart_target_missing(cmd), missing) << cmd.value_or("<none>");

  using A = dk::AutostartAction;
  // The arguments are the setting, whether an entry exists, and whether its target is missing.
  // With the setting on, an entry is written if absent or broken; with it off, an existing entry
  // is removed whatever its target.
  EXPECT_EQ(dk::autostart_decision(true, false, false), A::Write);
  EXPECT_EQ(dk::autostart_decision(true, true, true), A::Write);
  EXPECT_EQ(dk::autostart_decision(true, true, false), A::Nothing);
  EXPECT_EQ(dk::autostart_decision(false, true, false), A::Remove);
  EXPECT_EQ(dk::autostart_decision(false, true, true), A::Remove);
  EXPECT_EQ(dk::autostart_decision(false, false, false), A::Nothing);
}

}  // namespace

// The packaged program's registry steps at start, over a memory registry: nothing in a development run; the
// former verb brings the context menu back; a first run registers it; start with Windows follows the setting
// and mends an entry whose program is gone.
TEST(DesktopRegistry, WindowsStartupStepsInTheirOrder) {
  // The path contains a blank, so the expected entries are right only if the program is quoted.
  const std::string exe = R"(C:\Program Files\Tarv\tarv.exe)";
  // Written out literally, so the test also pins the key that Windows reads at sign-in.
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string mp4 = dk::verb_key(".mp4") + "\\command";
  auto steps = [&](pf::MemoryRegistry& reg, bool packaged, bool first_run, bool autostart) {
    dk::WindowsStartup w;
    w.packaged = packaged;
    w.exe = exe;
    w.first_run = first_run;
    w.start_with_windows = autostart;
    dk::windows_startup_steps(reg, w);
  };
  {
    pf::MemoryRegistry reg;
    // First run and autostart are both on, so the packaged flag alone holds the steps back.
    steps(reg, false, true, true);
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, mp4)) << "a development run registers nothing";
    EXPECT_EQ(text(reg, run, "Tarv"), "<missing>");
  }
  {
    pf::MemoryRegistry reg;
    steps(reg, true, true, true);
    EXPECT_EQ(text(reg, mp4, ""), "\"" + exe + "\" \"%1\"");
    EXPECT_EQ(text(reg, run, "Tarv"), "\"" + exe + "\" --tray");
  }
  {
    // Not a first run: the menu stays as the user left it; the setting off removes the entry.
    pf::MemoryRegistry reg;
    reg.set_value(RegRoot::CurrentUser, run, "Tarv",
                  pf::RegValue{pf::RegValue::Type::String, "\"" + exe + "\" --tray"});
    steps(reg, true, false, false);
    // With no former verb found and no first run, nothing asks for the menu, so it is not created.
    EXPECT_FALSE(reg.has_key(RegRoot::CurrentUser, mp4));
    EXPECT_EQ(text(reg, run, "Tarv"), "<missing>");
  }
  {
    // The former name's verb: cleaned and the menu registered again; an entry naming a missing program is
    // rewritten for this one.
    pf::MemoryRegistry reg;
    reg.create_key(RegRoot::CurrentUser,
                   dk::verb_key(".mp4", std::string(tarv::config::LEGACY_CONTEXT_VERB)) + "\\command");
    reg.set_value(RegRoot::CurrentUser, run, "Tarv",
                  pf::RegValue{pf::RegValue::Type::String, "\"C:\\Gone\\tarv.exe\" --tray"});
    // First run is off, so the menu can come back only through the clean-up's true result; the
    // clean-up therefore has to run before the decision to register. The setting is on and the
    // entry's target is missing, which gives Write.
    steps(reg, true, false, true);
    EXPECT_FALSE(
        reg.has_key(RegRoot::CurrentUser, dk::verb_key(".mp4", std::string(tarv::config::LEGACY_CONTEXT_VERB))));
    EXPECT_EQ(text(reg, mp4, ""), "\"" + exe + "\" \"%1\"");
    EXPECT_EQ(text(reg, run, "Tarv"), "\"" + exe + "\" --tray");
  }
}

// The toast's request: a produced file gives the file and its folder, a folder the folder alone, anything
// else neither; an empty title is "Tarv"; the script text never carries a value (they go as variables).
TEST(DesktopToast, RequestAndItsAnswer) {
  tarv::testing::TempDir dir;
  fs::create_directories(dir / "out");
  tarv::testing::write_file(dir / "out/clip.mp4", "x");
  const fs::path logo = dir / "docs/tarv_notification_icon.png";
  auto env = [&](const std::string& title, const std::optional<std::string>& target) {
    std::map<std::string, std::string> out;
    // A variable without a value is shown as "<unset>", so it cannot pass for one set to an empty
    // string.
    for (const auto& [k, v] : dk::toast_environment(title, "2 files", target, logo)) out[k] = v.value_or("<unset>");
    return out;
  };
  const std::string file = (dir / "out/clip.mp4").string(), folder = (dir / "out").string();
  // The whole map is compared, so an additional or absent variable fails as well as a wrong value.
  EXPECT_EQ(env("Queue done", file), (std::map<std::string, std::string>{{"TARV_TOAST_AUMID", "Tarv.Tarv"},
                                                                         {"TARV_TOAST_BODY", "2 files"},
                                                                         {"TARV_TOAST_DIR", folder},
                                                                         {"TARV_TOAST_FILE", file},
                                                                         {"TARV_TOAST_LOGO", logo.string()},
                                                                         {"TARV_TOAST_TITLE", "Queue done"}}));
  EXPECT_EQ(env("", folder)["TARV_TOAST_TITLE"], "Tarv");
  EXPECT_EQ(env("", folder)["TARV_TOAST_DIR"], folder);
  EXPECT_EQ(env("", folder)["TARV_TOAST_FILE"], "");
  // A file that no longer exists, no target at all and an empty target are treated alike: the
  // toast still goes out, with nothing to open.
  for (const auto& gone : std::vector<std::optional<std::string>>{(dir / "gone.mp4").string(), std::nullopt, ""}) {
    EXPECT_EQ(env("t", gone)["TARV_TOAST_FILE"], "");
    EXPECT_EQ(env("t", gone)["TARV_TOAST_DIR"], "");
  }
  const auto argv = dk::toast_command(fs::path("C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  // Seven entries: the program, five switches and the script. The size is asserted before the
  // iterator arithmetic below, which needs at least two entries.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  // The script must equal the constant exactly, which rules out a title or path having been pasted
  // into it.
  EXPECT_EQ(argv.back(), std::string(tarv::config::TOAST_PS));

  // A toast counts as shown when the process ended in time with code 0 and its error text is blank
  // after trimming. Output text alone does no harm: "note\r\n" with " \r\n" as error text is still
  // ok, while "a warning" with code 0 is not.
  struct Case {
    bool timed_out;
    int code;
    std::string out, err;
    bool shown;
    std::string line;
  };
  const Case cases[] = {
      {false, 0, "", "", true, "toast PS ok"},
      {false, 0, "note\r\n", " \r\n", true, "toast PS ok"},
      {false, 1, "", "Exception: no identity\r\n", false, "toast PS rc=1 out='' err='Exception: no identity'"},
      {false, 0, "", "a warning", false, "toast PS rc=0 out='' err='a warning'"},
      {true, -1, "", "", false, "toast PS timeout"},
  };
  for (const auto& c : cases) {
    const auto a = dk::toast_answer(c.timed_out, c.code, c.out, c.err);
    // The rows have no name, so the expected log line identifies the failing one.
    EXPECT_EQ(a.shown, c.shown) << c.line;
    EXPECT_EQ(a.log_line, c.line);
  }
}
