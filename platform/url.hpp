#pragma once
// URL references in the lenient form a web server and client use: absolute or relative,
// scheme folded to lower case, path kept in decoded and escaped form.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace platform {

struct Url {
    std::string scheme;     // lower case, empty for a relative reference
    std::string opaque;     // text after "scheme:" when it does not begin with "/"
    std::string username;
    std::string password;
    bool has_user = false;
    bool has_password = false;
    std::string host;       // host with ":port" if written; IPv6 literals keep their brackets
    std::string path;       // decoded
    std::string raw_path;   // escaped form as written, only when it differs from escape(path)
    std::string raw_query;  // after "?", without it, undecoded
    bool force_query = false;
    std::string fragment;   // decoded

    // The path as it goes on the wire: raw_path when set and valid, else the default escaping.
    std::string escaped_path() const;
    // host without the port (and without IPv6 brackets) / the port text or "".
    std::string hostname() const;
    std::string port() const;
};

// Parses a URL reference (absolute or relative), as a server's configuration value. On
// failure the full text: parse "VALUE": REASON.
Result<Url> parse_url(std::string_view text);

// Parses a request target: origin form ("/p?q"), absolute form, or "*"; errors as parse_url.
Result<Url> parse_request_target(std::string_view target);

// The older shape of a parse, kept only for the HTTP connection's request-target check until
// that file moves to Result.
struct UrlParseResult {
    UrlParseResult(Result<Url> parsed)  // NOLINT: implicit on purpose
        : url(parsed ? std::optional<Url>(std::move(*parsed)) : std::nullopt),
          error(parsed ? std::string() : parsed.error()) {}
    std::optional<Url> url;
    std::string error;
};

// Percent-decoding of a path; nullopt when an escape is malformed.
std::optional<std::string> unescape_path(std::string_view text);

// Default escaping of a decoded path.
std::string escape_path(std::string_view path);

// The text as given, with the password of its user information replaced by "xxxxx".
std::string redact_password(std::string_view url_text);

}  // namespace platform
