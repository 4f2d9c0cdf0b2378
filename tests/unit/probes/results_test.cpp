/*
 * Pins the JSON text of the probe results against literals. The tests fill a result by hand, pass
 * it to to_json and compare the returned string, whole for the short documents and by its two ends
 * for the long one. Key order, escapes and the null for an empty list are therefore fixed, and a
 * mere reordering of keys fails here although a JSON parser would read the same values.
 */
#include "testtool/probes/results.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using testtool::portTestResult;
using testtool::singlePortTestResult;

TEST(PortTestResultJson, FirstPortSilentExampleByteForByte) {
    portTestResult r;
    r.PortTests.push_back({15000, "test payload, port 15000", ""});
    r.Success = false;
    r.StatusText = "Mindst en port (15000) er blokeret!";
    EXPECT_EQ(testtool::to_json(r),
              R"({"PortTests":[{"Port":15000,"Send":"test payload, port 15000","Received":""}],)"
              R"("StatusText":"Mindst en port (15000) er blokeret!","Success":false})");
}

TEST(PortTestResultJson, AllPortsPassed) {
    portTestResult r;
    // Both ends are included, so (20000 - 15000) / 100 + 1 gives the 51 entries counted below.
    for (int port = 15000; port <= 20000; port += 100) {
        const std::string payload = "test payload, port " + std::to_string(port);
        r.PortTests.push_back({port, payload, payload});
    }
    const std::string json = testtool::to_json(r);
    const std::string head =
        R"({"PortTests":[{"Port":15000,"Send":"test payload, port 15000",)"
        R"("Received":"test payload, port 15000"},{"Port":15100,)";
    const std::string tail =
        R"({"Port":20000,"Send":"test payload, port 20000","Received":"test payload, port 20000"}],)"
        R"("StatusText":"","Success":true})";
    EXPECT_EQ(json.substr(0, head.size()), head);
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
    std::size_t entries = 0;
    for (std::size_t at = json.find("{\"Port\":"); at != std::string::npos;
         at = json.find("{\"Port\":", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 51u);
}

TEST(PortTestResultJson, ReceivedBytesEscapedAndNegativePort) {
    portTestResult r;
    // The explicit length 4 keeps the bytes from the NUL on, where a plain literal would end the
    // string. 0xFF is not valid UTF-8 and comes out as the replacement character.
    r.PortTests.push_back({-1, "a", std::string("x\0\xff\n", 4)});
    r.Success = false;
    EXPECT_EQ(testtool::to_json(r),
              R"({"PortTests":[{"Port":-1,"Send":"a","Received":"x\u0000\ufffd\n"}],)"
              R"("StatusText":"","Success":false})");
}

TEST(PortTestResultJson, EmptyListIsNull) {
    EXPECT_EQ(testtool::to_json(portTestResult{}),
              R"({"PortTests":null,"StatusText":"","Success":true})");
}

TEST(AlgTestResultJson, NoReplyKeepsKeyOrderAndEmptyTexts) {
    testtool::AlgTestResult r;
    r.Payload = "To: <sip:6000@voip.test1>\n";
    EXPECT_EQ(testtool::to_json(r),
              R"({"Payload":"To: \u003csip:6000@voip.test1\u003e\n","Received":"","ReceivedRaw":""})");
}

TEST(AlgTestResultJson, DecodedAndRawReply) {
    // Two invalid bytes in a row give two replacement characters, not one.
    testtool::AlgTestResult r{"P", "\x48\x83\xff", "SIP/2.0 200 OK\r\n"};
    EXPECT_EQ(testtool::to_json(r),
              R"({"Payload":"P","Received":"H\ufffd\ufffd","ReceivedRaw":"SIP/2.0 200 OK\r\n"})");
}

}  // namespace
