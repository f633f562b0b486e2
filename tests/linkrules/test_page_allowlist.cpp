// The allowlist of the page's command text (linkrules/page_commands). Every command the page and the
// browser extension build today is taken from the page's own builders (node runs ui/tests/pageCommands.test.ts,
// which writes them out) and must be accepted; every hostile form of the last rounds, and their kin, must be
// refused with the option named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/child.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "linkrules/page_commands.h"
#include "test_support/test_support.h"

namespace fs = std::filesystem;
using namespace tarv::linkrules;
using tarv::Json;

namespace {

// Builds the rules the tests share, with a fixed environment so that expansion never depends on
// the machine running them. The two flags go opposite ways: POSIX rules also check where a folder
// really lies on disk, while Windows rules leave that check off. The one private folder can be
// replaced, which the test with real folders does.
PageCommandRules rules_for(bool windows, const fs::path& data = "/var/lib/tarv-test-data") {
  PageCommandRules r;
  r.windows = windows;
  r.check_real_places = !windows;
  r.private_folders = {data};
  // The lambda takes windows by value because the returned rules keep it after this function's
  // parameter is gone. A name outside these four gives nullopt, an unset variable, and the
  // template table relies on that: "$NOPE/x" must come back unchanged.
  r.getenv = [windows](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME" || name == "USERPROFILE") return windows ? "C:\\Users\\u" : "/home/u";
    if (name == "APPDATA") return "C:\\Users\\u\\AppData\\Roaming";
    if (name == "XDG_CONFIG_HOME") return "/home/u/.config";
    return std::nullopt;
  };
  return r;
}

// Runs the page's own test under node with TARV_PAGE_COMMAND_TABLE naming a file in a temporary
// folder, then parses what was written there. The table is returned by value, so it outlives the
// folder, which goes when dir leaves scope.
Json page_table() {
  tarv::testing::TempDir dir;
  const fs::path out = dir / "page_commands.json";
  // The vitest path and the test path are relative, so they resolve only from the ui folder given
  // as the last argument.
  tarv::testing::Child node(
      {TARV_NODE, "node_modules/vitest/vitest.mjs", "run", "--reporter=dot", "tests/pageCommands.test.ts"},
      {{"TARV_PAGE_COMMAND_TABLE", out.string()}}, "", std::string(TARV_SOURCE_DIR) + "/ui");
  node.wait_exit();
  // EXPECT rather than ASSERT, since an ASSERT can only return from a void function and this one
  // returns a table. The run goes on after a missing file, with node's output shown as the reason.
  EXPECT_TRUE(fs::exists(out)) << node.output();
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // Empty text is not valid JSON, so a missing or empty file is read as "{}". The caller then
  // stops at its check for "commands" with a plain test failure instead of a parse error.
  return Json::parse(ss.str().empty() ? "{}" : ss.str());
}

}  // namespace

TEST(PageAllowlist, EveryCommandThePageAndTheExtensionBuildIsAccepted) {
  const Json table = page_table();
  ASSERT_TRUE(table.contains("commands"));
  // A short table would let the loop below pass while checking little or nothing, so a floor is
  // set on its size. Page changes that bring the count to 300 or below fail here.
  ASSERT_GT(table["commands"].size(), 300u);
  size_t windows = 0, extension = 0;
  for (const auto& c : table["commands"]) {
    const std::string name = c["name"], command = c["command"];
    const bool win = c["windows"];
    windows += win;
    // rfind with start position 0 can only match at the beginning, so this is a prefix test; the
    // bool adds 0 or 1 to the count, as win does above.
    extension += name.rfind("extension", 0) == 0;
    // Each command is judged by the rules of the platform it was built for. An empty optional
    // means accepted, so the message below is read only when there is a refusal.
    auto refused = page_job_refusal(command, rules_for(win));
    EXPECT_FALSE(refused.has_value()) << name << "\n  " << command
                                      << "\n  refused: " << (refused ? refused->message() : "");
  }
  // Both kinds must really occur in the table. Without these floors a builder that stopped writing
  // Windows or extension commands would go unnoticed, as the remaining ones would still be
  // accepted.
  EXPECT_GT(windows, 10u);
  EXPECT_GT(extension, 5u);
}

