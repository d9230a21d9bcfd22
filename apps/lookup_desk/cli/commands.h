// The subcommands and what they share: usage messages and the server options.
#pragma once

#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "apps/lookup_desk/cli/args.h"
#include "apps/lookup_desk/cli/cli.h"
#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/server_book/server_book.h"

namespace cli {

struct Command {
    const char* name;
    const char* usage; // the synopsis line(s), after "usage: lookup_desk "
    const char* help;  // what --help adds
    int (*run)(const Command& self, const std::vector<std::string>& args);
};

// "lookup_desk NAME: message" and the usage on standard error; EXIT_USAGE.
int usageError(const Command& command, const std::string& message);
// The usage and help on standard output; EXIT_OK.
int printHelp(const Command& command);
// "lookup_desk NAME: message" on standard error; EXIT_FAILED.
int failure(const Command& command, const std::string& message);

// The options every operation takes: the server's and the output's.
extern const std::vector<OptionSpec> SERVER_OPTIONS;
extern const std::vector<OptionSpec> OUTPUT_OPTIONS;
std::vector<OptionSpec> withCommon(std::vector<OptionSpec> own);

// The server an operation talks to: the book entry named by --server, its
// fields overridden by the options given. Fails with a usage error text, or
// (book trouble) a failure text: exitCode says which.
struct Target {
    std::string name; // book entry, or empty
    std::string host;
    std::string port;
    std::string called;
    std::string calling;
    std::string model;
    std::string moveDestination;
    int timeoutSeconds = 0; // 0: the defaults
    bool fastListing = false;
    ldpeer::TlsFiles tls = {};     // from the book's tls keys, --tls, --ca, --cert, --key
    std::string characterSet = {}; // empty: chosen by the keys
};

// The query options the target asks for (model, faster listing).
QueryOptions queryOptionsOf(const Target& target);
bool resolveTarget(const ParsedArgs& args, Target* target, std::string* error, int* exitCode);

// Parses an operation's own options with the common ones, answers --help,
// refuses stray words and resolves the server. False with *exitCode set
// when it has already answered.
bool prepareOperation(const Command& self, const std::vector<std::string>& argv,
                      std::vector<OptionSpec> own, ParsedArgs* args, Target* target, int* exitCode);

// An argument as the wire carries it: the dialog sends Latin-1, so UTF-8
// text is converted and anything beyond Latin-1 refused (it would go out as
// "?", a wildcard); control characters are refused. At most maxChars bytes
// go into out (which holds maxChars + 1).
bool wireText(const std::string& option, const std::string& arg, size_t maxChars, char* out,
              std::string* error);

// An AE title as the association carries it (1 to 16 characters of text, no
// backslash): empty when sound, else what is wrong.
std::string checkAETitle(const std::string& option, const std::string& value);

int serversCommand(const Command& self, const std::vector<std::string>& args);
int echoCommand(const Command& self, const std::vector<std::string>& args);
int findPatientsCommand(const Command& self, const std::vector<std::string>& args);
int findStudiesCommand(const Command& self, const std::vector<std::string>& args);
int findSeriesCommand(const Command& self, const std::vector<std::string>& args);
int moveStudyCommand(const Command& self, const std::vector<std::string>& args);
int retrieveCommand(const Command& self, const std::vector<std::string>& args);
int receiveCommand(const Command& self, const std::vector<std::string>& args);

} // namespace cli
