// The file hand-off: a later launch sends its file path (raw UTF-8, one path per connection) to the
// running instance over the platform layer's hand-off pipe (a Unix socket on Linux).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::ipc {

// Sends `text` to the running instance, retrying the connection until `wait_ms` has passed; true only
// when all of it was delivered.
bool send_to_handoff(const std::string& text, int wait_ms);

// Starts serving the hand-off pipe for the rest of the process: each connection is read to its end (at
// most 64 KiB) on its own thread and handed to `handler`. False when the pipe cannot be created (another
// live server holds it).
bool start_handoff_server(std::function<void(const std::string& text)> handler);

// The show request that asks for an answer: the show marker and a line feed. The server answers
// "shown\n" once the window is on screen and in front, "not shown\n" when it cannot be (the instance is
// closing, or has no usable window), then closes.
std::string show_request();
// What the running instance answers about its window, from `set_show_answer`'s function (called on the
// connection's thread). Unset (a windowless instance), the hand-off handler gets the marker and the answer
// is "shown".
void set_show_answer(std::function<bool()> bring_forward);
// Asks the running instance to bring its window forward and waits up to `answer_ms` for the answer: true
// only when it says the window is shown; false when it is absent, silent or says otherwise.
bool ask_running_instance_to_show(int answer_ms);

// The hand-off server's rule for a received text: the show marker (after trimming blanks) opens nothing, the
// history marker opens the History tab; otherwise a path (blanks around it trimmed) is accepted only when it names an
// existing regular file whose extension is one the media-information tab inspects.
enum class HandoffKind { Show, History, File, Refused };
HandoffKind classify_handoff(const std::string& text);
// The received text without the blanks and line breaks around it: the path to open.
std::string handoff_path(const std::string& text);
// The paths of a text that hands several files over, one per line (a later launch named several); a text
// of one path gives that one.
std::vector<std::string> handoff_paths(const std::string& text);
// What the window says of a refused hand-off: the file's name and why it is not opened (not there, or not
// a video, a sound or a picture); none for a text that is no path at all (empty, holding a NUL).
std::optional<std::string> handoff_refusal(const std::string& text);

}  // namespace tarv::ipc
