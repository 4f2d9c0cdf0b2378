#include "platform/udp_fragmenting.hpp"

#include "platform/socket_api.hpp"

namespace platform::udp {

Result<void> set_dont_fragment(net::socket_handle fd, bool v6, bool dont_fragment) {
#ifdef _WIN32
    const DWORD on = dont_fragment ? 1 : 0;
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int name = v6 ? IPV6_DONTFRAG : IP_DONTFRAGMENT;
    if (::setsockopt(fd, level, name, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return fail("setsockopt don't-fragment: " + net::error_text(net::last_error()));
    }
#else
    int ok = 0;
    if (v6) {
        const int mode = dont_fragment ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT;
        const int on = dont_fragment ? 1 : 0;
        ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
        if (ok == 0) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
    } else {
        const int mode = dont_fragment ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
        ok = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    }
    if (ok != 0) return fail("setsockopt don't-fragment: " + net::error_text(net::last_error()));
#endif
    return {};
}

}  // namespace platform::udp
