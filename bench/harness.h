// What the whole-process benchmarks share: peers started and stopped by PID,
// a private work folder, runs timed with the child's peak memory, rounds of
// commands taken in turn, and medians.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

using Argv = std::vector<std::string>;

inline Argv with(Argv argv, const Argv& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// A work folder (under base) and the peers started in it, both removed at
// exit, on SIGINT, SIGTERM, SIGHUP and SIGPIPE, and on stop().
class Session {
  public:
    explicit Session(const char* tag, const char* base = "/tmp");
    ~Session() { stop(); }
    const std::string& dir() const { return dir_; }
    // Starts a peer (TCP_NODELAY=1, output to log) and waits until port accepts.
    bool startPeer(const Argv& argv, int port, const std::string& log);
    // The peer started last, and one peer stopped before the others.
    pid_t lastPeer() const;
    void stopPeer(pid_t pid);
    void stop();

  private:
    std::string dir_;
};

// One timed run of a whole process: wall time and peak resident memory,
// measured by measured_run so that this process's size does not count.
struct Run {
    double seconds = -1; // negative: it did not exit with 0
    long peakKb = 0;
};

// Runs argv with standard output and error to out (a file, or /dev/null).
Run timeRun(const Argv& argv, const std::string& out = "/dev/null");

// LD_BENCH_ROUNDS, or fallback.
int rounds(int fallback);

// The commands in turn (A B C A B C ...), one warm-up round first;
// runs[c][round]. False (with a line on stderr) when a run failed, or when
// a command's check refused what the run wrote to out (round -1: warm-up).
struct Command {
    std::string name;
    Argv argv;
    std::string out = "/dev/null";
    std::function<bool(int round, const std::string& out)> check = nullptr;
};
bool measure(const std::vector<Command>& commands, int rounds, std::vector<std::vector<Run>>* runs);

double median(std::vector<double> v);
std::vector<double> seconds(const std::vector<Run>& runs);
long peakKb(const std::vector<Run>& runs);
// Median of the pairwise ratios base / runs: above 1, runs is faster.
double ratio(const std::vector<Run>& base, const std::vector<Run>& runs);

// A table of commands measured together: median, min, peak memory, cost per
// unit, and ratios against the named base commands.
void printTable(const std::vector<Command>& commands, const std::vector<std::vector<Run>>& runs,
                long units, const char* unit, const std::vector<size_t>& bases);

// Resident memory of this process in kB and its open descriptors.
long residentKb();
int openDescriptors();

} // namespace bench
