/*
 * Builds each timestamped line as one string and passes it to process::write_stderr while holding
 * a process-wide mutex, so lines from different threads do not mix. fatal takes the same mutex and
 * ends the process without releasing it.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <mutex>

#include "platform/process.hpp"

namespace platform::log {
namespace {

// Constructed on first use, so logging already works while other static objects are being
// initialized.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string prefix(const std::tm& local) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

std::string format_line(const std::tm& local, std::string_view message) {
    std::string out = prefix(local);
    out.append(message);
    if (message.empty() || message.back() != '\n') out.push_back('\n');
    return out;
}

void line(std::string_view message) {
    std::lock_guard<std::mutex> hold(write_lock());
    process::write_stderr(format_line(process::local_time(), message));
}

void fatal(std::string_view message) {
    // The lock stays held: no other line may follow a fatal one.
    write_lock().lock();
    process::write_stderr(format_line(process::local_time(), message));
    process::exit_now(1);
}

}  // namespace platform::log
