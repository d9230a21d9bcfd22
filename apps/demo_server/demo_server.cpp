// A small image server for trying the client: answers C-ECHO, C-FIND at the
// patient, study and series levels from generated demo patients, and C-MOVE
// with a final status only (it holds no images). It listens on 127.0.0.1
// only and serves a few associations at once.
//
//   demo_server [--port N] [--ae TITLE] [--dest AE=HOST:PORT]... [--threads N]
//               [--idle SECONDS]
//
// Port 0 (the default) picks a free one. The first line on standard output
// says where it listens: "demo_server listening on 127.0.0.1:PORT as TITLE".
// Moves go only to the AE titles of the destination table (DEMO_DEST is
// always in it); any other destination is refused as unknown.
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "apps/common/acceptor.h"
#include "apps/demo_server/demo_data.h"

namespace {

constexpr DCM_Tag STUDY_UID = DCM_MAKETAG(0x0020, 0x000D);

struct Destination {
    std::string host;
    int port = 0;
};

struct Settings {
    int port = 0;
    std::string title = "DEMO_QR";
    int threads = 4;
    int idleSeconds = 30;
    std::map<std::string, Destination> destinations{{"DEMO_DEST", {"127.0.0.1", 11113}}};
};

// A whole number in [low, high], or -1.
long number(const char* text, long low, long high) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return (end == text || *end != '\0' || n < low || n > high) ? -1 : n;
}

bool validTitle(const std::string& t) {
    if (t.empty() || t.size() > DUL_LEN_TITLE) return false;
    for (char c : t)
        if (c < 0x20 || c > 0x7E || c == '\\') return false;
    return true;
}

// AE=HOST:PORT into the table.
bool addDestination(const std::string& text, Settings* s) {
    size_t eq = text.find('='), colon = text.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) return false;
    std::string ae = text.substr(0, eq), host = text.substr(eq + 1, colon - eq - 1);
    long port = number(text.c_str() + colon + 1, 1, 65535);
    if (!validTitle(ae) || host.empty() || port < 0) return false;
    s->destinations[ae] = {host, int(port)};
    return true;
}

bool parseArguments(int argc, char** argv, Settings* s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        long n = 0;
        if (a == "--port" && (n = number(v, 0, 65535)) >= 0)
            s->port = int(n);
        else if (a == "--ae" && validTitle(v))
            s->title = v;
        else if (a == "--dest" && addDestination(v, s))
            continue;
        else if (a == "--threads" && (n = number(v, 1, 64)) >= 0)
            s->threads = int(n);
        else if (a == "--idle" && (n = number(v, 1, 3600)) >= 0)
            s->idleSeconds = int(n);
        else
            return false;
    }
    return true;
}

class DemoProvider : public ldpeer::Provider {
  public:
    explicit DemoProvider(const Settings& s) : settings_(s) {}

    ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string& level,
                            DCM_Object* query) override {
        ldpeer::FindAnswer a;
        a.matches = demo::findMatches(level, query);
        say("C-FIND at %s level: %zu matches\n", level.c_str(), a.matches.size());
        return a;
    }

    ldpeer::MoveAnswer move(const ldpeer::Caller&, const char*, const std::string& level,
                            const std::string& destination, DCM_Object* query) override {
        const std::string uid = ldpeer::valueText(query, STUDY_UID);
        ldpeer::MoveAnswer a;
        const char* outcome = nullptr;
        int series = 0;
        if (settings_.destinations.count(destination) == 0) {
            a.status = MSG_DIMSE_MOVE_DESTINATION_UNKNOWN;
            a.errorComment = "Move destination unknown: " + destination;
            outcome = "unknown destination, refused";
        } else if (demo::studyExists(uid, &series)) {
            // No images means no sub-operations: a success with every count zero.
            outcome = "nothing sent, the demo server holds no images";
        } else {
            outcome = "no such study";
        }
        say("C-MOVE at %s level of study %s to %s: %s\n", level.c_str(),
            uid.empty() ? "(none)" : uid.c_str(), destination.c_str(), outcome);
        return a;
    }

  private:
    // One call per line keeps the lines of several associations apart.
    static void say(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::fflush(stdout);
    }
    const Settings& settings_;
};

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parseArguments(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: demo_server [--port N] [--ae TITLE] [--dest AE=HOST:PORT]...\n"
                             "                   [--threads N] [--idle SECONDS]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    DemoProvider provider(settings);
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = settings.title;
    policy.implementationClassUID = "1.2.999.7.2.3.1995.2.11.3";
    policy.implementationVersion = "DEMO_SERVER";
    ldpeer::AcceptorOptions options;
    options.address = "127.0.0.1";
    options.port = settings.port;
    options.threads = settings.threads;
    options.idleSeconds = settings.idleSeconds;
    ldpeer::Acceptor acceptor(provider, policy, options);
    if (!acceptor.listen()) {
        COND_DumpConditions();
        return 1;
    }
    std::printf("demo_server listening on 127.0.0.1:%d as %s (%s)\n", acceptor.port(),
                settings.title.c_str(), demo::summary().c_str());
    std::printf("  %d associations at once, idle limit %d s; move destinations:", settings.threads,
                settings.idleSeconds);
    for (const auto& [ae, d] : settings.destinations)
        std::printf(" %s (%s:%d)", ae.c_str(), d.host.c_str(), d.port);
    std::printf("\n");
    std::fflush(stdout);
    acceptor.run();
    return 0;
}
