#pragma once
// The document of /natBehavior.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testtool {

// One exchange of a run: what was sent where and what came back from where.
struct NatTest {
    std::string Name;           // "mapping I", "filtering II", "hairpinning", ...
    std::string From;           // the local address it was sent from
    std::string To;             // where it was sent
    std::string ChangeRequest;  // "", "port", "ip and port"
    std::int64_t Sent = 0;      // datagrams sent, retransmissions included
    std::string AnswerFrom;     // where the answer came from; "" when none came
    std::string MappedAddress;  // the address the answer says it saw; "" when none
    std::optional<std::int64_t> Ms;  // from the first send to the answer; null when none
};

struct NatRun {
    std::string LocalAddress;
    std::string MappedAddress;
    std::string Mapping;
    std::string Filtering;
    std::optional<bool> PortPreserved;
    std::optional<bool> Hairpinning;
    std::vector<NatTest> Tests;
};

struct NatBehaviorResult {
    std::string Server;
    std::string OtherAddress;
    std::string LocalAddress;
    std::string MappedAddress;
    bool BehindNat = false;
    std::string Mapping = "unknown";
    std::string Filtering = "unknown";
    std::optional<bool> PortPreserved;
    std::optional<bool> Hairpinning;
    bool Stable = false;
    std::vector<NatRun> Runs;
    std::string Error;
};

std::string to_json(const NatTest& test);
std::string to_json(const NatRun& run);
std::string to_json(const NatBehaviorResult& result);

}  // namespace testtool
