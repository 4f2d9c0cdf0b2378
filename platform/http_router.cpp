/*
 * Routes a request to a handler by its path and supplies the path cleaning, escaping and redirect
 * helpers that this needs. A request reaches Router::serve, which deals with the "*" target,
 * redirects a path that clean_path would change, and only then asks match for a route, falling
 * back to a 404. Router::serve_quick repeats the same checks but returns false where serve would
 * answer by itself. Both read the table that handle fills.
 */
#include "platform/http_router.hpp"

#include "platform/url.hpp"

namespace platform::http {

// For "a/./b/../c/" the input becomes "/a/./b/../c/", the kept segments are "a" and "c", and the
// result is "/a/c/". A ".." at the root is dropped, so "/../x" gives "/x".
std::string clean_path(std::string_view path) {
    if (path.empty()) return "/";
    // Owns the bytes that the segment views below point into, so it must stay unchanged until the
    // result is built.
    std::string in;
    in.reserve(path.size() + 1);
    if (path[0] != '/') in.push_back('/');
    in.append(path);
    // Resolve segments.
    std::vector<std::string_view> out;
    std::string_view rest(in);
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view seg = rest.substr(pos, slash - pos);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string cleaned(1, '/');
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) cleaned.push_back('/');
        cleaned.append(out[i]);
    }
    // With no segments left the result is already "/", and a second slash would make it "//",
    // which is not clean.
    bool trailing = in.size() > 1 && in.back() == '/';
    if (trailing && !out.empty()) cleaned.push_back('/');
    return cleaned;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status) {
    // Headers are set before write_header, and the location is escaped in the body because it
    // stands inside a quoted attribute.
    w.header().set("Location", location);
    bool get = r.method == "GET";
    if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(status);
    if (get) {
        w.write("<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n");
    }
}

QuickHandler answers_at_once(Handler handler) {
    return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
        handler(w, r);
        return true;
    };
}

void Router::handle(std::string pattern, Handler handler, QuickHandler quick) {
    routes_.push_back(Route{std::move(pattern), std::move(handler), std::move(quick)});
}

// Among subtree patterns the longest wins: "/a/b" picks "/a/" over "/". Patterns must not be
// empty, since their last character is read. The pointer leads into routes_, so a later handle
// call may invalidate it.
const Router::Route* Router::match(const std::string& path) const {
    const Route* best = nullptr;
    for (const auto& route : routes_) {
        const std::string& p = route.pattern;
        bool hit = p.back() == '/' ? path.compare(0, p.size(), p) == 0 : path == p;
        if (!hit) continue;
        if (p.back() != '/') return &route;  // exact patterns win
        if (!best || p.size() > best->pattern.size()) best = &route;
    }
    return best;
}

void Router::serve(ResponseWriter& w, Request& r) const {
    if (r.target == "*") {
        if (r.version_major == 1 && r.version_minor >= 1) w.header().set("Connection", "close");
        w.write_header(400);
        return;
    }
    if (r.method != "CONNECT") {
        std::string cleaned = clean_path(r.path);
        if (cleaned != r.path) {
            // The cleaned path is in decoded form and has to be escaped again for the Location
            // header; the query is appended as it came.
            std::string location = escape_path(cleaned);
            if (!r.raw_query.empty()) location += "?" + r.raw_query;
            redirect(w, r, location, 301);
            return;
        }
    }
    if (const Route* route = match(r.path)) {
        route->handler(w, r);
        return;
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(404);
    w.write("404 page not found\n");
}

bool Router::serve_quick(ResponseWriter& w, Request& r) const {
    // The special targets and redirects of serve() are left to it.
    if (r.target == "*" || (r.method != "CONNECT" && clean_path(r.path) != r.path)) return false;
    // A route without a quick handler, or one whose quick handler declines, gives false just as no
    // route does.
    const Route* route = match(r.path);
    return route != nullptr && route->quick && route->quick(w, r);
}

}  // namespace platform::http
