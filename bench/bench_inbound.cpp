// Instances coming in: the client's receiver (`lookup_desk receive`) against
// DCMTK storescp, each writing every file into a folder of its own on
// /dev/shm (so that the disk does not decide), whole processes each side:
//   - storescu sending one study of 1 000 CT instances of 512 KB on one
//     association into either;
//   - movescu asking dcmqrscp for a C-MOVE of the same study to either;
//   - the receiver's peak memory (VmHWM) with a study of 100 and of 1 000
//     instances of 512 KB and of 8 instances of 32 MB, each sent once into a
//     receiver of its own, which must not grow with the study.
// Each run is checked (every instance stored) and the folders are emptied
// after it. Commands run in turn after a warm-up; figures are medians, the
// ratio is the median of the pairwise ratios storescp / ours (above 1: ours
// is faster). LD_BENCH_ROUNDS sets the rounds (5), LD_BENCH_FILES the
// instances (1 000), LD_BENCH_DESK another build's lookup_desk. With
// --peers-only it starts the receivers and dcmqrscp on the files and waits
// for standard input to close, for profiling by hand.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "study_files.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using bench::Argv;
namespace fs = std::filesystem;

#ifdef LD_HAVE_DESK
const std::string kDesk = std::getenv("LD_BENCH_DESK") ? std::getenv("LD_BENCH_DESK")
                                                       : LD_APPS_DIR "/lookup_desk/lookup_desk";
#else
const std::string kDesk = std::getenv("LD_BENCH_DESK") ? std::getenv("LD_BENCH_DESK") : "";
#endif

// Regular files under dir, at any depth (ours keeps patient/study/instance).
long filesUnder(const std::string& dir) {
    long n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator i(dir, ec), end; !ec && i != end; i.increment(ec))
        if (i->is_regular_file()) n++;
    return n;
}

void emptyFolder(const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator i(dir, ec), end; !ec && i != end; i.increment(ec))
        fs::remove_all(i->path(), ec);
}

// After each run: every instance is in the folder; then the folder is emptied.
auto stored(const std::string& folder, long expected) {
    return [folder, expected](int, const std::string& out) {
        const long n = filesUnder(folder);
        emptyFolder(folder);
        if (n == expected) return true;
        std::fprintf(stderr, "bench: %ld of %ld instances in %s\n%s", n, expected, folder.c_str(),
                     ldtest::readFile(out).c_str());
        return false;
    };
}

long peakOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Our receiver on a free port, storing into folder; its pid, or -1.
pid_t startReceiver(bench::Session& session, const std::string& folder, int* port) {
    *port = ldtest::freePort();
    const std::string log = session.dir() + "/receiver-" + std::to_string(*port) + ".log";
    if (!session.startPeer({kDesk, "receive", "--port", std::to_string(*port), "--ae",
                            "LOOKUP_DESK", "--address", "127.0.0.1", "--to", folder, "--allow",
                            "STORESCU", "--allow", "QRSCP"},
                           *port, log))
        return -1;
    return session.lastPeer();
}

Argv storescu(const std::string& called, int port, const std::vector<std::string>& files) {
    return bench::with({"storescu", "-aec", called, "127.0.0.1", std::to_string(port)}, files);
}

void printTarget(const char* what, double ratio, double wanted, const char* aim) {
    std::printf("  target: %-50s %5.2fx (wanted at least %.1fx%s) %s\n", what, ratio, wanted, aim,
                ratio >= wanted ? "met" : "NOT met");
}

