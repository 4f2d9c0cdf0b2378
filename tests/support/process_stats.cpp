/*
 * Reads figures about a process from its /proc directory: the peak memory line of status, and the
 * number of entries in fd, one for each open descriptor.
 */
#include "tests/support/process_stats.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // From "VmHWM:    1234 kB", substr(6) drops the label, and stol skips the blanks and stops
        // at the unit, giving 1234.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    // This form of directory_iterator throws when the directory cannot be opened, for instance
    // because the process is gone.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

}  // namespace testsupport
