#include "testtool/probes/results.hpp"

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
        if (result.PortTests.empty()) {
            platform::json::append_null(o.key("PortTests"));  // a list never filled
        } else {
            o.array("PortTests", result.PortTests, append);
        }
        o.text("StatusText", result.StatusText);
        o.boolean("Success", result.Success);
    }
    return out;
}

}  // namespace testtool
