/*
 * Runs a program to its end and returns its exit code with both output streams. runCommand()
 * prepares the environment and arguments, spawns the child with its output going to two pipes, and
 * has drain() empty them before it waits for the exit. exitCode keeps its -1 unless the child
 * exits normally.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ldtest {

namespace {

// Closes what is still open on every way out of runCommand(). An end closed earlier must be set to
// -1, or it would be closed twice.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// Reads both pipes until each reaches end of file, so a chatty child never
// blocks on a full pipe while we wait on the other one.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup without data is read as well, since the read() that returns 0 is what marks
            // the end of the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() skips negative descriptors, so the other pipe can be followed alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
    CommandResult result;
    if (argv.empty()) return result;

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete; adding to it later could move the
    // strings.
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore(argv);
    std::vector<char*> args;
    for (auto& a : argStore)
        args.push_back(a.data());
    args.push_back(nullptr);

    Pipe out, err;
    if (pipe(out.fd) != 0 || pipe(err.fd) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once and does not wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawn_file_actions_addclose(&actions, out.fd[0]);
    posix_spawn_file_actions_addclose(&actions, err.fd[0]);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go before drain(): while one is open, its pipe never reaches
    // end of file.
    close(out.fd[1]);
    out.fd[1] = -1;
    close(err.fd[1]);
    err.fd[1] = -1;
    if (rc != 0) {
        // posix_spawnp() returns the error number itself, so errno is not used.
        result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }

    drain(out.fd[0], err.fd[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace ldtest
