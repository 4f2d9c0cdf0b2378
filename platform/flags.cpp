/*
 * Binds named text options to strings owned by the caller, fills them from the command line and
 * renders the help text. Options have to be declared with string_var before parse runs, and each
 * target must outlive the last parse, since only its pointer is kept. parse writes through those
 * pointers as it goes, so values set before an error or a help request stay set.
 */
#include "platform/flags.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/quote.hpp"

namespace platform {

void FlagSet::string_var(std::string* target, std::string name, std::string default_value,
                         std::string help) {
    *target = default_value;
    // The default is moved away here, so the copy into *target has to come first.
    flags_.push_back(Flag{std::move(name), std::move(default_value), std::move(help), target});
}

Result<FlagSet::Outcome> FlagSet::parse(const std::vector<std::string>& args) {
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string& arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options; nothing after it is read
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++next;

        // The name ends at the first "=" after its first character.
        bool has_value = false;
        std::string_view value;
        // "-o=a=b" gives the name "o" and the value "a=b". "-o=" gives an empty value but still
        // counts as having one, so the next argument is not consumed.
        if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            has_value = true;
            // The value is cut out before name is shortened, because both are taken from the same
            // view.
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        // If a name is declared twice, the first declaration receives the value. An option given
        // twice overwrites its target, so the last value wins.
        const auto flag = std::find_if(flags_.begin(), flags_.end(),
                                       [&](const Flag& f) { return f.name == name; });
        if (flag == flags_.end()) {
            // Reached only when no such option is declared, so a program may define its own "h" or
            // "help". Arguments after it are not looked at.
            if (name == "h" || name == "help") return Outcome::help;
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!has_value) {
            if (next == args.size()) {
                return fail("flag needs an argument: -" + std::string(name));
            }
            value = args[next++];  // taken whatever it holds, a leading dash included
        }
        *flag->target = std::string(value);
    }
    return Outcome::run;
}

std::string FlagSet::usage(std::string_view program) const {
    // Pointers are sorted instead of the options themselves, which leaves the declaration order in
    // flags_ untouched.
    std::vector<const Flag*> sorted;
    sorted.reserve(flags_.size());
    for (const Flag& flag : flags_) sorted.push_back(&flag);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string text = "Usage of " + std::string(program) + ":\n";
    for (const Flag* flag : sorted) {
        text += "  -" + flag->name + " string\n";
        text += "    \t" + flag->help;
        if (!flag->default_value.empty()) text += " (default " + quote(flag->default_value) + ")";
        text += '\n';
    }
    return text;
}

}  // namespace platform
