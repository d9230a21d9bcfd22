// The server options shared by every operation, merged with the server book.
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/json.h"

namespace cli {

const std::vector<OptionSpec> SERVER_OPTIONS = {
    {"server", true},  {"host", true},  {"port", true},    {"called", true},
    {"calling", true}, {"model", true}, {"timeout", true}, {"fast-listing", false},
    {"tls", false},    {"ca", true},    {"cert", true},    {"key", true},
    {"charset", true},
};
const std::vector<OptionSpec> OUTPUT_OPTIONS = {{"json", false}, {"quiet", false}, {"help", false}};

std::vector<OptionSpec> withCommon(std::vector<OptionSpec> own) {
    own.insert(own.end(), SERVER_OPTIONS.begin(), SERVER_OPTIONS.end());
    own.insert(own.end(), OUTPUT_OPTIONS.begin(), OUTPUT_OPTIONS.end());
    return own;
}

// Returns an empty string for an acceptable title, else a message with option as its subject. The
// empty test comes first because front() and back() below need a character.
std::string checkAETitle(const std::string& option, const std::string& value) {
    if (value.empty()) return option + " is empty";
    if (value.size() > book::MAX_AE)
        return option + " \"" + value + "\" is longer than 16 characters";
    // Only printable ASCII passes: where char is signed, a byte of 0x80 or more is negative and
    // fails the first comparison; elsewhere it fails the second. The backslash is refused because
    // DICOM uses it to separate values.
    for (char c : value)
        if (c < 0x20 || c > 0x7e || c == '\\')
            return option + " holds a character an AE title cannot carry";
    // Leading and trailing spaces do not count in a DICOM AE title, so a title with them would not
    // name what it seems to.
    if (value.front() == ' ' || value.back() == ' ')
        return option + " \"" + value + "\" begins or ends with a space";
    return {};
}

// Merges the book entry named by --server with the options, then fills defaults and checks the
// result. It works on a local Target, so *target changes only on success. On failure *exitCode
// tells a bad command line (EXIT_USAGE) from trouble with the book (EXIT_FAILED).
bool resolveTarget(const ParsedArgs& args, Target* target, std::string* error, int* exitCode) {
    Target t;
    *exitCode = EXIT_USAGE;
    if (args.has("server")) {
        const std::string name = args.value("server");
        const std::string path = book::serverBookPath();
        book::ServerBook b;
        std::string why;
        *exitCode = EXIT_FAILED;
        if (path.empty()) {
            *error = "no home folder, so no server book to find " + name + " in";
            return false;
        }
        if (!book::loadServerBook(path, &b, &why)) {
            *error = why;
            return false;
        }
        const book::Server* s = b.find(name);
        if (s == nullptr) {
            *error = "no server named \"" + name + "\" in the server book " + path +
                     " (lookup_desk servers list shows them)";
            return false;
        }
        t = {s->name, s->host, s->port, s->called, s->calling, s->model, s->moveDestination, 0};
        t.tls = {s->tls == "on", s->tlsCA, s->tlsCert, s->tlsKey, false};
        t.characterSet = s->characterSet;
        *exitCode = EXIT_USAGE;
    }
    // An option given on the command line wins over the book: with port 104 in the book, --port
    // 11112 gives 11112 and no --port gives 104.
    t.host = args.value("host", t.host);
    t.port = args.value("port", t.port);
    t.called = args.value("called", t.called);
    t.calling = args.value("calling", t.calling);
    t.model = args.value("model", t.model);
    // Defaults come after the merge, so they also fill a field the book left empty.
    if (t.calling.empty()) t.calling = "LOOKUP_DESK";
    if (t.model.empty()) t.model = "auto";

    if (t.host.empty()) return *error = "--host is missing (or --server NAME)", false;
    if (t.host.size() > book::MAX_HOST || t.host.find_first_of(" \t\\") != std::string::npos)
        return *error = "--host \"" + t.host + "\" is not a host name or address", false;
    if (t.port.empty()) return *error = "--port is missing (or --server NAME)", false;
    unsigned port = 0;
    // The whole text must be consumed: 104x stops at the x and fails on end, 70000 parses but
    // exceeds 65535, and -1 fails because an unsigned result takes no minus sign.
    auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (ec != std::errc{} || end != t.port.data() + t.port.size() || port < 1 || port > 65535)
        return *error = "--port \"" + t.port + "\" is not a number from 1 to 65535", false;
    if (t.called.empty()) return *error = "--called is missing (or --server NAME)", false;
    if (std::string e = checkAETitle("--called", t.called); !e.empty()) return *error = e, false;
    if (std::string e = checkAETitle("--calling", t.calling); !e.empty()) return *error = e, false;
    if (t.model != "auto" && t.model != "patient" && t.model != "study")
        return *error = "--model \"" + t.model + "\" is neither auto, patient nor study", false;
    if (args.has("timeout")) {
        const std::string s = args.value("timeout");
        int seconds = 0;
        auto [e2, ec2] = std::from_chars(s.data(), s.data() + s.size(), seconds);
        if (ec2 != std::errc{} || e2 != s.data() + s.size() || seconds < 1 || seconds > 86400)
            return *error = "--timeout \"" + s + "\" is not a number of seconds from 1 to 86400",
                   false;
        t.timeoutSeconds = seconds;
    }
    t.fastListing = args.has("fast-listing");
    t.characterSet = args.value("charset", t.characterSet);
    // Naming a TLS file asks for TLS.
    for (const char* o : {"tls", "ca", "cert", "key"})
        if (args.has(o)) t.tls.enabled = true;
    t.tls.trusted = args.value("ca", t.tls.trusted);
    t.tls.certificate = args.value("cert", t.tls.certificate);
    t.tls.privateKey = args.value("key", t.tls.privateKey);
    // Tested after the merge, so a certificate from the book may pair with a key from the command
    // line.
    if (t.tls.certificate.empty() != t.tls.privateKey.empty())
        return *error = "--cert and --key go together (a certificate and its private key)", false;
    *target = std::move(t);
    return true;
}

// Starts from queryOptions() and replaces three fields, so the others keep what it gave them. A
// model other than patient or study becomes Automatic.
QueryOptions queryOptionsOf(const Target& t) {
    QueryOptions o = queryOptions();
    o.model = t.model == "patient" ? QueryModel::PatientRoot
              : t.model == "study" ? QueryModel::StudyRoot
                                   : QueryModel::Automatic;
    o.fastListing = t.fastListing;
    o.characterSet = t.characterSet;
    return o;
}

// An argument as the operations take it: UTF-8 (they choose the character
// set it goes out in), at most maxChars bytes.
bool wireText(const std::string& option, const std::string& arg, size_t maxChars, char* out,
              std::string* error) {
    if (!validUtf8(arg)) {
        *error = "--" + option + " is not UTF-8 text";
        return false;
    }
    const std::string& bytes = arg;
    // The bytes are unsigned, so UTF-8 bytes from 0x80 up pass; only control codes and DEL are
    // refused.
    for (unsigned char c : bytes)
        if (c < 0x20 || c == 0x7f) {
            *error = "--" + option + " holds a control character";
            return false;
        }
    // The limit counts bytes: 40 two-byte letters take 80 bytes and fail a limit of 64.
    if (bytes.size() > maxChars) {
        *error = "--" + option + " is longer than " + std::to_string(maxChars) + " bytes";
        return false;
    }
    // The terminator is copied too, so out needs room for maxChars + 1 bytes.
    memcpy(out, bytes.c_str(), bytes.size() + 1);
    return true;
}

// Common start of an operation: parse, help, stray arguments, target. False means the caller
// should stop and return *exitCode, which is also how a printed help page ends.
bool prepareOperation(const Command& self, const std::vector<std::string>& argv,
                      std::vector<OptionSpec> own, ParsedArgs* args, Target* target,
                      int* exitCode) {
    std::string error;
    if (!parseArgs(argv, withCommon(std::move(own)), args, &error)) {
        *exitCode = usageError(self, error);
        return false;
    }
    // Help is answered before the target is resolved, so it works without a server.
    if (args->has("help")) {
        *exitCode = printHelp(self);
        return false;
    }
    if (!args->positionals.empty()) {
        *exitCode = usageError(self, "unexpected argument \"" + args->positionals[0] + "\"");
        return false;
    }
    int code = EXIT_USAGE;
    if (!resolveTarget(*args, target, &error, &code)) {
        *exitCode = code == EXIT_USAGE ? usageError(self, error) : failure(self, error);
        return false;
    }
    return true;
}

} // namespace cli
