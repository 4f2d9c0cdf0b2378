/*
 * Encodes and decodes the fixed-size header and reply exchanged at the start of a load connection.
 * Both begin with a magic, a version, one byte of content and two zero bytes, so a single prefix
 * check serves both decoders.
 */
#include "wire/load_messages.hpp"

namespace testtool::load {
namespace {

constexpr std::string_view header_magic = "TTld";
constexpr std::string_view reply_magic = "TTla";

// Reads up to bytes[7] without a length check of its own; the callers compare the exact size
// first, and their || skips this call when it is wrong.
bool prefix_ok(std::string_view bytes, std::string_view magic) {
    return bytes.substr(0, 4) == magic && static_cast<std::uint8_t>(bytes[4]) == version &&
           bytes[6] == '\0' && bytes[7] == '\0';
}

}  // namespace

std::string encode_header(const Header& h) {
    // The zero fill also supplies bytes 6 and 7, which prefix_ok requires to be zero.
    std::string out(header_size, '\0');
    out.replace(0, 4, header_magic);
    out[4] = static_cast<char>(version);
    out[5] = static_cast<char>(h.direction);
    // The cookie takes bytes 8 to 19 and so ends exactly at header_size (8 + 12 = 20).
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) out[8 + i] = static_cast<char>(h.cookie[i]);
    return out;
}

std::optional<Header> decode_header(std::string_view bytes) {
    if (bytes.size() != header_size || !prefix_ok(bytes, header_magic)) return std::nullopt;
    Header h;
    const auto direction = static_cast<std::uint8_t>(bytes[5]);
    // Tested before the cast so that a Header never leaves here with an unnamed direction, such as
    // 0 or 3.
    if (direction != static_cast<std::uint8_t>(Direction::up) &&
        direction != static_cast<std::uint8_t>(Direction::down)) {
        return std::nullopt;
    }
    h.direction = static_cast<Direction>(direction);
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) h.cookie[i] = static_cast<std::uint8_t>(bytes[8 + i]);
    return h;
}

std::string encode_reply(Status status) {
    std::string out(reply_size, '\0');
    out.replace(0, 4, reply_magic);
    out[4] = static_cast<char>(version);
    out[5] = static_cast<char>(status);
    return out;
}

std::optional<Status> decode_reply(std::string_view bytes) {
    if (bytes.size() != reply_size || !prefix_ok(bytes, reply_magic)) return std::nullopt;
    const auto status = static_cast<std::uint8_t>(bytes[5]);
    // Relies on the statuses running from 0 without gaps and on time_over being the last; one
    // added after it is refused until this bound moves.
    if (status > static_cast<std::uint8_t>(Status::time_over)) return std::nullopt;
    return static_cast<Status>(status);
}

std::string_view status_text(Status status) {
    switch (status) {
    case Status::accepted: return "accepted";
    case Status::session_full: return "the session has all the load connections it may have";
    case Status::busy: return "the test peer is at its load limit";
    case Status::time_over: return "the session's load time is used up";
    }
    return "unknown";
}

}  // namespace testtool::load
