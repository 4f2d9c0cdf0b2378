// The pass-through's header rules: tokens, hop-by-hop removal, X-Forwarded-For, Te, the
// requested protocol and the header set of an outbound request.
#include <gtest/gtest.h>

#include <variant>

#include "testtool/passthrough/header_rules.hpp"

namespace {

using platform::http::Headers;
using namespace testtool;

// Fields are added one by one in the order given, so a name can be repeated and keeps the letter
// case it is written in.
Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (const auto& [name, value] : fields) h.add(name, value);
    return h;
}

// Turns each field into "name: value" in stored order. Comparing these lines checks order, repeats
// and the spelling of names all at once.
std::vector<std::string> lines_of(const Headers& h) {
    std::vector<std::string> out;
    for (const auto& [name, value] : h.fields()) out.push_back(name + ": " + value);
    return out;
}

// The value is taken as a list split at commas; each piece is trimmed of blanks and tabs and
// compared whole, ignoring letter case. "trailersx" and "trailers;q=1" therefore do not match
// "trailers", while a blank inside a piece, as in "tra iler", does not split it.
TEST(HeaderRules, TokenRule) {
    struct Case {
        const char* value;
        const char* token;
        bool found;
    } cases[] = {
        {"upgrade", "upgrade", true},
        {"keep-alive, Upgrade", "upgrade", true},
        {" \tUPGRADE\t ", "upgrade", true},
        {"trailers,deflate", "trailers", true},
        {"deflate", "trailers", false},
        {"trailersx", "trailers", false},
        {"trailers;q=1", "trailers", false},
        {"", "trailers", false},
        {",,", "trailers", false},
        {"tra iler", "tra iler", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.value) + " / " + tc.token);
        EXPECT_EQ(has_token(tc.value, tc.token), tc.found);
    }
}

// Two sets of fields go: the fixed hop-by-hop names and whatever Connection lists. The names in
// Connection have to be read before that field itself is removed. In the third row its two lines
// give X-A, X-B and X-C, which leaves only X-D.
TEST(HeaderRules, HopByHopRemoval) {
    struct Case {
        const char* name;
        Headers in;
        std::vector<std::string> out;
    } cases[] = {
        {"all nine go, letter case ignored",
         headers_of({{"connection", "keep-alive"}, {"Proxy-Connection", "x"}, {"KEEP-ALIVE", "5"},
                     {"Proxy-Authenticate", "Basic"}, {"Proxy-Authorization", "Basic eA=="},
                     {"TE", "trailers"}, {"Trailer", "X"}, {"Transfer-Encoding", "chunked"},
                     {"Upgrade", "websocket"}, {"Accept", "*/*"}}),
         {"Accept: */*"}},
        {"names listed in Connection go, with all their lines",
         headers_of({{"Connection", "close, X-Private"}, {"X-Private", "1"}, {"X-Keep", "2"},
                     {"x-private", "3"}}),
         {"X-Keep: 2"}},
        {"Connection pieces trimmed of blanks, tabs, CR and LF; empty ones skipped",
         headers_of({{"Connection", " ,\tX-A\r\n, , X-B"}, {"Connection", "X-C"}, {"X-A", "a"},
                     {"X-B", "b"}, {"X-C", "c"}, {"X-D", "d"}}),
         {"X-D: d"}},
        {"the order of the others stays",
         headers_of({{"B", "1"}, {"A", "2"}, {"B", "3"}}),
         {"B: 1", "A: 2", "B: 3"}},
    };
    // Not const, because remove_hop_headers changes the headers of the row in place.
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        remove_hop_headers(tc.in);
        EXPECT_EQ(lines_of(tc.in), tc.out);
    }
}

