#include "testtool/alg_variants_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using platform::json::Object;

void append(std::string& out, const AlgVariant& v) {
    Object o(out);
    o.text("Transport", v.Transport);
    o.text("Method", v.Method);
    o.text("LineEnds", v.LineEnds);
    o.integer("DstPort", v.DstPort);
    o.text("Sent", v.Sent);
    o.text("Received", v.Received);
    o.text("Outcome", v.Outcome);
    o.text("Error", v.Error);
}

}  // namespace

std::string to_json(const AlgVariantsResult& result) {
    std::string out;
    {
        Object o(out);
        std::string& variants = o.key("Variants");
        variants += '[';
        for (std::size_t i = 0; i < result.Variants.size(); ++i) {
            if (i > 0) variants += ',';
            append(variants, result.Variants[i]);
        }
        variants += ']';
    }
    return out;
}

}  // namespace testtool
