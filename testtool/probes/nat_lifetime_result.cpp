/*
 * Writes the ladder's rungs and the lifetime result as JSON; a rung's form serves both as a
 * progress line and as an element of the Ladder array.
 */
#include "testtool/probes/nat_lifetime_result.hpp"

#include "platform/json.hpp"

namespace testtool {

using platform::json::Object;

std::string to_json(const NatRung& rung) {
    std::string out;
    {
        Object o(out);
        o.integer("IdleS", rung.IdleS);
        o.boolean("Alive", rung.Alive);
        o.integer("MappedPort", rung.MappedPort);
    }
    return out;
}

std::string to_json(const NatLifetimeResult& result) {
    std::string out;
    {
        // The inner block ends the writer before the string is returned.
        Object o(out);
        o.array("Ladder", result.Ladder,
                [](std::string& ladder, const NatRung& rung) { ladder += to_json(rung); });
        o.integer("LifetimeMinS", result.LifetimeMinS);
        o.integer("LifetimeMaxS", result.LifetimeMaxS);
        o.integer("SuggestedKeepaliveS", result.SuggestedKeepaliveS);
        o.text("Error", result.Error);
    }
    return out;
}

}  // namespace testtool
