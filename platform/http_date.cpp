/*
 * Turns a time into the GMT text of HTTP dates and keeps each thread's last text, so calls within
 * one second share one string.
 */
#include "platform/http_date.hpp"

#include <cstdio>

namespace platform::http {

std::string format_http_date(std::time_t t) {
    // The names stay English in any locale, which strftime's would not. tm_wday counts from Sunday
    // and tm_mon from January, both from 0, so they index directly.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm g{};
#ifdef _WIN32
    ::gmtime_s(&g, &t);
#else
    ::gmtime_r(&t, &g);
#endif
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
                  months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

// The text behind the reference changes on a later call from the same thread once the second has
// passed, so copy it to keep it.
const std::string& http_date_now() {
    thread_local std::time_t cached_at = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_at || cached.empty()) {
        cached = format_http_date(now);
        cached_at = now;
    }
    return cached;
}

}  // namespace platform::http
