#pragma once
// A response writer that keeps what a handler writes, for running handlers in process.
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace testsupport {

class RecordingWriter : public platform::http::ResponseWriter {
public:
    platform::http::Headers& header() override { return headers; }
    platform::http::Headers& trailers() override { return trailer_fields; }
    void write_header(int code) override {
        if (status == 0) status = code;
    }
    bool write(std::string_view data) override {
        write_header(200);
        body.append(data);
        return true;
    }
    bool flush() override { return true; }
    void abort() override { aborted = true; }
    Takeover take_over() override { return {}; }

    int status = 0;  // 0 until the handler wrote the status or a byte of body
    platform::http::Headers headers;
    platform::http::Headers trailer_fields;
    std::string body;
    bool aborted = false;
};

}  // namespace testsupport
