// retrieve: a study to this machine (C-GET, else C-MOVE to a receiver this
// command starts for the purpose); receive: the receiver on its own until
// interrupted.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "apps/lookup_desk/cli/commands.h"
#include "apps/lookup_desk/cli/console.h"
#include "apps/lookup_desk/cli/json.h"
#include "apps/lookup_desk/receiver/receiver_config.h"
#include "apps/lookup_desk/receiver/retrieve_run.h"

namespace cli {

namespace {

// The saved receiver settings and servers; a damaged book is an error.
bool loadBook(book::ServerBook* b, std::string* error) {
    // With no path for a book nothing is loaded and the result is still true, so b keeps the
    // values the caller gave it and the command runs on those; error has a meaning just after
    // false.
    const std::string path = book::serverBookPath();
    return path.empty() || book::loadServerBook(path, b, error);
}

// A folder from the command line, made absolute: the status line and the
// files' paths name it.
std::string absolute(const std::string& folder) {
    // An empty folder stays empty, because both commands test for that afterwards to report a
    // missing --to. Run in /data, "in" becomes "/data/in"; "." and ".." are joined as they are,
    // not resolved. If getcwd fails, for instance because the path exceeds the buffer, the
    // relative name is kept.
    if (folder.empty() || folder.front() == '/') return folder;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return folder;
    return std::string(here) + "/" + folder;
}

// Reads a whole decimal port and writes *port just on success, so a rejected option leaves the
// book's port in place. from_chars takes no leading space or plus sign and, for an unsigned value,
// no minus. "104x" fails because end stops at the x, "" fails through ec, and "70000" fails the
// range test.
bool portNumber(const std::string& text, bool zeroAllowed, int* port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535 ||
        (value == 0 && !zeroAllowed))
        return false;
    *port = int(value);
    return true;
}

// The receiver's TLS options: receive's own, and those of the receiver
// that retrieve starts (prefixed, beside the server's --tls and files).
constexpr OptionSpec RECEIVE_TLS[] = {{"tls", false}, {"no-tls", false},
                                      {"ca", true},   {"cert", true},
                                      {"key", true},  {"require-client-cert", false}};
// These must stay name for name the options of RECEIVE_TLS with "receiver-" in front:
// takeTlsOptions builds each name it looks up from the prefix and the bare word.
constexpr OptionSpec RETRIEVE_TLS[] = {
    {"receiver-tls", false}, {"receiver-no-tls", false}, {"receiver-ca", true},
    {"receiver-cert", true}, {"receiver-key", true},     {"receiver-require-client-cert", false}};

// The book's TLS settings for the receiver (in tls), overridden by the
// options; an empty text when sound, else what a usage error says.
std::string takeTlsOptions(const ParsedArgs& a, const std::string& prefix, ldpeer::TlsFiles* tls) {
    // With the prefix "receiver-", named("ca") asks for --receiver-ca; with the empty prefix of
    // the receive command it asks for --ca.
    auto named = [&](const char* o) { return a.has(prefix + o); };
    const std::string tlsName = "--" + prefix + "tls";
    bool any = false;
    for (const char* o : {"tls", "ca", "cert", "key", "require-client-cert"})
        any = any || named(o);
    // Handled first and on its own: it contradicts every other TLS option, and it skips the
    // certificate check at the end. The file names from the book stay in tls, merely disabled.
    if (named("no-tls")) {
        if (any)
            return "--" + prefix + "no-tls goes with none of " + tlsName + ", --" + prefix +
                   "ca, --" + prefix + "cert, --" + prefix + "key, --" + prefix +
                   "require-client-cert";
        tls->enabled = false;
        return {};
    }
    // Naming a TLS file asks for TLS, as for the other subcommands.
    if (any) tls->enabled = true;
    // A certificate from here with a key from the book would not match.
    const bool cert = named("cert"), key = named("key");
    // One of the pair without the other ends as a usage error. With --cert a.pem alone, any has
    // already enabled TLS, the book's certificate is cleared here, and the last check finds it
    // empty.
    if (cert != key) tls->certificate.clear();
    if (cert && key) {
        tls->certificate = absolute(a.value(prefix + "cert"));
        tls->privateKey = absolute(a.value(prefix + "key"));
    }
    if (named("ca")) tls->trusted = absolute(a.value(prefix + "ca"));
    // This can switch the requirement on but not off: a book that already demands client
    // certificates keeps doing so without the option.
    if (named("require-client-cert")) tls->requirePeerCertificate = true;
    // Tests the merged result, not the options, so a book that enables TLS without naming both
    // files is reported too, even when no TLS option was given.
    if (tls->enabled && (tls->certificate.empty() || tls->privateKey.empty()))
        return tlsName + " needs --" + prefix + "cert FILE and --" + prefix +
               "key FILE (the receiver's certificate and its private key)";
    return {};
}

// Carries the retrieve's progress to the console and the user's interrupt back to the retrieve.
// The console is borrowed, so it must outlive this object.
class Progress : public QueryEvents {
  public:
    explicit Progress(Console* console) : console_(console) {}
    void moveProgressed(const MoveProgress& p) override {
        // The fifth argument turns true as soon as the status is something other than pending,
        // which marks the last report of the operation.
        console_->progress(p.remaining, p.completed, p.failed, p.warning,
                           p.status != MSG_DIMSE_PENDING, "retrieve");
    }
    bool stopRequested() override { return interrupted(); }
    bool refusalOnConsole() override { return false; } // the status line says it

