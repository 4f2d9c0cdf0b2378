#pragma once
// Process-wide logger: one timestamped line per call on standard error.
#include <ctime>
#include <string>
#include <string_view>

namespace platform::log {

// "YYYY/MM/DD HH:MM:SS " for the given broken-down local time.
std::string prefix(const std::tm& local);

// The whole line as written: prefix, message, and a line break unless the message ends with one.
std::string format_line(const std::tm& local, std::string_view message);

// Writes one line in a single write, under the logger's lock.
void line(std::string_view message);

// Writes one line and ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace platform::log
