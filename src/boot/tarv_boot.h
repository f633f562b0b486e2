// The early crash guard: the first thing every process of the program runs. It uses nothing else of the
// program (the C library, libcurl on Linux, WinHTTP on Windows), so a failure while the rest starts still
// leaves a block in the crash log. It folds the fault files of dead processes into "native" blocks, reports
// an uncaught exception before the application's own handlers exist as a "boot" block with one direct
// post, and arms a native fault handler writing this process's fault file for its whole life.
// A shared library missing at load time stops the process in the loader, before any of this runs.
// install/uninstall/close: main thread; the fault handler runs in the faulting thread without allocating.
#pragma once
#include <optional>
#include <string>

namespace tarv::boot {

// First line of main(). `home` empty: the user's home folder. Never fails. When the data folder does not
// exist yet, the fault file is opened only at uninstall (once the entry has settled the folder).
void install(const std::string& home = "");
// Right before the application's crash hooks: gives the terminate slot back (when it still holds the
// guard's handler) and finishes a deferred install; the fault handler stays armed.
void uninstall();
// A clean end: disarms the fault handler, closes and deletes the fault file; a second call does nothing.
void close();

// The parts, exposed for the tests.
std::string data_dir(const std::string& home = "");
int collect_faults(const std::string& dir);
// The text of the "native" block a fault file's content makes (stack lines, then the head), none when it
// holds no dump to report (empty, or only dumps of exceptions the process handles itself).
std::optional<std::string> fault_block_text(const std::string& file_text);
std::string version_text();  // the install folder's VERSION when it is digits around exactly two dots, else ""
std::string block(const std::string& where, const std::string& text);
// A report's message: the last line of a block's text once trailing blanks are gone.
std::string summary_line(const std::string& text);
bool pid_alive(long pid);
std::string scrub(const std::string& text);
// Posts a crash report for `block`; on acceptance moves crash_log_size to the log's size when
// `reported_before` (the log's size before the block was appended) was already reported. True when accepted.
bool send(const std::string& dir, const std::string& block, const std::string& message, long long reported_before);
// The terminate hook's report of the exception being handled: a "boot" block (`stack`: frame lines, oldest
// first; then "type: message") appended to the crash log and posted once.
void report_uncaught(const std::string& dir, const std::string& stack);
// The path of this process's fault file, "" when none is open.
std::string fault_file();

}  // namespace tarv::boot
