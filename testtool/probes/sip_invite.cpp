#include "testtool/probes/sip_invite.hpp"

namespace testtool {

std::string sdp_body(std::string_view local_ip) {
    std::string s;
    s.reserve(300 + 2 * local_ip.size());
    s += "v=0\n";
    s += "o=test 2739 3913 IN IP4 ";
    s += local_ip;
    s += "\ns=Talk\n";
    s += "c=IN IP4 ";
    s += local_ip;
    s += "\nt=0 0\n"
         "m=audio 7078 RTP/AVP 124 111 110 0 8 101\n"
         "a=rtpmap:124 opus/48000\n"
         "a=fmtp:124 useinbandfec=1; usedtx=1\n"
         "a=rtpmap:111 speex/16000\n"
         "a=fmtp:111 vbr=on\n"
         "a=rtpmap:110 speex/8000\n"
         "a=fmtp:110 vbr=on\n"
         "a=rtpmap:101 telephone-event/8000\n"
         "a=fmtp:101 0-11";
    return s;
}

std::string sip_invite(const InviteFields& f) {
    const std::string local = std::string(f.local_ip) + ':' + std::to_string(f.local_port);
    const std::string sdp = sdp_body(f.local_ip);
    std::string s;
    s.reserve(400 + sdp.size() + 2 * f.host.size() + 3 * local.size());
    s += "INVITE sip:6000@";
    s += f.host;
    s += " SIP/2.0\nVia: SIP/2.0/UDP ";
    s += local;
    s += ";rport;branch=";
    s += f.branch;
    s += "\nFrom: <sip:test@";
    s += local;
    s += ">;tag=";
    s += f.tag;
    s += "\nTo: <sip:6000@";
    s += f.host;
    s += ">\nCall-ID: ";
    s += f.call_id;
    s += "\nCSeq: 20 INVITE\nContact: <sip:test@";
    s += local;
    s += ">\nContent-Type: application/sdp\n"
         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\n"
         "Max-Forwards: 70\n"
         "User-Agent: Linphone/3.6.1 (eXosip2/4.1.0)\n"
         "Subject: Phone call\n"
         "Content-Length: ";
    s += std::to_string(sdp.size());
    s += "\n\n";
    s += sdp;
    s += '\n';
    return s;
}

}  // namespace testtool