  private:
    Console* console_;
};

// stopped outranks the class. An outcome of class Stopped would read "failure" if stopped were
// false, so the caller has to fold that class into the flag, as retrieveCommand does.
const char* outcomeWord(OutcomeClass c, bool stopped) {
    if (stopped) return "stopped";
    return c == OutcomeClass::Success ? "success" : "failure";
}

// The quotes are part of the returned text, so that the fallback can be a bare JSON null; the
// caller must not quote it again.
const char* methodWord(RetrieveMethod m) {
    return m == RetrieveMethod::Get    ? "\"C-GET\""
           : m == RetrieveMethod::Move ? "\"C-MOVE\""
                                       : "null";
}

// Builds the JSON document by hand: free text goes through jsonString, while t.port is inserted
// unquoted and therefore has to be plain digits. The first four counts come from the operation's
// progress in o.move, the last three from what the report says was stored here.
std::string retrieveJson(const Target& t, const PatientRecord& patient, const StudyRecord& study,
                         const OperationOutcome& o, const RetrieveReport& r, bool stopped) {
    char hex[8];
    // A 16-bit status such as 0xA702 takes 7 of the 8 bytes with its terminating null. The text is
    // used further down just when hasFinalStatus is set; otherwise null is written.
    snprintf(hex, sizeof hex, "0x%04X", o.finalStatus);
    const MoveProgress& m = o.move;
    return "{\"operation\": \"retrieve\",\n \"server\": {\"name\": " +
           (t.name.empty() ? std::string("null") : jsonString(t.name)) +
           ", \"host\": " + jsonString(t.host) + ", \"port\": " + t.port +
           ", \"called\": " + jsonString(t.called) + ", \"calling\": " + jsonString(t.calling) +
           "},\n \"query\": {\"patientID\": " + jsonString(patient.patientID) +
           ", \"studyInstanceUID\": " + jsonString(study.studyInstanceUID) +
           "},\n \"method\": " + methodWord(r.method) +
           ",\n \"folder\": " + (r.folder.empty() ? std::string("null") : jsonString(r.folder)) +
           ",\n \"status\": {\"outcome\": \"" + outcomeWord(o.outcomeClass, stopped) +
           "\", \"warning\": " + (o.warning ? "true" : "false") +
           ", \"text\": " + jsonString(o.statusLine) +
           ", \"associationOpened\": " + (o.opened ? "true" : "false") +
           // std::string first: GCC 12 -O3 reports a false overlap for "..." + string
           ", \"finalStatus\": " + (o.hasFinalStatus ? std::string("\"") + hex + "\"" : "null") +
           "},\n \"counts\": {\"remaining\": " + std::to_string(m.remaining) +
           ", \"completed\": " + std::to_string(m.completed) +
           ", \"failed\": " + std::to_string(m.failed) +
           ", \"warning\": " + std::to_string(m.warning) +
           ", \"stored\": " + std::to_string(r.stored) +
           ", \"alreadyThere\": " + std::to_string(r.duplicates) +
           ", \"refused\": " + std::to_string(r.refused) + "}}\n";
}

// One line per event of the receiver, from its threads.
void tell(const receiver::Event& e) {
    // One mutex shared by all calls, since several receiver threads may report at once; it keeps a
    // line and its flush together.
    static std::mutex lock;
    std::lock_guard guard(lock);
    const receiver::Stored& s = e.stored;
    // The event's own kind has to be tested before s.kind: a refused caller is about an
    // association, not an instance, so its stored part is not consulted.
    if (e.kind == receiver::Event::Kind::refusedCaller)
        fprintf(stderr, "refused an association from %s (%s): calling AE title not allowed\n",
                e.callingTitle.c_str(), e.address.c_str());
    else if (s.kind == receiver::Stored::Kind::stored)
        fprintf(stderr, "stored %s (from %s)\n", s.path.c_str(), e.callingTitle.c_str());
    else if (s.kind == receiver::Stored::Kind::duplicate)
        fprintf(stderr, "already there: %s (from %s)\n", s.path.c_str(), e.callingTitle.c_str());
    else
        fprintf(stderr, "refused an instance from %s: status 0x%04X, %s\n", e.callingTitle.c_str(),
                s.status, s.comment.c_str());
    fflush(stderr);
}

// {"A", "B"} gives "A, B" and an empty list gives an empty text; the separator is added once out
// holds something.
std::string joined(const std::vector<std::string>& titles) {
    std::string out;
    for (const std::string& t : titles)
        out += (out.empty() ? "" : ", ") + t;
    return out;
}

} // namespace

