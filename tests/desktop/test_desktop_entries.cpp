// Start with the system, the open-with and window entries and the uninstall, against real files in a
// temporary home, read back by the desktop's own tools (desktop-file-validate, the defaults as xdg-mime and gio find
// them, gio launch and Debian's xdg-open).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "desktop/desktop.h"
#include "plateforme/plateforme_bureau.h"
#include "desktop_fixture.h"
#include "foundation/safe_json.h"
#include "foundation/settings.h"

namespace {

namespace fs = std::filesystem;
namespace dk = tarv::desktop;
using tarv::Json;
using tarv::desktop::test::DesktopHome;
using tarv::testing::read_file;
using tarv::testing::run_command;
using tarv::testing::write_file;

const std::string MIME_LINE =
    "MimeType=application/x-subrip;audio/3gpp;audio/aac;audio/flac;audio/mp4;audio/mpeg;audio/ogg;audio/x-aiff;"
    "audio/x-wav;image/avif;image/bmp;image/gif;image/heic;image/jpeg;image/png;image/tiff;image/webp;text/vtt;"
    "text/x-ssa;video/mp4;video/mpeg;video/quicktime;video/webm;video/x-matroska;video/x-msvideo;\n";

void expect_valid(const fs::path& entry) {
  auto r = run_command({"desktop-file-validate", entry.string()}, "", true);
  EXPECT_EQ(r.exit_code, 0) << entry << "\n" << r.output;
  EXPECT_EQ(r.output, "") << r.output;
}

TEST(DesktopEntries, AutostartFollowsThePageAndTheSetting) {
  DesktopHome home;
  const fs::path appimage = home.dir / "Apps/Tarv 1.2.AppImage";
  fs::create_directories(appimage.parent_path());
  write_file(appimage, "x");
  home.set("APPIMAGE", appimage.string());
  EXPECT_EQ(dk::get_launch_at_startup(), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_EQ(dk::set_launch_at_startup(Json(true)), (Json{{"ok", true}, {"enabled", true}}));
  // The program's path holds a space: named by the launcher link, bare as every launcher runs it; skipped
  // once the AppImage is gone (the link then leads nowhere).
  const fs::path link = home.data() / "launch/tarv";
  const std::string expected = "[Desktop Entry]\nType=Application\nName=Tarv\nExec=" + link.string() +
                               " --tray\nTerminal=false\nTryExec=" + link.string() +
                               "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  EXPECT_EQ(read_file(home.autostart()), expected);
  expect_valid(home.autostart());
  EXPECT_EQ(fs::read_symlink(link), appimage);
  EXPECT_EQ(dk::autostart_file_target(), link.string());
  auto settings = tarv::foundation::get_settings();
  EXPECT_EQ(settings["startWithWindows"], Json(true));
  EXPECT_TRUE(settings.contains("defaultOutput")) << "written back as the page sees it";
  // Off, twice: the second removal of a missing file still succeeds.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(dk::set_launch_at_startup(Json(false)), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_FALSE(fs::exists(home.autostart()));
  EXPECT_EQ(tarv::foundation::get_settings()["startWithWindows"], Json(false));
  // An unwritable folder: the real state, and the setting left as it was.
  fs::create_directories(home.autostart().parent_path());
  ::chmod(home.autostart().parent_path().c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_EQ(dk::set_launch_at_startup(Json(true)), (Json{{"ok", false}, {"enabled", false}}));
    EXPECT_EQ(tarv::foundation::get_settings()["startWithWindows"], Json(false));
  }
  ::chmod(home.autostart().parent_path().c_str(), 0700);
}

TEST(DesktopEntries, StartUpAlignmentFromTheFile) {
  struct Case {
    const char* what;
    std::optional<bool> setting;             // none: no settings file
    std::optional<std::string> stored_exec;  // the first Exec word of a stored entry
    bool expect_present;
    bool expect_rewritten;
  };
  DesktopHome probe;
  const std::string other = (probe.dir / "other-tarv").string();
  write_file(other, "x");
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, true, true},
      {"on, entry of a deleted AppImage", true, "/gone/Tarv.AppImage", true, true},
      {"on, entry of another existing program", true, other, true, false},
      {"off, entry present", false, other, false, false},
      {"off, no entry", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopHome home;
    write_file(home.dir / "install/tarv", "x");
    if (c.setting)
      tarv::foundation::write_json_file_safe(home.data() / "app_settings.json", Json{{"startWithWindows", *c.setting}});
    fs::create_directories(home.autostart().parent_path());
    if (c.stored_exec)
      write_file(home.autostart(), "[Desktop Entry]\nType=Application\nName=Tarv\nExec=\"" + *c.stored_exec +
                                       "\" \"--tray\"\nTerminal=false\n");
    dk::_reconcile_autostart_linux();
    EXPECT_EQ(fs::exists(home.autostart()), c.expect_present);
    if (c.expect_present) {
      EXPECT_EQ(dk::autostart_file_target(),
                c.expect_rewritten ? (home.dir / "install/tarv").string() : *c.stored_exec);
    }
  }
}

TEST(DesktopEntries, OpenWithAndWindowEntriesByteForByte) {
  DesktopHome home;
  // A launch path with every character the Exec quoting must carry.
  const fs::path odd = home.dir / "A b$c`d\"e\\f%g";
  fs::create_directories(odd);
  const fs::path prog = odd / "tarv.AppImage";
  home.set("APPIMAGE", prog.string());
  // Named in the entries by the launcher link, whose own path needs no quoting: the form every launcher runs,
  // Debian 12's xdg-open included.
  ASSERT_EQ(dk::_register_open_with_linux(), (Json{{"ok", true}}));
  const fs::path link = home.data() / "launch/tarv";
  EXPECT_EQ(dk::_launcher_link(), link);
  EXPECT_EQ(fs::read_symlink(link), prog);
  const fs::path icon = home.data() / "tarv_icon_64.png";
  EXPECT_EQ(read_file(icon), read_file(fs::path(TARV_SOURCE_DIR) / "assets/tarv_icon_64.png"));
  EXPECT_EQ(read_file(home.apps() / "tarv.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tarv\nExec=" + link.string() +
                " %f\nTerminal=false\nTryExec=" + link.string() + "\nIcon=" + icon.string() + "\n" + MIME_LINE +
                "Categories=AudioVideo;\nNoDisplay=true\n");
  expect_valid(home.apps() / "tarv.desktop");
  EXPECT_EQ(dk::is_context_menu_registered(), (Json{{"ok", true}, {"registered", true}}));
  // Offered for its types through the user's added associations (GIO's "Open with" reads them); no cache of the
  // user's folder, which a lookup would read first (the defaults themselves are read back by the desktop's tools
  // below).
  std::string offered = "[Added Associations]\n";
  for (const auto& t : dk::_open_with_mime_types()) offered += t + "=tarv.desktop;\n";
  EXPECT_EQ(read_file(home.dir / "config/mimeapps.list"), offered);
  EXPECT_FALSE(fs::exists(home.apps() / "mimeinfo.cache"));
  dk::_icone_fenetre_linux(dk::WINDOW_CLASS);
  const fs::path window = home.apps() / "com.tarvtools.Tarv.desktop";
  EXPECT_EQ(read_file(window), "[Desktop Entry]\nType=Application\nName=Tarv\nExec=" + link.string() +
                                   "\nTerminal=false\nTryExec=" + link.string() + "\nIcon=" + icon.string() +
                                   "\nNoDisplay=true\nStartupWMClass=Tarv\n");
  expect_valid(window);

  // A data folder whose own path would need quoting too: the program's path is written quoted, in both layers
  // of escaping, as the desktop-entry launchers read it.
  tarv::foundation::AppPaths paths = tarv::foundation::app_paths();
  paths.user_data_root = odd / "data";
  tarv::foundation::set_app_paths(paths);
  ASSERT_EQ(dk::_register_open_with_linux(), (Json{{"ok", true}}));
  const std::string exec_word = "\"" + home.dir.path().string() + "/A b\\\\$c\\\\`d\\\\\"e\\\\\\\\f%%g/tarv.AppImage\"";
  const std::string try_exec = "TryExec=" + home.dir.path().string() + "/A b$c`d\"e\\\\f%g/tarv.AppImage\n";
  EXPECT_EQ(read_file(home.apps() / "tarv.desktop"), "[Desktop Entry]\nType=Application\nName=Tarv\nExec=" + exec_word +
                                                         " %f\nTerminal=false\n" + try_exec + "Icon=" + icon.string() +
                                                         "\n" + MIME_LINE + "Categories=AudioVideo;\nNoDisplay=true\n");
  expect_valid(home.apps() / "tarv.desktop");
  EXPECT_FALSE(fs::exists(odd / "data/launch"));
  dk::_icone_fenetre_linux(dk::WINDOW_CLASS);
  EXPECT_EQ(read_file(window), "[Desktop Entry]\nType=Application\nName=Tarv\nExec=" + exec_word +
                                   "\nTerminal=false\n" + try_exec + "Icon=" + icon.string() +
                                   "\nNoDisplay=true\nStartupWMClass=Tarv\n");
  expect_valid(window);

  // Installed from the package, whose entry of that name names the window: no user copy that would hide it.
  fs::remove(window);
  fs::create_directories(home.dir / "system/applications");
  write_file(home.dir / "system/applications/com.tarvtools.Tarv.desktop",
             "[Desktop Entry]\nType=Application\nName=Tarv\n");
  home.set("XDG_DATA_DIRS", "relative/dir:" + (home.dir / "empty").string() + ":" + (home.dir / "system").string());
  dk::_icone_fenetre_linux(dk::WINDOW_CLASS);
  EXPECT_FALSE(fs::exists(window));

  paths.user_data_root = home.data();  // the data folder that recorded the associations
  tarv::foundation::set_app_paths(paths);
  ASSERT_EQ(dk::unregister_context_menu(), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(home.apps() / "tarv.desktop"));
  EXPECT_EQ(dk::is_context_menu_registered(), (Json{{"ok", true}, {"registered", false}}));
  EXPECT_FALSE(fs::exists(home.dir / "config/mimeapps.list")) << read_file(home.dir / "config/mimeapps.list");
}

// Each type's default as the desktop's own tools find it (Debian's xdg-mime without a desktop environment, and
// GIO's lookup, which file managers use) is the same before the package's entry is installed and after; Tarv's
// entry is offered for the types in "Open with" (GIO lists it) while every default another program had stays:
// after the entry is written, after another program rebuilt the cache of the user's folder and Tarv started
// again. Only the types no other program opens are the entry's. The user's choices (mimeapps.list) get the
// entry's added associations and a default only where a lookup would otherwise hand the type to Tarv, and
// removing the entry takes exactly those lines away again, the file whole as it was.
TEST(DesktopEntries, OpenWithLeavesTheDesktopsDefaultsAndTheUsersChoicesAsTheyWere) {
  struct Case {
    const char* what;
    bool system_cache;       // update-desktop-database ran on the system's folder, as Debian's trigger does
    bool user_changes_kept;  // the user picks another program for a type whose default Tarv wrote down
    const char* kept;        // what Tarv writes down
  };
  const Case cases[] = {
      // A subtitle file opens as text in GIO (its parent type), which xdg-mime does not read, a 3GPP sound as an
      // MP4 video: GIO's are kept.
      {"the system's cache lists the types", true, false,
       "application/x-subrip=text.desktop;\naudio/3gpp=mpv.desktop;\nimage/png=mpv.desktop;\ntext/vtt=text.desktop;\n"
       "text/x-ssa=text.desktop;\nvideo/mp4=mpv.desktop;\n"},
      {"no system cache: xdg-mime reads the entries", false, false, "image/png=mpv.desktop;\nvideo/mp4=mpv.desktop;\n"},
      {"no system cache, the user changed a kept line", false, true,
       "image/png=mpv.desktop;\nvideo/mp4=mpv.desktop;\n"},
  };
  const std::vector<std::string> types = {"video/mp4", "audio/flac", "image/png", "video/x-matroska",
                                          "application/x-subrip"};
  struct Found {
    std::string xdg_mime, gio;  // a desktop id, or empty
    bool operator==(const Found&) const = default;
  };
  auto defaults = [&] {
    std::map<std::string, Found> out;
    for (const auto& type : types) {
      std::string xdg = run_command({"xdg-mime", "query", "default", type}).output;
      std::string gio = run_command({"env", "LC_ALL=C.UTF-8", "gio", "mime", type}, "", true).output;
      gio = gio.substr(0, gio.find('\n'));
      out[type] = {xdg.substr(0, xdg.find('\n')), gio.rfind("Default", 0) == 0 ? gio.substr(gio.rfind(' ') + 1) : ""};
    }
    return out;
  };
  auto print = [](const std::map<std::string, Found>& m) {
    std::string out;
    for (const auto& [t, f] : m) out += t + ": " + f.xdg_mime + " | " + f.gio + "\n";
    return out;
  };
  // With the entry: what a lookup found before (xdg-mime's, else GIO's), and the entry where neither found any.
  auto expect_kept = [&](std::map<std::string, Found> before, std::map<std::string, Found> now) {
    for (const auto& type : types) {
      SCOPED_TRACE(type);
      const Found& b = before[type];
      const std::string want = !b.xdg_mime.empty() ? b.xdg_mime : !b.gio.empty() ? b.gio : "tarv.desktop";
      EXPECT_EQ(now[type].xdg_mime, want);
      EXPECT_EQ(now[type].gio, want);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopHome home;
    home.set("XDG_CONFIG_DIRS", (home.dir / "etc").string());
    home.set("XDG_CURRENT_DESKTOP", std::nullopt);
    write_file(home.dir / "install/tarv", "#!/bin/sh\n");
    ::chmod((home.dir / "install/tarv").c_str(), 0755);  // a program GIO would start (TryExec)
    // The system's players and text editor, whose defaults come from its cache's order or xdg-mime's last
    // resort (a plain window manager), the types' family tree (a subtitle file is text), and one choice of the
    // user's own.
    fs::create_directories(home.dir / "system/applications");
    fs::create_directory_symlink("/usr/share/mime", home.dir / "system/mime");
    for (const auto& [id, listed] :
         std::vector<std::pair<std::string, std::string>>{{"mpv.desktop", "video/mp4;audio/flac;image/png;"},
                                                          {"zzz.desktop", "video/mp4;audio/flac;"},
                                                          {"text.desktop", "text/plain;"}})
      write_file(home.dir / "system/applications" / id,
                 "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/true %f\nMimeType=" + listed + "\n");
    if (c.system_cache)
      ASSERT_EQ(run_command({"update-desktop-database", (home.dir / "system/applications").string()}).exit_code, 0);
    const fs::path choices = home.dir / "config/mimeapps.list";
    const std::string mine = "[Default Applications]\naudio/flac=zzz.desktop;\n";
    fs::create_directories(choices.parent_path());
    write_file(choices, mine);
    const auto before = defaults();
    EXPECT_EQ(before.at("video/mp4").xdg_mime, "mpv.desktop");
    EXPECT_EQ(before.at("audio/flac").xdg_mime, "zzz.desktop");
    EXPECT_EQ(before.at("application/x-subrip").gio, c.system_cache ? "text.desktop" : "") << print(before);
    // The package installed as apt installs it (dpkg's trigger rebuilds the system's cache): no default moves.
    std::string text = read_file(fs::path(TARV_SOURCE_DIR) / "packaging/linux/com.tarvtools.Tarv.desktop");
    text.replace(text.find("Exec=tarv "), 10, "Exec=" + (home.dir / "install/tarv").string() + " ");
    write_file(home.dir / "system/applications/com.tarvtools.Tarv.desktop", text);
    if (c.system_cache)
      ASSERT_EQ(run_command({"update-desktop-database", (home.dir / "system/applications").string()}).exit_code, 0);
    EXPECT_EQ(print(defaults()), print(before)) << "installing the package moved a default";

    ASSERT_EQ(dk::_register_open_with_linux(), (Json{{"ok", true}}));
    expect_kept(before, defaults());
    std::string offered = "\n[Added Associations]\n";
    for (const auto& t : dk::_open_with_mime_types()) offered += t + "=tarv.desktop;\n";
    EXPECT_EQ(read_file(choices), mine + c.kept + offered);
    EXPECT_TRUE(fs::exists(home.data() / "kept_defaults.json"));
    EXPECT_TRUE(fs::exists(home.data() / "open_with_associations.json"));
    // "Open with": GIO lists the entry for the types, its own default left as it was.
    auto listed = run_command({"env", "LC_ALL=C.UTF-8", "gio", "mime", "video/mp4"}, "", true).output;
    EXPECT_NE(listed.find("\n\ttarv.desktop\n"), std::string::npos) << listed;
    // Another program runs update-desktop-database on the user's folder, then Tarv starts again: the same.
    ASSERT_EQ(run_command({"update-desktop-database", home.apps().string()}).exit_code, 0);
    tarv::foundation::write_json_file_safe(home.data() / "app_settings.json", Json::object());
    dk::startup_linux(dk::WINDOW_CLASS);
    expect_kept(before, defaults());

    if (c.user_changes_kept) {
      std::string edited = read_file(choices);
      edited.replace(edited.find("video/mp4=mpv.desktop;"), 22, "video/mp4=zzz.desktop;");
      write_file(choices, edited);
      ASSERT_EQ(dk::unregister_context_menu(), (Json{{"ok", true}}));
      EXPECT_EQ(read_file(choices), mine + "video/mp4=zzz.desktop;\n");
      continue;
    }
    ASSERT_EQ(dk::unregister_context_menu(), (Json{{"ok", true}}));
    EXPECT_EQ(print(defaults()), print(before));
    EXPECT_EQ(read_file(choices), mine);
    EXPECT_FALSE(fs::exists(home.data() / "kept_defaults.json"));
    EXPECT_FALSE(fs::exists(home.data() / "open_with_associations.json"));
    EXPECT_FALSE(fs::exists(home.apps() / "mimeinfo.cache"));
  }
}

// The package's window entry declares no type (installing it changes no account's defaults); the user's entry
// Tarv writes at its first start declares them, in a package's run as elsewhere.
TEST(DesktopEntries, TheUsersEntryDeclaresTheOpenWithTypesThePackagesNone) {
  const std::string entry = read_file(fs::path(TARV_SOURCE_DIR) / "packaging/linux/com.tarvtools.Tarv.desktop");
  EXPECT_EQ(entry.find("MimeType="), std::string::npos) << entry;
  std::string line = "MimeType=";
  for (const auto& t : dk::_open_with_mime_types()) line += t + ";";
  EXPECT_EQ(line + "\n", MIME_LINE);
  DesktopHome home;
  write_file(home.dir / "install/package-manager", "dpkg\n");
  ASSERT_TRUE(tarv::foundation::installed_by_package_manager());
  ASSERT_EQ(dk::_register_open_with_linux(), (Json{{"ok", true}}));
  const std::string user_entry = read_file(home.apps() / "tarv.desktop");
  EXPECT_NE(user_entry.find("\n" + MIME_LINE), std::string::npos) << user_entry;
  EXPECT_NE(user_entry.find("\nTryExec="), std::string::npos) << user_entry;
}

// The file a person opens with Tarv reaches the program, whatever its path holds: through GIO's launcher and
// through Debian 12's own xdg-open (which splits the Exec line at blanks and eats backslashes).
TEST(DesktopEntries, GioAndDebiansXdgOpenHandTheFileToTheOddlyNamedProgram) {
  DesktopHome home;
  home.set("XDG_CONFIG_DIRS", (home.dir / "etc").string());
  home.set("XDG_CURRENT_DESKTOP", std::nullopt);
  home.set("DESKTOP_SESSION", std::nullopt);
  if (!std::getenv("DISPLAY")) home.set("DISPLAY", ":0");  // xdg-open asks for one; it never connects
  const fs::path odd = home.dir / "My Apps/A b$c`d\"e\\f%g";
  fs::create_directories(odd);
  const fs::path prog = odd / "Tarv 1.2.AppImage";
  const fs::path out = home.dir / "args.txt";
  write_file(prog, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + out.string() + "'\n");
  ::chmod(prog.c_str(), 0755);
  home.set("APPIMAGE", prog.string());
  ASSERT_EQ(dk::_register_open_with_linux(), (Json{{"ok", true}}));
  const fs::path media = home.dir / "my clip.mp4";
  ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.2", "-c:v", "libx264",
                         "-preset", "ultrafast", media.string()})
                .exit_code,
            0);
  auto received = [&](size_t lines) {
    for (int i = 0; i < 200; ++i) {
      const std::string got = read_file(out);
      if (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines) return got;
      ::usleep(50000);
    }
    return read_file(out);
  };
  auto r = run_command({"gio", "launch", (home.apps() / "tarv.desktop").string(), media.string()}, "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(received(1), media.string() + "\n");
  fs::remove(out);
  ASSERT_EQ(run_command({"xdg-mime", "default", "tarv.desktop", "video/mp4"}, "", true).exit_code, 0);
  r = run_command({"xdg-open", media.string()}, "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(received(1), media.string() + "\n") << r.output;
}

TEST(DesktopEntries, DevelopmentRunRefusesAndFirstStartWritesOnce) {
  {
    DesktopHome home(false);
    EXPECT_EQ(dk::register_context_menu(),
              (Json{{"ok", false}, {"error", "Only available in the packaged app, not in dev mode"}}));
    EXPECT_FALSE(fs::exists(home.apps() / "tarv.desktop"));
    dk::startup_linux(dk::WINDOW_CLASS);
    EXPECT_FALSE(fs::exists(home.apps()));
    EXPECT_FALSE(fs::exists(home.autostart()));
  }
  DesktopHome home;
  fs::remove(home.dir / "install/assets/tarv_icon_64.png");  // a missing asset still gives the entry
  dk::startup_linux(dk::WINDOW_CLASS);
  EXPECT_TRUE(fs::exists(home.apps() / "tarv.desktop"));
  EXPECT_TRUE(fs::exists(home.apps() / "com.tarvtools.Tarv.desktop"));
  EXPECT_TRUE(fs::exists(home.autostart())) << "start with the system is on by default";
  EXPECT_NE(read_file(home.apps() / "tarv.desktop").find("Icon=" + (home.data() / "tarv_icon_64.png").string()),
            std::string::npos);
  // Once settings exist, an entry the user removed stays removed.
  tarv::foundation::write_json_file_safe(home.data() / "app_settings.json", Json::object());
  ASSERT_EQ(dk::unregister_context_menu(), (Json{{"ok", true}}));
  dk::startup_linux(dk::WINDOW_CLASS);
  EXPECT_FALSE(fs::exists(home.apps() / "tarv.desktop"));
}

// A listing of every path under a folder, for before/after comparisons.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

void populate(DesktopHome& home, const fs::path& appimage) {
  std::string magic = std::string(
                          "\x7f"
                          "ELF\x02\x01\x01\x00",
                          8) +
                      "AI\x02";
  write_file(appimage, magic + "payload");
  home.set("APPIMAGE", appimage.string());
  dk::startup_linux(dk::WINDOW_CLASS);
  write_file(home.data() / "app_settings.json", "{}");
  write_file(home.data() / "history.json", "[]");
  write_file(home.data() / "bin/yt-dlp", "tool");
}

TEST(DesktopUninstall, KeepDataRemovesOnlyWhatTarvPutOutside) {
  DesktopHome home;
  const fs::path appimage = home.dir / "My Apps/Tarv.AppImage";
  fs::create_directories(appimage.parent_path());
  // A player that no cache lists (xdg-mime's last resort finds it): its default is written down and recorded.
  fs::create_directories(home.dir / "system/applications");
  write_file(home.dir / "system/applications/mpv.desktop",
             "[Desktop Entry]\nType=Application\nName=mpv\nExec=/bin/true %f\nMimeType=video/mp4;\n");
  fs::create_directories(home.dir / "config");
  write_file(home.dir / "config/mimeapps.list", "[Default Applications]\naudio/flac=mine.desktop;\n");
  populate(home, appimage);
  ASSERT_TRUE(fs::is_symlink(home.data() / "launch/tarv"));
  ASSERT_EQ(
      read_file(home.dir / "config/mimeapps.list")
          .rfind("[Default Applications]\naudio/flac=mine.desktop;\nvideo/mp4=mpv.desktop;\n\n[Added Associations]\n",
                 0),
      0u)
      << read_file(home.dir / "config/mimeapps.list");
  write_file(home.dir / "home/unrelated.txt", "mine");
  std::vector<std::string> lines;
  auto r = dk::desinstaller_linux(true, home.data(), appimage, home.dir / "install/bridge",
                                  [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(r.complete) << r.error;
  const std::vector<std::string> expected{
      (home.apps() / "tarv.desktop").string(),
      (home.apps() / "com.tarvtools.Tarv.desktop").string(),
      home.autostart().string(),
      (home.dir / "config/mimeapps.list").string() + " (\"Open with\" for 25 types)",
      (home.dir / "config/mimeapps.list").string() + " (video/mp4=mpv.desktop;)",
      (home.data() / "bin").string(),
      (home.data() / "tarv_icon_64.png").string(),
      (home.data() / "launch").string(),
      appimage.string()};
  EXPECT_EQ(r.removed, expected);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  [!] bridge: ", 0), 0u) << lines[0];
  EXPECT_EQ(tree(home.data()), (std::vector<std::string>{"app_settings.json", "desktop_removed", "history.json"}));
  EXPECT_EQ(read_file(home.dir / "home/unrelated.txt"), "mine");
  EXPECT_EQ(read_file(home.apps() / "mimeinfo.cache").find("tarv.desktop"), std::string::npos);
  EXPECT_EQ(read_file(home.dir / "config/mimeapps.list"), "[Default Applications]\naudio/flac=mine.desktop;\n");
  // Installed again, with the settings kept: the next start offers Tarv in "Open with" again, once.
  EXPECT_TRUE(dk::_first_run_register_open_with(home.data() / "app_settings.json"));
  EXPECT_TRUE(fs::exists(home.apps() / "tarv.desktop"));
  EXPECT_FALSE(fs::exists(home.data() / "desktop_removed"));
  EXPECT_FALSE(dk::_first_run_register_open_with(home.data() / "app_settings.json"));
}

TEST(DesktopUninstall, PurgeAndItsSafeguards) {
  {
    DesktopHome home;
    const fs::path appimage = home.dir / "Tarv.AppImage";
    // A player no cache lists: its default is written into a mimeapps.list that did not exist before.
    fs::create_directories(home.dir / "system/applications");
    write_file(home.dir / "system/applications/mpv.desktop",
               "[Desktop Entry]\nType=Application\nName=mpv\nExec=/bin/true %f\nMimeType=video/mp4;\n");
    populate(home, appimage);
    ASSERT_TRUE(fs::exists(home.dir / "config/mimeapps.list"));
    // What the sign-in window's web engine leaves in the data home, named after its process.
    const fs::path engine = home.apps().parent_path() / "tarv-auth";
    fs::create_directories(engine / "QtWebEngine/Default");
    write_file(engine / "QtWebEngine/Default/Preferences", "{}");
    auto r = dk::desinstaller_linux(false, home.data(), appimage, {}, {});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.removed.at(r.removed.size() - 2), home.data().string());
    EXPECT_EQ(r.removed.at(r.removed.size() - 3), engine.string()) << ::testing::PrintToString(r.removed);
    EXPECT_FALSE(fs::exists(home.data()));
    EXPECT_FALSE(fs::exists(appimage));
    EXPECT_FALSE(fs::exists(engine));
    EXPECT_FALSE(fs::exists(home.dir / "config/mimeapps.list")) << "an empty stub was left";
  }
  {
    // A data folder that is a link, or not named Tarv, and a file that is no AppImage: all left alone.
    DesktopHome home;
    const fs::path elsewhere = home.dir / "precious";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "keep.txt", "x");
    fs::create_directory_symlink(elsewhere, home.dir / "Tarv");
    write_file(home.dir / "not-an-appimage", "#!/bin/sh\n");
    std::vector<std::string> lines;
    auto say = [&](const std::string& l) { lines.push_back(l); };
    auto r = dk::desinstaller_linux(false, home.dir / "Tarv", home.dir / "not-an-appimage", {}, say);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    EXPECT_TRUE(fs::exists(home.dir / "not-an-appimage"));
    r = dk::desinstaller_linux(false, elsewhere, std::nullopt, {}, say);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    // A data folder that does not exist: nothing recorded for it, no failure.
    r = dk::desinstaller_linux(false, home.dir / "missing/Tarv", std::nullopt, {}, say);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.removed.empty());
  }
}

TEST(DesktopUninstall, RouteAsksAndReports) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answer;
    bool asked;
    bool data_kept;
  };
  const Case cases[] = {
      {{"--keep-data"}, std::nullopt, false, true},
      {{"--purge"}, std::nullopt, false, false},
      {{"--purge", "--keep-data"}, std::nullopt, false, true},
      {{}, " No \n", true, false},
      {{}, "y", true, true},
      {{}, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    DesktopHome home;
    populate(home, home.dir / "Tarv.AppImage");
    bool asked = false;
    std::string out;
    int code = dk::route_desinstallation(
        c.args,
        [&](const std::string&) {
          asked = true;
          return c.answer;
        },
        [&](const std::string& l) { out += l + "\n"; });
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(fs::exists(home.data() / "app_settings.json"), c.data_kept) << out;
    EXPECT_NE(out.find("Removed:\n  " + (home.apps() / "tarv.desktop").string() + "\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(home.dir / "Tarv.AppImage"));
  }
}

}  // namespace
