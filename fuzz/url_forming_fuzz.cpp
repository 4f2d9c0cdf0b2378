// URL references and request targets, and the target that the pass-through sends: the
// upstream URL (a command-line value) joined with the browser's request target.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/url.hpp"
#include "testtool/passthrough/url_forming.hpp"

namespace {

// Bytes that may stand in the path of a request line as written.
bool wire_path_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"' && c != '<' && c != '>' &&
           c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
}

bool wire_path(std::string_view text) {
    for (const char c : text) {
        if (!wire_path_byte(c)) return false;
    }
    return true;
}

// A parse error names the text in quoted form: one line of valid UTF-8, whatever the input.
void check_error(const platform::Result<platform::Url>& r) {
    FUZZ_CHECK(r.error().starts_with("parse \""));
    FUZZ_CHECK(fuzz::is_valid_utf8(r.error()));
    FUZZ_CHECK(r.error().find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
}

// The written path is valid on the wire and decodes to the decoded path.
void check_url(const platform::Url& u) {
    const std::string escaped = u.escaped_path();
    FUZZ_CHECK(wire_path(escaped));
    const auto decoded = platform::unescape_path(escaped);
    FUZZ_CHECK(decoded && *decoded == u.path);
    const std::string port = u.port();
    FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos);
    (void)u.hostname();
}

// The logged form of a URL hides its password and keeps everything else.
void check_redacted(std::string_view text, const platform::Url& u) {
    const std::string redacted = platform::redact_password(text);
    if (!u.has_password) {
        FUZZ_CHECK(redacted == text);
        return;
    }
    const platform::Result<platform::Url> again = platform::parse_url(redacted);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->has_password && again->password == "xxxxx");
    FUZZ_CHECK(again->username == u.username);
    FUZZ_CHECK(again->scheme == u.scheme && again->host == u.host);
    FUZZ_CHECK(again->path == u.path && again->raw_query == u.raw_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string upstream_text = in.ConsumeRandomLengthString();
    const std::string target = in.ConsumeRemainingBytesAsString();

    const platform::Result<platform::Url> upstream = platform::parse_url(upstream_text);
    if (upstream) {
        check_url(*upstream);
        check_redacted(upstream_text, *upstream);
    } else {
        check_error(upstream);
        FUZZ_CHECK(platform::redact_password(upstream_text) == upstream_text);
    }
    const platform::Result<platform::Url> request = platform::parse_request_target(target);
    if (request) {
        check_url(*request);
        FUZZ_CHECK(request->fragment.empty());
    } else {
        check_error(request);
    }
    if (!upstream || !request) return 0;

    const platform::Url& up = *upstream;
    const testtool::RequestPath rp = testtool::request_path_of(
        target, request->path, request->raw_path, request->raw_query);
    const std::string sent = testtool::outbound_target(up, rp);

    // The path as sent is valid on the wire and names the joined path; the queries follow
    // unchanged after the first "?".
    const std::size_t question = sent.find('?');
    const std::string_view path = std::string_view(sent).substr(0, question);
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(wire_path(path));
    const auto decoded = platform::unescape_path(path);
    const platform::Url joined = testtool::join_paths(up, rp);
    FUZZ_CHECK(decoded && (*decoded == joined.path || (joined.path.empty() && *decoded == "/")));
    const std::string query = testtool::join_queries(up.raw_query, rp.raw_query);
    if (question == std::string::npos) {
        FUZZ_CHECK(query.empty() && !rp.force_query);
    } else {
        FUZZ_CHECK(std::string_view(sent).substr(question + 1) == query);
    }
    // An absolute upstream path and an origin-form request give an origin-form target.
    const std::string up_written = up.escaped_path();
    if ((up_written.empty() || up_written[0] == '/') && rp.path.starts_with('/')) {
        FUZZ_CHECK(sent[0] == '/');
    }
    return 0;
}
