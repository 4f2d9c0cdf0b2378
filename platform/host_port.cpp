/*
 * Splits address texts at the last colon: split_host_port is strict and fails with a reason, while
 * split_optional_port takes everything as host when no well-formed port ends the text. The results
 * are views into the caller's text, which must outlive them.
 */
#include "platform/host_port.hpp"

namespace platform {

Result<HostPort> split_host_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    HostPort out;
    std::size_t unbracketed_from = 0;  // no '[' may appear from here on
    std::size_t closed_from = 0;       // no ']' may appear from here on
    if (!address.empty() && address.front() == '[') {
        const std::size_t end = address.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == address.size()) return fail("missing port in address");
        // The bracket must be followed directly by the last colon. "[::1]:80:90" has a colon after
        // the bracket but a later one too, so it has too many; "[::1]80" has no port. The
        // character read here exists, as an address ending in the bracket has already failed.
        if (end + 1 != colon) {
            if (address[end + 1] == ':') return fail("too many colons in address");
            return fail("missing port in address");
        }
        out.host = address.substr(1, end - 1);
        // Only the opening bracket itself is skipped, so a second one inside, as in "[a[b]:80", is
        // still refused.
        unbracketed_from = 1;
        closed_from = end + 1;
    } else {
        out.host = address.substr(0, colon);
        if (out.host.find(':') != std::string_view::npos) return fail("too many colons in address");
    }
    if (address.find('[', unbracketed_from) != std::string_view::npos) {
        return fail("unexpected '[' in address");
    }
    if (address.find(']', closed_from) != std::string_view::npos) {
        return fail("unexpected ']' in address");
    }
    // The port may be empty: "host:" succeeds with port "".
    out.port = address.substr(colon + 1);
    return out;
}

HostPort split_optional_port(std::string_view authority) {
    HostPort out{authority, {}};
    // In "[::1]" the last colon starts ":1]", which is not a port, so the literal is not cut
    // apart.
    if (const std::size_t colon = out.host.rfind(':');
        colon != std::string_view::npos && valid_optional_port(out.host.substr(colon))) {
        // The port is taken first, since the next line shortens the view it is cut from.
        out.port = out.host.substr(colon + 1);
        out.host = out.host.substr(0, colon);
    }
    // Done after the port is removed, so that "[::1]:80" ends in its bracket by now.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    return out;
}

bool valid_optional_port(std::string_view colon_port) {
    if (colon_port.empty()) return true;
    if (colon_port[0] != ':') return false;
    for (const char c : colon_port.substr(1)) {
        // Only the form is checked, not the range: ":" and ":99999" both pass.
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace platform
