// startup_debug.txt in the data folder: append-only, timestamped milestones of the start path. Every line is
// one open-append-close so it survives a crash right after it; failures are swallowed.
// Any thread; no lock (each line is a single write on an O_APPEND descriptor).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tarv::app {

// "[2025-03-07 14:05:09.123456] [TAG] message\n" with local time; an empty tag gives the untagged form.
std::string startup_debug_line(std::string_view tag, std::string_view message);

// The file the program entry's log_main writes to (DOCUMENTS_DIR/startup_debug.txt unless set).
void set_startup_debug_path(const std::filesystem::path& path);
std::filesystem::path startup_debug_path();

// Appends one "[MAIN] " line (program entry around the window's start).
void log_main(std::string_view message);
// Appends one "[TRACE] " line (the window's start-up steps).
void trace(std::string_view message);
// Appends one untagged line (web-view process clean-ups).
void startup_debug_plain(std::string_view message);

}  // namespace tarv::app
