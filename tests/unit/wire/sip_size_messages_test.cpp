// The size test's messages: requests of exact lengths, the marker's text rules, and the
// peer's acknowledgement and download read back as the agent reads them.
#include <gtest/gtest.h>

#include <string>

#include "platform/sip_message.hpp"
#include "wire/sip_size_messages.hpp"

namespace {

using wire::SizeField;
using wire::SizeKind;

// Builds size-test requests with a fixed local address and fixed dialogue ids, so a message's
// length varies only with its marker, host and requested total. The requests are checked for exact
// length, then handed to the peer's side, size_ack() and size_answer(), whose output goes through
// read_size_reply() as on the agent's side. The marker's text form is tested by itself as well,
// because requests and replies both carry it. Refusals come back as false or an empty optional.
const platform::SocketAddress local{platform::IpAddress::v4_of(192, 0, 2, 2), 40000};

// The total is the length of the whole message, head included; one smaller than the head gives the
// head alone. The host is a parameter because a long one makes the head longer.
std::string request(SizeField field, std::size_t total, std::string_view host = "peer.example") {
    return wire::size_request({.host = host,
                               .local = local,
                               .call_id = "callid",
                               .tag = "tag",
                               .branch = "branch",
                               .field = std::move(field),
                               .total = total});
}

TEST(SizeRequest, IsExactlyAsLongAsAskedAcrossTheDigitsOfItsContentLength) {
    // Totals whose body crosses 9/10, 99/100 and 999/1000 bytes, and the sizes of the test.
    const std::string head_only = request(wire::size_field(SizeKind::up, 1), 0);
    // Body growth alone cannot reach every total. Nine body bytes give the bare head plus 9, but
    // ten need a second digit in Content-Length and give the head plus 11, so plus 10 has to be
    // made up elsewhere in the message. The same gap comes at 99/100 and 999/1000, and a range of
    // 1100 totals covers all three.
    for (std::size_t total = head_only.size(); total < head_only.size() + 1100; ++total) {
        const std::string r = request(wire::size_field(SizeKind::up, 1), total);
        ASSERT_EQ(r.size(), total);
        // The length worked out from the message must agree with the bytes present, or a reader
        // that frames by it would cut the message short or wait for more.
        const auto length = platform::sip::message_length(r);
        ASSERT_TRUE(length);
        EXPECT_EQ(*length, total);
    }
    for (std::size_t total : {500, 1472, 8000}) {
        // The request's own length and the size in its marker are independent: a request of 500
        // bytes can ask for a download of 1400.
        const std::string r = request(wire::size_field(SizeKind::down, 9, 1400, true), total);
        EXPECT_EQ(r.size(), total);
        EXPECT_TRUE(wire::is_size_request(r));
        EXPECT_EQ(wire::size_field_of(r), wire::size_field(SizeKind::down, 9, 1400, true));
    }
    // Smaller than its head: the head alone, with no body.
    const std::string short_one = request(wire::size_field(SizeKind::up, 1), 10);
    EXPECT_EQ(short_one, head_only);
    EXPECT_TRUE(short_one.ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(SizeField, ReadsWhatItWritesAndRefusesTheRest) {
    // The highest 32-bit sequence number and the largest size accepted, with a digest of 16
    // lower-case hex digits.
    SizeField ack = wire::size_field(SizeKind::ack, 4294967295u, 8000);
    ack.digest = "0123456789abcdef";
    for (const SizeField& f : {wire::size_field(SizeKind::up, 0), wire::size_field(SizeKind::credit, 7),
                               wire::size_field(SizeKind::down, 3, 400, false),
                               wire::size_field(SizeKind::down, 3, 8000, true), ack}) {
        EXPECT_EQ(wire::parse_size_field(wire::size_field_text(f)), f) << wire::size_field_text(f);
    }
    EXPECT_EQ(wire::size_field_text(wire::size_field(SizeKind::down, 7, 1400, true)), "down seq=7 size=1400 df");
    // Unknown words are passed over; df counts on a download only.
    EXPECT_EQ(wire::parse_size_field("up  seq=2 later=1 df"), wire::size_field(SizeKind::up, 2));
    // Includes values just past a limit: 4294967296 does not fit 32 bits and 8001 is one over the
    // largest size. A download needs a size, and an acknowledgement needs a full lower-case digest
    // too.
    for (const char* bad : {"", "sideways seq=1", "up", "up seq=", "up seq=-1", "up seq=4294967296",
                            "up seq=1x", "down seq=1", "down seq=1 size=8001",
                            "down seq=1 size=99999999999", "ack seq=1 size=10",
                            "ack seq=1 size=10 digest=0123", "ack seq=1 size=10 digest=0123456789ABCDEF"}) {
        EXPECT_FALSE(wire::parse_size_field(bad)) << bad;
    }
}

TEST(SizeRequest, OnlyAnOptionsWithARequestMarkerIsOne) {
    const std::string up = request(wire::size_field(SizeKind::up, 1), 500);
    EXPECT_TRUE(wire::is_size_request(up));
    std::string invite = up;
    // Replaces just the seven letters of OPTIONS, so the marker stays valid and the method alone
    // decides.
    invite.replace(0, 7, "INVITE");
    EXPECT_FALSE(wire::is_size_request(invite));
    // The marker here is well formed but of a kind that a reply carries. The next case has a
    // request's marker under another header name.
    EXPECT_FALSE(wire::is_size_request("OPTIONS sip:a SIP/2.0\r\nX-Size-Test: ack seq=1 size=1 "
                                       "digest=0123456789abcdef\r\n\r\n"));
    EXPECT_FALSE(wire::is_size_request("OPTIONS sip:a SIP/2.0\r\nX-Padding: up seq=1\r\n\r\n"));
}

TEST(SizeAck, ReportsTheLengthAndDigestOfWhatArrivedInADialogue) {
    const std::string up = request(wire::size_field(SizeKind::up, 5), 1300);
    const std::string ack = wire::size_ack(up, 5);
    EXPECT_LT(ack.size(), 400u);
    EXPECT_TRUE(ack.starts_with("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.2:40000;branch=z9hG4bKbranch;rport\r\n"));
    // The CSeq number is one more than the marker's sequence, so 5 travels as 6.
    EXPECT_NE(ack.find("\r\nCSeq: 6 OPTIONS\r\n"), std::string::npos);
    const auto read = wire::read_size_reply(ack);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->field.kind, SizeKind::ack);
    EXPECT_EQ(read->field.seq, 5u);
    // Length and digest describe the whole request as it arrived, head included, so the agent can
    // compare them with what it sent.
    EXPECT_EQ(read->field.size, 1300u);
    EXPECT_EQ(read->field.digest, wire::size_digest(up));
}

TEST(SizeAnswer, IsExactlyTheSizeAskedAndAnyChangeShows) {
    const std::string down = request(wire::size_field(SizeKind::down, 8, 1472), 600);
    // The size passed in decides the length, not the 1472 in the request's marker, and the answer
    // may be longer or shorter than the 600-byte request.
    for (std::size_t size : {400, 1000, 1472, 1473, 8000}) {
        SCOPED_TRACE(size);
        const auto answer = wire::size_answer(down, 8, size);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), size);
        const auto read = wire::read_size_reply(*answer);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->field.kind, SizeKind::answer);
        EXPECT_EQ(read->field.seq, 8u);
        EXPECT_TRUE(read->intact);

