#pragma once
// The IMF-fixdate form of HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
#include <ctime>
#include <string>

namespace platform::http {

std::string format_http_date(std::time_t t);

// The current time in that form, formatted at most once a second per thread.
const std::string& http_date_now();

}  // namespace platform::http
