/*
 * Starts, awaits and stops child processes, with small helpers for ports, files and folders.
 * spawnProcess() gives a pid that waitForPort(), waitProcess() and stopProcess() poll about every
 * 10 ms against a steady clock. A child's status can be collected only once, so exited() also
 * accepts a child that was reaped by an earlier call.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ldtest {
namespace {

using Clock = std::chrono::steady_clock;

// ECHILD means there is no such child left to wait for, which counts as ended; status then stays
// as the caller set it.
bool exited(pid_t pid, int* status) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void pause10ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

int freePort() {
    // Port 0 makes the kernel pick a free one. It is released again on close, so another program
    // can take it before the caller does.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (::access((d + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& dir,
                   const std::string& logFile) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is made before the fork: the child of a threaded
    // program may only make async-signal-safe calls.
    std::vector<std::string> env{"TCP_NODELAY=1"};
    // An inherited TCP_NODELAY is left out (the name and '=' are 12 characters), so that the value
    // set above is the only one.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TCP_NODELAY=", 12) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or -1 if the fork failed; what follows runs in
    // the child alone.
    if (pid != 0) return pid;
    // _exit() skips exit handlers and stream buffers copied from the parent. A status of 126 means
    // the folder could not be entered, 127 that the program could not be run.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!logFile.empty()) {
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the log cannot be opened, the child goes on with the output it inherited.
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

bool waitForPort(int port, pid_t pid, int limitSeconds) {
    auto end = Clock::now() + std::chrono::seconds(limitSeconds);
    while (Clock::now() < end) {
        int status;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) return false;
        // Each try gets a new socket, as one whose connect() failed cannot portably be used again.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        pause10ms();
    }
    return false;
}

int waitProcess(pid_t pid, int limitSeconds) {
    auto end = Clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    while (!exited(pid, &status)) {
        // A process over its limit is stopped and gives -1, the same as one killed by a signal.
        if (Clock::now() >= end) {
            stopProcess(pid);
            return -1;
        }
        pause10ms();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    int status;
    if (exited(pid, &status)) return;
    ::kill(pid, SIGTERM);
    // The process has five seconds to act on SIGTERM. SIGKILL cannot be caught, so the wait after
    // it may block.
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!exited(pid, &status)) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        pause10ms();
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    s << in.rdbuf();
    return s.str();
}

bool haveIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The bind fails when ::1 is not configured, even where IPv6 sockets can be made.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

std::string makeTempDir(const std::string& tag) {
    std::string base = std::string(LD_BINARY_DIR) + "/test-tmp";
    ::mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/" + tag + "-XXXXXX";
    // mkdtemp() writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy. The result is empty if the folder could not be made.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* d = ::mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

} // namespace ldtest
