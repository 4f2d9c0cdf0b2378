/*
 * Turns the command line into checked settings. declare() binds each flag to a string in Texts,
 * the flag parser fills those strings, and parse_options() converts them one by one into Options,
 * returning at the first bad value with a message that names the flag. The order matters in
 * places: the STUN pair is chosen from the addresses read before it, and the total load limit is
 * checked against the limit per source. Nothing is opened or bound here.
 */
#include "peer/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "peer/nat_lifetime_registry.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/ip_text.hpp"
#include "platform/flags.hpp"

namespace testpeer {
namespace {

// The flags as typed. Numbers stay text too, so that parse_options() can check their ranges and
// quote the exact input in its message.
struct Texts {
    std::string addr, http, page, rate, burst, alg, alg_addr, silent, log_every;
    std::string nat_forget;
    std::string media, media_cap;
    std::string stun_addr2;
    std::string load, load_mbps, load_cap;
    std::string tls_cert, tls_key;
};

// Shared by parse_options() and options_usage(), so the defaults shown are the defaults used. The
// flag set holds pointers into t, which must outlive the parse.
platform::FlagSet declare(Texts& t, const std::string& default_page_dir) {
    platform::FlagSet flags;
    flags.string_var(&t.addr, "addr", "127.0.0.1",
                     "UDP address(es) to answer on, IPv4 or IPv6, separated by commas");
    flags.string_var(&t.http, "http", "127.0.0.1:8080",
                     "address that serves the test page; empty for none");
    flags.string_var(&t.page, "page", default_page_dir, "folder of the test page");
    flags.string_var(&t.rate, "rate", "10", "datagrams a second answered per source address");
    flags.string_var(&t.burst, "burst", "100",
                     "datagrams a source address may send at once before -rate applies");
    flags.string_var(&t.alg, "alg", "off",
                     "\"rewrite\": rewrite the SIP addresses the way a router's SIP ALG does");
    flags.string_var(&t.alg_addr, "algAddr", "",
                     "IP address the ALG rewrite writes instead of the source address seen");
    flags.string_var(&t.silent, "silent", "",
                     "ports that never answer (5060, 5080 or echo ports), separated by commas");
    flags.string_var(&t.log_every, "logEvery", "60", "seconds between count log lines");
    flags.string_var(&t.nat_forget, "natForget", "",
                     "seconds after which the NAT lifetime probe's rungs count as forgotten, "
                     "as a router would; empty for never");
    flags.string_var(&t.media, "media", "5004",
                     "UDP port of the call quality test's media service; 0 for none");
    flags.string_var(&t.media_cap, "mediaCap", "20000",
                     "media datagrams a second answered from all sources together");
    flags.string_var(&t.stun_addr2, "stunAddr2", "",
                     "second IP address of the STUN service: with it STUN answers on ports 3478 "
                     "and 3479 of it and of the first -addr address of its family (RFC 5780)");
    flags.string_var(&t.load, "load", "5005",
                     "TCP port of the call quality test's load service (with the media service); 0 for none");
    flags.string_var(&t.load_mbps, "loadMbps", "100",
                     "Mbit/s of load per source address (an IPv6 /64), both directions together");
    flags.string_var(&t.load_cap, "loadCap", "1000", "Mbit/s of load for all sources together");
    flags.string_var(&t.tls_cert, "tlsCert", "",
                     "PEM certificate presented on TCP port 5061 (with -tlsKey); empty: a "
                     "self-signed one made at start-up");
    flags.string_var(&t.tls_key, "tlsKey", "", "PEM private key of -tlsCert");
    return flags;
}

// Empty parts are dropped: "a,,b," gives "a" and "b", and an empty text gives no parts. The parts
// are views, so text must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        // A last part without a comma ends at the text's end; pos then becomes size + 1, which
        // stops the loop.
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > pos) parts.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return parts;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number, so "10x" fails, as do an empty text, a leading blank or
    // plus sign, a value too large for T, and a minus sign for an unsigned T. For double, "inf"
    // and "nan" do parse, which is why callers also test isfinite().
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

platform::Error error(std::string message) { return platform::fail(std::move(message)); }

}  // namespace

