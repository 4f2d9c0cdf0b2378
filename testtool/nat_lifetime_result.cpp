/*
 * Writes one rung or the whole document as JSON, appending keys and values in a fixed order. The
 * document uses the rung's own form for its elements, so a progress line and a Ladder entry look
 * the same.
 */
#include "testtool/nat_lifetime_result.hpp"

#include "platform/json.hpp"

namespace testtool {

using namespace platform::json;

std::string to_json(const NatRung& rung) {
    std::string out = "{";
    append_key(out, "IdleS");
    append_int(out, rung.IdleS);
    out += ',';
    append_key(out, "Alive");
    append_bool(out, rung.Alive);
    out += ',';
    append_key(out, "MappedPort");
    append_int(out, rung.MappedPort);
    out += '}';
    return out;
}

std::string to_json(const NatLifetimeResult& result) {
    std::string out = "{";
    append_key(out, "Ladder");
    out += '[';
    for (std::size_t i = 0; i < result.Ladder.size(); ++i) {
        // The comma goes before each element but the first, so an empty ladder gives [].
        if (i > 0) out += ',';
        out += to_json(result.Ladder[i]);
    }
    out += "],";
    append_key(out, "LifetimeMinS");
    append_int(out, result.LifetimeMinS);
    out += ',';
    append_key(out, "LifetimeMaxS");
    append_int(out, result.LifetimeMaxS);
    out += ',';
    append_key(out, "SuggestedKeepaliveS");
    append_int(out, result.SuggestedKeepaliveS);
    out += ',';
    append_key(out, "Error");
    // Written even when empty, so the keys are the same for every outcome.
    append_string(out, result.Error);
    out += '}';
    return out;
}

}  // namespace testtool