TEST(HeaderRules, ForwardedForJoining) {
    // With no earlier value the address stands alone, without a leading comma.
    EXPECT_EQ(forwarded_for(Headers{}, "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(forwarded_for(headers_of({{"X-Forwarded-For", "10.0.0.1"}}), "127.0.0.1"),
              "10.0.0.1, 127.0.0.1");
    // Two lines whose names differ only in letter case are joined with ", " in the order received,
    // and the client's address comes last.
    EXPECT_EQ(forwarded_for(headers_of({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
                                        {"x-forwarded-for", "192.0.2.7"}}),
                            "127.0.0.1"),
              "10.0.0.1, 10.0.0.2, 192.0.2.7, 127.0.0.1");
    // A field that is present but empty still counts as an earlier value: "" plus ", " plus the
    // address gives the leading comma.
    EXPECT_EQ(forwarded_for(headers_of({{"X-Forwarded-For", ""}}), "127.0.0.1"), ", 127.0.0.1");

    EXPECT_EQ(client_address("127.0.0.1:53210"), "127.0.0.1");
    // The brackets around an IPv6 address go together with the port.
    EXPECT_EQ(client_address("[::1]:80"), "::1");
    // Both a port and an unambiguous split are needed. An address without a port gives no result,
    // and neither does "::1:80", where without brackets no colon can be told to be the one before
    // the port.
    EXPECT_EQ(client_address("127.0.0.1"), std::nullopt);
    EXPECT_EQ(client_address("::1:80"), std::nullopt);
}

// Te and the requested protocol are taken from the headers as received and written back after the
// hop-by-hop removal, which would otherwise drop them. That is why "Connection: TE" does not lose
// "Te: trailers", while an X-Forwarded-For named in Connection is gone before the address is
// added.
TEST(HeaderRules, OutboundHeaderSet) {
    struct Case {
        const char* name;
        Headers in;
        std::vector<std::string> out;
    } cases[] = {
        {"no User-Agent: an empty one stands in; one X-Forwarded-For",
         headers_of({{"Accept", "*/*"}}),
         {"Accept: */*", "User-Agent: ", "X-Forwarded-For: 127.0.0.1"}},
        {"the browser's User-Agent passes unchanged",
         headers_of({{"User-Agent", "Browser/1.0"}}),
         {"User-Agent: Browser/1.0", "X-Forwarded-For: 127.0.0.1"}},
        {"TE with trailers and deflate becomes Te: trailers",
         headers_of({{"User-Agent", "b"}, {"TE", "trailers, deflate"}}),
         {"User-Agent: b", "Te: trailers", "X-Forwarded-For: 127.0.0.1"}},
        {"TE with deflate alone is dropped",
         headers_of({{"User-Agent", "b"}, {"TE", "deflate"}}),
         {"User-Agent: b", "X-Forwarded-For: 127.0.0.1"}},
        {"Te is judged as received, even when Connection names it",
         headers_of({{"User-Agent", "b"}, {"Connection", "TE"}, {"TE", "trailers"}}),
         {"User-Agent: b", "Te: trailers", "X-Forwarded-For: 127.0.0.1"}},
        {"two X-Forwarded-For lines become one, ending in the address",
         headers_of({{"User-Agent", "b"}, {"X-Forwarded-For", "10.0.0.1"}, {"Accept", "a"},
                     {"X-Forwarded-For", "10.0.0.2"}}),
         {"User-Agent: b", "Accept: a", "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 127.0.0.1"}},
        {"an X-Forwarded-For that Connection names is not carried over",
         headers_of({{"User-Agent", "b"}, {"Connection", "X-Forwarded-For"},
                     {"X-Forwarded-For", "10.0.0.1"}}),
         {"User-Agent: b", "X-Forwarded-For: 127.0.0.1"}},
        {"a protocol switch keeps its two headers, rewritten",
         headers_of({{"User-Agent", "b"}, {"Connection", "keep-alive, Upgrade"},
                     {"Upgrade", "websocket"}, {"Upgrade", "other"}}),
         {"User-Agent: b", "Connection: Upgrade", "Upgrade: websocket", "X-Forwarded-For: 127.0.0.1"}},
        {"Upgrade without Connection naming it is dropped",
         headers_of({{"User-Agent", "b"}, {"Upgrade", "websocket"}}),
         {"User-Agent: b", "X-Forwarded-For: 127.0.0.1"}},
        {"no forwarding headers of other kinds are added",
         headers_of({{"User-Agent", "b"}, {"Forwarded", "for=x"}}),
         {"User-Agent: b", "Forwarded: for=x", "X-Forwarded-For: 127.0.0.1"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto out = outbound_headers(tc.in, "127.0.0.1:40000");
        ASSERT_TRUE(out) << out.error();
        // The order counts too: fields carried over come first, those written anew follow, and
        // X-Forwarded-For is last in each row, even where the request had it in the middle.
        EXPECT_EQ(lines_of(*out), tc.out);
    }
}

// "pipe" has no port to split off, so there is no client address. The received X-Forwarded-For
// then stays as it was and in its old place, ahead of the empty User-Agent that is added.
TEST(HeaderRules, AddressThatDoesNotSplitAddsNoForwardedFor) {
    auto out = outbound_headers(headers_of({{"X-Forwarded-For", "10.0.0.1"}}), "pipe");
    ASSERT_TRUE(out);
    EXPECT_EQ(lines_of(*out),
              (std::vector<std::string>{"X-Forwarded-For: 10.0.0.1", "User-Agent: "}));
}

// A requested protocol with a byte outside printable ASCII makes the whole header set fail. The
// message quotes the value: valid UTF-8 such as é stays readable, 0x7F becomes \x7f and a tab
// becomes \t.
TEST(HeaderRules, UnprintableRequestedProtocolIsRefused) {
    struct Case {
        const char* upgrade;
        const char* error;
    } cases[] = {
        {"caf\xc3\xa9", "client tried to switch to invalid protocol \"caf\u00e9\""},
        {"a\x7f", "client tried to switch to invalid protocol \"a\\x7f\""},
        {"tab\there", "client tried to switch to invalid protocol \"tab\\there\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        // "upgrade" in lower case is enough to make this a switch request, as tokens are compared
        // without regard to letter case.
        auto out = outbound_headers(headers_of({{"Connection", "upgrade"}, {"Upgrade", tc.upgrade}}),
                                    "127.0.0.1:1");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), tc.error);
    }
    // Without "upgrade" in Connection there is no requested protocol to check.
    EXPECT_TRUE(outbound_headers(headers_of({{"Upgrade", "caf\xc3\xa9"}}), "127.0.0.1:1").ok());
}

// Parameters after the semicolon, blanks around the type and letter case do not matter, but the
// type has to match whole: one more letter, as in "event-streams", is another type.
TEST(HeaderRules, EventStreamMediaType) {
    EXPECT_TRUE(is_event_stream("text/event-stream"));
    EXPECT_TRUE(is_event_stream(" Text/Event-Stream ; charset=utf-8"));
    EXPECT_FALSE(is_event_stream("text/event-streams"));
    EXPECT_FALSE(is_event_stream("text/plain"));
    EXPECT_FALSE(is_event_stream(""));
}

}  // namespace
