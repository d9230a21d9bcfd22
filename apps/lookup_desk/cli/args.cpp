/*
 * Turns the words after a subcommand into options and positionals, checking each option against
 * the list the caller allows. parseArgs walks the words once from left to right, fills a local
 * result and moves it into out only at the end, so out is untouched on failure. ParsedArgs::value
 * then reads what was stored.
 */
#include "apps/lookup_desk/cli/args.h"

#include <algorithm>

namespace cli {

std::string ParsedArgs::value(std::string_view name, const std::string& fallback) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& allowed,
               ParsedArgs* out, std::string* error) {
    ParsedArgs result;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            result.positionals.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name;
        std::string value;
        bool inlineValue = false;
        if (a == "-h") {
            name = "help";
        } else if (a.rfind("--", 0) == 0) {
            size_t eq = a.find('=');
            // For --port=104 the '=' is at 6, so the name is the 4 characters from 2, port, and
            // the value is 104.
            name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                inlineValue = true;
            }
        } else {
            *error = "unknown option " + a;
            return false;
        }
        auto spec = std::find_if(allowed.begin(), allowed.end(),
                                 [&](const OptionSpec& s) { return name == s.name; });
        if (spec == allowed.end()) {
            *error = "unknown option --" + name;
            return false;
        }
        if (spec->takesValue && !inlineValue) {
            if (i + 1 >= args.size()) {
                *error = "--" + name + " needs a value";
                return false;
            }
            // The next word is taken as it stands, even when it begins with "-", and the ++i keeps
            // the loop from reading it again.
            value = args[++i];
        } else if (!spec->takesValue && inlineValue) {
            *error = "--" + name + " takes no value";
            return false;
        }
        auto& values = result.options[name];
        if (!values.empty() && !spec->repeatable) {
            *error = "--" + name + " is given twice";
            return false;
        }
        values.push_back(value);
    }
    *out = std::move(result);
    return true;
}

} // namespace cli
