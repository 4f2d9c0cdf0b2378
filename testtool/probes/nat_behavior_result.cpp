/*
 * Turns one exchange, one run and the whole result into JSON, with the larger documents calling
 * the next smaller to_json for their array elements. Keys are written in the order of the calls
 * and carry the struct's field names.
 */
#include "testtool/probes/nat_behavior_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using platform::json::Object;

// Keeps "not measured" apart from "measured and false": an empty optional becomes null, so a
// reader can't take it for a no.
void boolean_or_null(Object& o, std::string_view name, const std::optional<bool>& value) {
    std::string& out = o.key(name);
    if (value) {
        platform::json::append_bool(out, *value);
    } else {
        platform::json::append_null(out);
    }
}

}  // namespace

std::string to_json(const NatTest& t) {
    std::string out;
    {
        // The block ends the Object's life before out is returned, so the string is not handed on
        // while a writer still refers to it.
        Object o(out);
        o.text("Name", t.Name);
        o.text("From", t.From);
        o.text("To", t.To);
        o.text("ChangeRequest", t.ChangeRequest);
        o.integer("Sent", t.Sent);
        o.text("AnswerFrom", t.AnswerFrom);
        o.text("MappedAddress", t.MappedAddress);
        // Null when no answer came, whereas a 0 means an answer within the first millisecond.
        o.integer_or_null("Ms", t.Ms);
    }
    return out;
}

std::string to_json(const NatRun& r) {
    std::string out;
    {
        Object o(out);
        o.text("LocalAddress", r.LocalAddress);
        o.text("MappedAddress", r.MappedAddress);
        o.text("Mapping", r.Mapping);
        o.text("Filtering", r.Filtering);
        boolean_or_null(o, "PortPreserved", r.PortPreserved);
        boolean_or_null(o, "Hairpinning", r.Hairpinning);
        o.array("Tests", r.Tests, [](std::string& s, const NatTest& t) { s += to_json(t); });
    }
    return out;
}

std::string to_json(const NatBehaviorResult& r) {
    std::string out;
    {
        Object o(out);
        o.text("Server", r.Server);
        o.text("OtherAddress", r.OtherAddress);
        o.text("LocalAddress", r.LocalAddress);
        o.text("MappedAddress", r.MappedAddress);
        o.boolean("BehindNat", r.BehindNat);
        o.text("Mapping", r.Mapping);
        o.text("Filtering", r.Filtering);
        boolean_or_null(o, "PortPreserved", r.PortPreserved);
        boolean_or_null(o, "Hairpinning", r.Hairpinning);
        o.boolean("Stable", r.Stable);
        o.array("Runs", r.Runs, [](std::string& s, const NatRun& run) { s += to_json(run); });
        o.text("Error", r.Error);
    }
    return out;
}

}  // namespace testtool
