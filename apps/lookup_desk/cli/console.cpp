#include "apps/lookup_desk/cli/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace cli {

Console::Console(bool json, bool quiet) {
    fflush(stdout);
    terminal_ = isatty(2) != 0;
    int copy = dup(1);
    if (copy >= 0) results_ = fdopen(copy, "w");
    if (results_ == nullptr) {
        if (copy >= 0) close(copy);
        results_ = stdout; // no descriptor to spare: the dumps stay where they are
        return;
    }
    if (!json && !quiet) return;
    savedOut_ = dup(1);
    int target = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : dup(2);
    if (savedOut_ >= 0 && target >= 0 && dup2(target, 1) >= 0) redirected_ = true;
    if (target >= 0) close(target);
}

Console::~Console() {
    endDumps();
    finishProgress();
    if (results_ != nullptr && results_ != stdout)
        fclose(results_);
    else if (results_ != nullptr)
        fflush(results_);
}

void Console::endDumps() {
    fflush(stdout);
    if (redirected_) {
        dup2(savedOut_, 1);
        redirected_ = false;
    }
    if (savedOut_ >= 0) {
        close(savedOut_);
        savedOut_ = -1;
    }
}

void Console::progress(uint32_t remaining, uint32_t completed, uint32_t failed, uint32_t warning,
                       bool final, const char* label) {
    fflush(stdout); // dumps before the line, when both reach the terminal
    fprintf(stderr, "%s%s: %u remaining, %u completed, %u failed, %u warning%s",
            terminal_ ? "\r\033[K" : "", label, remaining, completed, failed, warning,
            terminal_ ? "" : "\n");
    // The final response ends the line, before the operation dumps it.
    inPlace_ = terminal_ && !final;
    if (terminal_ && !inPlace_) fputc('\n', stderr);
    fflush(stderr);
}

void Console::finishProgress() {
    if (!inPlace_) return;
    fputc('\n', stderr);
    inPlace_ = false;
}

namespace {

volatile sig_atomic_t stopAsked = 0;

void onInterrupt(int) {
    stopAsked = 1;
}

} // namespace

void catchInterrupt() {
    stopAsked = 0;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    // Calls are restarted, so the interruption never looks like a network
    // failure; the handler then goes, so a second Ctrl-C ends the program.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() {
    return stopAsked != 0;
}

void releaseInterrupt() {
    signal(SIGINT, SIG_DFL);
}

} // namespace cli
