// The command line: subcommands of the lookup_desk program that run the
// dialog's operations without a window, for scripts, cron jobs and ssh.
// main() asks first, before any Qt object exists.
#pragma once

namespace cli {

// Exit statuses a script can rely on.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // no association, or the operation failed
inline constexpr int EXIT_USAGE = 2;   // with a usage text on standard error
inline constexpr int EXIT_STOPPED = 3; // interrupted (a running request cancelled first)

// True when the first argument names a subcommand, asks for the version or
// for the command line's help; anything else opens the dialog.
bool wantsCommandLine(int argc, char** argv);

// Runs the subcommand; the process's exit status.
int run(int argc, char** argv);

} // namespace cli
