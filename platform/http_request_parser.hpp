#pragma once
// The request parser of the server: Beast's HTTP/1 grammar, with the fields kept in our own
// header list (no size limit per field beyond the head limit) and the body delivered into
// a caller's buffer piece by piece.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "platform/http_types.hpp"

namespace platform::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    std::string method;
    std::string target;
    int version = 11;
    Headers fields;  // every field as received, Host included

    // Where the next body bytes go; body_size shrinks as they arrive.
    char* body_data = nullptr;
    std::size_t body_size = 0;

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str,
                         int version_number, error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}
};

}  // namespace platform::http
