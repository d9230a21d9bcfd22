// lookup_desk servers list|add|remove: the server book from the command line.
#include <unistd.h>

#include <cstdio>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/json.h"

namespace cli {

namespace {

// Writes the book to standard output, as one JSON object when json is set and as a table
// otherwise. An empty book is a normal result in both forms and returns EXIT_OK.
int list(const Command& self, const std::string& path, const book::ServerBook& b, bool json) {
    if (json) {
        printf("{\"file\": %s, \"servers\": [", jsonString(path).c_str());
        // The separator goes out before a server and is empty for the first, so two servers print
        // as {...},{...} with no comma after the last.
        const char* sep = "";
        for (const book::Server& s : b.servers) {
            printf("%s\n  {\"name\": %s, \"host\": %s, \"port\": %s, \"called\": %s, "
                   "\"calling\": %s, \"model\": %s, \"moveDestination\": %s}",
                   sep, jsonString(s.name).c_str(), jsonString(s.host).c_str(), s.port.c_str(),
                   jsonString(s.called).c_str(), jsonString(s.calling).c_str(),
                   jsonString(s.model.empty() ? "auto" : s.model).c_str(),
                   jsonString(s.moveDestination).c_str());
            sep = ",";
        }
        printf("%s]}\n", b.servers.empty() ? "" : "\n");
        return EXIT_OK;
    }
    if (b.servers.empty()) {
        fprintf(stderr, "lookup_desk %s: no servers in %s (lookup_desk servers add adds one)\n",
                self.name, path.c_str());
        return EXIT_OK;
    }
    printf("%-20s %-30s %-16s %-16s %-8s %s\n", "NAME", "HOST:PORT", "CALLED", "CALLING", "MODEL",
           "MOVE DESTINATION");
    for (const book::Server& s : b.servers)
        printf("%-20s %-30s %-16s %-16s %-8s %s\n", s.name.c_str(), (s.host + ":" + s.port).c_str(),
               s.called.c_str(), s.calling.empty() ? "-" : s.calling.c_str(),
               s.model.empty() ? "auto" : s.model.c_str(),
               s.moveDestination.empty() ? "-" : s.moveDestination.c_str());
    return EXIT_OK;
}

} // namespace

// Refuses a wrong action, argument count or misplaced option before the book is read. Both changes
// then work on the copy in memory, and the file changes only through saveServerBook, so an error
// return before that leaves it as it was.
int serversCommand(const Command& self, const std::vector<std::string>& args) {
    ParsedArgs a;
    std::string error;
    if (!parseArgs(args,
                   {{"host", true},
                    {"port", true},
                    {"called", true},
                    {"calling", true},
                    {"model", true},
                    {"dest", true},
                    {"tls", false},
                    {"ca", true},
                    {"cert", true},
                    {"key", true},
                    {"charset", true},
                    {"json", false},
                    {"help", false}},
                   &a, &error))
        return usageError(self, error);
    if (a.has("help")) return printHelp(self);
    if (a.positionals.empty()) return usageError(self, "list, add or remove?");
    const std::string action = a.positionals[0];
    // The count includes the action itself: "list" is 1, "add NAME" is 2. An unknown action also
    // gets 2 here but is refused before the count is compared.
    const size_t wanted = action == "list" ? 1 : 2;
    if (action != "list" && action != "add" && action != "remove")
        return usageError(self, "unknown action \"" + action + "\"");
    if (a.positionals.size() != wanted)
        return usageError(self, wanted == 1 ? "list takes no name" : action + " takes one name");
    // Without this, an option such as --port given to list or remove would be silently ignored.
    for (const char* o : {"host", "port", "called", "calling", "model", "dest", "tls", "ca", "cert",
                          "key", "charset"})
        if (action != "add" && a.has(o))
            return usageError(self, std::string("--") + o + " is for add");
    if (action != "list" && a.has("json")) return usageError(self, "--json is for list");

    const std::string path = book::serverBookPath();
    if (path.empty()) return failure(self, "no home folder, so no server book");
    book::ServerBook b;
    // A damaged book is never written over: the user's servers would be lost.
    if (!book::loadServerBook(path, &b, &error)) return failure(self, error);
    if (action == "list") return list(self, path, b, a.has("json"));

    // Index 1 exists here: list has returned and the other actions passed the test for two
    // positionals.
    const std::string& name = a.positionals[1];
    if (action == "remove") {
        if (!b.remove(name)) return failure(self, "no server named \"" + name + "\" in " + path);
        if (!book::saveServerBook(path, b, &error)) return failure(self, error);
        printf("removed %s from %s\n", name.c_str(), path.c_str());
        return EXIT_OK;
    }
    // The values bind to the fields of book::Server by position, so this order must follow the
    // struct's.
    book::Server s{name,
                   a.value("host"),
                   a.value("port"),
                   a.value("called"),
                   a.value("calling"),
                   a.value("model"),
                   a.value("dest")};
    // As for an operation, naming a TLS file asks for TLS.
    if (a.has("tls") || a.has("ca") || a.has("cert") || a.has("key")) s.tls = "on";
    // The book is read from anywhere: its file names must not depend on where we are.
    auto absolute = [](const std::string& file) {
        // An empty name stays empty, so an option that was not given does not turn into a folder.
        // From /home/u, ca.pem becomes /home/u/ca.pem.
        if (file.empty() || file.front() == '/') return file;
        char here[4096];
        return ::getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + file : file;
    };
    s.tlsCA = absolute(a.value("ca"));
    s.tlsCert = absolute(a.value("cert"));
    s.tlsKey = absolute(a.value("key"));
    s.characterSet = a.value("charset");
    // Missing options are reported by name first; checkServer then judges the values, and an empty
    // result means it has no objection.
    for (const char* required : {"host", "port", "called"})
        if (!a.has(required)) return usageError(self, std::string("add needs --") + required);
    if (std::string e = book::checkServer(s); !e.empty()) return usageError(self, e);
    // An existing name is an error and not an update, so put is reached only for a name that find
    // does not know.
    if (b.find(name) != nullptr)
        return failure(self, "a server named \"" + name + "\" is already in " + path +
                                 "; remove it first");
    b.put(s);
    if (!book::saveServerBook(path, b, &error)) return failure(self, error);
    printf("added %s to %s\n", name.c_str(), path.c_str());
    return EXIT_OK;
}

} // namespace cli
