// Network benchmarks on loopback against DCMTK, whole processes each side:
//   C-FIND   ld_findscu against findscu, both asking dcmqrscp (a few hundred
//            patients), and both asking ld_findscp: one query per process,
//            and the cost of one more query on the association ((time of
//            1+N queries - time of 1) / N, round by round). dcmqrscp's own
//            work dominates these lines; bench_client_find times the
//            requestors against a server that costs next to nothing.
//   C-ECHO   ld_echoscu against echoscu, both asking storescp: one
//            association with one echo per process, and one more echo.
//   acceptor findscu asking ld_findscp against findscu asking dcmqrscp, the
//            same files behind both.
// Commands run in turn (ours, theirs, ours, ...) after a warm-up; figures
// are min and median wall times, and the median of the pairwise ratios
// theirs / ours (above 1: ours is faster). DCMTK's programs run with -q, as
// they otherwise print every response, which ours never do. LD_BENCH_ROUNDS
// sets the rounds. With --peers-only it starts the servers on their data and
// waits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"
#include "harness.h"
#include "study_files.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using Argv = std::vector<std::string>;

constexpr int kPatients = 300;    // every fourth has a second study: 375 studies
constexpr int kExtraQueries = 50; // added to one query for the per-query figure
constexpr int kExtraSmallQueries = 200;
constexpr int kExtraEchoes = 500;

const std::string kTools = LD_TOOLS_DIR;

// The work folder and the peers, removed and stopped on any way out.
bench::Session* session = nullptr;

// ---------------------------------------------------------------------------
// Data: one part-10 file per study, written with our encoder.

using bench::patientID;
using bench::writeStudy;

