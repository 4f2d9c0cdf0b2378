/*
 * Forms the path and query a relayed request is sent with. request_path_of prepares the request's
 * side, and outbound_target joins it with the upstream's through join_paths and join_queries. The
 * functions keep no state.
 */
#include "testtool/passthrough/url_forming.hpp"

namespace testtool {

// "/a/" and "/b" give "/a/b", as do "/a" and "b"; two empty paths give "/".
std::string join_with_one_slash(std::string_view a, std::string_view b) {
    const bool a_slash = !a.empty() && a.back() == '/';
    const bool b_slash = !b.empty() && b.front() == '/';
    std::string out(a);
    if (a_slash && b_slash) {
        out += b.substr(1);
    } else if (!a_slash && !b_slash) {
        out += '/';
        out += b;
    } else {
        out += b;
    }
    return out;
}

platform::Url join_paths(const platform::Url& upstream, const RequestPath& request) {
    platform::Url joined;
    if (upstream.raw_path.empty() && request.raw_path.empty()) {
        joined.path = join_with_one_slash(upstream.path, request.path);
        return joined;
    }
    platform::Url request_url;
    request_url.path = request.path;
    request_url.raw_path = request.raw_path;
    const std::string a = upstream.escaped_path();
    const std::string b = request_url.escaped_path();
    // An escaped slash does not count: an upstream escaped as "/a%2F" ends in "F", so with "/b"
    // the escaped form becomes "/a%2F/b" and the decoded one "/a//b".
    const bool a_slash = !a.empty() && a.back() == '/';
    const bool b_slash = !b.empty() && b.front() == '/';
    // The slash decision is taken on the escaped forms and applied to both forms alike.
    if (a_slash && b_slash) {
        // The decoded path is tested for empty because substr(1) throws on an empty string.
        joined.path = upstream.path + (request.path.empty() ? "" : request.path.substr(1));
        joined.raw_path = a + b.substr(1);
    } else if (!a_slash && !b_slash) {
        joined.path = upstream.path + "/" + request.path;
        joined.raw_path = a + "/" + b;
    } else {
        joined.path = upstream.path + request.path;
        joined.raw_path = a + b;
    }
    return joined;
}

std::string join_queries(std::string_view upstream_query, std::string_view request_query) {
    std::string out(upstream_query);
    if (!upstream_query.empty() && !request_query.empty()) out += '&';
    out += request_query;
    return out;
}

std::string outbound_target(const platform::Url& upstream, const RequestPath& request) {
    std::string target = join_paths(upstream, request).escaped_path();
    // The request line needs a path, so an empty one becomes "/".
    if (target.empty()) target.push_back('/');
    const std::string query = join_queries(upstream.raw_query, request.raw_query);
    // force_query keeps a bare "?": path "/a" with no query on either side is sent as "/a?".
    if (!query.empty() || request.force_query) {
        target += '?';
        target += query;
    }
    return target;
}

RequestPath request_path_of(std::string_view target, std::string path, std::string raw_path,
                            std::string raw_query) {
    RequestPath out;
    // "/a?" sets the flag; "/a?b=?" does not, since its query is not empty.
    out.force_query = raw_query.empty() && !target.empty() && target.back() == '?';
    out.path = std::move(path);
    out.raw_path = std::move(raw_path);
    out.raw_query = std::move(raw_query);
    return out;
}

}  // namespace testtool
