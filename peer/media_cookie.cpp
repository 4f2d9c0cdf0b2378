/*
 * Issues and checks cookies without storing any: the issue second and the truncated MAC travel in
 * the cookie, and a check computes the MAC again from the source and that second. make_cookie and
 * cookie_valid share mac_of, so a change to its message layout reaches both at once. cookie_valid
 * says nothing about age; the caller compares cookie_issued with its clock.
 */
#include "peer/media_cookie.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.hpp"

namespace testpeer {
namespace {

constexpr std::size_t mac_size = testtool::rtp::cookie_size - 4;

std::array<std::uint8_t, mac_size> mac_of(const MediaSecret& secret, const platform::SocketAddress& source,
                                          std::uint32_t issued_s) {
    // Family, address, port and second start at offsets 0, 1, 17 and 19. The family byte separates
    // an IPv4 from an IPv6 address with equal bytes; port 5004 becomes 0x13, 0x8C.
    std::array<std::uint8_t, 1 + 16 + 2 + 4> message{};
    message[0] = source.ip.v6 ? 6 : 4;
    std::memcpy(&message[1], source.ip.bytes.data(), 16);
    message[17] = static_cast<std::uint8_t>(source.port >> 8);
    message[18] = static_cast<std::uint8_t>(source.port & 0xFF);
    for (int i = 0; i < 4; ++i) message[19 + i] = static_cast<std::uint8_t>(issued_s >> (24 - 8 * i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(),
           digest, &length);
    std::array<std::uint8_t, mac_size> mac{};
    std::memcpy(mac.data(), digest, mac_size);
    return mac;
}

}  // namespace

platform::Result<MediaSecret> random_media_secret() {
    MediaSecret secret{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the array is full.
    while (filled < secret.size()) {
        const ssize_t n = ::getrandom(secret.data() + filled, secret.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::fail("getrandom: " + platform::sys_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return secret;
}

testtool::rtp::Cookie make_cookie(const MediaSecret& secret, const platform::SocketAddress& source,
                                  std::uint32_t issued_s) {
    testtool::rtp::Cookie cookie{};
    for (int i = 0; i < 4; ++i) cookie[i] = static_cast<std::uint8_t>(issued_s >> (24 - 8 * i));
    const auto mac = mac_of(secret, source, issued_s);
    std::memcpy(cookie.data() + 4, mac.data(), mac.size());
    return cookie;
}

std::uint32_t cookie_issued(const testtool::rtp::Cookie& cookie) {
    // Widening first keeps a top byte of 0x80 or more from overflowing a signed int when shifted
    // by 24.
    return (std::uint32_t{cookie[0]} << 24) | (std::uint32_t{cookie[1]} << 16) |
           (std::uint32_t{cookie[2]} << 8) | std::uint32_t{cookie[3]};
}

bool cookie_valid(const MediaSecret& secret, const testtool::rtp::Cookie& cookie,
                  const platform::SocketAddress& source) {
    const auto mac = mac_of(secret, source, cookie_issued(cookie));
    return CRYPTO_memcmp(mac.data(), cookie.data() + 4, mac.size()) == 0;
}

}  // namespace testpeer
