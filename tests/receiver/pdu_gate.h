// A relay on loopback that reads the upper layer's PDUs as they pass, for
// tests that must catch a retrieve in the middle of an instance: it can
// hold a connection between two PDUs of a data set, until it is let go (or
// dropped), and it counts the C-CANCEL requests it passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace rcvtest {

// Images of this side come in several PDUs: held after kHeldAfter bytes of
// one, the receiving side has part of it on disk.
inline constexpr uint16_t kHeldSide = 512;
inline constexpr uint32_t kHeldAfter = 100000;

class PduGate {
  public:
    // Relays each connection to 127.0.0.1:targetPort.
    explicit PduGate(int targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~PduGate() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : threads_)
            t.join();
        ::close(listener_);
    }
    PduGate(const PduGate&) = delete;
    PduGate& operator=(const PduGate&) = delete;

    int port() const { return port_; }

    // The next connection stops forwarding at the first PDU boundary after
    // `bytes` bytes of the nth data set that goes either way on it: the
    // receiving side holds part of that data set and waits for the rest.
    void holdInDataSet(int n, uint32_t bytes) {
        armedBytes_ = bytes;
        armed_ = n;
    }
    bool held() const { return held_; }
    void letGo() { release_ = 1; }
    void drop() { release_ = 2; }
    int cancels() const { return cancels_; }

  private:
    // Follows one direction's PDUs and PDVs byte by byte.
    struct Tracker {
        int holdAt = 0; // data set number (from 1) to hold in; 0: none
        uint32_t holdBytes = 0;
        int dataSets = 0;
        uint32_t dataSetBytes = 0; // of the current data set
        bool lastWasCommand = true;
        uint8_t head[6] = {};
        size_t headFill = 0;
        uint32_t pduLeft = 0;
        bool pdata = false;
        uint8_t pdvHead[6] = {};
        size_t pdvFill = 0;
        uint32_t pdvLeft = 0;
        std::vector<uint8_t> command;

        // Bytes of p that may pass before the hold; n when all may. Counts a
        // C-CANCEL in *cancels once its command is whole.
        size_t scan(const uint8_t* p, size_t n, std::atomic<int>* cancels) {
            for (size_t i = 0; i < n; i++) {
                if (pduLeft == 0 && headFill == 0 && holdAt != 0 && dataSets == holdAt &&
                    dataSetBytes >= holdBytes) {
                    holdAt = 0; // once
                    return i;
                }
                if (pduLeft == 0 && headFill < 6) {
                    head[headFill++] = p[i];
                    if (headFill == 6) {
                        pduLeft = uint32_t(head[2]) << 24 | uint32_t(head[3]) << 16 |
                                  uint32_t(head[4]) << 8 | head[5];
                        pdata = head[0] == 0x04;
                        pdvFill = 0;
                        if (pduLeft == 0) headFill = 0;
                    }
                    continue;
                }
                if (!pdata) {
                    if (--pduLeft == 0) headFill = 0;
                    continue;
                }
                if (pdvFill < 6) {
                    pdvHead[pdvFill++] = p[i];
                    if (pdvFill == 6) {
                        pdvLeft = (uint32_t(pdvHead[0]) << 24 | uint32_t(pdvHead[1]) << 16 |
                                   uint32_t(pdvHead[2]) << 8 | pdvHead[3]) -
                                  2;
                        const bool isCommand = (pdvHead[5] & 1) != 0;
                        if (!isCommand && lastWasCommand) {
                            dataSets++;
                            dataSetBytes = 0;
                        }
                        lastWasCommand = isCommand;
                    }
                } else {
                    const bool isCommand = (pdvHead[5] & 1) != 0;
                    if (isCommand)
                        command.push_back(p[i]);
                    else
                        dataSetBytes++;
                    if (--pdvLeft == 0) {
                        pdvFill = 0;
                        if (isCommand && (pdvHead[5] & 2) != 0) {
                            if (commandField() == 0x0FFF) ++*cancels;
                            command.clear();
                        }
                    }
                }
                if (--pduLeft == 0) headFill = 0;
            }
            return n;
        }

        // The Command Field of a whole command set (implicit little endian).
        int commandField() const {
            for (size_t at = 0; at + 8 <= command.size();) {
                const uint32_t group = command[at] | command[at + 1] << 8;
                const uint32_t element = command[at + 2] | command[at + 3] << 8;
                const uint32_t length = command[at + 4] | command[at + 5] << 8 |
                                        command[at + 6] << 16 | uint32_t(command[at + 7]) << 24;
                if (group == 0 && element == 0x0100 && length == 2 && at + 10 <= command.size())
                    return command[at + 8] | command[at + 9] << 8;
                at += 8 + size_t(length);
            }
            return -1;
        }
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(target_);
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(upstream);
                ::close(client);
                continue;
            }
            const uint32_t holdBytes = armedBytes_;
            const int holdAt = armed_.exchange(0);
            threads_.emplace_back([this, client, upstream, holdAt, holdBytes] {
                relay(client, upstream, holdAt, holdBytes);
            });
        }
    }

    // Forwards both ways until both are closed, the gate stops or the held
    // connection is dropped. Only the held direction waits; the other goes on.
    void relay(int client, int upstream, int holdAt, uint32_t holdBytes) {
        const int from[2] = {client, upstream}, to[2] = {upstream, client};
        Tracker track[2];
        for (Tracker& t : track) {
            t.holdAt = holdAt;
            t.holdBytes = holdBytes;
        }
        std::string waiting; // of the held direction, read but not forwarded
        bool open[2] = {true, true};
        int heldDir = -1;
        while (!stopping_ && (open[0] || open[1])) {
            if (heldDir >= 0 && release_ != 0) {
                if (release_ == 2) break;
                pass(track[heldDir], to[heldDir], waiting.data(), waiting.size());
                waiting.clear();
                if (!open[heldDir]) ::shutdown(to[heldDir], SHUT_WR);
                heldDir = -1;
            }
            pollfd p[2] = {{open[0] ? from[0] : -1, POLLIN, 0},
                           {open[1] ? from[1] : -1, POLLIN, 0}};
            if (heldDir >= 0 && waiting.size() > (1u << 20)) p[heldDir].fd = -1;
            if (::poll(p, 2, 50) <= 0) continue;
            for (int d = 0; d < 2; d++) {
                if (p[d].fd < 0 || (p[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[16384];
                const ssize_t n = ::read(from[d], buffer, sizeof buffer);
                if (n <= 0) {
                    open[d] = false;
                    if (d != heldDir) ::shutdown(to[d], SHUT_WR);
                    continue;
                }
                if (d == heldDir) {
                    waiting.append(buffer, size_t(n));
                    continue;
                }
                const size_t passed = pass(track[d], to[d], buffer, size_t(n));
                if (passed < size_t(n)) {
                    heldDir = d;
                    held_ = true;
                    waiting.append(buffer + passed, size_t(n) - passed);
                }
            }
        }
        ::close(client);
        ::close(upstream);
    }

    // Scans and forwards up to the hold; the bytes forwarded.
    size_t pass(Tracker& track, int fd, const char* data, size_t n) {
        const size_t passed = track.scan(reinterpret_cast<const uint8_t*>(data), n, &cancels_);
        sendAll(fd, data, passed);
        return passed;
    }

    static void sendAll(int fd, const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> armed_{0};
    std::atomic<uint32_t> armedBytes_{0};
    std::atomic<bool> held_{false};
    std::atomic<int> release_{0};
    std::atomic<int> cancels_{0};
    std::thread acceptor_;
    std::vector<std::thread> threads_; // one per connection, started by acceptor_
};

} // namespace rcvtest
