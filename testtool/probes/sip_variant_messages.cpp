#include "testtool/probes/sip_variant_messages.hpp"

#include "platform/random.hpp"
#include "platform/sip_message.hpp"
#include "testtool/probes/rand_seq.hpp"

namespace testtool {
namespace {

constexpr std::string_view cookie = "z9hG4bK";

// The test peer's reply besides the copied headers and the base64 text: its status line,
// Content-Type, Content-Length and the empty line, with room to spare.
constexpr std::size_t reply_overhead = 90;
// How much longer an ALG may make the message's addresses before the copy is cut short.
constexpr std::size_t growth_allowance = 40;

std::string transport_name(SipTransport t) {
    return t == SipTransport::tcp ? "TCP" : t == SipTransport::tls ? "TLS" : "UDP";
}

std::string contact_transport(SipTransport t) {
    return t == SipTransport::tcp ? ";transport=tcp" : t == SipTransport::tls ? ";transport=tls" : "";
}

std::string via_line(const PhoneFields& f) {
    return "Via: SIP/2.0/" + transport_name(f.transport) + " " + platform::host_port_text(f.local) +
           ";rport;branch=" + std::string(cookie) + f.tokens->branch + "\r\n";
}

std::string sdp(const PhoneFields& f) {
    const std::string ip = platform::ip_text(f.local.ip);
    const std::string family = f.local.ip.is_v4_like() ? "IP4 " : "IP6 ";
    return "v=0\r\n"
           "o=test 2739 3913 IN " + family + ip + "\r\n"
           "s=Talk\r\n"
           "c=IN " + family + ip + "\r\n"
           "t=0 0\r\n"
           "m=audio " + std::to_string(f.tokens->media_port) + " RTP/AVP 124 111 110 0 8 101\r\n"
           "a=rtpmap:124 opus/48000\r\n"
           "a=fmtp:124 useinbandfec=1; usedtx=1\r\n"
           "a=rtpmap:111 speex/16000\r\n"
           "a=fmtp:111 vbr=on\r\n"
           "a=rtpmap:110 speex/8000\r\n"
           "a=fmtp:110 vbr=on\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-11\r\n";
}

// The headers the test peer copies into its reply.
bool copied(const platform::sip::HeaderLine& h) {
    return platform::sip::header_is(h, "Via", 'v') || platform::sip::header_is(h, "From", 'f') ||
           platform::sip::header_is(h, "To", 't') || platform::sip::header_is(h, "Call-ID", 'i') ||
           platform::sip::header_is(h, "CSeq");
}

// Where the Content-Length line begins, or npos.
std::size_t content_length_line(std::string_view message) {
    for (const platform::sip::HeaderLine& h : platform::sip::header_lines(message)) {
        if (platform::sip::header_is(h, "Content-Length", 'l')) {
            return static_cast<std::size_t>(h.line.data() - message.data());
        }
    }
    return std::string_view::npos;
}

}  // namespace

VariantTokens draw_variant_tokens() {
    VariantTokens t;
    t.branch = randSeq(14);
    t.tag = randSeq(9);
    t.call_id = randSeq(20);
    t.media_port = static_cast<std::uint16_t>(10000 + 2 * platform::random::uniform(10000));
    return t;
}

std::string phone_invite(const PhoneFields& f) {
    const std::string local = platform::host_port_text(f.local);
    const std::string body = sdp(f);
    std::string s = "INVITE sip:6000@" + std::string(f.host) + " SIP/2.0\r\n";
    s += via_line(f);
    s += "From: <sip:test@" + local + ">;tag=" + f.tokens->tag + "\r\n";
    s += "To: <sip:6000@" + std::string(f.host) + ">\r\n";
    s += "Call-ID: " + f.tokens->call_id + "\r\n";
    s += "CSeq: 20 INVITE\r\n";
    s += "Contact: <sip:test@" + local +
         contact_transport(f.transport) + ">\r\n";
    s += "Content-Type: application/sdp\r\n"
         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
         "Max-Forwards: 70\r\n"
         "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\r\n"
         "Subject: Phone call\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    s += body;
    return s;
}

std::string phone_register(const PhoneFields& f) {
    const std::string local = platform::host_port_text(f.local);
    const std::string aor = "<sip:test@" + std::string(f.host) + ">";
    std::string s = "REGISTER sip:" + std::string(f.host) + " SIP/2.0\r\n";
    s += via_line(f);
    s += "From: " + aor + ";tag=" + f.tokens->tag + "\r\n";
    s += "To: " + aor + "\r\n";
    s += "Call-ID: " + f.tokens->call_id + "\r\n";
    s += "CSeq: 20 REGISTER\r\n";
    s += "Contact: <sip:test@" + local +
         contact_transport(f.transport) + ">;expires=3600\r\n";
    s += "Expires: 3600\r\n"
         "Max-Forwards: 70\r\n"
         "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\r\n"
         "Content-Length: 0\r\n\r\n";
    return s;
}

std::string phone_options(const PhoneFields& f) {
    const std::string local = platform::host_port_text(f.local);
    std::string s = "OPTIONS sip:" + std::string(f.host) + " SIP/2.0\r\n";
    s += via_line(f);
    s += "From: <sip:test@" + std::string(f.host) + ">;tag=" + f.tokens->tag + "\r\n";
    s += "To: <sip:" + std::string(f.host) + ">\r\n";
    s += "Call-ID: " + f.tokens->call_id + "\r\n";
    s += "CSeq: 20 OPTIONS\r\n";
    s += "Contact: <sip:test@" + local + contact_transport(f.transport) + ">\r\n";
    s += "Accept: application/sdp\r\n"
         "Max-Forwards: 70\r\n"
         "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\r\n"
         "Content-Length: 0\r\n\r\n";
    return s;
}

std::string with_padding(std::string_view message) {
    const std::size_t at = content_length_line(message);
    if (at == std::string_view::npos) return std::string(message);
    std::size_t copied_bytes = 0;
    for (const platform::sip::HeaderLine& h : platform::sip::header_lines(message)) {
        if (copied(h)) copied_bytes += h.line.size() + 2;
    }
    const std::size_t encoded = (message.size() + 2) / 3 * 4;
    const std::size_t answer = reply_overhead + copied_bytes + encoded + growth_allowance;
    const std::string prefix = std::string(padding_header) + ": ";
    const std::size_t line_overhead = prefix.size() + 2;
    const std::size_t fill =
        answer > message.size() + line_overhead ? answer - message.size() - line_overhead : 1;
    std::string out(message.substr(0, at));
    out += prefix;
    out.append(fill, 'x');
    out += "\r\n";
    out += message.substr(at);
    return out;
}

std::string without_padding(std::string_view message) {
    return platform::sip::without_header(message, padding_header);
}

}  // namespace testtool