// Files in storage, indexed for dcmqrscp; the number of studies or -1.
int makeData(const std::string& storage) {
    Argv index{"dcmqridx", storage};
    int n = 0;
    for (int p = 1; p <= kPatients; p++)
        for (int s = 1; s <= (p % 4 == 0 ? 2 : 1); s++) {
            std::string file = storage + "/st" + std::to_string(++n) + ".dcm";
            if (!writeStudy(file, p, s, n)) return -1;
            index.push_back(file);
        }
    ldtest::CommandResult r = ldtest::runCommand(index);
    if (r.exitCode != 0) {
        std::fprintf(stderr, "dcmqridx failed: %s\n", r.err.c_str());
        return -1;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Timing

int rounds() {
    return bench::rounds(15);
}

// times[c][round] for the commands run in turn, one warm-up round first.
bool measure(const std::vector<Argv>& commands, std::vector<std::vector<double>>* times) {
    std::vector<bench::Command> named;
    for (const Argv& c : commands)
        named.push_back({c[0], c});
    std::vector<std::vector<bench::Run>> runs;
    if (!bench::measure(named, rounds(), &runs)) return false;
    times->clear();
    for (const std::vector<bench::Run>& r : runs)
        times->push_back(bench::seconds(r));
    return true;
}

using bench::median;

double minimum(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

void line(const char* what, const char* peer, const std::vector<double>& ours,
          const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); i++)
        if (ours[i] > 0) ratios.push_back(theirs[i] / ours[i]);
    std::printf("%-50s ours %8.3f / %8.3f ms  %-8s %8.3f / %8.3f ms  ratio %5.2fx\n", what,
                minimum(ours) * 1e3, median(ours) * 1e3, peer, minimum(theirs) * 1e3,
                median(theirs) * 1e3, median(ratios));
}

// Per-round (many - one) / extra.
std::vector<double> marginal(const std::vector<double>& one, const std::vector<double>& many,
                             int extra) {
    std::vector<double> out;
    for (size_t i = 0; i < one.size() && i < many.size(); i++)
        out.push_back((many[i] - one[i]) / extra);
    return out;
}

// Both commands once and with `extra` more operations on the association:
// a line for the whole process and one for each added operation.
bool compare(const char* what, const char* peer, const Argv& ours, const Argv& theirs,
             const Argv& oursMore, const Argv& theirsMore, int extra) {
    std::vector<std::vector<double>> t;
    if (!measure({ours, theirs, oursMore, theirsMore}, &t)) return false;
    line((std::string(what) + ", whole process").c_str(), peer, t[0], t[1]);
    line((std::string(what) + ", each one more").c_str(), peer, marginal(t[0], t[2], extra),
         marginal(t[1], t[3], extra));
    return true;
}

using bench::with;

bool startPeer(const Argv& argv, int port, const std::string& log) {
    return session->startPeer(argv, port, log);
}

// Our finder's match count for the query, as a check that both sides work.
bool check(const Argv& ours, int expected) {
    ldtest::CommandResult r = ldtest::runCommand(ours);
    if (r.exitCode == 0 && r.out == std::to_string(expected) + " matches\n") return true;
    std::fprintf(stderr, "bench: expected %d matches, exit %d: %s%s\n", expected, r.exitCode,
                 r.out.c_str(), r.err.c_str());
    return false;
}

// holdOpen: start the peers, print where they listen and wait for standard
// input to close, for profiling one side by hand.
int run(bool holdOpen) {
    const std::string workDir = session->dir();
    const std::string storage = workDir + "/QRSCP";
    ::mkdir(storage.c_str(), 0700);
    int studies = makeData(storage);
    if (studies < 0) return 1;

    const int qr = ldtest::freePort(), store = ldtest::freePort(), mine = ldtest::freePort();
    std::ofstream(workDir + "/qr.cfg") << "NetworkTCPPort = " << qr << "\n"
                                       << "MaxPDUSize = 16384\nMaxAssociations = 16\n"
                                       << "HostTable BEGIN\nHostTable END\n"
                                       << "VendorTable BEGIN\nVendorTable END\n"
                                       << "AETable BEGIN\n"
                                       << "QRSCP " << storage << " RW (500, 1024mb) ANY\n"
                                       << "AETable END\n";
    if (!startPeer({"dcmqrscp", "-c", workDir + "/qr.cfg"}, qr, workDir + "/qr.log") ||
        !startPeer({"storescp", "-aet", "STORESCP", "-od", workDir, std::to_string(store)}, store,
                   workDir + "/store.log") ||
        !startPeer({kTools + "/ld_findscp", std::to_string(mine), storage}, mine,
                   workDir + "/mine.log"))
        return 1;

    if (holdOpen) {
        std::printf("dcmqrscp (QRSCP) on %d, storescp on %d, ld_findscp on %d, files in %s\n", qr,
                    store, mine, storage.c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    const Argv patientKeys{
        "-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientName=*", "-k", "PatientID",
        "-k", "PatientBirthDate",           "-k", "PatientSex"};
    const Argv studyKeys{"-k", "QueryRetrieveLevel=STUDY",
                         "-k", "PatientID=" + patientID(8),
                         "-k", "StudyInstanceUID",
                         "-k", "StudyDate",
                         "-k", "StudyID",
                         "-k", "AccessionNumber"};
    auto ours = [&](int port, const Argv& keys) {
        return with(
            {kTools + "/ld_findscu", "-P", "-aec", "QRSCP", "127.0.0.1", std::to_string(port)},
            keys);
    };
    auto theirs = [&](int port, const Argv& keys) {
        return with(
            {"findscu", "-q", "-P", "-xi", "-aec", "QRSCP", "127.0.0.1", std::to_string(port)},
            keys);
    };
    if (!check(ours(qr, patientKeys), kPatients) || !check(ours(qr, studyKeys), 2) ||
        !check(ours(mine, patientKeys), kPatients) || !check(ours(mine, studyKeys), 2))
        return 1;
    const Argv echoOurs{kTools + "/ld_echoscu", "-aec", "STORESCP", "127.0.0.1",
                        std::to_string(store)};
    const Argv echoTheirs{"echoscu", "-q", "-aec", "STORESCP", "127.0.0.1", std::to_string(store)};

    struct Comparison {
        const char* heading; // printed before the line when not null
        const char* what;
        const char* peer;
        Argv ours, theirs;
        int extra; // operations added on the association for the second line
    };
    const Comparison table[] = {
        {"-- requestors asking dcmqrscp (its own work dominates): ld_findscu (ours) and findscu "
         "(theirs)",
         "C-FIND PATIENT, 300 matches", "findscu", ours(qr, patientKeys), theirs(qr, patientKeys),
         kExtraQueries},
        {nullptr, "C-FIND STUDY, one patient, 2 matches", "findscu", ours(qr, studyKeys),
         theirs(qr, studyKeys), kExtraSmallQueries},
        {"-- requestors asking ld_findscp, so that the server weighs less",
         "C-FIND PATIENT, 300 matches", "findscu", ours(mine, patientKeys),
         theirs(mine, patientKeys), kExtraQueries},
        {"-- requestors asking storescp: ld_echoscu (ours) and echoscu (theirs)",
         "open, C-ECHO, release", "echoscu", echoOurs, echoTheirs, kExtraEchoes},
        {"-- acceptors answering findscu: ld_findscp (ours) and dcmqrscp (theirs, one process "
         "forked per association)",
         "C-FIND PATIENT answered, 300 matches", "dcmqrscp", theirs(mine, patientKeys),
         theirs(qr, patientKeys), kExtraQueries},
        {nullptr, "C-FIND STUDY answered, 2 matches", "dcmqrscp", theirs(mine, studyKeys),
         theirs(qr, studyKeys), kExtraSmallQueries},
    };
    std::printf("== loopback against DCMTK: %d patients, %d studies; min / median of %d rounds; "
                "ratio = theirs / ours\n",
                kPatients, studies, rounds());
    bool ok = true;
    for (const Comparison& c : table) {
        if (c.heading != nullptr) std::printf("%s\n", c.heading);
        const Argv more{"--repeat", std::to_string(1 + c.extra)};
        ok = compare(c.what, c.peer, c.ours, c.theirs, with(c.ours, more), with(c.theirs, more),
                     c.extra) &&
             ok;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    bool holdOpen = argc == 2 && std::string(argv[1]) == "--peers-only";
    if (argc > 1 && !holdOpen) {
        std::fputs("usage: bench_net_dcmtk [--peers-only]\n", stderr);
        return 2;
    }
    for (const char* p : {"dcmqrscp", "dcmqridx", "findscu", "echoscu", "storescp"})
        if (!ldtest::haveProgram(p)) {
            std::printf("== loopback against DCMTK: skipped, %s is not installed\n", p);
            return 0;
        }
    bench::Session net("net");
    session = &net;
    int status = run(holdOpen);
    if (status != 0)
        for (const char* log : {"/qr.log", "/store.log", "/mine.log"})
            std::fprintf(stderr, "%s:\n%s", log, ldtest::readFile(net.dir() + log).c_str());
    return status;
}
