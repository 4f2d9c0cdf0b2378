/*
 * Runs the SIP probes one after another and answers with one JSON document. The handler creates a
 * Run for each request; its baseline comes first, because it stores the peer address that the TCP
 * and TLS variants and the fingerprint question reuse. Each variant builds a message around its
 * connection's local address, exchanges it, compares the peer's copy with what was sent and
 * appends an entry. A failure after the baseline's dial is recorded in the entry, and the run goes
 * on.
 */
#include "testtool/probes/alg_variants_route.hpp"

#include <optional>
#include <utility>

#include "platform/base64.hpp"
#include "platform/ip_text.hpp"
#include "platform/sip_message.hpp"
#include "platform/tcp_stream.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/probes/rand_seq.hpp"
#include "testtool/probes/alg_variants_result.hpp"
#include "testtool/api/dial_failure.hpp"
#include "testtool/api/single_run.hpp"
#include "testtool/probes/sip_invite.hpp"
#include "testtool/probes/sip_variant_messages.hpp"
#include "testtool/probes/sip_tls_exchange.hpp"
#include "testtool/probes/sip_variant_reply.hpp"
#include "testtool/probes/tls_certificate.hpp"
#include "testtool/probes/variant_outcome.hpp"
#include "wire/tls_fingerprint_messages.hpp"

namespace testtool {
namespace {

constexpr std::size_t receive_buffer_size = 8192;
constexpr std::size_t tcp_reply_limit = 16384;

// No reply and an empty error mean silence. Both can be set, when bytes came together with an
// error.
struct Exchange {
    std::optional<std::string> reply;
    std::string error;  // a failure other than silence
};

// Sends the datagram, once more if nothing came within resend_after, and waits for the first
// reply until the time limit.
Exchange exchange_udp(platform::udp::Socket& socket, std::string_view datagram,
                      const AlgVariantsSettings& s) {
    const auto start = platform::udp::Clock::now();
    std::string buffer(receive_buffer_size, '\0');
    Exchange out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Both deadlines count from start, so the resend adds no time: by default the first wait
        // ends at 500 ms and the second at 3000 ms, which leaves 2500 ms for the second.
        socket.set_deadline(attempt == 0 ? start + s.resend_after : start + s.time_limit);
        socket.send(datagram);
        const platform::udp::Socket::Transfer got = socket.receive(buffer.data(), buffer.size());
        // Bytes count as a reply even when an error came with them, and so does an empty datagram
        // received without error.
        if (!got.error || got.count > 0) {
            if (got.error) out.error = *got.error;
            buffer.resize(got.count);
            out.reply = std::move(buffer);
            return out;
        }
        // A timeout is told from other failures by its text. The first leads to the resend; the
        // second leaves the loop with nothing set, which is silence. Any other error ends the
        // exchange without a resend.
        if (got.error->find("i/o timeout") == std::string::npos) {
            out.error = *got.error;
            return out;
        }
    }
    return out;
}

// Connects, sends the message built for the connection's local address in one write, and
// reads one whole reply (or what came until the peer closed or the time ran out).
Exchange exchange_tcp(const platform::SocketAddress& peer, const std::string& host,
                      AlgVariant& variant, const VariantTokens& tokens,
                      const AlgVariantsSettings& s) {
    // One deadline covers the connect, the send and all reads, so a slow connect leaves less time
    // for the reply.
    const auto deadline = platform::tcp::Clock::now() + s.time_limit;
    Exchange out;
    platform::Result<platform::tcp::Stream> dialed = platform::tcp::dial(peer, deadline);
    if (!dialed) {
        out.error = dialed.error();  // nothing sent
        return out;
    }
    platform::tcp::Stream& stream = *dialed;
    // The message names the local address, which exists only after the connect. It goes straight
    // into the entry, so Sent stays empty when the dial fails and is kept when the send fails.
    variant.Sent = phone_invite({.host = host,
                                 .local = stream.local_address(),
                                 .transport = SipTransport::tcp,
                                 .tokens = &tokens});
    if (auto sent = stream.send_all(variant.Sent, deadline); !sent) {
        out.error = sent.error();
        return out;
    }
    std::string answer;
    char chunk[4096];
    // The limit is tested before a read, so the answer can pass it by less than one chunk: 16383
    // bytes plus a full 4096 make 20479.
    while (answer.size() < tcp_reply_limit) {
        platform::Result<std::size_t> got = stream.receive_some(chunk, sizeof chunk, deadline);
        if (!got) {
            // Running out of time is not an error here; what came before it is still judged.
            if (got.error().find("i/o timeout") == std::string::npos) out.error = got.error();
            break;
        }
        // Zero bytes mean that the peer closed its side.
        if (*got == 0) break;
        answer.append(chunk, *got);
        // Stops at a whole message, since the peer may keep the connection open and the next read
        // would then wait for the deadline.
        if (platform::sip::message_length(answer)) break;
    }
    // An empty answer leaves reply unset, so a peer that closes without a word is judged as one
    // that did not reply.
    if (!answer.empty()) out.reply = std::move(answer);
    return out;
}

AlgVariant entry(const char* transport, const char* method, const char* line_ends,
                 std::uint16_t port) {
    AlgVariant v;
    v.Transport = transport;
    v.Method = method;
    v.LineEnds = line_ends;
    v.DstPort = port;
    return v;
}

// Fills Received, Outcome and Error from an exchange whose reply is a SIP response with the
// copy; sent is what the copy should equal.
void judge_copy(AlgVariant& v, const Exchange& x, std::string_view sent) {
    // The exchange's error has precedence; a fault found while reading the copy is noted only when
    // there was none.
    v.Error = x.error;
    if (!x.reply) {
        v.Outcome = variant_outcome(false, sent, "", false);
        return;
    }
    VariantCopy copy = read_variant_reply(*x.reply);
    if (v.Error.empty()) v.Error = copy.error;
    v.Received = std::move(copy.bytes);
    // sent may be a view of v.Sent, so v.Sent must stay unchanged until this comparison is done.
    v.Outcome = variant_outcome(true, sent, v.Received, copy.truncated);
}

// Collects the entries of one request in the order its methods are called. It borrows the
// settings, which must outlive it, and baseline must have succeeded before tcp_variant or
// tls_variant, as these read peer_.
class Run {
public:
    explicit Run(const AlgVariantsSettings& s) : s_(s), host_(s.udp_test_host) {}

