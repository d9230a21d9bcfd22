// Shared by the command line's tests: the program run as a script runs it,
// and the demo server started beside it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/process.h"

namespace clitest {

inline ldtest::CommandResult runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), LD_PROGRAM);
    return ldtest::runCommand(args);
}

// The demo server on a free loopback port, for a whole test suite.
struct DemoServer {
    pid_t pid = -1;
    int port = 0;
    std::string log;

    bool start() {
        log = ldtest::makeTempDir("cli_demo") + "/server.log";
        pid = ldtest::spawnProcess({LD_DEMO_SERVER, "--ae", "DEMO_QR"}, "", log);
        if (pid < 0) return false;
        // Its first line names the port it took.
        const std::string listening = "demo_server listening on 127.0.0.1:";
        for (int i = 0; i < 3000 && port == 0; ++i) {
            const std::string text = ldtest::readFile(log);
            size_t at = text.find(listening);
            if (at != std::string::npos)
                port = atoi(text.c_str() + at + listening.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return port != 0 && ldtest::waitForPort(port, pid);
    }
    void stop() {
        if (pid > 0) ldtest::stopProcess(pid);
        pid = -1;
    }
    std::vector<std::string> server() const {
        return {"--host", "127.0.0.1", "--port", std::to_string(port), "--called", "DEMO_QR"};
    }
};

// Lines of text that hold the pattern.
inline int countLines(const std::string& text, const std::string& pattern) {
    int n = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
        ++n;
    return n;
}

// What follows the "-- rows --" line, one row per element.
inline std::vector<std::string> rowsOf(const std::string& out) {
    std::vector<std::string> rows;
    size_t at = out.find("-- rows --\n");
    if (at == std::string::npos) return rows;
    at += 11;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        rows.push_back(out.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return rows;
}

} // namespace clitest
