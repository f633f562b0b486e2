// The file hand-off: a later launch sends its file path (raw UTF-8, one path per connection) to the
// running instance over the platform layer's hand-off pipe (a Unix socket on Linux).
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tarv::ipc {

// Sends `text` to the running instance, retrying the connection until `wait_ms` has passed; true only
// when all of it was delivered.
bool send_to_handoff(const std::string& text, int wait_ms);

// Starts serving the hand-off pipe for the rest of the process: each connection is read to its end (at
// most 64 KiB) on its own thread and handed to `handler`. False when the pipe cannot be created (another
// live server holds it).
bool start_handoff_server(std::function<void(const std::string& text)> handler);

// The hand-off server's rule for a received text: the show marker (after trimming blanks) opens nothing;
// otherwise a path (blanks around it trimmed) is accepted only when it names an existing regular file
// whose extension is one the media-information tab inspects.
enum class HandoffKind { Show, File, Refused };
HandoffKind classify_handoff(const std::string& text);
// The received text without the blanks and line breaks around it: the path to open.
std::string handoff_path(const std::string& text);
// What the window says of a refused hand-off: the file's name and why it is not opened (not there, or not
// a video, a sound or a picture); none for a text that is no path at all (empty, holding a NUL).
std::optional<std::string> handoff_refusal(const std::string& text);

}  // namespace tarv::ipc
