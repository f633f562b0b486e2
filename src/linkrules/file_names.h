// The name a downloaded file ends under: the extension of the container it really is (what ffprobe read,
// not what the link said), and the name a server gave in its Content-Disposition header. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::linkrules {

struct ProbedStream {
  std::string type;   // "video", "audio", "subtitle", ...
  std::string codec;  // ffprobe's codec_name
};

// The extension (lower case, no dot) a file of this container should carry: `current` when it already is
// one of the container's own extensions, else the container's usual one (an audio-only MP4 is ".m4a", a
// Matroska file of web codecs ".webm"). None when the container is not one this rule knows: the name stays.
std::optional<std::string> container_extension(std::string_view format_name, const std::vector<ProbedStream>& streams,
                                               std::string_view current);

// The container family ffprobe names first ("mov", "matroska") of a file whose first bytes (at least 12) show
// one of the two families most downloads are (an ISO media file's "ftyp" box, Matroska's EBML header); none for
// any other. A download whose extension is already one of that family's keeps its name without a probe.
std::optional<std::string> sniffed_container(std::string_view head);

// Whether an extension (no dot, any case) is one of the media extensions the rule above knows: a link
// whose file name ends otherwise ("clip.unknown_video", "get.php") said nothing of its file.
bool is_known_media_extension(std::string_view ext);

// The extension (lower case, no dot) of a file name that a desktop runs, or hands to a program that runs it,
// when the file is opened with a double-click; none for any other name. The table is fixed and the same on
// both systems (a file moves between them, and wine opens the Windows types on Linux):
// - Windows: programs and installers (exe com scr pif msi msp mst appx appxbundle msix msixbundle), scripts
//   and consoles (bat cmd ps1 psm1 psd1 ps1xml psc1 ps2 ps2xml psc2 vbs vbe js jse wsf wsh wsc ws sct hta msc
//   msh msh1 msh2 mshxml msh1xml msh2xml py pyw pyz jar), shortcuts and hand-offs (lnk url scf website
//   appref-ms application settingcontent-ms library-ms searchconnector-ms reg inf cpl chm gadget xbap diagcab);
// - Linux: launchers and scripts (desktop sh bash zsh csh ksh fish command run appimage flatpakref).
// Trailing dots and blanks are dropped first, as Windows drops them when it opens the file.
std::optional<std::string> runnable_extension(std::string_view file_name);

// The name a download whose extension runs is saved under instead: the name with a harmless ".txt" tail
// ("evil.desktop" -> "evil.desktop.txt"); none when the name is harmless as it is.
std::optional<std::string> harmless_download_name(std::string_view file_name);

// The file name of a Content-Disposition header ("attachment; filename=\"a b.mp4\"", the RFC 5987
// form filename*=UTF-8''a%20b.mp4 preferred), reduced to its last path part; none without one.
std::optional<std::string> content_disposition_file_name(std::string_view header);

}  // namespace tarv::linkrules