// The hostile forms, one job command each, with the option the refusal names.
TEST(PageAllowlist, HostileFormsAreRefusedNamingTheOption) {
  // The start of a download with an output template that is accepted by itself, as the check of
  // page_ytdlp_refusal near the end shows. It ends in a space so that a row can append one more
  // option, and the refusal then has to come from that addition.
  const std::string dl = "yt-dlp -o \"/home/u/Videos/%(title)s.%(ext)s\" ";
  const std::string link = "\"https://x.org/v\"";
  // The temporary name shared by both phases in media: the download writes it with -o and the
  // encode reads it with -i. Rows further down break this tie, for example by having the encode
  // read /home/u/other.mp4, which must be refused under "-i".
  const std::string src = "/home/u/Videos/__temp_media_abc.%(ext)s";
  const std::string media =
      "yt-dlp -f \"bv*+ba/b\" -o \"" + src + "\" " + link + " |URL_MEDIA_PIPELINE| ffmpeg -y -i \"" + src + "\" ";
  const std::string conv = "ffmpeg -n -i \"/home/u/in.mov\" ";
  struct Case {
    std::string command, option;
  } cases[] = {
      // N1: writes of any file, side files, expanded variables.
      {"yt-dlp --force-overwrites -o \"~/.bashrc\" " + link, "--force-overwrites"},
      {"yt-dlp -o \"~/.bashrc\" " + link, "-o"},
      {"yt-dlp -o /home/u/.config/autostart/x.desktop " + link, "-o"},
      {"yt-dlp -o \"/home/u/.config/autostart/%(title)s.%(ext)s\" " + link, "-o"},
      {dl + "-o \"thumbnail,infojson:/home/u/.profile\" " + link, "-o"},
      {dl + "-o \"infojson:$HOME/.profile\" " + link, "-o"},
      {"yt-dlp -o \"${HOME}/Videos/%(title)s.%(ext)s\" " + link, "-o"},
      {"yt-dlp -o \"$XDG_CONFIG_HOME/%(title)s.%(ext)s\" " + link, "-o"},
      {dl + "-o \"infojson:x\" " + link, "-o"},
      {dl + "-P /home/u " + link, "-P"},
      {dl + "--paths=temp:/tmp " + link, "--paths"},
      {dl + "-io /home/u/.bashrc " + link, "-io"},
      {dl + "--output=/home/u/.profile " + link, "--output"},
      {dl + "--download-archive /home/u/.bashrc " + link, "--download-archive"},
      {"yt-dlp -o \"/home/u/Videos/%(title)s/../../.bashrc\" " + link, "-o"},
      {"yt-dlp -o \"/home/u/Videos/../.local/%(title)s.%(ext)s\" " + link, "-o"},
      {"yt-dlp -o \"/var/lib/tarv-test-data/%(title)s.%(ext)s\" " + link, "-o"},
      {"yt-dlp -o \"/home/u/Videos/100%/%(title)s.%(ext)s\" " + link, "-o"},
      {"yt-dlp -o \"Videos/%(title)s.%(ext)s\" " + link, "-o"},
      {"yt-dlp -o \"/home/u/Videos/%(id)s.%(ext)s\" " + link, "-o"},
      // N4: where requests go.
      {dl + "--proxy http://127.0.0.1:9 --no-check-certificates " + link, "--proxy"},
      {dl + "--no-check-certificates " + link, "--no-check-certificates"},
      {dl + "--prefer-insecure " + link, "--prefer-insecure"},
      {dl + "--geo-verification-proxy http://127.0.0.1:9 " + link, "--geo-verification-proxy"},
      {dl + "--exec \"touch /tmp/x\" " + link, "--exec"},
      {dl + "-psecret " + link, "-p***"},
      {dl + "--password=secret " + link, "--password"},
      {dl + link + " " + link, "https://x.org/v"},
      {dl + "file:///etc/passwd", "file:///etc/passwd"},
      {dl + "-- " + link, "--"},
      {"yt-dlp -f \"-a\" -o \"/home/u/Videos/%(title)s.%(ext)s\" " + link, "-f"},
      // N2: code, scripts and files through ffmpeg.
      {conv + "-af \"ladspa=file=/home/u/Downloads/x.so:plugin=x\" \"/home/u/out.mp4\"", "-af"},
      {conv + "-vf \"lv2=p=urn:x\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"frei0r=filter_name=/tmp/x.so\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"scale=-2:720,movie=/etc/passwd\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"scale=-2:'min(720,ih)';metadata=mode=print:file=/home/u/.bashrc\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"sendcmd=f=/home/u/cmds,scale=-2:720\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"scale=-2:720\\,movie=/etc/passwd\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"scale='-2:720',movie=/x\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-vf \"sws_flags=bicubic;scale=-2:720\" \"/home/u/out.mp4\"", "-vf"},
      {conv + "-c:v libx264 -x264-params pass=1:stats=/home/u/.bashrc \"/home/u/out.mp4\"", "-x264-params"},
      {conv + "-filter_complex_script /home/u/graph.txt \"/home/u/out.mp4\"", "-filter_complex_script"},
      {conv + "-filter_complex \"[0:v]scale=-2:720\" \"/home/u/out.mp4\"", "-filter_complex"},
      {conv + "-passlogfile /home/u/.bashrc \"/home/u/out.mp4\"", "-passlogfile"},
      {conv + "-c:v libx264 -preset \"medium -f data\" \"/home/u/out.mp4\"", "-preset"},
      // The back end's own additions (a source's HDR10 kept, a tone map, a subtitle track's codec) are added
      // after this check: the page may not write them itself.
      {conv + "-c:v libx265 -x265-params \"csv=/home/u/.bashrc:csv-log-level=1\" \"/home/u/out.mp4\"", "-x265-params"},
      {conv + "-c:v:0 libx264 \"/home/u/out.mp4\"", "-c:v:0"},
      {conv + "-pix_fmt:v:0 yuv420p10le \"/home/u/out.mp4\"", "-pix_fmt:v:0"},
      {conv + "-color_primaries bt2020 \"/home/u/out.mp4\"", "-color_primaries"},
      {conv + "-color_trc smpte2084 \"/home/u/out.mp4\"", "-color_trc"},
      {conv + "-colorspace bt2020nc \"/home/u/out.mp4\"", "-colorspace"},
      {conv + "-c:s:0 srt \"/home/u/out.mp4\"", "-c:s:0"},
      {conv + "-vf \"zscale=t=linear,tonemap=hable,zscale=p=709:t=709:m=709,format=yuv420p\" \"/home/u/out.mp4\"",
       "-vf"},
      {conv + "-pix_fmt yuv420p10le \"/home/u/out.mp4\"", "-pix_fmt"},
      {"ffmpeg -n -f lavfi -i \"movie=/etc/passwd\" \"/home/u/out.mp4\"", "-f"},
      {"ffmpeg -n -i \"concat:/a.mp4|/b.mp4\" \"/home/u/out.mp4\"", "-i"},
      {"ffmpeg -n -i \"/home/u/in.mov\" \"/home/u/.bashrc\"", "/home/u/.bashrc"},
      {"ffmpeg -n -i \"/home/u/in.mov\" \"/home/u/.config/autostart/x.mp4\"", "/home/u/.config/autostart/x.mp4"},
      {"ffmpeg -n -i \"/home/u/in.mov\" \"file:/home/u/out.mp4\"", "file:/home/u/out.mp4"},
      {"ffmpeg -n -i \"/home/u/in.mov\" \"/home/u/a.mp4\" \"/home/u/b.mp4\"", "/home/u/a.mp4"},
      // Subtitles as separate files: only subtitle tracks of the source, into the output's name with .srt.
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s srt \"/home/u/.bashrc\"", "/home/u/.bashrc"},
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s srt \"/home/u/.config/out.srt\"", "/home/u/.config/out.srt"},
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s srt \"/home/u/other.srt\"", "/home/u/other.srt"},
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s srt \"/home/u/out.mp4.srt\"", "/home/u/out.mp4.srt"},
      {conv + "\"/home/u/out.mp4\" -map 1:s? -c:s srt \"/home/u/out.srt\"", "-map"},
      {conv + "\"/home/u/out.mp4\" -map 0:v -c:s srt \"/home/u/out.srt\"", "-map"},
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s copy \"/home/u/out.srt\"", "/home/u/out.mp4"},
      {conv + "\"/home/u/out.mp4\" -c:s srt \"/home/u/out.srt\"", "/home/u/out.mp4"},
      {conv + "\"/home/u/out.mp4\" -map 0:s? -c:s srt \"/home/u/out.srt\" \"/home/u/b.mp4\"", "/home/u/out.mp4"},
      {"ffmpeg -n -i \"/home/u/in.mov\" -i \"/home/u/in2.mov\" \"/home/u/b.mp4\"", "-i"},
      {"rm -rf /home/u", "(job)"},
      // N3: a two-phase job whose download names any file.
      {"yt-dlp -o \"/home/u/victim.mp4\" " + link +
           " |URL_MEDIA_PIPELINE| ffmpeg -y -i \"/home/u/victim.mp4\" -c:v copy "
           "\"/home/u/video.mp4\"",
       "-o"},
      {media + "-c:v copy \"/home/u/elsewhere/video.mp4\"", "/home/u/elsewhere/video.mp4"},
      {media + "-c:v copy \"/home/u/Videos/video.mp4\" |URL_MEDIA_PIPELINE| x", "|URL_MEDIA_PIPELINE|"},
      {"yt-dlp -f \"bv*+ba/b\" -o \"" + src + "\" " + link +
           " |URL_MEDIA_PIPELINE| ffmpeg -y -i \"/home/u/other.mp4\" "
           "\"/home/u/Videos/video.mp4\"",
       "-i"},
      {"yt-dlp -f b -o \"/home/u/Videos/__temp_gif_abc_%(title)s.%(ext)s\" " + link +
           " |GIF_PIPELINE|tempprefix=__temp_gif_abc|output=/home/u/.bashrc.gif|fps=15",
       "output"},
      {"yt-dlp -f b -o \"/home/u/Videos/__temp_gif_abc_%(title)s.%(ext)s\" " + link +
           " |GIF_PIPELINE|tempprefix=__temp_gif_abc|output=/home/u/Videos/__temp_gif_abc.gif|dither=none,movie=/x",
       "dither"},
      {"|GIF_LOCAL_PIPELINE|input=/home/u/a.mp4|output=/home/u/a.gif|clip_args=-ss 1 -f data ", "clip_args"},
      {"|GIF_LOCAL_PIPELINE|input=/home/u/a.mp4|output=/home/u/.a.gif", "output"},
      {"|GIF_LOCAL_PIPELINE|input=/home/u/a.mp4|output=/home/u/a.gif|input_path=/x", "input_path"},
      {"|IMAGE_LOCAL_PIPELINE|input=/home/u/a.png|output=/home/u/.config/a.png|container=png", "output"},
      {"|IMAGE_LOCAL_PIPELINE|input=/home/u/a.png|output=/home/u/a.jpg|cleanup_temp_dir=/home/u", "cleanup_temp_dir"},
      {"|IMAGE_LOCAL_PIPELINE|input=/home/u/a.png|output=/home/u/a.jpg|background=white,movie=/x", "background"},
      {"|IMAGE_LOCAL_PIPELINE|input=/home/u/a.png|output=/home/u/a.jpg|background=#0aabff", "background"},
      {"|IMAGE_LOCAL_PIPELINE|input=/home/u/a.png|output=/home/u/a.jpg|background=#0AABFF00", "background"},
      {"yt-dlp -o \"/home/u/Pictures/%(title)s.%(ext)s\" " + link + " |IMAGE_CONVERSION_PIPELINE|output_dir=/home/u",
       "output_dir"},
      {"yt-dlp -f \"bv*/b\" -o \"/home/u/Pictures/%(title)s.%(ext)s\" " + link +
           " |IMAGE_FRAMES_URL_PIPELINE|share=k|suffix=_1_000|output_stem=../x",
       "output_stem"},
      {"|GIF_LOCAL_PIPELINE|input=/a.mp4|output=/b.gif |IMAGE_LOCAL_PIPELINE|input=/x", "|IMAGE_LOCAL_PIPELINE|"},
  };
  // POSIX rules with the default private folder; the row that writes to /var/lib/tarv-test-data
  // depends on that default.
  const auto rules = rules_for(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = page_job_refusal(c.command, rules);
    // Must be an ASSERT, as r is dereferenced next. It leaves the whole test, so the first command
    // wrongly accepted hides the results of the rows after it.
    ASSERT_TRUE(r.has_value()) << "accepted";
    // Being refused is not enough: a row refused for another reason than the one it was written
    // for fails here. Where a command holds two refused options, as in the row with --proxy and
    // --no-check-certificates, the first one is expected.
    EXPECT_EQ(r->option, c.option) << r->message();
    // Two rows carry the password "secret", one glued to -p and one after "--password=". The
    // message must not repeat it; no other row contains the word, so the check can run on all of
    // them.
    EXPECT_EQ(r->message().find("secret"), std::string::npos) << r->message();
  }
  // run_ytdlp and run_ffmpeg read the same lists.
  EXPECT_EQ(
      page_ytdlp_refusal({"-o", "/home/u/Videos/%(title)s.%(ext)s", "--proxy", "http://x", "https://x.org/v"}, rules)
          ->option,
      "--proxy");
  // The same arguments without --proxy pass, which shows that the refusal above came from the
  // proxy and not from the template or the link. These calls take the arguments without the
  // program's name in front.
  EXPECT_FALSE(page_ytdlp_refusal({"-o", "/home/u/Videos/%(title)s.%(ext)s", "https://x.org/v"}, rules).has_value());
  EXPECT_EQ(page_ffmpeg_refusal({"-y", "-i", "/home/u/a.mp4", "-af", "ladspa=f=x", "/home/u/b.mp4"}, rules)->option,
            "-af");
  // The counterpart of the -af refusal: the same input and output with a plain video codec are
  // accepted, so the filter was the cause.
  EXPECT_FALSE(
      page_ffmpeg_refusal({"-y", "-i", "/home/u/a.mp4", "-c:v", "libx264", "/home/u/b.mp4"}, rules).has_value());
}

