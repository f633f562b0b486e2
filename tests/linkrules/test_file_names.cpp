// The name of a finished download: the extension of the container it really is, and the server's own name
// from its Content-Disposition header.
#include <gtest/gtest.h>

#include "linkrules/file_names.h"

using namespace tarv::linkrules;

TEST(DownloadNames, TheContainersExtensionFromWhatTheFileIs) {
  const std::vector<ProbedStream> av = {{"video", "h264"}, {"audio", "aac"}}, sound = {{"audio", "aac"}},
                                  web = {{"video", "vp9"}, {"audio", "opus"}}, opus = {{"audio", "opus"}},
                                  mkv = {{"video", "h264"}, {"audio", "ac3"}};
  struct {
    const char* format;
    std::vector<ProbedStream> streams;
    const char* current;
    std::optional<std::string> ext;
  } cases[] = {
      // A link that named no extension gets the container's usual one.
      {"mov,mp4,m4a,3gp,3g2,mj2", av, "unknown_video", "mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", sound, "unknown_video", "m4a"},
      {"matroska,webm", web, "unknown_video", "webm"},
      {"matroska,webm", mkv, "php", "mkv"},
      {"matroska,webm", sound, "bin", "mka"},
      {"ogg", opus, "", "opus"},
      {"ogg", {{"video", "theora"}}, "", "ogv"},
      {"mp3", {{"audio", "mp3"}}, "unknown_video", "mp3"},
      {"mpegts", av, "x", "ts"},
      {"gif", {{"video", "gif"}}, "unknown_video", "gif"},
      // One of the container's own extensions stays, whatever the case.
      {"mov,mp4,m4a,3gp,3g2,mj2", av, "mov", "mov"},
      {"mov,mp4,m4a,3gp,3g2,mj2", sound, "M4A", "m4a"},
      {"matroska,webm", mkv, "webm", "webm"},
      // A link that said the wrong thing: the file is what it is.
      {"matroska,webm", web, "mp4", "webm"},
      {"mov,mp4,m4a,3gp,3g2,mj2", av, "webm", "mp4"},
      // A container this rule does not know: the name stays.
      {"hls", av, "unknown_video", std::nullopt},
      {"", av, "mp4", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(container_extension(c.format, c.streams, c.current), c.ext) << c.format << " " << c.current;
  EXPECT_TRUE(is_known_media_extension("MP4"));
  EXPECT_TRUE(is_known_media_extension("webm"));
  EXPECT_FALSE(is_known_media_extension("unknown_video"));
  EXPECT_FALSE(is_known_media_extension("php"));
  EXPECT_FALSE(is_known_media_extension(""));
}

// A name that runs on a double-click, on either system, takes a harmless tail; any other keeps its name.
TEST(DownloadNames, RunnableNamesTakeAHarmlessTail) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"evil.desktop", "evil.desktop.txt"},
      {"run.sh", "run.sh.txt"},
      {"a.bat", "a.bat.txt"},
      {"a.CMD", "a.CMD.txt"},
      {"p.ps1", "p.ps1.txt"},
      {"s.lnk", "s.lnk.txt"},
      {"s.url", "s.url.txt"},
      {"setup.exe", "setup.exe.txt"},
      {"x.scr", "x.scr.txt"},
      {"v.vbs", "v.vbs.txt"},
      {"h.hta", "h.hta.txt"},
      {"i.msi", "i.msi.txt"},
      {"app.AppImage", "app.AppImage.txt"},
      {"r.reg", "r.reg.txt"},
      {"j.jar", "j.jar.txt"},
      {"/out/d\xc3\xa9mo.desktop", "/out/d\xc3\xa9mo.desktop.txt"},
      // Windows drops trailing dots and blanks when it opens a file.
      {"setup.exe. . ", "setup.exe.txt"},
      {".desktop", ".desktop.txt"},
      {"clip.mp4", std::nullopt},
      {"notes.txt", std::nullopt},
      {"evil.desktop.txt", std::nullopt},
      {"archive.zip", std::nullopt},
      {"sh", std::nullopt},
      {"film.exe.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, harmless] : cases) EXPECT_EQ(harmless_download_name(name), harmless) << name;
  EXPECT_EQ(runnable_extension("Setup.EXE"), "exe");
}

TEST(DownloadNames, TheServersNameFromContentDisposition) {
  struct {
    const char* header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"Holiday Clip.mp4\"", "Holiday Clip.mp4"},
      {"attachment; filename=plain.webm", "plain.webm"},
      {"inline;filename=\"quoted \\\"name\\\".mp4\"", "quoted \"name\".mp4"},
      // The RFC 5987 form wins over the plain one, in UTF-8 or Latin-1.
      {"attachment; filename=\"fallback.mp4\"; filename*=UTF-8''%C3%89t%C3%A9%20%C3%A0%20Paris.mp4",
       "\xC3\x89t\xC3\xA9 \xC3\xA0 Paris.mp4"},
      {"attachment; filename*=iso-8859-1''caf%E9.mp3", "caf\xC3\xA9.mp3"},
      {"attachment; filename*=UTF-8'en'a%2Fb.mp4", "b.mp4"},
      // A path is reduced to its last part; nothing usable gives none.
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\\\Users\\\\x\\\\v.mp4\"", "v.mp4"},
      {"attachment; filename=\"..\"", std::nullopt},
      {"attachment; filename=\"   \"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; filename*=unknown''x.mp4", std::nullopt},
      {"attachment; filename*=UTF-8''%zz%2", "%zz%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition_file_name(c.header), c.name) << c.header;
}
