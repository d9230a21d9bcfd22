// The client's searches against DCMTK's findscu, both asking fast_findscp
// (our own server that sends pre-encoded responses), so that the requestors
// are what is timed:
//   - patient search at 1 000, 10 000 and 100 000 matches: the client's
//     search with its dumps to /dev/null and to a file, ld_findscu, findscu,
//     findscu -q, and the raw drain of the same bytes as the floor, with the
//     toolkit's decoding of those bytes timed in process beside it;
//   - the dialog's search at each size (lookup_desk --measure-search,
//     offscreen): the real path of worker thread, events and batched fill,
//     timed as a whole process, with what the dialog itself reports: the
//     rows shown, how long after the last response the last row showed, and
//     the event loop's longest gap;
//   - the command line's find-patients, with and without its dumps, where
//     the tree has it;
//   - the study listing of 50 studies with 3 series each, against findscu
//     sending 51 query files on one association.
// Commands run in turn (A B C ... A B C ...) after a warm-up round; figures
// are medians, peak memory is the largest resident size of any run, and each
// ratio is the median of the per-round ratios other / this (above 1: this is
// faster). LD_BENCH_ROUNDS sets the rounds (default 7), LD_BENCH_SIZES the
// match counts (default "1000 10000 100000").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dcm/dcm.h"
#include "harness.h"
#include "msg/messages.h"
#include "responses.h"
#include "study_files.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using bench::Argv;
using bench::Command;

const std::string kTools = LD_TOOLS_DIR;
const std::string kBench = LD_BENCH_DIR;
constexpr int kStudies = 50, kSeries = 3;
#ifdef LD_HAVE_DESK
const std::string kDialog = LD_APPS_DIR "/lookup_desk/lookup_desk";

bool haveDialog() {
    return ::access(kDialog.c_str(), X_OK) == 0;
}

// The line --measure-search prints after the dumps, one per run.
struct DialogReport {
    long rows = -1, afterLast = 0, firstRow = 0, lastRow = 0, total = 0, gap = 0;
};

bool readDialogReport(const std::string& file, DialogReport* d) {
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) return false;
    // The line is the last of the output; the dumps before it can be large.
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, std::max(0L, size - 4096), SEEK_SET);
    std::string tail(4096, '\0');
    tail.resize(std::fread(tail.data(), 1, tail.size(), in));
    std::fclose(in);
    const size_t at = tail.rfind("rows shown: ");
    return at != std::string::npos &&
           std::sscanf(tail.c_str() + at,
                       "rows shown: %ld, ms after the last response: %ld, first row ms: %ld, "
                       "last row ms: %ld, total ms: %ld, longest event-loop gap ms: %ld",
                       &d->rows, &d->afterLast, &d->firstRow, &d->lastRow, &d->total, &d->gap) == 6;
}

double medianOf(const std::vector<DialogReport>& reports, long DialogReport::*field) {
    std::vector<double> v;
    for (const DialogReport& r : reports)
        v.push_back(double(r.*field));
    return bench::median(v);
}

long maxOf(const std::vector<DialogReport>& reports, long DialogReport::*field) {
    long m = 0;
    for (const DialogReport& r : reports)
        m = std::max(m, r.*field);
    return m;
}
#endif

std::vector<long> sizes() {
    const char* env = std::getenv("LD_BENCH_SIZES");
    std::istringstream in(env ? env : "1000 10000 100000");
    std::vector<long> out;
    for (long n; in >> n;)
        if (n > 0 && n <= 1000000) out.push_back(n);
    return out;
}

const Argv kPatientKeys{"-k", "QueryRetrieveLevel=PATIENT",
                        "-k", "PatientName=*",
                        "-k", "PatientID",
                        "-k", "PatientBirthDate"};

Argv findscu(int port, bool quiet) {
    Argv a{"findscu", "-P", "-xi", "-aec", "FAST", "127.0.0.1", std::to_string(port)};
    if (quiet) a.insert(a.begin() + 1, "-q");
    return a;
}