    // The baseline; false when the first connect failed (the response is then written).
    bool baseline(platform::http::ResponseWriter& w) {
        AlgVariant v = entry("UDP", "INVITE", "LF", s_.sip_port);
        platform::Result<platform::udp::Socket> dialed =
            platform::udp::dial(host_ + ':' + std::to_string(s_.sip_port));
        if (!dialed) {
            respond_dial_failure(w, dialed.error());
            return false;
        }
        // Kept so that the TCP and TLS variants reach the very address the baseline used, even if
        // the host name has several. udp_variant dials by name again.
        peer_ = dialed->peer_address();
        const platform::SocketAddress local = dialed->local_address();
        const std::string branch = randSeq(14);
        const std::string tag = randSeq(9);
        const std::string call_id = randSeq(20);
        v.Sent = sip_invite({.host = host_,
                             .local_ip = platform::ip_text(local.ip),
                             .local_port = local.port,
                             .branch = branch,
                             .tag = tag,
                             .call_id = call_id});
        const Exchange x = exchange_udp(*dialed, v.Sent, s_);
        v.Error = x.error;
        if (x.reply) {
            platform::base64::Decoded decoded = platform::base64::decode(*x.reply);
            // A decode error does not replace an earlier exchange error, and the bytes decoded are
            // still stored and compared.
            if (decoded.error_offset && v.Error.empty()) {
                v.Error = "the test peer's copy: " + platform::base64::error_text(*decoded.error_offset);
            }
            v.Received = std::move(decoded.bytes);
        }
        v.Outcome = variant_outcome(x.reply.has_value(), v.Sent, v.Received, false);
        result_.Variants.push_back(std::move(v));
        return true;
    }

    // A phone-shaped message over UDP, padded for the peer's reply.
    void udp_variant(const char* method, std::uint16_t port) {
        AlgVariant v = entry("UDP", method, "CRLF", port);
        platform::Result<platform::udp::Socket> dialed = platform::udp::dial(host_ + ':' + std::to_string(port));
        const VariantTokens tokens = draw_variant_tokens();
        // With a failed dial the local address is only a placeholder; no message is built from
        // these fields then.
        PhoneFields fields{.host = host_,
                           .local = dialed ? dialed->local_address()
                                                  : platform::SocketAddress{},
                           .transport = SipTransport::udp,
                           .tokens = &tokens};
        // Any method other than "INVITE" is sent as a REGISTER, so a new method needs its own
        // branch here.
        const bool invite = std::string_view(method) == "INVITE";
        if (!dialed) {
            v.Error = dialed.error();  // nothing sent
            v.Outcome = variant_outcome(false, "", "", false);
        } else {
            v.Sent = with_padding(invite ? phone_invite(fields) : phone_register(fields));
            // The padded message is what goes out and is shown as Sent, but the peer's copy is
            // compared with the text without its padding.
            judge_copy(v, exchange_udp(*dialed, v.Sent, s_), without_padding(v.Sent));
        }
        result_.Variants.push_back(std::move(v));
    }

