#include "testtool/outbound/http1/http1_wire.hpp"

#include <cstdio>

#include "testtool/outbound/http1/request_fields.hpp"

namespace testtool {

std::string request_head(const OutboundRequest& request) {
    std::string head;
    head.reserve(256);
    head += request.method;
    head += ' ';
    head += request.target;
    head += " HTTP/1.1\r\n";
    for_each_request_field(request, [&head](std::string_view name, std::string_view value) {
        head += name;
        head += value.empty() ? ":" : ": ";
        head += value;
        head += "\r\n";
    });
    if (request.method != "HEAD") {
        if (request.body_length > 0) {
            head += "Content-Length: " + std::to_string(request.body_length) + "\r\n";
        } else if (request.body_length < 0) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (sends_empty_body(request.method)) {
            head += "Content-Length: 0\r\n";
        }
    }
    head += "\r\n";
    return head;
}

void append_body_piece(std::string& out, std::string_view data, bool chunked) {
    if (data.empty()) return;  // an empty chunk would end the body
    if (chunked) out += chunk_start(data.size());
    out += data;
    if (chunked) out += "\r\n";
}

void append_body_end(std::string& out, bool chunked) {
    if (chunked) out += last_chunk;
}

std::string chunk_start(std::size_t size) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    return std::string(line, static_cast<std::size_t>(n));
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    const std::size_t semicolon = line.find(';');
    if (semicolon != std::string_view::npos) line = line.substr(0, semicolon);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 16) return std::nullopt;
    std::uint64_t size = 0;
    for (const char c : line) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    return size;
}

}  // namespace testtool
