// Where a subcommand's output goes. The operations print their dumps on
// standard output; the results (rows or the JSON document) must follow them
// there, or stand alone when --json moves the dumps to standard error and
// --quiet drops them. So the results keep a copy of the real standard
// output, and descriptor 1 is pointed elsewhere while the operation runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

class Console {
  public:
    Console(bool json, bool quiet);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The real standard output, for rows and the JSON document.
    FILE* results() const { return results_; }
    // Ends the dumps: flushes them and gives descriptor 1 back.
    void endDumps();

    // Move progress on standard error: in place on a terminal, one line per
    // update otherwise; a final one ends the line. finishProgress ends an
    // in-place line still open.
    void progress(uint32_t remaining, uint32_t completed, uint32_t failed, uint32_t warning,
                  bool final, const char* label = "move");
    void finishProgress();

  private:
    FILE* results_ = nullptr;
    int savedOut_ = -1;
    bool redirected_ = false;
    bool terminal_ = false;
    bool inPlace_ = false;
};

// Ctrl-C while an operation runs: the first asks for a stop (the running
// request is cancelled), a second ends the program at once.
void catchInterrupt();
bool interrupted();
void releaseInterrupt();

} // namespace cli
