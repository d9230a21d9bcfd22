// A small image server for trying the client: answers C-ECHO, C-FIND at the
// patient, study, series and image levels from generated demo patients, and
// C-MOVE and C-GET with real C-STORE sub-operations of its generated
// instances. It listens on 127.0.0.1 unless told otherwise and serves a few
// associations at once.
//
//   demo_server [--port N] [--address ADDR] [--ae TITLE] [--dest AE=HOST:PORT]...
//               [--threads N] [--idle SECONDS]
//               [--tls --cert FILE --key FILE [--ca FILE] [--require-client-cert]]
//
// Port 0 (the default) picks a free one. ADDR is an IPv4 or IPv6 address or
// a host name, or * for every IPv4 interface. The first line on standard
// output says where it listens: "demo_server listening on 127.0.0.1:PORT as
// TITLE" ([::1]:PORT for an IPv6 address). On loopback only this machine's
// programs are served; on another address, whoever reaches it.
// Moves go only to the AE titles of the destination table; any other
// destination is refused as unknown. DEMO_DEST is always in it: unless
// --dest names it, it is a storage sink of the server's own, on another
// loopback port, that takes every instance and keeps none. With --tls the
// server takes DICOM over TLS only (naming a TLS file implies it); the sink
// and the moves it makes stay plain TCP.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "apps/common/acceptor.h"
#include "apps/demo_server/demo_data.h"

namespace {

constexpr DCM_Tag kPatientID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);
constexpr DCM_Tag kSeriesUID = DCM_MAKETAG(0x0020, 0x000E);
constexpr DCM_Tag kInstanceUID = DCM_MAKETAG(0x0008, 0x0018);
constexpr const char* kSinkTitle = "DEMO_DEST";
constexpr const char* kImplementationUID = "1.2.999.7.2.3.1995.2.11.3";

constexpr const char* kLoopback = "127.0.0.1";

struct Settings {
    int port = 0;
    std::string address = kLoopback; // empty: every IPv4 interface
    std::string title = "DEMO_QR";
    int threads = 4;
    int idleSeconds = 30;
    std::map<std::string, ldpeer::Endpoint> destinations;
    ldpeer::TlsFiles tls;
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
    ldpeer::Endpoint e;
    e.host = host;
    e.port = int(port);
    s->destinations[ae] = e;
    return true;
}

bool parseArguments(int argc, char** argv, Settings* s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls" || a == "--require-client-cert") {
            s->tls.enabled = true;
            s->tls.requirePeerCertificate = s->tls.requirePeerCertificate || a != "--tls";
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        long n = 0;
        if (a == "--port" && (n = number(v, 0, 65535)) >= 0)
            s->port = int(n);
        else if (a == "--address" && *v != '\0')
            s->address = std::string(v) == "*" ? std::string() : std::string(v);
        else if (a == "--ae" && validTitle(v))
            s->title = v;
        else if (a == "--dest" && addDestination(v, s))
            continue;
        else if (a == "--threads" && (n = number(v, 1, 64)) >= 0)
            s->threads = int(n);
        else if (a == "--idle" && (n = number(v, 1, 3600)) >= 0)
            s->idleSeconds = int(n);
        else if (a == "--cert" && *v != '\0')
            s->tls.certificate = v;
        else if (a == "--key" && *v != '\0')
            s->tls.privateKey = v;
        else if (a == "--ca" && *v != '\0')
            s->tls.trusted = v;
        else
            return false;
    }
    const ldpeer::TlsFiles& t = s->tls;
    if (!t.certificate.empty() || !t.privateKey.empty() || !t.trusted.empty())
        s->tls.enabled = true;
    return !t.enabled || (!t.certificate.empty() && !t.privateKey.empty());
}