        std::string changed = *answer;
        // Flips one bit near the end of the body. The head stays readable, so the reply is still
        // returned, but not as intact; losing the last byte has the same result.
        changed[changed.size() - 3] ^= 1;
        EXPECT_FALSE(wire::read_size_reply(changed)->intact);
        EXPECT_FALSE(wire::read_size_reply(answer->substr(0, size - 1))->intact);
    }
    EXPECT_FALSE(wire::size_answer(down, 8, 399));
    EXPECT_FALSE(wire::size_answer(down, 8, 8001));
    // A head that does not fit the size asked for.
    const std::string long_host = request(wire::size_field(SizeKind::down, 8, 400), 0, std::string(300, 'h'));
    // 400 is an allowed size and succeeds with the short host above, so it is the 300-character
    // host that leaves too little room.
    EXPECT_FALSE(wire::size_answer(long_host, 8, 400));
}

TEST(SizeReply, OnlyTheAnswersOfThePeerAreRead) {
    EXPECT_FALSE(wire::read_size_reply(request(wire::size_field(SizeKind::up, 1), 500)));
    EXPECT_FALSE(wire::read_size_reply("SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\n\r\n"));
    EXPECT_FALSE(wire::read_size_reply("U0lQLzIuMCAyMDAgT0s="));  // the base64 answer
    // A 200 with a readable marker is still not a reply when the marker's kind belongs to a
    // request.
    EXPECT_FALSE(wire::read_size_reply("SIP/2.0 200 OK\r\nX-Size-Test: down seq=1 size=500\r\n\r\n"));
}

}  // namespace