// Windows page paths are the machine's own drives only: a share, its "\\?\UNC" and "\\.\" forms, a stream and a
// device name are refused as folders, inputs and outputs alike (each would have Tarv open a connection to a
// host, or a device, the page names); drive paths, either separator, pass.
TEST(PageAllowlist, WindowsPagePathsAreLocalDrivesOnly) {
  const auto rules = rules_for(true);
  // Two plain drive paths that serve as the good half of each ffmpeg command below, so that a
  // refusal can only come from the path under test.
  const std::string out = "C:\\Users\\u\\Videos\\o.mp4", in = "C:\\Users\\u\\Videos\\a.mp4";
  // Some of these look local and are still refused. "\\?\C:\" and "\\.\C:\" name a drive through a
  // prefix, "C:relative" depends on the drive's current folder, NUL.mp4 is a device despite its
  // extension, and com1 counts even as a folder in the middle of a path.
  const std::vector<std::string> not_local = {
      "\\\\host\\share\\a.mp4",         "//host/share/a.mp4",
      "\\\\?\\UNC\\host\\share\\a.mp4", "\\\\?\\C:\\Users\\u\\a.mp4",
      "\\\\.\\C:\\Users\\u\\a.mp4",     "\\\\.\\pipe\\x.mp4",
      "C:\\Users\\u\\Videos\\NUL.mp4",  "C:\\Users\\u\\com1\\a.mp4",
      "C:\\Users\\u\\Videos\\a.mp4:s",  "C:relative\\a.mp4",
  };
  for (const auto& p : not_local) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(tarv::foundation::is_local_drive_path(p));
    // The path is tried first as input and then as output, because an input is opened too: a check
    // on outputs alone would still let a share be contacted.
    EXPECT_TRUE(page_ffmpeg_refusal({"-n", "-i", p, out}, rules).has_value());
    EXPECT_TRUE(page_ffmpeg_refusal({"-n", "-i", in, p}, rules).has_value());
    // The same path given as a single output file, outside any command line, must meet the same
    // rule.
    EXPECT_TRUE(output_file_refusal("outputPath", p, "", rules).has_value());
  }
  // Folders are judged without a file name, so the device name LPT1 and the stream suffix ":s"
  // stand in the last part here.
  for (const std::string folder :
       {"\\\\host\\share", "\\\\?\\UNC\\host\\share\\Videos", "\\\\.\\C:\\x", "C:\\Users\\u\\LPT1", "C:\\x:s"})
    EXPECT_TRUE(output_folder_problem(folder, rules).has_value()) << folder;
  // Near misses that must pass: forward slashes, a blank in the name, a lower-case drive letter,
  // and console.mp4, which merely begins with the device name CON.
  for (const std::string p : {"C:\\Users\\u\\Videos\\a.mp4", "D:/Films/a b.mp4", "z:\\x\\console.mp4"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(tarv::foundation::is_local_drive_path(p));
    EXPECT_FALSE(page_ffmpeg_refusal({"-n", "-i", p, out}, rules).has_value());
  }
}

