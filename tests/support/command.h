// Run an external program and collect what it printed. Used by tests that
// drive peer tools (dump2dcm, dcmdump, dcmconv) as black boxes.
#pragma once

#include <string>
#include <vector>

namespace ldtest {

struct CommandResult {
    int exitCode = -1; // -1 when the program could not be started or was killed
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs argv[0] (looked up in PATH) with the given arguments, waits for it and
// returns its exit code and both output streams. `env` entries ("NAME=value")
// are added to the inherited environment.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

} // namespace ldtest