// Settles every setting before touching disk or network: options first, then the book, then the
// options that override it. The retrieve then runs on this thread, with a receiver that stays idle
// unless beforeMove starts it. An early return leaves through usageError, failure or the code
// prepareOperation set.
int retrieveCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    Target t;
    int code = 0;
    std::vector<OptionSpec> own{{"patient-id", true},
                                {"study-uid", true},
                                {"to", true},
                                {"receiver-ae", true},
                                {"receiver-port", true}};
    own.insert(own.end(), std::begin(RETRIEVE_TLS), std::end(RETRIEVE_TLS));
    if (!prepareOperation(self, argv, own, &a, &t, &code)) return code;
    for (const char* required : {"patient-id", "study-uid"})
        if (!a.has(required)) return usageError(self, std::string("--") + required + " is missing");
    PatientRecord patient{};
    StudyRecord study{};
    std::string error;
    // The limit of LD_TEXT_SIZE - 1 leaves room for the terminating null in the record's field.
    // The || stops at the first bad value, so error describes that one.
    if (!wireText("patient-id", a.value("patient-id"), LD_TEXT_SIZE - 1, patient.patientID,
                  &error) ||
        !wireText("study-uid", a.value("study-uid"), LD_TEXT_SIZE - 1, study.studyInstanceUID,
                  &error))
        return usageError(self, error);
    book::ServerBook b;
    if (!loadBook(&b, &error)) return failure(self, error);
    receiver::Config config = receiver::configFrom(b.receiver);
    receiver::Settings& s = config.settings;
    // The book's title is the default, and the check covers it as well: a bad title saved in the
    // book is reported under --receiver-ae.
    s.aeTitle = a.value("receiver-ae", s.aeTitle);
    if (std::string e = checkAETitle("--receiver-ae", s.aeTitle); !e.empty())
        return usageError(self, e);
    // Zero is refused here, unlike in receive. In a C-MOVE the server looks up the destination
    // title in its own configuration and connects to the port noted there, so a port picked at
    // random would not be reached.
    if (a.has("receiver-port") && !portNumber(a.value("receiver-port"), false, &s.port))
        return usageError(self, "--receiver-port is not a number from 1 to 65535");
    if (std::string e = takeTlsOptions(a, "receiver-", &s.tls); !e.empty())
        return usageError(self, e);
    s.folder = absolute(a.value("to", s.folder));
    if (s.folder.empty()) return usageError(self, "--to is missing (and there is no home folder)");
    // Comes after the last usage error, so a mistyped command does not leave a new folder behind.
    if (!receiver::makeFolder(s.folder, &error)) return failure(self, error);
    // The server sends a C-MOVE's instances calling us with its own title.
    s.allowed = receiver::serverTitles(b, {t.called});

    ServerSettings server{};
    snprintf(server.host, LD_TEXT_SIZE, "%s", t.host.c_str());
    snprintf(server.port, LD_TEXT_SIZE, "%s", t.port.c_str());
    snprintf(server.calledAETitle, LD_TEXT_SIZE, "%s", t.called.c_str());
    snprintf(server.callingAETitle, LD_TEXT_SIZE, "%s", t.calling.c_str());
    // One number serves as all four limits: 30 gives {30, 30, 30, 30}. Zero or less leaves the
    // limits as they are.
    if (t.timeoutSeconds > 0) {
        const int sec = t.timeoutSeconds;
        setWaitLimits(WaitLimits{sec, sec, sec, sec});
    }
    // t.tls governs the connection to the server, s.tls the receiver's own listening side; the two
    // are set by different options and must not be mixed up.
    setTransportSecurity(t.tls);
    // Constructed once s is final, and without the tell callback, so it prints no line per
    // instance. It must outlive the retrieve, because options keeps a pointer to it and beforeMove
    // a reference.
    receiver::Receiver forMove(s);
    RetrieveOptions options;
    options.folder = s.folder;
    // The server sends the instances to whoever this title names, so it has to be the title the
    // receiver itself runs under.
    options.moveDestination = s.aeTitle;
    options.receiver = &forMove;
    options.studyRoot = t.model == "study";
    // Starting the receiver this late means that a retrieve done by C-GET needs no free port. When
    // the start fails, false and the text in why carry the reason back to the retrieve.
    options.beforeMove = [&forMove](std::string* why) {
        std::string e;
        if (forMove.start(&e)) return true;
        *why = "The server does not offer C-GET, and the receiver for a C-MOVE cannot start: " + e;
        return false;
    };

    const bool json = a.has("json");
    const bool quiet = a.has("quiet");
    catchInterrupt();
    RetrieveReport report;
    OperationOutcome outcome;
    {
        // Declared before events, which points to it, and closed with this block, before the final
        // status line goes to stderr.
        Console console(json, quiet);
        Progress events(&console);
        outcome = runStudyRetrieve(server, patient, study, options, &events, &report);
        // Also reached after a C-GET, when the receiver was never started, so stop() has to accept
        // that state.
        forMove.stop(); // the C-MOVE's instances are all in once its final response came
        console.finishProgress();
        // Progress and dumps must be finished before the results are written, so that the JSON
        // document is not mixed with them.
        console.endDumps();
        releaseInterrupt();
        if (json)
            fputs(retrieveJson(t, patient, study, outcome, report,
                               outcome.outcomeClass == OutcomeClass::Stopped || interrupted())
                      .c_str(),
                  console.results());
        fflush(console.results());
    }
    // Asked again after releaseInterrupt, so the interrupt flag has to survive the release. An
    // interrupt that arrives late makes even a successful retrieve exit with EXIT_STOPPED.
    const bool stopped = outcome.outcomeClass == OutcomeClass::Stopped || interrupted();
    if (!quiet || outcome.outcomeClass != OutcomeClass::Success)
        fprintf(stderr, "lookup_desk %s: %s\n", self.name, outcome.statusLine.c_str());
    if (stopped) return EXIT_STOPPED;
    return outcome.outcomeClass == OutcomeClass::Success ? EXIT_OK : EXIT_FAILED;
}