// Folders on disk: a link into a hidden folder, the program's own data, and a real folder that is fine.
TEST(PageAllowlist, TheRealPlaceOfAFolderCounts) {
  // This test needs real folders and links, since its rules look at the disk; the paths of the
  // other tests are only text.
  tarv::testing::TempDir home;
  fs::create_directories(home / ".config" / "autostart");
  fs::create_directories(home / "data");
  fs::create_directories(home / "Videos");
  // Neither link shows its target in its own path: Videos/shortcut has no hidden part and
  // Videos/appdata lies outside data. They can be refused only by following the link to the real
  // folder, so the targets have to exist first.
  fs::create_directory_symlink(home / ".config" / "autostart", home / "Videos" / "shortcut");
  fs::create_directory_symlink(home / "data", home / "Videos" / "appdata");
  // The private folder is now the data folder made above, in place of the default, so that a link
  // can really lead into it.
  const auto rules = rules_for(false, home / "data");
  auto cmd = [&](const fs::path& folder) {
    return "yt-dlp -o \"" + (folder / "%(title)s.%(ext)s").string() + "\" \"https://x.org/v\"";
  };
  // The plain folder has to pass: it shows that the temporary place and the command's shape are
  // acceptable, so the refusals that follow are due to the folder.
  EXPECT_FALSE(page_job_refusal(cmd(home / "Videos"), rules).has_value());
  EXPECT_TRUE(page_job_refusal(cmd(home / "Videos" / "shortcut"), rules).has_value());
  EXPECT_TRUE(page_job_refusal(cmd(home / "Videos" / "appdata"), rules).has_value());
  // data/sub is never created. A folder that does not exist yet must still be recognised as lying
  // inside the private one.
  EXPECT_TRUE(page_job_refusal(cmd(home / "data" / "sub"), rules).has_value());
}

