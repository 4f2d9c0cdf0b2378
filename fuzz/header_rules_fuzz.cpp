// The header rules of the pass-through over the browser's header fields: hop-by-hop
// removal, the names a Connection value lists, Te, the protocol switch, X-Forwarded-For.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>

#include "fuzz/fuzz_support.hpp"
#include "platform/text.hpp"
#include "testtool/passthrough/header_rules.hpp"

namespace {

using platform::http::Headers;
using platform::http::iequals;
using platform::trim;

constexpr std::array<const char*, 14> known_names = {
    "Connection", "connection", "Upgrade", "TE", "Te", "Keep-Alive", "Trailer",
    "Transfer-Encoding", "Proxy-Connection", "Proxy-Authorization", "X-Forwarded-For",
    "User-Agent", "Accept", "X-Custom"};

// Every name that a Connection value of the fields lists.
std::vector<std::string> connection_names(const Headers& h) {
    std::vector<std::string> names;
    for (const auto& value : h.values("Connection")) {
        for (const auto& piece : fuzz::split(value, ',')) {
            const std::string_view name = trim(piece, " \t\r\n");
            if (!name.empty()) names.emplace_back(name);
        }
    }
    return names;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
}

bool hop_by_hop(std::string_view name) {
    return std::any_of(testtool::hop_by_hop_headers.begin(), testtool::hop_by_hop_headers.end(),
                       [&](std::string_view h) { return iequals(h, name); });
}

void check_outbound(const Headers& incoming, const std::string& remote, const Headers& out) {
    const std::vector<std::string> named = connection_names(incoming);
    const std::string protocol = testtool::requested_protocol(incoming);

    // Of the hop-by-hop fields only the agent's own remain, once each.
    for (const auto& [name, value] : out.fields()) {
        if (!hop_by_hop(name)) continue;
        FUZZ_CHECK(out.values(name).size() == 1);
        if (iequals(name, "Te")) {
            FUZZ_CHECK(value == "trailers" && testtool::any_value_has_token(incoming, "Te", "trailers"));
        } else if (iequals(name, "Connection")) {
            FUZZ_CHECK(value == "Upgrade" && !protocol.empty());
        } else {
            FUZZ_CHECK(iequals(name, "Upgrade") && value == protocol);
        }
    }
    if (!protocol.empty()) FUZZ_CHECK(testtool::is_printable_ascii(out.get("Upgrade")));

    // The browser's address joins X-Forwarded-For as its last item, in one field.
    const auto address = testtool::client_address(remote);
    const auto forwarded = out.values("X-Forwarded-For");
    if (address) {
        FUZZ_CHECK(forwarded.size() == 1 && forwarded[0].ends_with(*address));
    }

    // Every other field passes unchanged and in order, unless a Connection value names it.
    std::vector<Headers::Field> kept_in;
    for (const auto& f : incoming.fields()) {
        if (hop_by_hop(f.first) || listed(named, f.first)) continue;
        if (address && iequals(f.first, "X-Forwarded-For")) continue;
        kept_in.push_back(f);
    }
    std::vector<Headers::Field> kept_out;
    for (const auto& f : out.fields()) {
        if (hop_by_hop(f.first) || (address && iequals(f.first, "X-Forwarded-For"))) continue;
        if (iequals(f.first, "User-Agent") && !incoming.has("User-Agent")) {
            FUZZ_CHECK(f.second.empty());  // the placeholder that keeps the client's own out
            continue;
        }
        kept_out.push_back(f);
    }
    FUZZ_CHECK(kept_in == kept_out);
    if (!listed(named, "User-Agent")) FUZZ_CHECK(out.has("User-Agent"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string remote = in.ConsumeRandomLengthString(64);
    Headers incoming;
    while (in.remaining_bytes() > 0) {
        const std::string name = in.ConsumeBool()
                                     ? std::string(in.PickValueInArray(known_names))
                                     : in.ConsumeRandomLengthString(32);
        incoming.add(name, in.ConsumeRandomLengthString(128));
    }

    const auto result = testtool::outbound_headers(incoming, remote);
    const std::string protocol = testtool::requested_protocol(incoming);
    if (!result) {
        FUZZ_CHECK(!testtool::is_printable_ascii(protocol));
        FUZZ_CHECK(result.error().starts_with("client tried to switch to invalid protocol \""));
    } else {
        FUZZ_CHECK(testtool::is_printable_ascii(protocol));
        check_outbound(incoming, remote, *result);
    }

    // The token rule: a listed token is found whatever its case and surrounding blanks.
    for (const auto& [name, value] : incoming.fields()) {
        const std::string token(trim(name, " \t"));
        if (token.empty() || token.find(',') != std::string::npos) continue;
        FUZZ_CHECK(testtool::has_token(value + ", \t" + fuzz::lower(token) + " ", token));
        if (testtool::has_token(value, token)) {
            FUZZ_CHECK(fuzz::lower(value).find(fuzz::lower(token)) != std::string::npos);
        }
        (void)testtool::is_event_stream(value);
    }
    return 0;
}
