/*
 * Stores what Beast's parser reports: the request line and fields in the parser's public members,
 * and the body in a buffer the caller supplies. The caller points body_data and body_size at free
 * space; when that runs out, parsing stops with need_buffer and goes on once new space is set.
 */
#include "platform/http_request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace platform::http {

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method_str,
                                    string_view target_str, int version_number, error_code&) {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = version_number;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
    fields.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    if (body_data == nullptr || body_size == 0) {
        ec = boost::beast::http::error::need_buffer;
        return 0;
    }
    std::size_t n = std::min(body.size(), body_size);
    std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    // With 10 bytes offered and room for 4, 4 are copied and the returned 4 tells Beast that 6 are
    // still unread. A piece that fits exactly sets no error; the next one does.
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
}

// Chunk data lands in the same buffer as a plain body, so the reader sees no chunk boundaries.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

}  // namespace platform::http
