// A small option parser for the subcommands: --name VALUE, --name=VALUE and
// flags, each subcommand naming the options it takes. Errors are texts for a
// usage message, never exits.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct OptionSpec {
    const char* name; // without the leading "--"
    bool takesValue;
    bool repeatable = false;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>, std::less<>> options;
    std::vector<std::string> positionals;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    // The (last) value of an option, or fallback when it was not given.
    std::string value(std::string_view name, const std::string& fallback = {}) const;
};

// Parses args against the options allowed; "--" ends the options. On failure
// error says which argument is wrong.
bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& allowed,
               ParsedArgs* out, std::string* error);

} // namespace cli
