#pragma once
// Streaming decoder of a gzip-encoded body, fed piece by piece as the body arrives.
#include <memory>
#include <string>
#include <string_view>

namespace testtool {

class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes the next piece of the body and appends the plain bytes to out. Members written
    // one after another decode as one stream. False on a format error (see error()); every
    // later call then fails too.
    bool feed(std::string_view in, std::string& out);

    // The body has ended: false when it stopped inside a member. No input at all is a valid
    // empty body.
    bool finish();

    // The text of the failure: "gzip: invalid header", "gzip: corrupt data: ..." or
    // "unexpected EOF".
    const std::string& error() const { return error_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace testtool
