// The grant check of a 101 answer.
#include <gtest/gtest.h>

#include "testtool/passthrough/protocol_switch.hpp"

namespace {

using platform::http::Headers;
using testtool::check_switch;

// Keeps order and repeats, which the row with two Upgrade lines relies on: the first value added
// is the one that counts.
Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (const auto& [name, value] : fields) h.add(name, value);
    return h;
}

// The rows fix the order of the checks: first unprintable bytes in the granted protocol, then
// whether it equals the requested one ignoring letter case, and last the body. The 0x1F row would
// fail as a mismatch too, and so shows that the byte check runs first.
TEST(ProtocolSwitch, GrantCheck) {
    const char* mismatch_h2c = "backend tried to switch protocol \"h2c\" when \"websocket\" was requested";
    // Expected where both protocols are empty: "" equals "", so the mismatch check passes and the
    // answer is refused for its body instead.
    const char* non_writable = "internal error: 101 switching protocols response with non-writable body";
    struct Case {
        const char* name;
        // Empty when the request asked for no switch.
        const char* requested;
        // An Upgrade field counts as a grant only if Connection names it. Without that the granted
        // protocol is "", as in the row expecting "" against "websocket".
        Headers answer;
        // No value means that the switch is granted.
        std::optional<std::string> error;
    } cases[] = {
        {"same protocol", "websocket", headers_of({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}),
         std::nullopt},
        {"same protocol in other letter case, token among others", "websocket",
         headers_of({{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}}), std::nullopt},
        {"the first Upgrade value counts", "websocket",
         headers_of({{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Upgrade", "h2c"}}), std::nullopt},
        {"another protocol", "websocket", headers_of({{"Connection", "Upgrade"}, {"Upgrade", "h2c"}}),
         mismatch_h2c},
        {"granted where none was requested", "", headers_of({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}),
         "backend tried to switch protocol \"websocket\" when \"\" was requested"},
        {"nothing granted to a switch request", "websocket", headers_of({{"Upgrade", "websocket"}}),
         "backend tried to switch protocol \"\" when \"websocket\" was requested"},
        {"no switch headers, none requested", "", headers_of({{"Content-Length", "0"}}), non_writable},
        {"empty Upgrade value, none requested", "", headers_of({{"Connection", "upgrade"}, {"Upgrade", ""}}),
         non_writable},
        {"0x7F in the grant", "websocket", headers_of({{"Connection", "Upgrade"}, {"Upgrade", "web\x7Fsocket"}}),
         "backend tried to switch to invalid protocol \"web\\x7fsocket\""},
        {"0x1F in the grant, checked before the mismatch", "",
         headers_of({{"Connection", "Upgrade"}, {"Upgrade", "\x1F"}}),
         "backend tried to switch to invalid protocol \"\\x1f\""},
        {"a byte above 0x7E in the grant", "websocket",
         headers_of({{"Connection", "Upgrade"}, {"Upgrade", "caf\xC3\xA9"}}),
         "backend tried to switch to invalid protocol \"caf\u00e9\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto checked = check_switch(tc.requested, tc.answer);
        // Success is turned into nullopt and failure into its text, so one comparison covers both
        // and a row cannot pass with the wrong kind of result.
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), tc.error);
    }
}

}  // namespace
