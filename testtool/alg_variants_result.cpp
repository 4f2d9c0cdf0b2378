/*
 * Builds the JSON text of the results by appending to one string: the braces, brackets and commas
 * are written here, while the platform's JSON helpers add the keys and the values.
 */
#include "testtool/alg_variants_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using namespace platform::json;

void append_text(std::string& out, const char* key, const std::string& value) {
    append_key(out, key);
    append_string(out, value);
}

// The port is the one value written as a number; the other values go out as strings, even when
// empty.
void append(std::string& out, const AlgVariant& v) {
    out += '{';
    append_text(out, "Transport", v.Transport);
    out += ',';
    append_text(out, "Method", v.Method);
    out += ',';
    append_text(out, "LineEnds", v.LineEnds);
    out += ',';
    append_key(out, "DstPort");
    append_int(out, v.DstPort);
    out += ',';
    append_text(out, "Sent", v.Sent);
    out += ',';
    append_text(out, "Received", v.Received);
    out += ',';
    append_text(out, "Outcome", v.Outcome);
    out += ',';
    append_text(out, "Error", v.Error);
    out += '}';
}

}  // namespace

std::string to_json(const AlgVariantsResult& result) {
    std::string out = "{";
    append_key(out, "Variants");
    out += '[';
    for (std::size_t i = 0; i < result.Variants.size(); ++i) {
        // The comma goes before each entry but the first, so an empty list gives {"Variants":[]}.
        if (i > 0) out += ',';
        append(out, result.Variants[i]);
    }
    out += "]}";
    return out;
}

}  // namespace testtool
