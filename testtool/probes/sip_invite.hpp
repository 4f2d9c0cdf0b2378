#pragma once
// The SIP INVITE of the ALG probe and its SDP body. Lines end in LF alone.
#include <cstdint>
#include <string>
#include <string_view>

namespace testtool {

struct InviteFields {
    std::string_view host;      // the udpTestHost value, as given
    std::string_view local_ip;  // local IP text (dotted IPv4 or RFC 5952 IPv6)
    std::uint16_t local_port = 0;
    std::string_view branch;
    std::string_view tag;
    std::string_view call_id;
};

// 14 lines, the last without a line end; "IN IP4" also for an IPv6 address.
std::string sdp_body(std::string_view local_ip);

// 13 header lines, an empty line, the SDP body and one final LF.
std::string sip_invite(const InviteFields& fields);

}  // namespace testtool