// Merges the book's settings with the options, starts the receiver on its own threads and then
// just waits for a signal. Once the receiver has started, the command ends with EXIT_OK, however
// many instances or callers were refused.
int receiveCommand(const Command& self, const std::vector<std::string>& argv) {
    ParsedArgs a;
    std::string error;
    std::vector<OptionSpec> allowed{{"port", true},    {"ae", true},          {"to", true},
                                    {"address", true}, {"allow", true, true}, {"allow-any", false},
                                    {"help", false}};
    allowed.insert(allowed.end(), std::begin(RECEIVE_TLS), std::end(RECEIVE_TLS));
    if (!parseArgs(argv, allowed, &a, &error)) return usageError(self, error);
    if (a.has("help")) return printHelp(self);
    if (!a.positionals.empty())
        return usageError(self, "unexpected argument \"" + a.positionals[0] + "\"");
    book::ServerBook b;
    if (!loadBook(&b, &error)) return failure(self, error);
    receiver::Config config = receiver::configFrom(b.receiver);
    receiver::Settings& s = config.settings;
    if (a.has("port") && !portNumber(a.value("port"), true, &s.port))
        return usageError(self, "--port is not a number from 0 (any free port) to 65535");
    s.aeTitle = a.value("ae", s.aeTitle);
    if (std::string e = checkAETitle("--ae", s.aeTitle); !e.empty()) return usageError(self, e);
    // "*" clears the address, and an empty address means every interface. This lets the command
    // line undo a specific address saved in the book.
    if (a.has("address")) {
        s.address = a.value("address");
        if (s.address == "*") s.address.clear();
    }
    s.folder = absolute(a.value("to", s.folder));
    if (s.folder.empty()) return usageError(self, "--to is missing (and there is no home folder)");
    std::vector<std::string> extra;
    // Looks in the option map directly because --allow may be repeated: --allow A --allow B must
    // yield both titles.
    auto given = a.options.find("allow");
    if (given != a.options.end()) extra = given->second;
    for (const std::string& title : extra)
        if (std::string e = checkAETitle("--allow", title); !e.empty()) return usageError(self, e);
    s.allowed = receiver::serverTitles(b, extra);
    // The option can add this permission but not withdraw one the book grants.
    s.allowAny = s.allowAny || a.has("allow-any");
    // Such a receiver would refuse every association, so it is turned down before it starts
    // listening.
    if (!s.allowAny && s.allowed.empty())
        return usageError(self, "no calling AE title is allowed: add the servers to the server "
                                "book, or give --allow AE or --allow-any");

    if (std::string e = takeTlsOptions(a, "", &s.tls); !e.empty()) return usageError(self, e);

    // The receiver's threads must not take the signals: this one waits for them.
    sigset_t ending;
    // Must come before the receiver is created and started: a new thread inherits the signal mask
    // of the one that creates it. Blocked later, SIGINT could reach a receiver thread and end the
    // process by its default action. sigwait also needs the signals blocked in this thread.
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    receiver::Receiver r(s, tell);
    if (!r.start(&error)) {
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        return failure(self, error);
    }
    // Prints r.port() and not s.port: with --port 0 the number is known just after the start.
    fprintf(stderr,
            "lookup_desk receive: %s listening on %s port %d%s, storing into %s; %s (Ctrl-C "
            "ends)\n",
            s.aeTitle.c_str(), s.address.empty() ? "every interface" : s.address.c_str(), r.port(),
            receiver::tlsWords(s.tls).c_str(), s.folder.c_str(),
            s.allowAny ? "any calling AE title"
                       : ("calling AE titles " + joined(s.allowed)).c_str());
    fflush(stderr);
    int signal = 0;
    // sigwait returns nonzero on an error, not on a signal, hence the retry. A signal sent since
    // the blocking above is still pending and ends the wait at once.
    while (sigwait(&ending, &signal) != 0) {
    }
    // Stops before the counts are read, so that they are final. A second Ctrl-C during the stop
    // stays pending until the unblocking and cannot cut it short.
    r.stop();
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    const receiver::Counts c = r.counts();
    fprintf(stderr, "lookup_desk receive: %s stored, %s already there, %s refused; %s refused\n",
            countOf(c.stored, "instance", "instances").c_str(), groupedCount(c.duplicates).c_str(),
            groupedCount(c.refused).c_str(),
            countOf(c.refusedCallers, "association", "associations").c_str());
    return EXIT_OK;
}

} // namespace cli
