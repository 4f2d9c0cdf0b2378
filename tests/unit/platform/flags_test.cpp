/*
 * Exercises FlagSet with the agent's two string options. Options are declared first, each bound to
 * a string that receives its default; parse then writes given values into those strings and
 * returns run, help or an error message. One table drives the parsing rules, and separate tests
 * cover a declared option named "h" and the layout of the usage text.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a parse comes to: the two outcomes, or an error with its message.
enum class Outcome { ok, help, error };

constexpr const char* default_host = "voiptest.example.com";
constexpr const char* default_server = "https://voiptest.example.com";

// The agent's two options, declared in the agent's order.
struct AgentFlags {
    // The set keeps the addresses of the two strings below from the constructor until parse writes
    // through them. An AgentFlags must therefore stay where it was built: a copy's set would still
    // write into the original's strings.
    platform::FlagSet flags;
    std::string udp_test_host;
    std::string test_server;

    AgentFlags() {
        // Declared in the reverse of alphabetical order, which lets the usage test show that the
        // listing is sorted and does not follow declaration order.
        flags.string_var(&udp_test_host, "udpTestHost", default_host, "udp test host");
        flags.string_var(&test_server, "testServer", default_server, "http test server");
    }
};

// One command line without the program name, and everything expected of it.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    // Empty unless the outcome is error.
    std::string message;
    // Both values are checked for every outcome, errors included. Options handled before the
    // faulty argument keep their new value: {"-udpTestHost=a", "--testServer"} fails, yet the host
    // is "a".
    std::string udp_test_host;
    std::string test_server;
};

// An option without "=" takes the next argument whatever it looks like, so "--" can be a value;
// elsewhere "--" ends the options. Parsing also stops, without an error, at the first argument
// that is not an option, a lone "-" included, so a later "-bogus" goes unnoticed. Messages about a
// missing value or an unknown name show one dash even when two were typed, while syntax errors
// repeat the argument as given.
const ParseCase parse_cases[] = {
    {"no arguments", {}, Outcome::ok, "", default_host, default_server},
    {"one dash, separate value", {"-udpTestHost", "a"}, Outcome::ok, "", "a", default_server},
    {"two dashes, separate value", {"--udpTestHost", "a"}, Outcome::ok, "", "a", default_server},
    {"one dash, value after =", {"-udpTestHost=a"}, Outcome::ok, "", "a", default_server},
    {"two dashes, value after =", {"--udpTestHost=a"}, Outcome::ok, "", "a", default_server},
    {"both options", {"-testServer", "http://x", "--udpTestHost=h"}, Outcome::ok, "", "h",
     "http://x"},
    {"last occurrence wins", {"-udpTestHost", "a", "-udpTestHost=b"}, Outcome::ok, "", "b",
     default_server},
    {"next argument taken even with a dash", {"-udpTestHost", "-testServer"}, Outcome::ok, "",
     "-testServer", default_server},
    {"next argument taken even when it is --", {"-udpTestHost", "--", "-testServer=x"},
     Outcome::ok, "", "--", "x"},
    {"empty value after =", {"-testServer="}, Outcome::ok, "", default_host, ""},
    {"empty separate value", {"-udpTestHost", ""}, Outcome::ok, "", "", default_server},
    {"value holds further =", {"-testServer=a=b"}, Outcome::ok, "", default_host, "a=b"},
    {"stop at a non-option", {"first", "-udpTestHost", "a"}, Outcome::ok, "", default_host,
     default_server},
    {"stop after options", {"-udpTestHost", "a", "rest", "-bogus"}, Outcome::ok, "", "a",
     default_server},
    {"stop at a lone dash", {"-", "-udpTestHost", "a"}, Outcome::ok, "", default_host,
     default_server},
    {"stop after --", {"-udpTestHost=a", "--", "-bogus", "-testServer=x"}, Outcome::ok, "", "a",
     default_server},
    {"-h", {"-h"}, Outcome::help, "", default_host, default_server},
    {"--h", {"--h"}, Outcome::help, "", default_host, default_server},
    {"-help", {"-help"}, Outcome::help, "", default_host, default_server},
    {"--help", {"--help"}, Outcome::help, "", default_host, default_server},
    {"help with a value", {"-help=yes"}, Outcome::help, "", default_host, default_server},
    {"help ends parsing", {"-h", "-bogus"}, Outcome::help, "", default_host, default_server},
    {"missing value", {"-testServer"}, Outcome::error, "flag needs an argument: -testServer",
     default_host, default_server},
    {"missing value, two dashes", {"-udpTestHost=a", "--testServer"}, Outcome::error,
     "flag needs an argument: -testServer", "a", default_server},
    {"name in lower case", {"-udptesthost", "a"}, Outcome::error,
     "flag provided but not defined: -udptesthost", default_host, default_server},
    {"unknown name with a value", {"--nope=1"}, Outcome::error,
     "flag provided but not defined: -nope", default_host, default_server},
    {"unknown name without a value", {"-nope"}, Outcome::error,
     "flag provided but not defined: -nope", default_host, default_server},
    {"unknown name before help", {"-nope", "-h"}, Outcome::error,
     "flag provided but not defined: -nope", default_host, default_server},
    {"three dashes", {"---x"}, Outcome::error, "bad flag syntax: ---x", default_host,
     default_server},
    {"three dashes alone", {"---"}, Outcome::error, "bad flag syntax: ---", default_host,
     default_server},
    {"one dash then =", {"-=x"}, Outcome::error, "bad flag syntax: -=x", default_host,
     default_server},
    {"two dashes then =", {"--=x"}, Outcome::error, "bad flag syntax: --=x", default_host,
     default_server},
};

TEST(FlagSetParse, FollowsTheOptionRules) {
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that values set by one command line do not leak into the
        // next.
        AgentFlags agent;
        const auto result = agent.flags.parse(c.args);
        // The error state has to be tested first, because the result may be dereferenced only when
        // it holds a value.
        const Outcome outcome = !result                                       ? Outcome::error
                                : *result == platform::FlagSet::Outcome::help ? Outcome::help
                                                                              : Outcome::ok;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(result ? std::string() : result.error(), c.message);
        EXPECT_EQ(agent.udp_test_host, c.udp_test_host);
        EXPECT_EQ(agent.test_server, c.test_server);
    }
}

// "-h" asks for help only while no option of that name is declared. Once one is, it takes a value
// like the others, and "-help" still gives the help outcome.
TEST(FlagSetParse, DeclaredOptionNamedHIsAnOrdinaryOption) {
    platform::FlagSet flags;
    std::string h;
    flags.string_var(&h, "h", "", "");
    const auto result = flags.parse({"-h", "value"});
    // Stops the test here on an error, since the next line dereferences the result.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, platform::FlagSet::Outcome::run);
    EXPECT_EQ(h, "value");
    const auto help = flags.parse({"-help"});
    ASSERT_TRUE(help) << help.error();
    EXPECT_EQ(*help, platform::FlagSet::Outcome::help);
}

// Each option takes two lines: its name with the value type, then the description after four
// blanks and a tab. With the heading that makes five.
TEST(FlagSetUsage, AgentOptionsGiveTheFiveLineText) {
    AgentFlags agent;
    // The usage text shows the defaults, not the values given.
    ASSERT_TRUE(agent.flags.parse({"-udpTestHost", "other"}));
    EXPECT_EQ(agent.flags.usage("testtool"),
              "Usage of testtool:\n"
              "  -testServer string\n"
              "    \thttp test server (default \"https://voiptest.example.com\")\n"
              "  -udpTestHost string\n"
              "    \tudp test host (default \"voiptest.example.com\")\n");
}

// Names sort by byte value, so "Z" (0x5A) comes before "a" (0x61). A default is printed in escaped
// form: its quotes gain backslashes and its line break appears as \n, which keeps the entry on one
// line. The program name is printed as given, with its backslashes left single.
TEST(FlagSetUsage, EmptyDefaultIsLeftOutAndOthersAreQuoted) {
    platform::FlagSet flags;
    std::string a;
    std::string b;
    std::string c;
    // The variables and option names are crossed on purpose of the order: "b" is declared before
    // "a" and must still be listed after it.
    flags.string_var(&a, "b", "", "no default");
    flags.string_var(&b, "a", "say \"hi\"\n", "quoted default");
    flags.string_var(&c, "Z", "x", "upper case sorts first");
    EXPECT_EQ(flags.usage("C:\\tools\\testtool.exe"),
              "Usage of C:\\tools\\testtool.exe:\n"
              "  -Z string\n"
              "    \tupper case sorts first (default \"x\")\n"
              "  -a string\n"
              "    \tquoted default (default \"say \\\"hi\\\"\\n\")\n"
              "  -b string\n"
              "    \tno default\n");
}

}  // namespace