// Seconds the toolkit takes to decode n responses (command parsed into its
// record, identifier into an object), best of a few runs.
double decodeSeconds(long n) {
    std::vector<wire::Bytes> commands, identifiers;
    size_t ignored = 0;
    wire::Bytes pending = responses::command(wire::kPatientRootFind, 0xFF00, true, &ignored);
    for (long i = 0; i < n; i++)
        identifiers.push_back(responses::patient(int(i)));
    double best = 1e9;
    for (int run = 0; run < 5; run++) {
        auto start = std::chrono::steady_clock::now();
        for (const wire::Bytes& id : identifiers) {
            DCM_Object cmd = nullptr, object = nullptr;
            MSG_CFindRsp* rsp = nullptr;
            if (DCM_ImportStream(pending.data(), uint32_t(pending.size()), DCM_LITTLE_IMPLICIT,
                                 &cmd) != DCM_NORMAL ||
                MSG_ParseCommand(&cmd, &rsp) != MSG_NORMAL ||
                DCM_ImportStream(id.data(), uint32_t(id.size()), DCM_LITTLE_IMPLICIT, &object) !=
                    DCM_NORMAL) {
                std::fprintf(stderr, "bench: the toolkit did not decode a response\n");
                return -1;
            }
            MSG_Free(&rsp);
            DCM_CloseObject(&cmd);
            DCM_CloseObject(&object);
        }
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// System calls of one run under strace: total, and those that read or wait
// for the socket (recv, read, poll and their kin); false without strace.
struct Calls {
    long total = 0, reads = 0, waits = 0;
};
bool countCalls(const bench::Session& session, const Argv& argv, Calls* calls) {
    const std::string out = session.dir() + "/strace.txt";
    ldtest::CommandResult r =
        ldtest::runCommand(bench::with({"strace", "-f", "-c", "-U", "name,calls", "-o", out}, argv),
                           {"TCP_NODELAY=1"});
    if (r.exitCode != 0) return false;
    std::istringstream in(ldtest::readFile(out));
    *calls = {};
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        long n = 0;
        if (!(fields >> name >> n)) continue; // headings and rules
        if (name == "total") calls->total = n;
        if (name == "recvfrom" || name == "recvmsg" || name == "read" || name == "readv")
            calls->reads += n;
        if (name == "poll" || name == "ppoll" || name == "select" || name == "pselect6" ||
            name == "epoll_wait")
            calls->waits += n;
    }
    return calls->total > 0;
}

void printCalls(const bench::Session& session, const char* what, const Argv& argv, long n) {
    Calls c;
    if (!countCalls(session, argv, &c)) return;
    std::printf("  %-34s %ld system calls, %.3f per match (reads %.3f, waits %.3f)\n", what,
                c.total, double(c.total) / double(n), double(c.reads) / double(n),
                double(c.waits) / double(n));
}

// A target of the kind, stated with the figure measured.
void target(const char* what, double measured, double wanted) {
    std::printf("  target: %-58s %6.2fx (wanted %.0fx) %s\n", what, measured, wanted,
                measured >= wanted ? "met" : "NOT met");
}

// Per command, at each size: cost per match and peak memory, for the
// closing summary of how both grow.
struct Growth {
    std::vector<long> sizes;
    std::vector<std::pair<std::string, std::vector<std::pair<double, long>>>> rows;
    void add(long n, const std::vector<Command>& commands,
             const std::vector<std::vector<bench::Run>>& runs) {
        sizes.push_back(n);
        for (size_t c = 0; c < commands.size(); c++) {
            size_t r = 0;
            while (r < rows.size() && rows[r].first != commands[c].name)
                r++;
            if (r == rows.size()) rows.push_back({commands[c].name, {}});
            rows[r].second.push_back(
                {bench::median(bench::seconds(runs[c])) * 1e6 / double(n), bench::peakKb(runs[c])});
        }
    }
    void print() const {
        std::printf("-- growth: us per match / peak MB at");
        for (long n : sizes)
            std::printf(" %ld", n);
        std::printf(" matches\n");
        for (const auto& [name, cells] : rows) {
            std::printf("  %-34s", name.c_str());
            for (const auto& [us, kb] : cells)
                std::printf("  %8.2f / %6.1f", us, kb / 1024.0);
            std::printf("\n");
        }
    }
};
Growth growth;
// The dialog's peak at the first size measured, for its memory per row.
long dialogFirstN = 0, dialogFirstPeakKb = 0;

bool expectMatches(const Argv& ldFindscu, long n) {
    ldtest::CommandResult r = ldtest::runCommand(ldFindscu);
    if (r.exitCode == 0 && r.out == std::to_string(n) + " matches\n") return true;
    std::fprintf(stderr, "bench: ld_findscu expected %ld matches, exit %d: %s%s\n", n, r.exitCode,
                 r.out.c_str(), r.err.c_str());
    return false;
}

bool patientSearch(bench::Session& session, long n, int rounds) {
    const int port = ldtest::freePort();
    const std::string p = std::to_string(port);
    if (!session.startPeer({kBench + "/fast_findscp", "--port", p, "--patients", std::to_string(n),
                            "--studies", std::to_string(kStudies), "--series",
                            std::to_string(kSeries)},
                           port, session.dir() + "/fast-" + p + ".log"))
        return false;
    const Argv ld =
        bench::with({kTools + "/ld_findscu", "-P", "-aec", "FAST", "127.0.0.1", p}, kPatientKeys);
    if (!expectMatches(ld, n)) return false;
    std::vector<Command> commands;
#ifdef LD_HAVE_DESK
    const Argv desk{kBench + "/desk_search", "127.0.0.1", p, "FAST", "--expect", std::to_string(n)};
    commands.push_back({"client search, dumps to /dev/null", desk});
    commands.push_back({"client search, dumps to a file", desk, session.dir() + "/dumps.txt"});
#endif
    commands.push_back({"ld_findscu", ld});
    commands.push_back({"findscu", bench::with(findscu(port, false), kPatientKeys)});
    commands.push_back({"findscu -q", bench::with(findscu(port, true), kPatientKeys)});
    commands.push_back({"raw drain", {kBench + "/raw_drain", "127.0.0.1", p}});
#ifdef LD_HAVE_DESK
    // The dialog's search; its own report of each measured run is kept.
    const bool dialog = haveDialog();
    std::vector<DialogReport> reports;
    if (dialog)
        commands.push_back({"dialog, --measure-search",
                            {kDialog, "--host", "127.0.0.1", "--port", p, "--called-ae", "FAST",
                             "--calling-ae", "LOOKUP_DESK", "--measure-search"},
                            session.dir() + "/dialog.txt",
                            [&reports, n](int round, const std::string& out) {
                                DialogReport d;
                                if (!readDialogReport(out, &d) || d.rows != n) {
                                    std::fprintf(stderr,
                                                 "bench: the dialog showed %ld rows, not %ld\n",
                                                 d.rows, n);
                                    return false;
                                }
                                if (round >= 0) reports.push_back(d);
                                return true;
                            }});
        // The command line's search, where the tree has one.
#if __has_include("apps/lookup_desk/cli/cli.h")
    if (dialog) {
        const Argv cli{kDialog, "find-patients", "--host", "127.0.0.1", "--port",
                       p,       "--called",      "FAST"};
        commands.push_back({"lookup_desk find-patients", cli});
        commands.push_back({"lookup_desk find-patients --quiet", bench::with(cli, {"--quiet"})});
    }
#endif
#endif
    auto index = [&](const char* name) {
        size_t i = 0;
        while (commands[i].name != name)
            i++;
        return i;
    };
    const size_t theirsQuiet = index("findscu -q"), theirs = index("findscu"),
                 drain = index("raw drain"), ours = index("ld_findscu");

    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(commands, rounds, &runs)) return false;
    std::printf("-- patient search, %ld matches\n", n);
    bench::printTable(commands, runs, n, "us/match", {theirsQuiet, theirs});
    growth.add(n, commands, runs);
    double decode = decodeSeconds(n);
    double floor = bench::median(bench::seconds(runs[drain])) + decode;
    std::printf("  %-34s %10.1f %10s %8s %10.2f\n", "decoding alone, in process", decode * 1e3, "",
                "", decode * 1e6 / double(n));
    const double overFloor = bench::median(bench::seconds(runs[ours])) / floor;
    std::printf("  ld_findscu / (raw drain + decoding): %.2fx\n", overFloor);
    if (ldtest::haveProgram("strace")) {
#ifdef LD_HAVE_DESK
        printCalls(session, "client search, strace -c:", desk, n);
#endif
        printCalls(session, "ld_findscu, strace -c:", ld, n);
        printCalls(session, "findscu -q, strace -c:", commands[theirsQuiet].argv, n);
    } else {
        std::printf("  system calls: not counted, strace is not installed\n");
    }
#ifdef LD_HAVE_DESK
    if (dialog)
        std::printf(
            "  dialog's own report, medians (max): last row %.0f ms after the last "
            "response (%ld), first row at %.0f ms, last row at %.0f ms, longest "
            "event-loop gap %.0f ms (%ld)\n",
            medianOf(reports, &DialogReport::afterLast), maxOf(reports, &DialogReport::afterLast),
            medianOf(reports, &DialogReport::firstRow), medianOf(reports, &DialogReport::lastRow),
            medianOf(reports, &DialogReport::gap), maxOf(reports, &DialogReport::gap));
    if (dialog && dialogFirstN == 0) {
        dialogFirstN = n;
        dialogFirstPeakKb = bench::peakKb(runs[index("dialog, --measure-search")]);
    }
#endif
    if (n == 100000) {
#ifdef LD_HAVE_DESK
        if (dialog) {
            const long peak = bench::peakKb(runs[index("dialog, --measure-search")]);
            if (dialogFirstN > 0 && dialogFirstN < n)
                std::printf("  dialog memory per row beyond its first %ld: %.0f B (a patient "
                            "record takes 336 B with its allocation)\n",
                            dialogFirstN,
                            double(peak - dialogFirstPeakKb) * 1024 / double(n - dialogFirstN));
            const double fill = medianOf(reports, &DialogReport::afterLast);
            std::printf("  target: %-58s %6.0f ms (wanted under 1000 ms) %s\n",
                        "dialog: last of 100000 rows shown after the last response", fill,
                        fill < 1000 ? "met" : "NOT met");
            std::printf("  target: %-58s %6.1f MB (wanted under 60 MB) %s\n", "dialog peak memory",
                        peak / 1024.0, peak < 60 * 1024 ? "met" : "NOT met");
        }
        target("client search, dumps to /dev/null, against findscu -q",
               bench::ratio(runs[theirsQuiet], runs[0]), 2);
#endif
        target("ld_findscu against findscu -q", bench::ratio(runs[theirsQuiet], runs[ours]), 4);
        std::printf("  target: %-58s %6.2fx (wanted at most 3x) %s\n",
                    "ld_findscu over raw drain + decoding", overFloor,
                    overFloor <= 3 ? "met" : "NOT met");
    }
    std::fflush(stdout);
    return true;
}