// One call per line keeps the lines of several associations apart.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// The generated instances as files in a private folder, removed at the end.
class DataFolder {
  public:
    bool create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/demo_server.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        dir_ = pattern;
        for (const demo::Instance& in : demo::instances())
            if (!demo::writeInstance(in, path(in))) return false;
        return true;
    }
    ~DataFolder() {
        if (dir_.empty()) return;
        for (const demo::Instance& in : demo::instances())
            ::unlink(path(in).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string path(const demo::Instance& in) const {
        return dir_ + "/" + in.sopInstanceUID + ".dcm";
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

class DemoProvider : public ldpeer::Provider {
  public:
    DemoProvider(const Settings& s, const DataFolder& data) : settings_(s), data_(data) {}

    ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string& level,
                            DCM_Object* query) override {
        ldpeer::FindAnswer a;
        a.matches = demo::findMatches(level, query);
        say("C-FIND at %s level: %zu matches\n", level.c_str(), a.matches.size());
        return a;
    }

    bool moveDestination(const ldpeer::Caller&, const std::string& ae,
                         ldpeer::Endpoint* where) override {
        auto d = settings_.destinations.find(ae);
        if (d == settings_.destinations.end()) {
            say("C-MOVE to %s: unknown destination, refused\n", ae.c_str());
            return false;
        }
        *where = d->second;
        return true;
    }

    ldpeer::Retrieval retrieve(const ldpeer::Caller&, const char*, const std::string& level,
                               const std::string& destination, DCM_Object* query) override {
        ldpeer::Retrieval r;
        std::vector<const demo::Instance*> selected;
        std::string why;
        const char* service = destination.empty() ? "C-GET" : "C-MOVE";
        const std::string to = destination.empty() ? "" : " to " + destination;
        if (!demo::selectInstances(level, query, &selected, &why)) {
            r.status = MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH;
            r.errorComment = why;
            say("%s at %s level%s: %s\n", service, level.c_str(), to.c_str(), why.c_str());
            return r;
        }
        for (const demo::Instance* in : selected)
            r.files.push_back(data_.path(*in));
        say("%s at %s level of %s%s: %zu instances\n", service, level.c_str(),
            keyText(level, query).c_str(), to.c_str(), selected.size());
        return r;
    }

  private:
    // "study UID", "patient ID"... as the level names what is retrieved.
    static std::string keyText(const std::string& level, DCM_Object* query) {
        struct Key {
            const char* level;
            const char* what;
            DCM_Tag tag;
        };
        for (Key k : {Key{"PATIENT", "patient", kPatientID}, Key{"STUDY", "study", kStudyUID},
                      Key{"SERIES", "series", kSeriesUID}, Key{"IMAGE", "instance", kInstanceUID}})
            if (level == k.level)
                return std::string(k.what) + " " + ldpeer::valueText(query, k.tag);
        return level;
    }

    const Settings& settings_;
    const DataFolder& data_;
};

// DEMO_DEST: takes every instance and keeps none.
class Sink : public ldpeer::Provider {
  public:
    CONDITION store(const ldpeer::Caller&, MSG_CStoreRq*, MSG_CStoreRsp*) override {
        return SRV_NORMAL;
    }
};

// Where the listening line says it listens: an IPv6 address in brackets,
// as a called address writes it. Port 0 (any free one) is left out.
std::string listeningText(const std::string& address, int port) {
    if (address.empty())
        return port == 0 ? "every interface" : "every interface, port " + std::to_string(port);
    const bool bare = address.find(':') != std::string::npos && address.front() != '[';
    const std::string where = bare ? "[" + address + "]" : address;
    return port == 0 ? where : where + ":" + std::to_string(port);
}

// Only programs of this machine can reach these.
bool loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]" ||
           address == "localhost";
}

