// Starting and stopping peer programs for interop tests: free loopback
// ports, spawn with TCP_NODELAY=1, readiness by polling, stop by PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ldtest {

// A loopback port that was free a moment ago.
int freePort();

// True when the program can be found on PATH.
bool haveProgram(const std::string& name);

// Starts argv[0] (searched on PATH) in dir (if not empty) with TCP_NODELAY=1;
// standard output and error go to logFile (if not empty). Returns the PID or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& dir = "",
                   const std::string& logFile = "");

// Whether this machine has an IPv6 loopback to bind (some containers do not).
bool haveIPv6Loopback();

// Polls until 127.0.0.1:port accepts a connection or the process exits.
bool waitForPort(int port, pid_t pid, int limitSeconds = 30);

// Waits for the process to end; its exit status, or -1 when it did not end
// within the limit (it is then killed) or was ended by a signal.
int waitProcess(pid_t pid, int limitSeconds = 60);

// SIGTERM, then SIGKILL if needed, and reap.
void stopProcess(pid_t pid);

// Reads a whole file (for logs in failure messages).
std::string readFile(const std::string& path);

// A fresh empty directory under the build tree.
std::string makeTempDir(const std::string& tag);

} // namespace ldtest
