#pragma once
// Command-line options in the two-dash-or-one style: -name=value or -name value.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

class FlagSet {
public:
    // Declares a text option; *target receives the default now and every value given later.
    void string_var(std::string* target, std::string name, std::string default_value,
                    std::string help);

    // What the arguments ask for: to run with the values, or the usage text (-h, -help).
    enum class Outcome { run, help };

    // Parses the arguments after the program name. Stops at the first non-option argument,
    // a lone "-", or after "--"; what follows is never read. On an error its message line,
    // without a line break.
    Result<Outcome> parse(const std::vector<std::string>& args);

    // The usage text: "Usage of PROGRAM:\n" and two lines per option, names in byte order.
    std::string usage(std::string_view program) const;

private:
    struct Flag {
        std::string name;
        std::string default_value;
        std::string help;
        std::string* target;
    };
    std::vector<Flag> flags_;
};

}  // namespace platform