bool studyListing(bench::Session& session, int rounds) {
    const int port = ldtest::freePort();
    const std::string p = std::to_string(port);
    if (!session.startPeer({kBench + "/fast_findscp", "--port", p, "--patients", "1", "--studies",
                            std::to_string(kStudies), "--series", std::to_string(kSeries)},
                           port, session.dir() + "/fast-" + p + ".log"))
        return false;
    const std::string patientID = "PID0000000";
    Argv files;
    if (!bench::writeListingQueries(
            session.dir(), patientID, kStudies,
            [](int s) { return "1.2.826.0.1.3680043.10.1021.3." + std::to_string(s); }, &files))
        return false;
    std::vector<Command> commands;
#ifdef LD_HAVE_DESK
    commands.push_back({"client study listing, dumps",
                        {kBench + "/desk_search", "127.0.0.1", p, "FAST", "--studies", patientID,
                         "--expect", std::to_string(kStudies)}});
#endif
    commands.push_back({"findscu", bench::with(findscu(port, false), files)});
    commands.push_back({"findscu -q", bench::with(findscu(port, true), files)});
    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(commands, rounds, &runs)) return false;
    std::printf("-- study listing: %d studies, %d series each, 1 + %d C-FINDs on one association "
                "(findscu: as many query files)\n",
                kStudies, kSeries, kStudies);
    bench::printTable(commands, runs, kStudies, "us/study",
                      {commands.size() - 2, commands.size() - 1});
#ifdef LD_HAVE_DESK
    target("client study listing against findscu", bench::ratio(runs[1], runs[0]), 2);
#endif
    return true;
}

} // namespace

int main() {
    if (!ldtest::haveProgram("findscu")) {
        std::printf("== client searches against findscu: skipped, findscu is not installed\n");
        return 0;
    }
    bench::Session session("find");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int rounds = bench::rounds(7);
    std::printf("== client searches against findscu, both asking fast_findscp (pre-encoded "
                "responses); %d rounds, medians; ratio = other / this (above 1: this is faster)\n",
                rounds);
#ifndef LD_HAVE_DESK
    std::printf(
        "   (the client's own search is not built: the application is off in this build)\n");
#endif
    bool ok = true;
    for (long n : sizes())
        ok = patientSearch(session, n, rounds) && ok;
    growth.print();
    ok = studyListing(session, rounds) && ok;
    return ok ? 0 : 1;
}