    void tcp_variant() {
        AlgVariant v = entry("TCP", "INVITE", "CRLF", s_.sip_port);
        const VariantTokens tokens = draw_variant_tokens();
        // Works on a copy, so that changing the port leaves peer_ as the baseline set it.
        platform::SocketAddress peer = peer_;
        peer.port = s_.sip_port;
        // v is passed by reference: the exchange fills v.Sent, which the next line then compares
        // with the copy.
        const Exchange x = exchange_tcp(peer, host_, v, tokens, s_);
        judge_copy(v, x, v.Sent);
        result_.Variants.push_back(std::move(v));
    }

    // An OPTIONS over TLS, its certificate judged against the one the peer tells over UDP.
    void tls_variant() {
        AlgVariant v = entry("TLS", "OPTIONS", "CRLF", s_.tls_port);
        // Asked before the handshake and on its own UDP socket, so this variant can take two time
        // limits, up to about 6 s by default.
        const std::optional<std::string> told = peer_fingerprint();
        const VariantTokens tokens = draw_variant_tokens();
        platform::SocketAddress peer = peer_;
        peer.port = s_.tls_port;
        // The message is handed over as a function, because it can be built only when the
        // connection's local address is known.
        const TlsExchange x = exchange_tls(
            peer,
            [&](const platform::SocketAddress& local) {
                return phone_options({.host = host_, .local = local, .transport = SipTransport::tls, .tokens = &tokens});
            },
            s_.time_limit, tcp_reply_limit);
        v.Sent = x.sent;
        judge_copy(v, Exchange{x.reply, x.error}, v.Sent);
        TlsFindings tls;
        tls.Reached = x.reached;
        tls.PeerFingerprint = told.value_or("");
        if (const std::optional<TlsCertificate> met = certificate_from_fields(x.cert_fields)) {
            tls.Fingerprint = met->fingerprint;
            tls.Subject = met->subject;
        } else if (x.reached && v.Error.empty()) {
            v.Error = "the TLS library gave no certificate";
        }
        // A certificate counts as met only when the handshake completed and its fingerprint could
        // be read. told is passed as an optional, which keeps "the peer told none" apart from an
        // empty text.
        tls.Intercepted = tls_intercepted(x.reached && !tls.Fingerprint.empty(), tls.Fingerprint, told);
        v.Tls = std::move(tls);
        result_.Variants.push_back(std::move(v));
    }

    const AlgVariantsResult& result() const { return result_; }

private:
    // The fingerprint of the peer's certificate, asked over UDP; nullopt when it told none.
    std::optional<std::string> peer_fingerprint() {
        platform::SocketAddress to = peer_;
        to.port = s_.sip_port;
        platform::Result<platform::udp::Socket> dialed = platform::udp::dial(platform::host_port_text(to));
        // A failure here is not noted in the entry; the TLS variant still runs, with
        // PeerFingerprint empty.
        if (!dialed) return std::nullopt;
        const std::string request = wire::fingerprint_request({.host = host_,
                                                               .local = dialed->local_address(),
                                                               .call_id = randSeq(20),
                                                               .tag = randSeq(9),
                                                               .branch = randSeq(14)});
        const Exchange x = exchange_udp(*dialed, request, s_);
        if (!x.reply) return std::nullopt;
        return wire::read_fingerprint_answer(*x.reply);
    }

    // Both references point into the settings held by the handler, so a Run must not be kept
    // beyond the request.
    const AlgVariantsSettings& s_;
    const std::string& host_;
    platform::SocketAddress peer_;
    AlgVariantsResult result_;
};

}  // namespace

// By default a run can wait for about 21 s when nothing answers: six variants and the fingerprint
// question, 3 s each, name lookups aside. A second request is refused for that long.
platform::http::Handler alg_variants(AlgVariantsSettings settings) {
    return one_run_at_a_time([settings = std::move(settings)](platform::http::ResponseWriter& w,
                                                              platform::http::Request&) {
        Run run(settings);
        // The response is already written in this case, and without peer_ the later variants would
        // have no address to go to.
        if (!run.baseline(w)) return;
        run.udp_variant("INVITE", settings.sip_port);
        run.tcp_variant();
        run.udp_variant("REGISTER", settings.sip_port);
        run.udp_variant("INVITE", settings.other_port);
        run.tls_variant();
        w.write(to_json(run.result()));
    });
}

}  // namespace testtool
