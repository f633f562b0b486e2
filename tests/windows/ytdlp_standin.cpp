// Stands in for yt-dlp.exe in the wine tests of the first-use installation (the real one is a Python build
// that wine cannot be asked to fetch here). It is shipped to the program the way the real one is, as
// yt-dlp.exe at the root of a "yt-dlp_win.zip" release archive, with the release's version resource, and answers
// as yt-dlp does:
//   --version                  the version, one line
//   --help                     refused as an unknown option (the program then uses its built-in option table)
//   --dump-json [options] URL  the link's information, one JSON line (a direct media link, as yt-dlp's generic
//                              extractor answers for one)
//   [options] URL              a direct media link over plain http (a loopback server of the test): the file
//                              is fetched into the -o template ("%(title)s" = the link's file stem,
//                              "%(ext)s" = its extension, "%(id)s" = the stem), with yt-dlp's own lines
//                              ("[generic] Extracting URL", "[download] Destination: ", progress, "100% of")
// Exit 0 on success, 1 when the download fails (an "ERROR: " line first), 2 on a usage error. With
// TARV_STANDIN_ARGV_FILE set it first appends its arguments to that file, one JSON array a line, so that a test
// sees what it was started with. Served as node.exe in Node.js's tarball, it answers --version as Node.js does.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/os_files.h"
#include "foundation/text.h"
#include "foundation/os_info.h"
#include "tools/http_fetch.h"

namespace {
constexpr const char* VERSION = "2025.12.08";  // the version resource's (ytdlp_standin.rc)
constexpr const char* NODE_VERSION = "v24.24.0";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string size_text(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fKiB", bytes / 1024.0);
  return buf;
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> av = tarv::foundation::utf8_arguments(argc, argv);
  tarv::foundation::binary_standard_streams();
  if (auto record = tarv::foundation::get_env("TARV_STANDIN_ARGV_FILE"); record && !record->empty()) {
    std::ofstream f(tarv::foundation::path_from_utf8(*record), std::ios::app | std::ios::binary);
    f << tarv::Json(std::vector<std::string>(av.begin() + 1, av.end())).dump() << "\n";
  }
  const std::string self = av.empty() ? "" : tarv::foundation::ascii_lower(av[0]);
  const bool as_node = self.size() >= 8 && self.compare(self.size() - 8, 8, "node.exe") == 0;
  std::string out_template = "%(title)s [%(id)s].%(ext)s", url;
  bool dump_json = false;
  for (size_t i = 1; i < av.size(); ++i) {
    const std::string& a = av[i];
    if (a == "--version") {
      say(as_node ? NODE_VERSION : VERSION);
      return 0;
    }
    if (a == "--dump-json" || a == "-j") dump_json = true;
    if (a == "-h" || a == "--help") {
      std::fputs("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: no such option: --help\n", stderr);
      return 2;
    }
    if ((a == "-o" || a == "--output") && i + 1 < av.size()) out_template = av[++i];
    else if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) url = a;
  }
  if (url.empty()) {
    std::fputs("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: You must provide at least one URL.\n", stderr);
    return 2;
  }
  std::string file = url.substr(url.find_last_of('/') + 1);
  file = file.substr(0, file.find_first_of("?#"));
  const size_t dot = file.find_last_of('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "mp4" : file.substr(dot + 1);
  if (dump_json) {
    say(tarv::Json{{"id", stem},
                   {"title", stem},
                   {"ext", ext},
                   {"url", url},
                   {"webpage_url", url},
                   {"extractor", "generic"},
                   {"extractor_key", "Generic"},
                   {"direct", true}}
            .dump());
    return 0;
  }
  say("[generic] Extracting URL: " + url);
  say("[generic] " + stem + ": Downloading webpage");
  say("[info] " + stem + ": Downloading 1 format(s): " + ext);
  std::string dest =
      replace_all(replace_all(replace_all(out_template, "%(title)s", stem), "%(ext)s", ext), "%(id)s", stem);
  say("[download] Destination: " + dest);
  tarv::tools::set_allow_loopback_http(true);
  tarv::tools::HttpOptions o;
  o.timeout_s = 30;
  o.headers = {"User-Agent: yt-dlp"};
  uint64_t done = 0;
  auto r = tarv::tools::http_download(url, tarv::foundation::path_from_utf8(dest), o, [&done](uint64_t block) {
    done += block;
    say("[download] " + size_text(static_cast<double>(done)) + " at    1.00MiB/s (00:00:00)");
  });
  if (!r.ok) {
    say("ERROR: [generic] Unable to download webpage: " + r.error);
    return 1;
  }
  say("[download] 100% of    " + size_text(static_cast<double>(r.bytes)) + " in 00:00:00 at 1.00MiB/s");
  return 0;
}
