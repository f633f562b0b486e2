// Start-up timing: named marks in milliseconds since the process began, and startup_profile.txt listing them.
// Marks may be taken from any thread.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::foundation {

// Fixes the clock's origin (the first call wins; later calls keep it) and clears nothing.
void startup_clock_start();
// Appends (label, ms since the origin); starts the clock if nobody did.
void startup_mark(std::string_view label);
// A copy of the marks so far, in the order taken.
std::vector<std::pair<std::string, double>> startup_marks();

// The profile's text for these marks, dated `now` (local time), with `gpu_flags` or "N/A".
std::string format_startup_profile(const std::vector<std::pair<std::string, double>>& marks,
                                   std::chrono::system_clock::time_point now, const char* gpu_flags);

// Rewrites `folder`/startup_profile.txt with every mark so far; any failure is silent.
void write_startup_profile(const std::filesystem::path& folder);

}  // namespace tarv::foundation
