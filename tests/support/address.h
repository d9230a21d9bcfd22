// Reaching listeners on any address family: IPv6 as well as IPv4, by
// literal or by name, and a relay that carries one hop of a connection
// over another address (for peers that speak IPv4 only).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ldtest {

// Whether a TCP connection to host (literal or name) and port is taken.
bool connectsTo(const std::string& host, int port);

// Polls until host:port accepts a connection or the process exits.
bool waitForAddress(const std::string& host, int port, pid_t pid, int limitSeconds = 30);

// The number after prefix on a line of the log file, once the line is
// written (a program saying where it listens); 0 when the process ends or
// the limit passes first. The process is left to be stopped as usual.
int portSaidInLog(const std::string& log, const std::string& prefix, pid_t pid,
                  int limitSeconds = 30);

// A program that names its port on a line of its output ("listening on
// [::1]:PORT"), started and waited for; stopped when this goes. port is 0
// when it ended or did not say so in time (its output in said()).
struct AnnouncedServer {
    AnnouncedServer(const std::vector<std::string>& argv, const std::string& prefix);
    ~AnnouncedServer();
    AnnouncedServer(const AnnouncedServer&) = delete;
    AnnouncedServer& operator=(const AnnouncedServer&) = delete;
    std::string said() const;

    pid_t pid = -1;
    int port = 0;
    std::string log;
};

// A name that the hosts file gives ::1 and that the resolver turns into
// ::1 (perhaps beside IPv4 addresses); empty when there is none. Read from the file, so that no
// name query leaves the machine.
std::string nameOfIPv6Loopback();

// An IPv4 loopback port held bound but not listening, so that no other
// program can answer there: a listener on ::1 given the same number is then
// shown to be IPv6-only by a refused connection to 127.0.0.1, whatever else
// runs on the machine.
class HeldIPv4Port {
  public:
    HeldIPv4Port();
    ~HeldIPv4Port();
    HeldIPv4Port(const HeldIPv4Port&) = delete;
    HeldIPv4Port& operator=(const HeldIPv4Port&) = delete;
    int port() const { return port_; } // 0 when none could be had

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Listens on listenHost (listenPort, or a free port when 0) and joins every connection it takes
// to a new one to targetHost:targetPort, byte for byte both ways, until
// either side closes.
class Relay {
  public:
    Relay(const std::string& listenHost, const std::string& targetHost, int targetPort,
          int listenPort = 0);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }
    int connectionsTaken() const { return taken_.load(); }

  private:
    void run();
    std::string targetHost_;
    int targetPort_ = 0, listener_ = -1, port_ = 0;
    int wake_[2] = {-1, -1}; // written to end the relay
    std::atomic<int> taken_{0};
    std::thread thread_;             // takes connections
    std::vector<int> sockets_;       // of run(), read once it has ended
    std::vector<std::thread> pumps_; // one per direction of each connection
};

} // namespace ldtest
