#pragma once
// Where a relayed request goes: the upstream URL joined with the request's path and query.
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace testtool {

// The request's side of the join.
struct RequestPath {
    std::string path;       // decoded
    std::string raw_path;   // escaped form as received, only when it differs from the default
    std::string raw_query;  // after "?", undecoded
    bool force_query = false;  // the target ended in "?" with nothing after it
};

// Joins two paths with exactly one slash between them.
std::string join_with_one_slash(std::string_view a, std::string_view b);

// The joined path: decoded form, and the escaped form when either side has its own.
platform::Url join_paths(const platform::Url& upstream, const RequestPath& request);

// The joined queries: the upstream's, "&" and the request's (either alone when the other
// is empty).
std::string join_queries(std::string_view upstream_query, std::string_view request_query);

// The path and query sent on the request line.
std::string outbound_target(const platform::Url& upstream, const RequestPath& request);

// The request's side, from its target as received and its parsed parts.
RequestPath request_path_of(std::string_view target, std::string path, std::string raw_path,
                            std::string raw_query);

}  // namespace testtool
