#pragma once
// Routing by the percent-decoded path: exact patterns, and patterns ending in "/" for a
// whole subtree ("/" catches everything). Unclean paths are redirected to their clean form.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_types.hpp"

namespace platform::http {

// The path with "//", "." and ".." segments resolved; leading "/" added, trailing "/" kept.
std::string clean_path(std::string_view path);

// "&", "<", ">", '"' and "'" written as HTML character references.
std::string html_escape(std::string_view text);

// Answers with a redirect to location: the status, Location, and for GET a short HTML body.
void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status);

// The quick form of a handler that answers at once, never waiting for anything: it takes
// every request it is offered.
QuickHandler answers_at_once(Handler handler);

class Router {
public:
    // quick, when given, serves the route's requests that need no thread (QuickHandler).
    void handle(std::string pattern, Handler handler, QuickHandler quick = {});
    void serve(ResponseWriter& w, Request& r) const;
    // The quick form of serve: false, with nothing written, unless the request goes to a
    // route's quick handler and that one takes it.
    bool serve_quick(ResponseWriter& w, Request& r) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
        QuickHandler quick;
    };
    const Route* match(const std::string& path) const;
    std::vector<Route> routes_;
};

}  // namespace platform::http