int run(bench::Session& session, int files, int rounds, bool holdOpen) {
    const std::string dir = session.dir();
    const std::string in = dir + "/in", ours = dir + "/ours", theirs = dir + "/theirs",
                      storage = dir + "/QRSCP";
    for (const std::string& d : {in, ours, theirs, storage})
        ::mkdir(d.c_str(), 0700);
    // No server book of the user's: the receiver takes only what it is given.
    ::setenv("HOME", dir.c_str(), 1);

    std::vector<std::string> names;
    for (int n = 1; n <= files; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "/im%05d.dcm", n);
        names.push_back(in + name);
        if (!bench::writeImage(names.back(), n)) {
            std::fprintf(stderr, "bench: cannot write %s\n", names.back().c_str());
            return 1;
        }
    }
    ldtest::CommandResult indexed = ldtest::runCommand(bench::with({"dcmqridx", storage}, names));
    if (indexed.exitCode != 0) {
        std::fprintf(stderr, "bench: dcmqridx failed: %s\n", indexed.err.c_str());
        return 1;
    }

    int mine = 0;
    const pid_t receiver = startReceiver(session, ours, &mine);
    const int store = ldtest::freePort(), qr = ldtest::freePort();
    std::ofstream(dir + "/qr.cfg") << "NetworkTCPPort = " << qr << "\n"
                                   << "MaxPDUSize = 16384\nMaxAssociations = 16\n"
                                   << "HostTable BEGIN\n"
                                   << "ours = (LOOKUP_DESK, 127.0.0.1, " << mine << ")\n"
                                   << "theirs = (STORESCP, 127.0.0.1, " << store << ")\n"
                                   << "HostTable END\n"
                                   << "VendorTable BEGIN\nVendorTable END\n"
                                   << "AETable BEGIN\n"
                                   << "QRSCP " << storage << " RW (10, 4096mb) ANY\n"
                                   << "AETable END\n";
    if (receiver < 0 ||
        !session.startPeer({"storescp", "-aet", "STORESCP", "-od", theirs, std::to_string(store)},
                           store, dir + "/storescp.log"))
        return 1;
    const pid_t storescp = session.lastPeer();
    // The floor: a receiver that reads and answers but writes nothing.
    const int ignoring = ldtest::freePort();
    if (!session.startPeer({"storescp", "-aet", "STORESCP", "--ignore", std::to_string(ignoring)},
                           ignoring, dir + "/storescp-ignore.log"))
        return 1;
    if (!session.startPeer({"dcmqrscp", "-c", dir + "/qr.cfg"}, qr, dir + "/qr.log")) return 1;

    if (holdOpen) {
        std::printf("our receiver (LOOKUP_DESK, pid %d) on %d into %s, storescp (STORESCP, pid %d) "
                    "on %d into %s, dcmqrscp (QRSCP) on %d; the files in %s\n",
                    int(receiver), mine, ours.c_str(), int(storescp), store, theirs.c_str(), qr,
                    in.c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    struct stat st {};
    ::stat(names.front().c_str(), &st);
    std::printf("== instances coming in: %d CT instances of %ld KB, one study; the client's "
                "receiver (ours) against storescp, both writing to /dev/shm; %d rounds, medians; "
                "ratio = storescp / ours (above 1: ours is faster)\n",
                files, long(st.st_size / 1024), rounds);
    std::printf("   (peak MB in the tables: the sending program's; the receiver's follows them)\n");
    int status = 0;
    {
        std::vector<bench::Command> commands{
            {"storescu into our receiver", storescu("LOOKUP_DESK", mine, names), "/dev/null",
             stored(ours, files)},
            {"storescu into storescp", storescu("STORESCP", store, names), "/dev/null",
             stored(theirs, files)},
            {"storescu into storescp --ignore", storescu("STORESCP", ignoring, names)},
        };
        std::vector<std::vector<bench::Run>> runs;
        std::printf("-- storescu sending them on one association\n");
        if (bench::measure(commands, rounds, &runs)) {
            bench::printTable(commands, runs, files, "us/file", {1});
            printTarget("storescu into ours against into storescp", bench::ratio(runs[1], runs[0]),
                        1, ", aim 1.5x");
        } else {
            status = 1;
        }
    }
    {
        auto move = [&](const char* destination) {
            return Argv{"movescu",   "-S",
                        "-aet",      "MOVESCU",
                        "-aec",      "QRSCP",
                        "-aem",      destination,
                        "127.0.0.1", std::to_string(qr),
                        "-k",        "QueryRetrieveLevel=STUDY",
                        "-k",        std::string("StudyInstanceUID=") + bench::kImageStudy};
        };
        std::vector<bench::Command> commands{
            {"C-MOVE into our receiver", move("LOOKUP_DESK"), dir + "/move.log",
             stored(ours, files)},
            {"C-MOVE into storescp", move("STORESCP"), dir + "/move.log", stored(theirs, files)},
        };
        std::vector<std::vector<bench::Run>> runs;
        std::printf("-- movescu asking dcmqrscp for a C-MOVE of the study (dcmqrscp sends)\n");
        if (bench::measure(commands, rounds, &runs)) {
            bench::printTable(commands, runs, files, "us/file", {1});
            printTarget("C-MOVE into ours against into storescp", bench::ratio(runs[1], runs[0]), 1,
                        "");
        } else {
            status = 1;
        }
    }
    std::printf("  peak memory over all the runs above: our receiver %.1f MB, storescp %.1f MB\n",
                peakOf(receiver) / 1024.0, peakOf(storescp) / 1024.0);

    // The receiver's peak against the study's size, a fresh receiver each.
    std::vector<std::string> large;
    for (int n = 1; n <= 8; n++) {
        large.push_back(dir + "/large" + std::to_string(n) + ".dcm");
        if (!bench::writeImage(large.back(), 100000 + n, 4096)) return 1;
    }
    const std::vector<std::string> studies[] = {
        std::vector<std::string>(names.begin(), names.begin() + std::min(100, files)), names,
        large};
    std::printf("-- our receiver's peak memory, one study sent once into a fresh receiver\n");
    std::vector<long> peaks;
    for (const std::vector<std::string>& study : studies) {
        int port = 0;
        const pid_t fresh = startReceiver(session, ours, &port);
        if (fresh < 0) return 1;
        bench::Run r = bench::timeRun(storescu("LOOKUP_DESK", port, study));
        const long n = filesUnder(ours);
        emptyFolder(ours);
        peaks.push_back(peakOf(fresh));
        session.stopPeer(fresh);
        if (r.seconds < 0 || n != long(study.size())) {
            std::fprintf(stderr, "bench: %ld of %zu instances stored\n", n, study.size());
            return 1;
        }
        ::stat(study.front().c_str(), &st);
        std::printf("  %4zu instances of %5ld KB  %6.1f MB  (%.0f ms)\n", study.size(),
                    long(st.st_size / 1024), peaks.back() / 1024.0, r.seconds * 1e3);
    }
    const long lo = *std::min_element(peaks.begin(), peaks.end()),
               hi = *std::max_element(peaks.begin(), peaks.end());
    // A few MB of slack: thread stacks and allocator arenas touched or not.
    std::printf("  target: %-50s %5.1f MB over %.1f MB (wanted within 4 MB) %s\n",
                "receiver peak independent of the study's size", (hi - lo) / 1024.0, lo / 1024.0,
                hi - lo <= 4 * 1024 ? "met" : "NOT met");
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const bool holdOpen = argc == 2 && std::string(argv[1]) == "--peers-only";
    if (argc > 1 && !holdOpen) {
        std::fputs("usage: bench_inbound [--peers-only]\n", stderr);
        return 2;
    }
    for (const char* p : {"storescu", "storescp", "dcmqrscp", "dcmqridx", "movescu"})
        if (!ldtest::haveProgram(p)) {
            std::printf("== instances coming in: skipped, %s is not installed\n", p);
            return 0;
        }
    ldtest::CommandResult help;
    if (!kDesk.empty() && ::access(kDesk.c_str(), X_OK) == 0)
        help = ldtest::runCommand({kDesk, "receive", "--help"});
    if (kDesk.empty() || help.exitCode != 0 ||
        help.out.find("Not available yet") != std::string::npos) {
        std::printf("== instances coming in: skipped, lookup_desk has no receiver in this build\n");
        return 0;
    }
    const char* count = std::getenv("LD_BENCH_FILES");
    const int files = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 1000;
    bench::Session session("inbound", "/dev/shm");
    const int status = run(session, files, bench::rounds(5), holdOpen);
    if (status != 0)
        for (const char* log : {"/storescp.log", "/qr.log", "/move.log"})
            std::fprintf(stderr, "%s:\n%s", log, ldtest::readFile(session.dir() + log).c_str());
    return status;
}
