/*
 * Reaches TCP listeners of either IP family through the system resolver, and relays connections
 * between them. connectSocket() is the base: connectsTo() opens and drops a connection with it,
 * waitForAddress() repeats that until a deadline, and Relay dials its target with it.
 * AnnouncedServer starts a program and then polls the program's log for its port. A Relay has one
 * accepting thread in run(), which starts two pump() threads per connection. sockets_ and pumps_
 * have no lock, so the destructor must join the accepting thread before it touches them.
 */
#include "support/address.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ldtest {
namespace {

// A socket connected to host:port, or -1.
int connectSocket(const std::string& host, int port) {
    std::string h = host;
    // getaddrinfo() takes no brackets, so "[::1]" (5 characters) becomes "::1". Names and bare
    // literals pass unchanged.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int sock = -1;
    for (addrinfo* a = found; a != nullptr && sock < 0; a = a->ai_next) {
        sock = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock >= 0 && ::connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(sock);
            // Without the reset the loop would stop here and return a closed descriptor.
            sock = -1;
        }
    }
    ::freeaddrinfo(found);
    return sock;
}

// Whether ::1 is among the addresses the resolver gives the name.
bool resolvesToIPv6Loopback(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    bool has = false;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        has =
            has || (a->ai_family == AF_INET6 &&
                    IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr));
    ::freeaddrinfo(found);
    return has;
}

// Copies from one socket to the other until the first ends.
void pump(int from, int to) {
    char buffer[65536];
    // When one direction ends, only the writing side of the other socket is shut. The peer sees
    // end of file while the opposite pump can still carry data. The descriptors are left open for
    // ~Relay() to close.
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // send() may take only part: of 1000 bytes with 600 taken, the next round sends 400 from
        // buffer + 600.
        for (ssize_t sent = 0; sent < n;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
            // default end the whole test process.
            ssize_t w = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return (void)::shutdown(to, SHUT_WR);
            sent += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

} // namespace

bool connectsTo(const std::string& host, int port) {
    int sock = connectSocket(host, port);
    if (sock >= 0) ::close(sock);
    return sock >= 0;
}

bool waitForAddress(const std::string& host, int port, pid_t pid, int limitSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // This reaps the process when it has ended, so its exit status cannot be collected
        // afterwards. A pid of 0 or less skips the check.
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) return false;
        if (connectsTo(host, port)) return true;
        ::poll(nullptr, 0, 10);
    }
    return false;
}

int portSaidInLog(const std::string& log, const std::string& prefix, pid_t pid, int limitSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        // The file is opened and read whole each round, since the process may still be writing to
        // it.
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string said = text.str();
        const size_t at = said.find(prefix);
        // The newline must be there too: a log read while it ends in "PORT 80" could be the start
        // of "PORT 8080". atoi() then stops at the first character that is no digit.
        if (at != std::string::npos && said.find('\n', at) != std::string::npos)
            return std::atoi(said.c_str() + at + prefix.size());
        // Ended? Asked without reaping, so that stopping it stays safe.
        siginfo_t info{};
        // With WNOHANG, waitid() also returns 0 when nothing has ended yet; si_pid, zeroed
        // beforehand, tells the two cases apart.
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return 0;
        ::poll(nullptr, 0, 10);
    }
    return 0;
}

AnnouncedServer::AnnouncedServer(const std::vector<std::string>& argv, const std::string& prefix) {
    const std::string dir = makeTempDir("announced");
    log = dir + "/said.log";
    pid = spawnProcess(argv, dir, log);
    if (pid > 0) port = portSaidInLog(log, prefix, pid);
}

AnnouncedServer::~AnnouncedServer() {
    // pid is kept even when port stayed 0, so a program that ended early is still reaped here.
    if (pid > 0) stopProcess(pid);
}

std::string AnnouncedServer::said() const {
    return readFile(log);
}

std::string nameOfIPv6Loopback() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        // Without a '#', find() gives npos and the whole line is kept.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(words >> address) || address != "::1") continue;
        // Being listed is not enough: the first name that the resolver also turns into ::1 is
        // taken.
        while (words >> name)
            if (resolvesToIPv6Loopback(name)) return name;
    }
    return std::string();
}

HeldIPv4Port::HeldIPv4Port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zero sin_port lets the kernel choose a free port, which getsockname() then reports. If a
    // step fails, port_ stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

HeldIPv4Port::~HeldIPv4Port() {
    if (fd_ >= 0) ::close(fd_);
}

Relay::Relay(const std::string& listenHost, const std::string& targetHost, int targetPort,
             int listenPort)
    : targetHost_(targetHost), targetPort_(targetPort) {
    std::string h = listenHost;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(h.c_str(), std::to_string(listenPort).c_str(), &hints, &found) != 0) return;
    // Only the first address found is used, so a name with both families listens on just one of
    // them.
    int sock = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (sock >= 0 && ::bind(sock, found->ai_addr, found->ai_addrlen) == 0 &&
        ::listen(sock, 16) == 0 && ::pipe(wake_) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        // Set only once every step has worked: listening() and the destructor take a negative
        // listener_ to mean that no thread was started.
        listener_ = sock;
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // Started last, because run() reads listener_ and wake_ without a lock.
        thread_ = std::thread([this] { run(); });
    } else if (sock >= 0) {
        ::close(sock);
    }
    ::freeaddrinfo(found);
}

Relay::~Relay() {
    if (listener_ < 0) return;
    char end = 1;
    (void)!::write(wake_[1], &end, 1);
    // After this join nothing adds to sockets_ or pumps_ any more, so both can be walked.
    thread_.join();
    // A pump may be blocked in recv() or send(); the shutdown makes that call return, without
    // which the joins below could wait forever.
    for (int s : sockets_)
        ::shutdown(s, SHUT_RDWR);
    for (std::thread& t : pumps_)
        t.join();
    // Closed only after the pumps have ended, so none can use a descriptor number that has since
    // been given to something else.
    for (int s : sockets_)
        ::close(s);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Relay::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        // Looked at before the listener, so that the end of the relay goes ahead of connections
        // still waiting.
        if (fds[1].revents != 0) return;
        int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        // The target is dialled after the accept, so a client whose target is down sees its
        // connection open and then close; it is not counted in taken_.
        int out = connectSocket(targetHost_, targetPort_);
        if (out < 0) {
            ::close(in);
            continue;
        }
        taken_++;
        // Both descriptors stay listed until the relay is destroyed, even if their pumps finish
        // earlier.
        sockets_.insert(sockets_.end(), {in, out});
        pumps_.emplace_back(pump, in, out);
        pumps_.emplace_back(pump, out, in);
    }
}

} // namespace ldtest
