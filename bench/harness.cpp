/*
 * Times whole processes in rounds and reduces the results to medians, ratios and a printed table,
 * while helper servers run beside them. The work folder's path and the peers' PIDs are file-wide
 * state: a Session fills them, and both stop() and the signal handler work from them, so only one
 * Session may live at a time. measure() has timeRun() start each command through measured_run and
 * read the figures back from a result file, and printTable() expects the runs as measure() leaves
 * them. Create the Session first, or that result file lands in /tmp itself.
 */
#include "harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace bench {
namespace {

// One session per process; plain globals so the signal handler can reach them.
std::vector<pid_t> peers;
char workDir[256] = "";

// An empty path means there is no folder, so a second call does nothing, and neither does a call
// after mkdtemp failed.
void removeWorkDir() {
    if (workDir[0] == '\0') return;
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
    workDir[0] = '\0';
}

// Peers are sent SIGTERM but not waited for. The exit status is 130 whichever of the handled
// signals arrived.
void onSignal(int) {
    for (pid_t p : peers)
        ::kill(p, SIGTERM);
    removeWorkDir();
    ::_exit(130);
}

} // namespace

Session::Session(const char* tag, const char* base) {
    std::snprintf(workDir, sizeof workDir, "%s/ld-bench-%s-XXXXXX", base, tag);
    // On failure both workDir and dir_ end up empty, so callers see an empty dir().
    if (::mkdtemp(workDir) == nullptr) workDir[0] = '\0';
    dir_ = workDir;
    // A closed output pipe or terminal must not leave the peers running.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(sig, onSignal);
}

bool Session::startPeer(const Argv& argv, int port, const std::string& log) {
    pid_t pid = ldtest::spawnProcess(argv, dir_, log);
    // Recorded before the wait, so that a peer which starts but never opens its port is still
    // stopped with the session.
    if (pid > 0) peers.push_back(pid);
    if (pid > 0 && ldtest::waitForPort(port, pid, 120)) return true;
    std::fprintf(stderr, "bench: %s did not start:\n%s\n", argv[0].c_str(),
                 ldtest::readFile(log).c_str());
    return false;
}

pid_t Session::lastPeer() const {
    return peers.empty() ? -1 : peers.back();
}

void Session::stopPeer(pid_t pid) {
    auto at = std::find(peers.begin(), peers.end(), pid);
    // A PID that is not on the list is ignored, so a peer already stopped here is not signalled
    // again.
    if (at == peers.end()) return;
    ldtest::stopProcess(pid);
    peers.erase(at);
}

void Session::stop() {
    for (pid_t p : peers)
        ldtest::stopProcess(p);
    peers.clear();
    removeWorkDir();
}

Run timeRun(const Argv& argv, const std::string& out) {
    const std::string result = std::string(workDir[0] ? workDir : "/tmp") + "/run-result";
    // A result left by the previous run must go first, or a measured_run that fails early would
    // seem to have succeeded with old figures.
    std::remove(result.c_str());
    pid_t pid = ldtest::spawnProcess(with({LD_BENCH_DIR "/measured_run", result, out}, argv));
    int status = 0;
    Run r;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return r;
    double seconds = -1;
    long kb = 0;
    int exit = -1;
    FILE* in = std::fopen(result.c_str(), "r");
    if (in == nullptr) return r;
    // measured_run itself exits with 0 even when its command failed, so the command's own status
    // is the third field. Any value but 0 leaves seconds at -1, which callers read as failure.
    if (std::fscanf(in, "%lf %ld %d", &seconds, &kb, &exit) == 3 && exit == 0) r.seconds = seconds;
    std::fclose(in);
    r.peakKb = kb;
    return r;
}

int rounds(int fallback) {
    const char* r = std::getenv("LD_BENCH_ROUNDS");
    // Unset, non-numeric and zero values all give 0 or less and take the fallback, as does
    // anything above 1000.
    int n = r ? std::atoi(r) : 0;
    return n > 0 && n <= 1000 ? n : fallback;
}

bool measure(const std::vector<Command>& commands, int rounds,
             std::vector<std::vector<Run>>* runs) {
    runs->assign(commands.size(), {});
    // Round -1 is the warm-up: with rounds at 5 each command runs six times and five runs are
    // kept. Taking the commands in turn spreads a drift in machine load over all of them.
    for (int r = -1; r < rounds; r++)
        for (size_t c = 0; c < commands.size(); c++) {
            Run run = timeRun(commands[c].argv, commands[c].out);
            if (run.seconds >= 0 && commands[c].check && !commands[c].check(r, commands[c].out))
                run.seconds = -1;
            if (run.seconds < 0) {
                std::fprintf(stderr, "bench: %s failed:", commands[c].name.c_str());
                for (const std::string& a : commands[c].argv)
                    std::fprintf(stderr, " %s", a.c_str());
                std::fprintf(stderr, "\n");
                return false;
            }
            if (r >= 0) (*runs)[c].push_back(run);
        }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count averages the middle two: 1, 2, 3, 10 gives 2.5. An empty list gives 0.
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> seconds(const std::vector<Run>& runs) {
    std::vector<double> s;
    for (const Run& r : runs)
        s.push_back(r.seconds);
    return s;
}

long peakKb(const std::vector<Run>& runs) {
    long peak = 0;
    for (const Run& r : runs)
        peak = std::max(peak, r.peakKb);
    return peak;
}

double ratio(const std::vector<Run>& base, const std::vector<Run>& runs) {
    std::vector<double> q;
    // Runs are paired by round, so both sides of a quotient saw similar conditions. Base times 2
    // and 3 against 1 and 2 give 2 and 1.5, hence 1.75.
    for (size_t i = 0; i < base.size() && i < runs.size(); i++)
        if (runs[i].seconds > 0) q.push_back(base[i].seconds / runs[i].seconds);
    return median(q);
}

void printTable(const std::vector<Command>& commands, const std::vector<std::vector<Run>>& runs,
                long units, const char* unit, const std::vector<size_t>& bases) {
    std::printf("  %-34s %10s %10s %8s %10s", "", "median ms", "min ms", "peak MB", unit);
    for (size_t b : bases)
        std::printf("  %14s", ("vs " + commands[b].name).c_str());
    std::printf("\n");
    for (size_t c = 0; c < commands.size(); c++) {
        // Every command needs at least one run here, since the minimum below is dereferenced. The
        // unit column is in microseconds: a median of 0.5 s over 1000 units prints 500.00.
        std::vector<double> s = seconds(runs[c]);
        double med = median(s);
        std::printf("  %-34s %10.1f %10.1f %8.1f %10.2f", commands[c].name.c_str(), med * 1e3,
                    *std::min_element(s.begin(), s.end()) * 1e3, peakKb(runs[c]) / 1024.0,
                    units > 0 ? med * 1e6 / double(units) : 0.0);
        for (size_t b : bases)
            std::printf("  %13.2fx", ratio(runs[b], runs[c]));
        std::printf("\n");
    }
    std::fflush(stdout);
}

long residentKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int openDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') n++;
    ::closedir(d);
    return n - 1; // the one opendir holds
}

} // namespace bench
