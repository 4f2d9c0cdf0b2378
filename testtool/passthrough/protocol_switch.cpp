/*
 * Judges a 101 answer against the protocol the request asked for, and builds the text of an
 * accepted answer's head. Neither function touches a connection; a refusal comes back as an error
 * text.
 */
#include "testtool/passthrough/protocol_switch.hpp"

#include "platform/quote.hpp"
#include "testtool/passthrough/header_rules.hpp"

namespace testtool {

platform::Result<void> check_switch(std::string_view requested,
                                    const platform::http::Headers& answer_headers) {
    const std::string granted = requested_protocol(answer_headers);
    if (!is_printable_ascii(granted)) {
        return platform::fail("backend tried to switch to invalid protocol " + platform::quote(granted));
    }
    // Two empty names are equal and pass here, so only the next check refuses a 101 without switch
    // headers.
    if (!platform::http::iequals(requested, granted)) {
        return platform::fail("backend tried to switch protocol " + platform::quote(granted) + " when " +
                              platform::quote(requested) + " was requested");
    }
    // A granted protocol is there exactly when the switch headers are.
    if (granted.empty()) return platform::fail(std::string(non_writable_switch_text));
    return platform::ok();
}

std::string switch_head(const ResponseHead& head) {
    std::string text = head.status_line;
    text += "\r\n";
    for (const auto& [name, value] : head.headers.fields()) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    // The empty line ends the head; without it the browser would read tunnel bytes as headers.
    text += "\r\n";
    return text;
}

}  // namespace testtool
