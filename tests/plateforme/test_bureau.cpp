// Desktop primitives: desktop entries checked by desktop-file-validate and update-desktop-database,
// the theme from fake gsettings and kdeglobals fixtures (configparser as the oracle), notifications
// through recorded notify-send / gdbus, and the registry logic over the in-memory registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>
#include <utility>

#include "foundation/json.h"
#include "foundation/pyjson.h"
#include "plateforme/child_process.h"
#include "plateforme/plateforme_bureau.h"
#include "test_support/test_support.h"
#include "test_support/env_guard.h"

using namespace tarv::plateforme;
namespace fs = std::filesystem;
using tarv::testing::read_file;
using tarv::testing::write_file;

namespace {

using tarv::plateforme::test_env::EnvGuard;

// The body gets its shebang here, and the mode is set after the write because a plain file is not
// executable: without it, neither a search of PATH nor a desktop launch could run the script.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

// Polls every 10 ms, 500 times at most, so about 5 s. An empty file keeps the wait going because a
// shell redirection creates its target before the script has printed anything to it.
bool eventually_exists(const fs::path& p) {
  for (int i = 0; i < 500 && !(fs::exists(p) && fs::file_size(p) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

// Returns an empty string when the validator exits with 0, otherwise its output and exit code.
// Callers compare with "" so that a failed expectation shows the validator's own message.
std::string validate(const fs::path& file) {
  auto r = run_capture({"desktop-file-validate", file.string()}, 20);
  return r.exit_code == 0 ? "" : r.output + " (exit " + std::to_string(r.exit_code) + ")";
}

}  // namespace

TEST(DesktopEntries, ExecQuoting) {
  // Each row is an argument vector and the exact Exec value expected. A field code passes through
  // only as a whole argument: "%f" stays, while "%ab" becomes "%%ab". Two escapings stack up: a
  // backslash inside quotes is doubled by the Exec quoting, then each of the two is doubled by the
  // string escaping, giving four. A newline concerns the second level alone and becomes one
  // backslash and an "n".
  struct {
    std::vector<std::string> argv;
    std::string exec;
  } cases[] = {
      {{}, ""},
      // Without a reserved character an argument goes bare: Debian 12's xdg-open runs only that form.
      {{"/usr/bin/tarv", "%f"}, "/usr/bin/tarv %f"},
      {{"/usr/lib/tarv/tarv", "--tray"}, "/usr/lib/tarv/tarv --tray"},
      {{"%F", "%u", "%U", "%%"}, "%F %u %U %%"},
      {{"%"}, "%%"},
      {{"%ab"}, "%%ab"},
      {{""}, "\"\""},
      {{"/opt/my app/tarv", "--tray"}, "\"/opt/my app/tarv\" --tray"},
      {{"/opt/it's/tarv"}, "\"/opt/it's/tarv\""},
      // The Exec quoting, then the string escaping of the whole value.
      {{"a\"b`c$d\\e%f"}, "\"a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\""},
      {{"line\nbreak\ttab"}, "\"line\\nbreak\\ttab\""},
  };
  for (auto& c : cases) EXPECT_EQ(desktop_exec(c.argv), c.exec);
  // Pins the order of the lines and which are optional. An empty icon gives no Icon line, the MIME
  // types are joined with a closing semicolon, and the extra lines come last, unchanged. TryExec
  // appears only for a program given by path, so "x" has none. It gets the string escaping alone:
  // the backslash in /opt/a\b is doubled there but quadrupled in the quoted Exec.
  EXPECT_EQ(desktop_entry("Tarv", {"x"}, "", {"video/mp4", "audio/ogg"}, {"NoDisplay=true"}),
            "[Desktop Entry]\nType=Application\nName=Tarv\nExec=x\nTerminal=false\n"
            "MimeType=video/mp4;audio/ogg;\nNoDisplay=true\n");
  // A program by its path: the entry is skipped once that program is gone.
  EXPECT_EQ(desktop_entry("T", {"/opt/a\\b/tarv", "--tray"}),
            "[Desktop Entry]\nType=Application\nName=T\nExec=\"/opt/a\\\\\\\\b/tarv\" --tray\nTerminal=false\n"
            "TryExec=/opt/a\\\\b/tarv\n");
  // An empty command still writes an Exec line with nothing after it, and there is no program to
  // name in TryExec.
  EXPECT_EQ(desktop_entry("T", {}, "/i.png"),
            "[Desktop Entry]\nType=Application\nName=T\nExec=\nTerminal=false\nIcon=/i.png\n");
}

TEST(DesktopEntries, WrittenEntriesValidateAndRegisterTheirTypes) {
  tarv::testing::TempDir tmp;
  EnvGuard env;
  env.set("HOME", tmp.path().string());
  // Empty and unset mean the same for the XDG variables, so the paths below must fall back to
  // .config and .local/share under HOME rather than become relative to the current folder.
  env.set("XDG_CONFIG_HOME", "");
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(autostart_file("Tarv"), tmp / ".config/autostart/tarv.desktop");
  // The file name is the lower-cased application name, so a caller that changes the case still
  // reaches the same entry instead of creating a second one.
  EXPECT_EQ(autostart_file("TARV"), autostart_file("tarv"));
  EXPECT_EQ(applications_file(APP_ID), tmp / ".local/share/applications/com.tarvtools.Tarv.desktop");
  // From here on the two folders are set explicitly and lie apart from the home defaults, which
  // also checks that the paths are worked out again on each call and not remembered from the
  // first.
  env.set("XDG_DATA_HOME", (tmp / "data").string());
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());

  // The folder name holds a space and the characters that the quoting has to treat: dollar,
  // backquote, double quote, percent and backslash. The program need not exist, since the entries
  // made from it are only validated and read as text.
  const std::vector<std::string> cmd{(tmp / "odd $dir `x` \"q\" 100%\\" / "tarv").string()};
  EXPECT_TRUE(set_autostart("Tarv", std::nullopt).ok) << "removing a missing entry is success";
  EXPECT_FALSE(get_autostart("Tarv"));
  // The entry is built from the argument vector, and the command-line text is left empty. Reading
  // the state back under the lower-case name relies on the shared file name checked above.
  ASSERT_TRUE(set_autostart("Tarv", AutostartCommand{"", {cmd[0], "--tray"}}).ok);
  EXPECT_TRUE(get_autostart("tarv"));
  EXPECT_FALSE(get_autostart_command("Tarv")) << "never a command on this system";
  auto text = read_file(autostart_file("Tarv"));
  EXPECT_NE(text.find("Name=Tarv\n"), std::string::npos);
  // Searching for the end of Exec and the start of TryExec as one piece checks their order too,
  // without spelling out the heavily escaped path between them.
  EXPECT_NE(text.find(" --tray\nTerminal=false\nTryExec="), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n"), std::string::npos) << text;
  EXPECT_EQ(validate(autostart_file("Tarv")), "");

  // The desktop reads the Exec line back to the very same arguments: launch the entry for real.
  if (!find_executable("gio")) {
    // A printed note instead of GTEST_SKIP, which would leave the function and drop every check
    // that follows this block.
    std::cout << "[  SKIPPED ] gio (libglib2.0-bin) is not installed: the launch check is left out\n";
  } else {
    // This program does exist, and its own path needs quoting, so the launch tests the first word
    // of Exec as well as the arguments.
    const fs::path odd_dir = tmp / "dir $HOME `id` \"q\" \\ end";
    fs::create_directories(odd_dir);
    const fs::path out = tmp / "launched";
    // The output path sits inside single quotes in the script, so it must contain none itself. NUL
    // is the separator because it is the one byte that can't occur in an argument.
    write_script(odd_dir / "rec", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + out.string() + "'\n");
    // "100%" is written to the entry as "100%%" and must come back with a single percent sign.
    // "$PATH" and "`x`" would come back changed if a shell ever expanded the line.
    const std::vector<std::string> args{"a b", "$PATH", "`x`", "\"q\"", "back\\slash", "100%", "it's"};
    std::vector<std::string> argv{(odd_dir / "rec").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto entry = write_window_entry(argv, "", "");
    ASSERT_TRUE(entry.path) << entry.error;
    EXPECT_EQ(validate(*entry.path), "");
    auto r = run_capture({"gio", "launch", entry.path->string()}, 20);
    // The launcher may return before the started program has written its file, hence the wait. Its
    // output is shown on failure, as it is the only trace of why nothing was started.
    ASSERT_TRUE(eventually_exists(out)) << r.output;
    std::string data = read_file(out), cur;
    std::vector<std::string> got;
    for (char c : data) {
      // A NUL closes the current argument, and the exchange empties the buffer for the next one.
      // An empty argument would still be kept as an empty string, so the count stays exact.
      if (c == '\0') got.push_back(std::exchange(cur, ""));
      else cur += c;
    }
    EXPECT_EQ(got, args);
  }

  // The window entry is started without a file, so it uses the plain command. The open-with entry
  // needs "%f", which the desktop replaces with the path of the file being opened.
  auto with_f = cmd;
  with_f.push_back("%f");
  auto win = write_window_entry(cmd, (tmp / "icon.png").string(), "tarv");
  ASSERT_TRUE(win.path) << win.error;
  EXPECT_EQ(validate(*win.path), "");
  EXPECT_NE(read_file(*win.path).find("NoDisplay=true\nStartupWMClass=tarv\n"), std::string::npos);

  EXPECT_FALSE(open_with_registered());
  auto ow = write_open_with(with_f, (tmp / "icon.png").string(), {"audio/flac", "video/mp4", "video/x-matroska"});
  ASSERT_TRUE(ow.path) << ow.error;
  EXPECT_EQ(validate(*ow.path), "");
  EXPECT_TRUE(open_with_registered());
  // No cache of the user's folder is made (the desktop's lookups would read it first and make the entry every
  // type's default); one an older version or another program wrote loses the entry, and goes when it listed
  // nothing else.
  EXPECT_FALSE(fs::exists(tmp / "data/applications/mimeinfo.cache"));
  write_file(tmp / "data/applications/mimeinfo.cache",
             "[MIME Cache]\nvideo/mp4=tarv.desktop;other.desktop;\naudio/flac=tarv.desktop;\n");
  // Removal deletes the entry and edits the cache written above: video/mp4 keeps "other.desktop",
  // while the audio/flac line would be left with no entry at all and disappears.
  ASSERT_TRUE(remove_open_with().ok);
  EXPECT_FALSE(open_with_registered());
  EXPECT_EQ(read_file(tmp / "data/applications/mimeinfo.cache"), "[MIME Cache]\nvideo/mp4=other.desktop;\n");
  write_file(tmp / "data/applications/mimeinfo.cache", "[MIME Cache]\naudio/flac=tarv.desktop;\n");
  // Here the only type line goes, which leaves a bare header. The cache file itself is then
  // deleted, unlike in the previous case where another program's entry remained.
  forget_in_user_mime_cache("tarv.desktop");
  EXPECT_FALSE(fs::exists(tmp / "data/applications/mimeinfo.cache"));
  // The entry is already gone: a repeated removal must succeed, so that callers need not check
  // first.
  EXPECT_TRUE(remove_open_with().ok);
  // Puts a directory at the exact path of the entry, so a check for mere existence would wrongly
  // report it as registered.
  fs::create_directories(applications_file());
  EXPECT_FALSE(open_with_registered()) << "a folder is not an entry";
  // No temporary files left beside the entries.
  for (auto& e : fs::directory_iterator(tmp / "data/applications"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  ASSERT_TRUE(set_autostart("Tarv", std::nullopt).ok);
  EXPECT_FALSE(get_autostart("Tarv"));
  // A write that cannot happen reports the system's error and leaves nothing behind.
  write_file(tmp / "config-file", "");
  // The configuration folder is now a regular file, so nothing can be created beneath it. This
  // fails for root as well, which a folder made read-only by its permissions would not.
  env.set("XDG_CONFIG_HOME", (tmp / "config-file").string());
  auto bad = set_autostart("Tarv", AutostartCommand{"", {"x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
}

// The defaults of the desktop, read as Debian's xdg-mime reads them without a desktop environment, and kept
// as they are when an entry joins the list: the real xdg-mime is the oracle.
TEST(DesktopEntries, DefaultApplicationsAreReadAsXdgMimeReadsThemPinnedAndTakenBack) {
  // Starting from an empty text, the section is created as the very first line, without a blank
  // line before it.
  EXPECT_EQ(mimeapps_with_defaults("", {{"video/mp4", "mpv.desktop"}}),
            "[Default Applications]\nvideo/mp4=mpv.desktop;\n");
  // An existing section gains the types it has no line for; the rest of the file is kept as it was.
  const std::string before =
      "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\n"
      "audio/mpeg=vlc.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n";
  // audio/mpeg already has a default, so vlc.desktop wins over the mpv.desktop asked for. The
  // video/mp4 line goes right after the last line of the section, before the blank line that
  // separates it from the next one.
  EXPECT_EQ(mimeapps_with_defaults(before, {{"audio/mpeg", "mpv.desktop"}, {"video/mp4", "mpv.desktop"}}),
            "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\naudio/mpeg=vlc.desktop;\n"
            "video/mp4=mpv.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n");
  EXPECT_EQ(mimeapps_with_defaults(before, {{"audio/mpeg", "other.desktop"}}), before);
  // A type the user took an association away from is theirs too (GIO reads those lines): nothing added for it.
  // One they only added an association for gets the default asked (xdg-mime reads no association).
  MimeDefaults added;
  // The last argument reports the lines really written, not those asked for. It is what a later
  // removal must be given, so a refused type has to be missing from it.
  EXPECT_EQ(mimeapps_with_defaults(before, {{"x/y", "mpv.desktop"}}, &added), before);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(mimeapps_with_defaults(before, {{"x/y", "mpv.desktop"}, {"video/mp4", "mpv.desktop"}}, &added),
            "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\naudio/mpeg=vlc.desktop;\n"
            "video/mp4=mpv.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n");
  EXPECT_EQ(added, (MimeDefaults{{"video/mp4", "mpv.desktop"}}));
  EXPECT_EQ(mimeapps_with_defaults(before, {{"image/png", "gimp.desktop"}}),
            "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\naudio/mpeg=vlc.desktop;\n"
            "image/png=gimp.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n");
  // Taken back: only the lines that still read as written, only under [Default Applications].
  EXPECT_EQ(mimeapps_without_defaults(mimeapps_with_defaults(before, added), added), before);
  // Neither line may go: audio/mpeg reads vlc.desktop and not the value given, and
  // image/png=gimp.desktop matches but stands under [Added Associations].
  EXPECT_EQ(mimeapps_without_defaults(before, {{"audio/mpeg", "other.desktop"}, {"image/png", "gimp.desktop"}}),
            before);
  // The comparison must ignore the carriage return at the end of the line, and the lines that stay
  // must keep theirs.
  EXPECT_EQ(mimeapps_without_defaults("[Default Applications]\r\naudio/mpeg=vlc.desktop;\r\nx/y=z.desktop;\r\n",
                                      {{"audio/mpeg", "vlc.desktop"}}),
            "[Default Applications]\r\nx/y=z.desktop;\r\n");
  // Added associations: a type the user added or removed one for is left alone; taken back as written.
  EXPECT_EQ(mimeapps_with_associations(before, {{"image/png", "tarv.desktop"}, {"x/y", "tarv.desktop"}}), before);
  // Associations go under their own section, with the same placement rule as defaults: after the
  // last line, before the separating blank.
  EXPECT_EQ(mimeapps_with_associations(before, {{"video/mp4", "tarv.desktop"}}),
            "[Added Associations]\nimage/png=gimp.desktop;\nvideo/mp4=tarv.desktop;\n\n[Default Applications]\n"
            "audio/mpeg=vlc.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n");
  EXPECT_EQ(mimeapps_without_associations(mimeapps_with_associations(before, {{"video/mp4", "tarv.desktop"}}),
                                          {{"video/mp4", "tarv.desktop"}}),
            before);
  EXPECT_EQ(mimeapps_with_associations("", {{"video/mp4", "tarv.desktop"}}),
            "[Added Associations]\nvideo/mp4=tarv.desktop;\n");
  // Added first, then a default: taking the associations back leaves the default's section as the file's start.
  EXPECT_EQ(mimeapps_without_associations(
                mimeapps_with_defaults(mimeapps_with_associations("", {{"video/mp4", "tarv.desktop"}}),
                                       {{"video/mp4", "mpv.desktop"}}),
                {{"video/mp4", "tarv.desktop"}}),
            "[Default Applications]\nvideo/mp4=mpv.desktop;\n");
  // Once its only line is taken back the section header goes too, and the result is an empty text
  // rather than a lone header.
  EXPECT_EQ(
      mimeapps_without_associations("[Added Associations]\nvideo/mp4=tarv.desktop;\n", {{"video/mp4", "tarv.desktop"}}),
      "");
  // The section the lines came in, added after the user's own, goes with them: no line of Tarv's is left.
  const std::string theirs = "[Added Associations]\nimage/png=gimp.desktop;\n";
  const MimeDefaults two{{"video/mp4", "mpv.desktop"}, {"image/webp", "viewer.desktop"}};
  // Guards the round trip below, which would also pass if adding the defaults did nothing.
  ASSERT_NE(mimeapps_with_defaults(theirs, two), theirs);
  // The equality is exact, so the blank line put in before the new section has to be removed along
  // with its header and both lines.
  EXPECT_EQ(mimeapps_without_defaults(mimeapps_with_defaults(theirs, two), two), theirs);
  EXPECT_EQ(mimeapps_without_defaults(
                mimeapps_with_defaults(theirs + "\n[Removed Associations]\nx/y=z.desktop;\n", two), two),
            theirs + "\n[Removed Associations]\nx/y=z.desktop;\n");

  // From here the functions work on real files. The user's and the system's folders all point into
  // the temporary tree, so the entries and defaults of the machine running the test can't change
  // the answers.
  tarv::testing::TempDir tmp;
  EnvGuard env;
  env.set("HOME", tmp.path().string());
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  env.set("XDG_CONFIG_DIRS", (tmp / "etc").string());
  env.set("XDG_DATA_HOME", (tmp / "data").string());
  env.set("XDG_DATA_DIRS", (tmp / "system").string());
  // Unset, not just empty: with a desktop named here, xdg-mime would hand the question to that
  // desktop's own tools, and lists specific to it could come into play.
  env.set("XDG_CURRENT_DESKTOP", std::nullopt);
  // Writes a minimal entry listing the given types. It does not touch mimeinfo.cache: a test that
  // wants a type found through the cache must write that file itself.
  auto app = [&](const fs::path& dir, const std::string& id, const std::string& types) {
    fs::create_directories(dir / "applications");
    write_file(dir / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id +
                                              "\nExec=/bin/true %f\n"
                                              "MimeType=" +
                                              types + "\n");
  };
  app(tmp / "system", "mpv.desktop", "video/mp4;audio/flac;");
  app(tmp / "system", "aaa.desktop", "video/mp4;");
  // The order within a line decides: mpv.desktop comes first for video/mp4, so it is the implicit
  // default and aaa.desktop is only the next candidate.
  write_file(tmp / "system/applications/mimeinfo.cache",
             "[MIME Cache]\nvideo/mp4=mpv.desktop;aaa.desktop;\n"
             "audio/flac=mpv.desktop;\n");
  // Asks the real tool in the same environment. The trailing newline is cut so that the answer
  // compares directly with a desktop id, and no default gives an empty string.
  auto xdg_mime = [&](const std::string& type) {
    auto r = run_capture({"xdg-mime", "query", "default", type}, 20);
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto d = default_application("video/mp4");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->desktop_id, "mpv.desktop");
  // Found through a cache and not in a mimeapps.list, so it doesn't count as the user's decision.
  EXPECT_FALSE(d->explicit_choice);
  EXPECT_EQ(d->desktop_id, xdg_mime("video/mp4"));
  EXPECT_FALSE(default_application("image/png"));
  // A type no cache lists: xdg-mime's last resort, the entries that name it, the user's folder first, a higher
  // InitialPreference ahead, an entry passed over left out.
  app(tmp / "system", "viewer.desktop", "image/png;");
  app(tmp / "system", "best.desktop", "image/webp;");
  // Appending at the end of the file works because [Desktop Entry] is its only group, so the new
  // key falls into it.
  write_file(tmp / "system/applications/best.desktop",
             read_file(tmp / "system/applications/best.desktop") + "InitialPreference=5\n");
  app(tmp / "system", "plain.desktop", "image/webp;");
  // Sets the two rules against each other. For image/png the user's folder puts mine.desktop ahead
  // of viewer.desktop, but for image/webp the preference of 5 puts the system's best.desktop ahead
  // of mine.desktop.
  app(tmp / "data", "mine.desktop", "image/png;image/webp;");
  for (const auto& [type, passing_over, expected] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"image/png", "", "mine.desktop"},
                                                                      {"image/png", "mine.desktop", "viewer.desktop"},
                                                                      {"image/webp", "", "best.desktop"}}) {
    d = default_application(type, {passing_over});
    ASSERT_TRUE(d) << type;
    EXPECT_EQ(d->desktop_id, expected) << type << " passing over " << passing_over;
    EXPECT_FALSE(d->explicit_choice);
    // xdg-mime has no means of leaving an entry out, so it can serve as the oracle only for the
    // rows that pass over nothing.
    if (passing_over.empty()) EXPECT_EQ(xdg_mime(type), expected);
  }
  // Entries passed over in the caches too (the package's entry, listed first in the system's cache): the next
  // one of the line; a line of passed-over entries alone counts as absent.
  d = default_application("video/mp4", {"tarv.desktop", "mpv.desktop"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->desktop_id, "aaa.desktop");
  // The cache line for audio/flac names mpv.desktop alone, and no other entry lists the type, so
  // the last resort finds nothing either.
  EXPECT_FALSE(default_application("audio/flac", {"mpv.desktop"}));
  fs::remove(tmp / "data/applications/mine.desktop");
  // The user's own choice is explicit.
  fs::create_directories(tmp / "config");
  // aaa.desktop does not list audio/flac among its own types, and the system's cache names
  // mpv.desktop for it: the user's line must win over both.
  write_file(tmp / "config/mimeapps.list", "[Default Applications]\naudio/flac=aaa.desktop;\n");
  d = default_application("audio/flac");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->desktop_id, "aaa.desktop");
  EXPECT_TRUE(d->explicit_choice);
  EXPECT_EQ(xdg_mime("audio/flac"), "aaa.desktop");
  // Pinned, the implicit default survives a user entry that lists the type (what a user cache would make).
  ASSERT_TRUE(pin_default_applications({{"video/mp4", "mpv.desktop"}}).ok);
  // Recreates the situation the pin is meant for: an entry in the user's folder and a cache there
  // that names it, which would be read before the system's cache. The pinned line in mimeapps.list
  // is read earlier still.
  app(tmp / "data", "tarv.desktop", "video/mp4;");
  write_file(tmp / "data/applications/mimeinfo.cache", "[MIME Cache]\nvideo/mp4=tarv.desktop;\n");
  EXPECT_EQ(xdg_mime("video/mp4"), "mpv.desktop");
  EXPECT_EQ(read_file(tmp / "config/mimeapps.list"),
            "[Default Applications]\naudio/flac=aaa.desktop;\nvideo/mp4=mpv.desktop;\n");
  // Only the cache goes. The entry file tarv.desktop stays in the user's folder, and the
  // association checks below need it there, since GIO lists only applications whose entry it can
  // load.
  forget_in_user_mime_cache("tarv.desktop");
  EXPECT_FALSE(fs::exists(tmp / "data/applications/mimeinfo.cache"));
  // Offered through an added association: GIO lists the entry, xdg-mime's default stays; taken back, the user's
  // file is as it was.
  fs::remove(tmp / "config/mimeapps.list");
  // Written afresh without the pinned video/mp4 line, so that the default now comes from the
  // system's cache and the effect of the association can be seen on its own.
  write_file(tmp / "config/mimeapps.list", "[Default Applications]\naudio/flac=aaa.desktop;\n");
  write_file(tmp / "system/applications/mimeinfo.cache", "[MIME Cache]\nvideo/mp4=mpv.desktop;aaa.desktop;\n");
  MimeDefaults offered;
  // The lines written are collected in "offered", and the same list goes to remove_associations,
  // so only what was added here is taken back.
  ASSERT_TRUE(add_associations({{"video/mp4", "tarv.desktop"}}, &offered).ok);
  EXPECT_EQ(offered, (MimeDefaults{{"video/mp4", "tarv.desktop"}}));
  EXPECT_EQ(xdg_mime("video/mp4"), "mpv.desktop");
  // The fixed locale keeps translated wording out of the output. Applications are listed one to a
  // line after a tab, so the search matches a whole line and not part of a longer name.
  auto gio = run_capture({"gio", "mime", "video/mp4"}, 20, {{"LC_ALL", "C.UTF-8"}});
  EXPECT_NE(gio.output.find("\ttarv.desktop\n"), std::string::npos) << gio.output;
  EXPECT_EQ(gio_default_application("video/mp4"), "tarv.desktop") << "an added association leads GIO's default";
  ASSERT_TRUE(remove_associations(offered).ok);
  EXPECT_EQ(read_file(tmp / "config/mimeapps.list"), "[Default Applications]\naudio/flac=aaa.desktop;\n");
  // With the association gone, GIO's answer returns to the first entry of the system's cache line,
  // the same one xdg-mime gave throughout.
  EXPECT_EQ(gio_default_application("video/mp4"), "mpv.desktop");
  EXPECT_EQ(gio_default_application("image/x-none"), std::nullopt);
}

TEST(SystemTheme, GsettingsThenKdeglobals) {
  tarv::testing::TempDir tmp;
  EnvGuard env;
  fs::create_directories(tmp / "bin");
  // PATH holds this one folder, so an installed gsettings can't answer in place of the script. The
  // fixtures that print a value manage with the shell's built-in commands.
  env.set("PATH", (tmp / "bin").string());
  env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  fs::create_directories(tmp / "cfg");
  const std::string dark_kde = "[Colors:Window]\nBackgroundNormal=35,38,41\n";
  // A preference for dark or light settles the matter, while 'default' passes it on to the KDE
  // palette: 35,38,41 averages 38, below 128, so dark, and 239,240,241 averages 240, so light.
  // What counts is the text on standard output: "dark" on the error stream is ignored, and
  // 'prefer-dark' holds even with exit code 1. With no source at all the answer is light.
  struct {
    std::optional<std::string> gsettings;  // script body, none = not installed
    std::optional<std::string> kdeglobals;
    std::string theme;
  } cases[] = {
      {"echo \"'prefer-dark'\"", dark_kde, "dark"},
      {"echo \"'prefer-dark'\"", std::nullopt, "dark"},
      {"echo \"'default'\"", dark_kde, "dark"},
      {"echo \"'prefer-light'\"", std::nullopt, "light"},
      {"echo dark >&2; exit 1", std::nullopt, "light"},
      {"echo \"'prefer-dark'\"; exit 1", std::nullopt, "dark"},
      {std::nullopt, std::nullopt, "light"},
      {std::nullopt, "[Colors:Window]\nBackgroundNormal=239,240,241\n", "light"},
  };
  for (auto& c : cases) {
    // Both files are cleared first because a row may want either of them absent. Removing a file
    // that isn't there is no error for fs::remove.
    fs::remove(tmp / "bin/gsettings");
    fs::remove(tmp / "cfg/kdeglobals");
    if (c.gsettings) write_script(tmp / "bin/gsettings", *c.gsettings + "\n");
    if (c.kdeglobals) write_file(tmp / "cfg/kdeglobals", *c.kdeglobals);
    EXPECT_EQ(system_theme(), c.theme) << c.gsettings.value_or("(none)") << " / " << c.kdeglobals.value_or("(none)");
  }
  // A hanging gsettings is abandoned after its 3 s and the palette decides.
  write_script(tmp / "bin/gsettings", "exec sleep 30\n");
  write_file(tmp / "cfg/kdeglobals", dark_kde);
  EXPECT_EQ(system_theme(), "dark");
  // XDG_CONFIG_HOME empty: .config in the home folder.
  fs::remove(tmp / "bin/gsettings");
  // Empty again means unset: the palette must be found through HOME, in a folder the earlier rows
  // did not use.
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", (tmp / "home").string());
  fs::create_directories(tmp / "home/.config");
  write_file(tmp / "home/.config/kdeglobals", dark_kde);
  EXPECT_EQ(system_theme(), "dark");
}

// The fixtures probe where a simple reader would part from configparser. 127,128,128 averages
// 127.67 and is dark, while 128,128,128 is not below 128 and is light. Option names ignore case
// but section names don't. A repeated section overrides the earlier one, and [DEFAULT] supplies
// missing keys. An indented line continues the value, so "5,5," followed by "5" is dark, but
// "5,5,5" followed by "continued" is no number and falls back to light.
TEST(SystemTheme, KdeglobalsDecisionMatchesConfigparser) {
  const std::vector<std::string> fixtures = {
      "[Colors:Window]\nBackgroundNormal=127,128,128\n",
      "[Colors:Window]\nBackgroundNormal=128,128,128\n",
      "[Colors:Window]\nBackgroundNormal=10,10,10,255\n",
      "[Colors:Window]\nBackgroundNormal=10,10\n",
      "[Colors:Window]\nBackgroundNormal=a,b,c\n",
      "stray line\n[Colors:Window]\nBackgroundNormal=1,1,1\n",
      "[Colors:Window]\nbackgroundnormal = 1 , 2 , 3\n",
      "[colors:window]\nBackgroundNormal=1,1,1\n",
      "[Colors:Window]\nBackgroundNormal=200,200,200\n[Colors:Window]\nBackgroundNormal=1,1,1\n",
      "[General]\nName=x\n\n# comment\n; other\n[Colors:Window]\nBackgroundNormal: 5,5,5\n",
      "[Colors:Window]\nBackgroundNormal=5,5,\n  5\n",
      "[Colors:Window]\nBackgroundNormal=5,5,5\n  continued\n",
      "[Colors:Window]\nnot a key line\nBackgroundNormal=5,5,5\n",
      "[Colors:Window]\nBackgroundNormal=+5, 1_0 ,5\n",
      "[Colors:Window]\nBackgroundNormal=100%,1,1\n",
      "[DEFAULT]\nBackgroundNormal=1,1,1\n[Colors:Window]\nOther=1\n",
      "[Colors:Window]\r\nBackgroundNormal=1,1,1\r\n",
      "[Colors:Window]\n=5\n",
      "",
      "[Colors:Window]\nBackgroundNormal=\n",
  };
  // The fixtures travel as one JSON array on standard input, so a single Python process decides
  // them all and line breaks need no quoting.
  tarv::Json arr = tarv::Json::array();
  for (auto& f : fixtures) arr.push_back(f);
  // The same decision written with Python's configparser, as the original reads it.
  std::string expected = tarv::testing::python(R"(
import configparser, json, sys
out = []
for text in json.load(sys.stdin):
    try:
        cp = configparser.ConfigParser(interpolation=None, strict=False)
        cp.read_string(text)
        v = cp.get("Colors:Window", "BackgroundNormal", fallback="")
        parts = [int(x) for x in v.split(",")[:3]]
        out.append("dark" if len(parts) == 3 and sum(parts) / 3 < 128 else "light")
    except Exception:
        out.append("light")
print(json.dumps(out))
)",
                                               tarv::foundation::py_dumps(arr));
  // The answers are gathered in the order of the fixtures and compared as one text. The newline
  // added below is the one Python's print puts at the end.
  tarv::Json got = tarv::Json::array();
  for (auto& f : fixtures) got.push_back(kde_theme(f));
  EXPECT_EQ(tarv::foundation::py_dumps(got) + "\n", expected);
}

// The fake programs are added one after the other, which shows the order of choice: nothing
// installed, then gdbus alone, then notify-send as soon as it exists.
TEST(Notifications, RecordedNotifySendAndGdbus) {
  tarv::testing::TempDir tmp;
  EnvGuard env;
  fs::create_directories(tmp / "bin");
  env.set("PATH", (tmp / "bin").string());
  const fs::path log = tmp / "argv";
  // Records each argument on its own NUL-terminated record.
  const std::string recorder = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + log.string() + "'\n";
  // Empty arguments must survive the reading, since the gdbus call passes an empty string as its
  // icon. Each recorded run truncates the file, so only the latest call is seen.
  auto recorded = [&] {
    std::vector<std::string> args;
    std::string data = read_file(log), cur;
    for (char c : data) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return args;
  };

  EXPECT_FALSE(notify("t", "m")) << "neither program installed";

  write_script(tmp / "bin/gdbus", recorder);
  // gdbus parses its parameters as GVariant text, so title and message are put in single quotes
  // with quotes and backslashes escaped. The opening quote also keeps "-it's" from looking like an
  // option, and "int32 -1" carries its type for the same reason. The limit of 5 given here does
  // not show up in the call.
  ASSERT_TRUE(notify("-it's \\ done", "--body 'x'", "", 5));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.Notifications",
                                                  "--object-path", "/org/freedesktop/Notifications", "--method",
                                                  "org.freedesktop.Notifications.Notify", "Tarv", "0", "",
                                                  "'-it\\'s \\\\ done'", "'--body \\'x\\''", "[]", "{}", "int32 -1"}));

  write_script(tmp / "bin/notify-send", recorder);
  // notify-send takes the texts as they are, without quoting. The "--" ends its options, so a
  // title or message that begins with a dash is still read as text.
  ASSERT_TRUE(notify("-title", "-m \"q\" \\", "/icons/tarv.png"));
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{"--app-name=Tarv", "--icon=/icons/tarv.png", "--", "-title", "-m \"q\" \\"}));
  ASSERT_TRUE(notify("t", "m"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--app-name=Tarv", "--", "t", "m"}));

  // The working gdbus script is still in the folder, so this also shows that a failed notify-send
  // is reported and not retried through gdbus.
  write_script(tmp / "bin/notify-send", "exit 1\n");
  EXPECT_FALSE(notify("t", "m"));
  write_script(tmp / "bin/notify-send", "exec sleep 30\n");
  EXPECT_FALSE(notify("t", "m", "", 0.3));
  EXPECT_FALSE(toasts_enabled()) << "no native toasts off Windows";
}

// These functions take the registry as a parameter, so the Windows logic can be checked on any
// system against the in-memory one.
TEST(Registry, AutostartThemeAndToastsOverTheRegistryInterface) {
  MemoryRegistry reg;
  EXPECT_FALSE(get_autostart_reg(reg, "Tarv"));
  EXPECT_TRUE(set_autostart_reg(reg, "Tarv", std::nullopt).ok) << "missing key: removal is success";
  // The quotes belong to the stored command: the path contains a space, and the value must come
  // back exactly as given. Value names ignore case, hence the lookup as "tarv".
  ASSERT_TRUE(set_autostart_reg(reg, "Tarv", std::string("\"C:\\Program Files\\Tarv\\Tarv.exe\" --tray")).ok);
  EXPECT_TRUE(get_autostart_reg(reg, "tarv"));
  EXPECT_EQ(get_autostart_command_reg(reg, "Tarv"), "\"C:\\Program Files\\Tarv\\Tarv.exe\" --tray");
  ASSERT_TRUE(set_autostart_reg(reg, "Tarv", std::string("")).ok);
  EXPECT_FALSE(get_autostart_reg(reg, "Tarv")) << "an empty value is no entry";
  EXPECT_FALSE(get_autostart_command_reg(reg, "Tarv"));
  ASSERT_TRUE(set_autostart_reg(reg, "Tarv", std::nullopt).ok);
  // The query gives either a value, the first alternative, or an error. Index 0 would mean that
  // the value survived the removal.
  EXPECT_FALSE(reg.query_value(RegRoot::CurrentUser, RUN_KEY_PATH, "Tarv").index() == 0);
  // From here access to the key is refused. The failure must reach the caller as a result with the
  // system's error number, 5 for access denied, and not as an exception.
  reg.deny(RegRoot::CurrentUser, RUN_KEY_PATH);
  auto refused = set_autostart_reg(reg, "Tarv", std::string("x"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("[WinError 5]"), std::string::npos);

  // Only a stored 0 means dark. A missing value, 1, and even an unexpected 7 all mean light.
  struct {
    std::optional<RegValue> value;
    std::string theme;
  } themes[] = {{std::nullopt, "light"},
                {RegValue{RegValue::Type::Dword, "", 1, ""}, "light"},
                {RegValue{RegValue::Type::Dword, "", 0, ""}, "dark"},
                {RegValue{RegValue::Type::Dword, "", 7, ""}, "light"}};
  for (auto& t : themes) {
    MemoryRegistry r;
    if (t.value) r.set_value(RegRoot::CurrentUser, _THEME_KEY_PATH, "AppsUseLightTheme", *t.value);
    EXPECT_EQ(system_theme_reg(r), t.theme);
  }

  // Toasts count as enabled unless the value says zero, either as a number or as the text "0". A
  // text that is no number, such as "off", leaves them enabled.
  struct {
    std::optional<RegValue> value;
    bool enabled;
  } toasts[] = {{std::nullopt, true},
                {RegValue{RegValue::Type::Dword, "", 0, ""}, false},
                {RegValue{RegValue::Type::Dword, "", 1, ""}, true},
                {RegValue{RegValue::Type::String, "0", 0, ""}, false},
                {RegValue{RegValue::Type::String, "off", 0, ""}, true}};
  for (auto& t : toasts) {
    MemoryRegistry r;
    if (t.value) r.set_value(RegRoot::CurrentUser, _PUSH_NOTIFICATIONS_KEY_PATH, "ToastEnabled", *t.value);
    EXPECT_EQ(toasts_enabled_reg(r), t.enabled);
  }

  EXPECT_EQ(aumid_key_path("Tarv.Tarv"), "Software\\Classes\\AppUserModelId\\Tarv.Tarv");
  MemoryRegistry r;
  // The result is an optional error, so false means success. Registering the same id again
  // replaces the display name, but an empty icon must not erase the one already stored.
  ASSERT_FALSE(register_toast_aumid(r, "Tarv.Tarv", "Tarv", "C:\\icon.png", "FF2B2B2B"));
  ASSERT_FALSE(register_toast_aumid(r, "Tarv.Tarv", "Tarv 2", "", "FF000000"));
  auto icon = r.query_value(RegRoot::CurrentUser, aumid_key_path("Tarv.Tarv"), "IconUri");
  EXPECT_EQ(std::get<RegValue>(icon).text, "C:\\icon.png") << "an earlier icon stays when none is given";
  EXPECT_EQ(std::get<RegValue>(r.query_value(RegRoot::CurrentUser, aumid_key_path("Tarv.Tarv"), "DisplayName")).text,
            "Tarv 2");
  // The key is denied before it exists, so it is the registration itself that gets refused. The
  // numeric code must be passed on, not just a message.
  r.deny(RegRoot::CurrentUser, aumid_key_path("X.Y"));
  auto err = register_toast_aumid(r, "X.Y", "X", "", "FF000000");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, REG_ERROR_ACCESS_DENIED);
}

TEST(Registry, CleanUpPrimitives) {
  const std::string app = "Software\\Classes\\Applications\\Tarv.exe";
  // delete_keys works through its list in the order given, and a key that still has subkeys is not
  // deleted. Callers must therefore list the deepest key first.
  const std::vector<std::string> deepest_first{app + "\\shell\\open\\command", app + "\\shell\\open", app + "\\shell",
                                               app};
  {
    MemoryRegistry r;
    r.create_key(RegRoot::CurrentUser, app + "\\shell\\open\\command");
    auto root_first = deepest_first;
    std::reverse(root_first.begin(), root_first.end());
    // From the root down, the first three keys still have children and stay. Only "command", last
    // in the list, can go, and that leaves "open" as the deepest key.
    delete_keys(r, root_first);
    EXPECT_FALSE(r.has_key(RegRoot::CurrentUser, app + "\\shell\\open\\command"));
    EXPECT_TRUE(r.has_key(RegRoot::CurrentUser, app + "\\shell\\open"));
    delete_keys(r, {"Software\\Missing"});
    // The first path is already gone by now. A missing key must not stop the run, or the three
    // above it would be left behind.
    delete_keys(r, deepest_first);
    EXPECT_FALSE(r.has_key(RegRoot::CurrentUser, app));
  }
  {
    // Branches of different depth, with values on the keys, so the recursion has to deal with
    // leaves, intermediate keys and stored data alike.
    MemoryRegistry r;
    const std::string root = "Software\\Classes\\Applications\\Old.exe";
    for (auto sub : {"\\a\\a1\\a11", "\\a\\a2", "\\b\\b1\\b11", "\\c"}) {
      r.create_key(RegRoot::CurrentUser, root + sub);
      r.set_string(RegRoot::CurrentUser, root + sub, "v", "1");
    }
    r.set_string(RegRoot::CurrentUser, root, "v", "1");
    EXPECT_FALSE(delete_reg_tree(r, root + "\\missing"));
    r.deny(RegRoot::CurrentUser, root + "\\b\\b1\\b11");
    // One refused key does not stop the rest: branches "a" and "c" go completely, while "b\b1\b11"
    // stays and so keeps its parents up to the root. The result is still true, so it doesn't tell
    // whether the whole tree is gone: callers who need to know must look at the key.
    EXPECT_TRUE(delete_reg_tree(r, root));
    EXPECT_TRUE(r.has_key(RegRoot::CurrentUser, root + "\\b\\b1\\b11"));
    EXPECT_TRUE(r.has_key(RegRoot::CurrentUser, root));
    EXPECT_FALSE(r.has_key(RegRoot::CurrentUser, root + "\\a"));
    EXPECT_FALSE(r.has_key(RegRoot::CurrentUser, root + "\\c"));
    // Without a refusal the root goes too, but nothing above it: the Applications key that holds
    // it has to remain for other programs.
    MemoryRegistry whole;
    whole.create_key(RegRoot::CurrentUser, root + "\\x\\y\\z");
    EXPECT_TRUE(delete_reg_tree(whole, root));
    EXPECT_FALSE(whole.has_key(RegRoot::CurrentUser, root));
    EXPECT_TRUE(whole.has_key(RegRoot::CurrentUser, "Software\\Classes\\Applications"));
  }
  {
    MemoryRegistry r;
    // The Run key doesn't exist yet at this point, and below the value is deleted twice: a missing
    // key and a missing value are both accepted silently. The neighbouring value must be left
    // untouched.
    delete_run_value(r, "Quarnel Downloader");
    r.set_string(RegRoot::CurrentUser, RUN_KEY_PATH, "Quarnel Downloader", "x");
    r.set_string(RegRoot::CurrentUser, RUN_KEY_PATH, "Other", "y");
    delete_run_value(r, "Quarnel Downloader");
    delete_run_value(r, "Quarnel Downloader");
    EXPECT_FALSE(get_autostart_reg(r, "Quarnel Downloader"));
    EXPECT_TRUE(get_autostart_reg(r, "Other"));
  }
}
