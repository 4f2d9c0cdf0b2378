/*
 * Turns the results of plain send and receive calls into outcomes, so that a caller with its own
 * poll can tell progress, try later, end of stream and failure apart.
 */
#include "platform/socket_nonblocking.hpp"

#include "platform/socket_api.hpp"

namespace platform::net {
namespace {

IoOutcome outcome(std::ptrdiff_t n) {
    if (n > 0) return {IoOutcome::Kind::done, static_cast<std::size_t>(n), {}};
    if (n == 0) return {IoOutcome::Kind::closed, 0, {}};
    const int err = last_error();
    if (would_block(err) || interrupted(err)) return {IoOutcome::Kind::later, 0, {}};
    return {IoOutcome::Kind::failed, 0, error_text(err)};
}

}  // namespace

IoOutcome send_without_wait(socket_handle s, const char* data, std::size_t size) {
    const IoOutcome o = outcome(send_some(s, data, size));
    // A send that moved 0 bytes is no end of stream, so it becomes later.
    return o.kind == IoOutcome::Kind::closed ? IoOutcome{IoOutcome::Kind::later, 0, {}} : o;
}

IoOutcome recv_without_wait(socket_handle s, char* data, std::size_t size) {
    return outcome(recv_some(s, data, size));
}

void close_connection(socket_handle s) { close_socket(s); }

}  // namespace platform::net