// The network's words for a failure, oldest first; the stack is emptied.
std::string stackWords() {
    static std::string words;
    words.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        if (text != nullptr && text[0] != '\0')
            words = words.empty() ? std::string(text) : std::string(text) + "; " + words;
        return 1;
    });
    COND_PopCondition(1);
    return words.empty() ? std::string("no reason given") : words;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parseArguments(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: demo_server [--port N] [--address ADDR] [--ae TITLE]\n"
                             "                   [--dest AE=HOST:PORT]... [--threads N] "
                             "[--idle SECONDS]\n"
                             "                   [--tls --cert FILE --key FILE [--ca FILE] "
                             "[--require-client-cert]]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Termination is taken by a thread of ours, so that the data folder goes.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    ::umask(077);
    DataFolder data;
    if (!data.create()) {
        std::fprintf(stderr, "demo_server: cannot write the demo instances under %s\n",
                     data.dir().empty() ? "the temporary folder" : data.dir().c_str());
        return 1;
    }

    ldpeer::AcceptorOptions options;
    options.address = kLoopback; // the sink's, always
    options.threads = settings.threads;
    options.idleSeconds = settings.idleSeconds;

    Sink sink;
    ldpeer::AcceptPolicy sinkPolicy;
    sinkPolicy.calledTitle = kSinkTitle;
    sinkPolicy.classes = {ldpeer::kVerification};
    sinkPolicy.storage = true;
    sinkPolicy.implementationClassUID = kImplementationUID;
    sinkPolicy.implementationVersion = "DEMO_SERVER";
    ldpeer::AcceptorOptions sinkOptions = options;
    sinkOptions.verbose = false;
    ldpeer::Acceptor sinkAcceptor(sink, sinkPolicy, sinkOptions);
    const bool ownSink = settings.destinations.count(kSinkTitle) == 0;
    if (ownSink) {
        if (!sinkAcceptor.listen()) {
            std::fprintf(stderr, "demo_server: its DEMO_DEST sink cannot listen on %s: %s\n",
                         kLoopback, stackWords().c_str());
            return 1;
        }
        ldpeer::Endpoint e;
        e.port = sinkAcceptor.port();
        settings.destinations[kSinkTitle] = e;
        sinkAcceptor.start();
    }

    DemoProvider provider(settings, data);
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = settings.title;
    policy.classes = {ldpeer::kVerification,    ldpeer::kPatientRootFind, ldpeer::kStudyRootFind,
                      ldpeer::kPatientRootMove, ldpeer::kStudyRootMove,   ldpeer::kPatientRootGet,
                      ldpeer::kStudyRootGet};
    policy.implementationClassUID = kImplementationUID;
    policy.implementationVersion = "DEMO_SERVER";
    // Whoever can reach an address beyond loopback was meant to be served.
    policy.thisMachineOnly = loopback(settings.address);
    options.address = settings.address;
    options.port = settings.port;
    options.tls = settings.tls;
    ldpeer::Acceptor acceptor(provider, policy, options);
    if (!acceptor.listen()) {
        std::fprintf(stderr, "demo_server: cannot listen on %s: %s\n",
                     listeningText(settings.address, settings.port).c_str(), stackWords().c_str());
        return 1;
    }
    std::printf("demo_server listening on %s as %s (%s)\n",
                listeningText(settings.address, acceptor.port()).c_str(), settings.title.c_str(),
                demo::summary().c_str());
    std::printf("  %d associations at once, idle limit %d s; move destinations:", settings.threads,
                settings.idleSeconds);
    for (const auto& [ae, d] : settings.destinations)
        std::printf(" %s (%s:%d)", ae.c_str(), d.host.c_str(), d.port);
    std::printf("\n");
    if (settings.tls.enabled)
        std::printf("  DICOM over TLS only%s\n",
                    settings.tls.requirePeerCertificate ? ", client certificates required" : "");
    std::fflush(stdout);

    std::thread([&ending, &acceptor] {
        int sig = 0;
        sigwait(&ending, &sig);
        acceptor.stop();
    }).detach();
    acceptor.run();
    sinkAcceptor.stop();
    return 0;
}
