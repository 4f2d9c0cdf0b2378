#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace platform::log {
namespace {

std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void write_all(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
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
    write_all(format_line(local_now(), message));
}

void fatal(std::string_view message) {
    // The lock stays held: no other line may follow a fatal one.
    write_lock().lock();
    write_all(format_line(local_now(), message));
    ::_exit(1);
}

}  // namespace platform::log
