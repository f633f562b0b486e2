// The crash log: one block per crash in crash_log.txt of the data folder, and the handlers that write
// them: std::terminate for the main thread (and any thread outside the guarded wrapper), the thread
// failure slot of foundation/threads.h for every wrapped thread. Nothing here sends anything.
// Any thread; appends are serialised inside the process.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tarv::support {

// One failure as the block shows it: stack lines (outermost first), then the summary "type: message" last.
std::string failure_text(const std::string& type, const std::string& message, const std::vector<std::string>& stack);

// The header line "=== YYYY-MM-DDTHH:MM:SS [where] Tarv VERSION" (local time, "?" without a version).
std::string crash_block_header(const std::string& where);

// Appends one block (header + failure text) to data_dir/crash_log.txt. The folder is not created; every
// error is swallowed.
void write_crash_log(const std::filesystem::path& data_dir, const std::string& type, const std::string& message,
                     const std::vector<std::string>& stack = {}, const std::string& where = "main");

// Installs the main-thread handler (std::set_terminate) and the thread handler; both chain to the handler
// that was in their slot before. Reads both slots before changing either.
void install_crash_hooks(const std::filesystem::path& data_dir);

// Epoch seconds as UTC "%Y-%m-%dT%H:%M:%SZ" (fraction dropped).
std::string telemetry_iso(double ts);

}  // namespace tarv::support
