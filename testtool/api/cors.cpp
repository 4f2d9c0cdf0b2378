/*
 * Picks the Access-Control-Allow-Origin value for a request and adds it before the wrapped handler
 * runs. The request's Origin is compared byte for byte with a fixed list, and a miss yields the
 * fallback.
 */
#include "testtool/api/cors.hpp"

#include <algorithm>
#include <utility>

#include "testtool/build_config.hpp"

namespace testtool {

const std::array<std::string_view, 4>& allowed_origins() {
    static const std::array<std::string_view, 4> list = {
        "http://127.0.0.1:8080",
        "http://localhost:8080",
        build_config::site_origin,
        build_config::site_origin_2,
    };
    return list;
}

// The result is a view of one of the two arguments, not of the list, so the chosen argument must
// outlive it.
std::string_view allowed_origin_for(std::string_view origin, std::string_view fallback) {
    const auto& list = allowed_origins();
    return std::find(list.begin(), list.end(), origin) != list.end() ? origin : fallback;
}

platform::http::Handler cors(platform::http::Handler next, std::string fallback) {
    return [next = std::move(next), fallback = std::move(fallback)](platform::http::ResponseWriter& w,
                                                                    platform::http::Request& r) {
        const std::string* origin = r.headers.find("Origin");
        // A missing Origin header is looked up as an empty text.
        std::string_view value = allowed_origin_for(origin ? std::string_view(*origin) : std::string_view(),
                                                    fallback);
        w.header().add("Access-Control-Allow-Origin", value);
        next(w, r);
    };
}

}  // namespace testtool
