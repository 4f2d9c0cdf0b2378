// Don't-fragment on a UDP socket, on and off again, for both families where the system has
// them; a datagram sent with it set still leaves.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/udp_fragmenting.hpp"
#include "platform/udp_socket.hpp"

namespace {

TEST(UdpFragmenting, SetsAndClearsDontFragment) {
    platform::process::start();  // Winsock on Windows
    platform::Result<platform::udp::Socket> socket = platform::udp::dial("127.0.0.1:9");
    ASSERT_TRUE(socket) << socket.error();
    for (bool on : {true, false, true}) {
        const platform::Result<void> set = platform::udp::set_dont_fragment(socket->native_handle(), false, on);
        EXPECT_TRUE(set) << (set ? "" : set.error());
    }
    socket->set_deadline(platform::udp::Clock::now() + std::chrono::seconds(1));
    EXPECT_FALSE(socket->send(std::string(1200, 'x')).error);
    // The wrong family is the system's error, not a crash.
    EXPECT_FALSE(platform::udp::set_dont_fragment(socket->native_handle(), true, true));
}

}  // namespace