platform::Result<ParsedOptions> parse_options(const std::vector<std::string>& args,
                                              const std::string& default_page_dir) {
    Texts t;
    platform::FlagSet flags = declare(t, default_page_dir);
    const platform::Result<platform::FlagSet::Outcome> parsed = flags.parse(args);
    if (!parsed) return error(parsed.error());
    // Help returns before the values are checked, so a bad value beside it is not reported.
    if (*parsed == platform::FlagSet::Outcome::help) return ParsedOptions{.help = true, .options = {}};

    ParsedOptions p;
    Options& o = p.options;
    for (std::string_view text : split_commas(t.addr)) {
        std::optional<platform::IpAddress> ip = platform::parse_ip_allow_brackets(text);
        if (!ip) return error("invalid -addr: " + std::string(text) + " is not an IP address");
        o.addresses.push_back(*ip);
    }
    // A value made of commas alone passes the loop without an error and is caught here.
    if (o.addresses.empty()) return error("invalid -addr: no address given");
    o.http_address = t.http;
    o.page_dir = t.page;

    RateSettings& rate = o.responder.rate;
    std::optional<double> per_second = parse_number<double>(t.rate);
    // isfinite() is needed beside the comparison: a NaN is not <= 0 and would otherwise pass.
    if (!per_second || !std::isfinite(*per_second) || *per_second <= 0) {
        return error("invalid -rate: " + t.rate + " (a number above 0)");
    }
    rate.per_second = *per_second;
    std::optional<unsigned> burst = parse_number<unsigned>(t.burst);
    if (!burst || *burst < 1) return error("invalid -burst: " + t.burst + " (a whole number from 1)");
    rate.burst = *burst;

    if (t.alg == "rewrite") {
        o.responder.alg.rewrite = true;
    } else if (t.alg != "off") {
        return error("invalid -alg: " + t.alg + " (off or rewrite)");
    }
    // Read and checked whether or not -alg is "rewrite", so a bad address is an error even with
    // the rewrite off.
    if (!t.alg_addr.empty()) {
        o.responder.alg.address = platform::parse_ip_allow_brackets(t.alg_addr);
        if (!o.responder.alg.address) {
            return error("invalid -algAddr: " + t.alg_addr + " is not an IP address");
        }
    }

    for (std::string_view text : split_commas(t.silent)) {
        std::optional<unsigned> port = parse_number<unsigned>(text);
        // The range test has to come before the cast to 16 bits: 80536 would be cut to 15000 and
        // pass as an echo port.
        if (!port || *port > 65535 ||
            (*port != sip_port && *port != other_sip_port &&
             !is_echo_port(static_cast<std::uint16_t>(*port)))) {
            return error("invalid -silent: " + std::string(text) +
                         " (5060, 5080 or 15000 to 20000 in steps of 100)");
        }
        o.responder.silent_ports.insert(static_cast<std::uint16_t>(*port));
    }

    std::optional<unsigned> seconds = parse_number<unsigned>(t.log_every);
    if (!seconds || *seconds < 1) {
        return error("invalid -logEvery: " + t.log_every + " (whole seconds from 1)");
    }
    o.log_every = std::chrono::seconds(*seconds);

    // Empty leaves nat_forget unset, which means never. 0 is an error, not another way to say
    // never.
    if (!t.nat_forget.empty()) {
        std::optional<unsigned> forget = parse_number<unsigned>(t.nat_forget);
        if (!forget || *forget < 1) {
            return error("invalid -natForget: " + t.nat_forget + " (whole seconds from 1)");
        }
        o.nat_forget = std::chrono::seconds(*forget);
    }
    std::optional<unsigned> media = parse_number<unsigned>(t.media);
    // These ports are taken by the peer's other services. The NAT lifetime probe's port is
    // compared separately, beside this list.
    const std::vector<std::uint16_t> taken = service_ports();
    if (!media || *media > 65535 || *media == nat_lifetime_port ||
        std::find(taken.begin(), taken.end(), *media) != taken.end()) {
        return error("invalid -media: " + t.media +
                     " (a UDP port other than 5060, 5070, 5080 and the echo ports, or 0)");
    }
    o.responder.media.port = static_cast<std::uint16_t>(*media);
    std::optional<double> cap = parse_number<double>(t.media_cap);
    if (!cap || !std::isfinite(*cap) || *cap < 1) {
        return error("invalid -mediaCap: " + t.media_cap + " (a number from 1)");
    }
    o.responder.media.packets_total = *cap;

    if (!t.stun_addr2.empty()) {
        const std::optional<platform::IpAddress> second = platform::parse_ip_allow_brackets(t.stun_addr2);
        if (!second) return error("invalid -stunAddr2: " + t.stun_addr2 + " is not an IP address");
        // Takes the first -addr address of the second's family, so the order of -addr matters.
        // With one IPv4 and two IPv6 addresses, an IPv6 second address is paired with the earlier
        // IPv6 one.
        const auto primary = std::find_if(o.addresses.begin(), o.addresses.end(),
                                          [&](const platform::IpAddress& a) { return a.v6 == second->v6; });
        // The test against end() must stay first, since the later ones dereference primary. A
        // wildcard is refused on either side, and so is the same address twice, because the pair
        // has to be two distinct, concrete addresses.
        if (primary == o.addresses.end() || second->is_unspecified() || primary->is_unspecified() ||
            platform::ip_key(*primary) == platform::ip_key(*second)) {
            return error("invalid -stunAddr2: " + t.stun_addr2 +
                         " (a second address beside an -addr address of its family)");
        }
        o.stun = StunPair{*primary, *second};
    }
    std::optional<unsigned> load = parse_number<unsigned>(t.load);
    // This is a TCP port, so it is not compared with -media or the UDP ports above; the same
    // number may serve both protocols.
    if (!load || *load > 65535 || *load == sip_port) {
        return error("invalid -load: " + t.load + " (a TCP port other than 5060, or 0)");
    }
    o.load.port = static_cast<std::uint16_t>(*load);
    std::optional<double> load_mbps = parse_number<double>(t.load_mbps);
    if (!load_mbps || !std::isfinite(*load_mbps) || *load_mbps < 1) {
        return error("invalid -loadMbps: " + t.load_mbps + " (a number from 1)");
    }
    std::optional<double> load_cap = parse_number<double>(t.load_cap);
    // The total may not be below the limit per source. Raising -loadMbps to 2000 alone therefore
    // fails against the default -loadCap of 1000, and both flags must be given.
    if (!load_cap || !std::isfinite(*load_cap) || *load_cap < *load_mbps) {
        return error("invalid -loadCap: " + t.load_cap + " (a number from -loadMbps)");
    }
    o.load.limits.source_mbps = *load_mbps;
    o.load.limits.total_mbps = *load_cap;
    // True when exactly one of the two is given. Both empty is valid and leaves both paths empty
    // in Options.
    if (t.tls_cert.empty() != t.tls_key.empty()) {
        return error("invalid -tlsCert/-tlsKey: give both files or neither");
    }
    o.tls_cert = t.tls_cert;
    o.tls_key = t.tls_key;
    return p;
}

std::string options_usage(std::string_view program, const std::string& default_page_dir) {
    // Needed just as a target for the flag pointers; no arguments are parsed into it.
    Texts t;
    return declare(t, default_page_dir).usage(program);
}

}  // namespace testpeer