// A template is expanded before its folder can be judged, so any difference from yt-dlp would mean
// checking one path and writing another. The expected texts are checked twice: against this table,
// and for the POSIX rows against Python's own functions.
TEST(PageAllowlist, TemplatesExpandAsYtdlpExpandsThem) {
  const auto posix = rules_for(false), windows = rules_for(true);
  struct Case {
    std::string in, out;
    bool windows;
  } cases[] = {
      {"/a/%(title)s.%(ext)s", "/a/%(title)s.%(ext)s", false},
      {"~/x", "/home/u/x", false},
      {"~", "/home/u", false},
      {"~other/x", "~other/x", false},
      {"$HOME/x", "/home/u/x", false},
      {"${HOME}/x", "/home/u/x", false},
      {"$$HOME/x", "$/home/u/x", false},  // yt-dlp keeps "$$" whole, then the "$HOME" after it expands
      {"$NOPE/x", "$NOPE/x", false},
      {"${NOPE/x", "${NOPE/x", false},
      {"/a/100%%/$", "/a/100%%/$", false},
      {"C:\\%APPDATA%\\x", "C:\\C:\\Users\\u\\AppData\\Roaming\\x", true},
      {"C:\\%%APPDATA%%\\x", "C:\\%%APPDATA%%\\x", true},
      {"C:\\'%APPDATA%'\\x", "C:\\'%APPDATA%'\\x", true},
      {"C:\\$APPDATA\\x", "C:\\C:\\Users\\u\\AppData\\Roaming\\x", true},
      {"C:\\%(title)s.%(ext)s", "C:\\%(title)s.%(ext)s", true},
      {"~\\x", "C:\\Users\\u\\x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ytdlp_expand_template(c.in, c.windows ? windows : posix), c.out) << c.in;
  // The POSIX forms against yt-dlp's own steps run by python3 (its separator trick, expanduser, expandvars).
  std::string input;
  // Keeps the POSIX inputs in the order they are sent, as the answers are matched to them by
  // index. They go one to a line, so a POSIX row must not contain a line break.
  std::vector<std::string> texts;
  for (const auto& c : cases)
    if (!c.windows) {
      texts.push_back(c.in);
      input += c.in + "\n";
    }
  // Python's environment is cleared to the values that rules_for gives, or the two sides could
  // differ by machine. The separator keeps doubled signs apart: "$$HOME/x" becomes "$SEPX$HOME/x",
  // SEPX is unset and stays, $HOME expands, and removing SEPX leaves "$/home/u/x".
  const std::string oracle = tarv::testing::python(
      "import os, sys\n"
      "os.environ.clear(); os.environ.update(HOME='/home/u', XDG_CONFIG_HOME='/home/u/.config')\n"
      "for t in sys.stdin.read().splitlines():\n"
      "    o = t.replace('%%', '%SEPX%').replace('$$', '$SEPX$')\n"
      "    print(os.path.expandvars(os.path.expanduser(o)).replace('SEPX', ''))\n",
      input);
  std::vector<std::string> expected;
  // nl is set in the condition, before its first use. Each print ends its line with a line break,
  // so the last answer is kept too.
  for (size_t at = 0, nl; (nl = oracle.find('\n', at)) != std::string::npos; at = nl + 1)
    expected.push_back(oracle.substr(at, nl - at));
  // Has to stop the test, since the loop below indexes expected by the position in texts. If
  // Python fails, its output is shown.
  ASSERT_EQ(expected.size(), texts.size()) << oracle;
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ytdlp_expand_template(texts[i], posix), expected[i]) << texts[i];
}

TEST(PageAllowlist, FilterGraphsAreReadAsFfmpegReadsThem) {
  // A comma ends a filter unless quoted or escaped. In "scale=-2:min(720,ih)" it therefore starts
  // a second filter named "ih)", while the quoted form stays one. "scale=1\,2,movie=x" splits only
  // at its second comma. Link labels such as "[0:v]", the instance name after "@" and blanks
  // around a name are not part of it.
  struct Case {
    std::string graph;
    std::vector<std::string> names;  // empty: unreadable
  } cases[] = {
      {"scale=-2:'min(720,ih)'", {"scale"}},
      {"scale=-2:min(720,ih)", {"scale", "ih)"}},
      {"scale=-2:'min(720,ih)',format=nv12,hwupload", {"scale", "format", "hwupload"}},
      {"[0:v]scale=1:2[a];[a]movie=x[b]", {"scale", "movie"}},
      {"scale@one=1:2", {"scale"}},
      {"scale=1\\,2,movie=x", {"scale", "movie"}},
      {"  scale = 1 , movie=x", {"scale", "movie"}},
      {"scale=1,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A graph that cannot be read gives no value and leaves names empty, which is what the rows
    // for a trailing comma and an empty text expect.
    auto f = ffmpeg_graph_filters(c.graph);
    std::vector<std::string> names;
    if (f)
      for (const auto& x : *f) names.push_back(x.name);
    EXPECT_EQ(names, c.names) << c.graph;
  }
  auto quoted = ffmpeg_graph_filters("scale=w='min(1,2)':h=3");
  ASSERT_TRUE(quoted.has_value());
  // args is the text with its quotes taken off, and the comma inside them has not split it. Rules
  // on a filter's arguments thus see the value that ffmpeg would use.
  EXPECT_EQ((*quoted)[0].args, "w=min(1,2):h=3");
}

TEST(PageAllowlist, GalleryDlRunsHoldTheApplicationsOptionsOnly) {
  // One accepted run with each option in a permitted form, closed by "--" and a single link. In
  // the -f value the doubled braces are literal text, the form gallery_dl_filename produces for a
  // title with braces.
  const std::vector<std::string> ok = {"-D",        "/home/u/Pictures",
                                       "-o",        "quoted=true",
                                       "--range",   "2",
                                       "-f",        "A {{title}}{num:? #//}.{extension}",
                                       "--cookies", "/tmp/c.txt",
                                       "--",        "https://x.org/p/1"};
  EXPECT_FALSE(gallery_dl_args_refusal(ok).has_value());
  // An allowed option is refused when its value is not: "-o" passes with quoted=true but not with
  // a log file path, and "-f" may not read _env. Both two links after "--" and no "--" at all are
  // reported as "--".
  struct Case {
    std::vector<std::string> args;
    std::string option;
  } cases[] = {
      {{"--range", "1;touch x", "--", "https://x.org/p"}, "--range"},
      {{"-f", "{_env[HOME]}.{extension}", "--", "https://x.org/p"}, "-f"},
      {{"-o", "output.logfile.path=/home/u/.bashrc", "--", "https://x.org/p"}, "-o"},
      {{"--exec", "touch x", "--", "https://x.org/p"}, "--exec"},
      {{"-D", "/x", "--", "https://x.org/p", "https://y.org"}, "--"},
      {{"-D", "/x"}, "--"},
  };
  for (const auto& c : cases) {
    auto r = gallery_dl_args_refusal(c.args);
    ASSERT_TRUE(r.has_value()) << c.option;
    EXPECT_EQ(r->option, c.option);
  }
  // The range check by itself: numbers, spans and commas pass, a blank does not.
  EXPECT_FALSE(gallery_range_refusal("1-5,8").has_value());
  EXPECT_TRUE(gallery_range_refusal("1 2").has_value());
}
