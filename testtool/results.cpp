#include "testtool/results.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using namespace platform::json;

void append(std::string& out, const singlePortTestResult& r) {
    out += '{';
    append_key(out, "Port");
    append_int(out, r.Port);
    out += ',';
    append_key(out, "Send");
    append_string(out, r.Send);
    out += ',';
    append_key(out, "Received");
    append_string(out, r.Received);
    out += '}';
}

}  // namespace

std::string to_json(const AlgTestResult& result) {
    std::string out;
    out.reserve(64 + 6 * (result.Payload.size() + result.Received.size() + result.ReceivedRaw.size()));
    out += '{';
    append_key(out, "Payload");
    append_string(out, result.Payload);
    out += ',';
    append_key(out, "Received");
    append_string(out, result.Received);
    out += ',';
    append_key(out, "ReceivedRaw");
    append_string(out, result.ReceivedRaw);
    out += '}';
    return out;
}

std::string to_json(const portTestResult& result) {
    std::string out = "{";
    append_key(out, "PortTests");
    if (result.PortTests.empty()) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < result.PortTests.size(); ++i) {
            if (i > 0) out += ',';
            append(out, result.PortTests[i]);
        }
        out += ']';
    }
    out += ',';
    append_key(out, "StatusText");
    append_string(out, result.StatusText);
    out += ',';
    append_key(out, "Success");
    append_bool(out, result.Success);
    out += '}';
    return out;
}

}  // namespace testtool
