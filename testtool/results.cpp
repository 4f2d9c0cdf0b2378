/*
 * Writes the test results as JSON by appending to a single string through Object writers, with the
 * port tests nested as an array of objects.
 */
#include "testtool/results.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using platform::json::Object;

void append(std::string& out, const singlePortTestResult& r) {
    Object o(out);
    o.integer("Port", r.Port);
    o.text("Send", r.Send);
    o.text("Received", r.Received);
}

}  // namespace

std::string to_json(const AlgTestResult& result) {
    std::string out;
    out.reserve(64 + 6 * (result.Payload.size() + result.Received.size() + result.ReceivedRaw.size()));
    {
        // The inner block ends the writer's life before out is returned.
        Object o(out);
        o.text("Payload", result.Payload);
        o.text("Received", result.Received);
        o.text("ReceivedRaw", result.ReceivedRaw);
    }
    return out;
}

std::string to_json(const portTestResult& result) {
    std::string out;
    {
        Object o(out);
        std::string& tests = o.key("PortTests");
        // An empty list comes out as null, not as [], so readers must accept both.
        if (result.PortTests.empty()) {
            platform::json::append_null(tests);
        } else {
            tests += '[';
            for (std::size_t i = 0; i < result.PortTests.size(); ++i) {
                if (i > 0) tests += ',';
                append(tests, result.PortTests[i]);
            }
            tests += ']';
        }
        o.text("StatusText", result.StatusText);
        o.boolean("Success", result.Success);
    }
    return out;
}

}  // namespace testtool
