/*
 * Renders the range probe's entries and final result as JSON text, with the fields in the order
 * the header shows.
 */
#include "testtool/probes/port_range_result.hpp"

#include "platform/json.hpp"

namespace testtool {

using platform::json::Object;

std::string to_json(const PortRangeEntry& entry) {
    std::string out;
    {
        // The writer keeps working on out, so the block ends its life before the return; anything
        // its destructor still appends is then in the string.
        Object o(out);
        o.integer("Port", entry.Port);
        o.text("State", entry.State);
        o.integer("Tries", entry.Tries);
        o.text("Received", entry.Received);
    }
    return out;
}

std::string to_json(const PortRangeResult& result) {
    const auto texts = [](std::string& out, const std::string& text) { platform::json::append_string(out, text); };
    std::string out;
    {
        Object o(out);
        // The entry overload renders each element, so a port looks the same here as in its
        // progress line.
        o.array("Ports", result.Ports,
                [](std::string& list, const PortRangeEntry& entry) { list += to_json(entry); });
        o.array("Blocked", result.Blocked, texts);
        o.array("Changed", result.Changed, texts);
        o.integer("Tries", result.Tries);
        o.integer("WaitMs", result.WaitMs);
        o.boolean("Success", result.Success);
        o.text("Verdict", result.Verdict);
        o.text("Advice", result.Advice);
    }
    return out;
}

}  // namespace testtool
