/*
 * Plays a fixed list of steps against a program at the other end of a loopback TCP socket, on a
 * background thread. Builder functions make the steps and the PDU bytes; a ScriptPeer waits for
 * one connection or makes one, then run() hands the steps in turn to step(), which reads through
 * readFull(). The first failure ends the script and leaves its text in failure_. The thread writes
 * failure_ and pdus_ without a lock, so read them after finish() has joined it.
 */
#include "support/script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ldtest {
namespace {

// Guards against a hung test only; scripts never rely on it for timing.
constexpr int kStepLimitMs = 30000;

std::string hex(const Bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminating null fill the four bytes exactly.
    char buf[4];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full limit. End of stream also counts as readable, so
    // the recv that follows has to tell it from data.
    do {
        r = ::poll(&p, 1, kStepLimitMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

ScriptStep sendBytes(Bytes b) {
    return {ScriptStep::Send, std::move(b)};
}
ScriptStep expectBytes(Bytes b) {
    return {ScriptStep::Expect, std::move(b)};
}
ScriptStep readPDU() {
    return {ScriptStep::ReadPDU, {}};
}
ScriptStep expectEOF() {
    return {ScriptStep::ExpectEOF, {}};
}
ScriptStep closeConn() {
    return {ScriptStep::Close, {}};
}

void putU16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void putU32(Bytes& b, uint32_t v) {
    // High half first: 0x00010203 becomes 00 01, then 02 03.
    putU16(b, uint16_t(v >> 16));
    putU16(b, uint16_t(v));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes pdu(uint8_t type, const Bytes& body) {
    Bytes b{type, 0};
    putU32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes pdataPDU(const std::vector<PdvSpec>& pdvs) {
    Bytes body;
    for (const PdvSpec& p : pdvs) {
        // The length covers the two bytes after it as well as the data: 10 data bytes give 12, and
        // the whole item takes 16 bytes in the body.
        putU32(body, uint32_t(p.data.size() + 2)); // item length
        body.push_back(p.contextID);
        body.push_back(p.control);
        body.insert(body.end(), p.data.begin(), p.data.end());
    }
    return pdu(4, body);
}

ScriptPeer::ScriptPeer(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {
    // The port in the address stays 0, so bind picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client may connect to port() at once,
    // even before the thread accepts.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // No thread is started here, so finish() returns false without waiting.
        failure_ = "cannot listen";
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        if (!waitReadable(listenFd_)) {
            failure_ = "nobody connected";
            return;
        }
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            failure_ = "accept failed";
            return;
        }
        run(fd);
    });
}

ScriptPeer::ScriptPeer(int port, std::vector<ScriptStep> steps)
    : steps_(std::move(steps)), port_(port) {
    thread_ = std::thread([this] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            failure_ = "connect failed";
            ::close(fd);
            return;
        }
        run(fd);
    });
}

ScriptPeer::~ScriptPeer() {
    // The thread may still be polling the listening socket, so it is joined before the socket is
    // closed.
    finish();
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool ScriptPeer::finish() {
    if (!joined_ && thread_.joinable()) thread_.join();
    joined_ = true;
    return failure_.empty();
}

void ScriptPeer::run(int fd) {
    size_t i = 0;
    bool open = true;
    for (; i < steps_.size() && failure_.empty(); ++i) {
        // Close ends the script: steps after it are not run, and the flag prevents a second close
        // of the same descriptor.
        if (steps_[i].kind == ScriptStep::Close) {
            ::close(fd);
            open = false;
            break;
        }
        if (!step(fd, steps_[i]) && failure_.empty()) failure_ = "step failed";
        // The index counts from 0, so a mismatch in the second step reads "step 1: expected 01 got
        // 02 ".
        if (!failure_.empty()) failure_ = "step " + std::to_string(i) + ": " + failure_;
    }
    if (open) ::close(fd);
}

// Collects exactly n bytes however the stream splits them. The time limit starts anew for each
// piece, and n of 0 succeeds without touching the socket, as for a PDU with an empty body.
bool ScriptPeer::readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        if (!waitReadable(fd)) {
            failure_ = "nothing arrived";
            return false;
        }
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            failure_ = "connection closed";
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool ScriptPeer::step(int fd, const ScriptStep& s) {
    switch (s.kind) {
    case ScriptStep::Send: {
        size_t off = 0;
        while (off < s.bytes.size()) {
            // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a closed
            // peer an error return instead of a SIGPIPE that would end the test program.
            ssize_t r = ::send(fd, s.bytes.data() + off, s.bytes.size() - off, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                failure_ = "send failed";
                return false;
            }
            off += size_t(r);
        }
        return true;
    }
    case ScriptStep::Expect: {
        Bytes got(s.bytes.size());
        if (!readFull(fd, got.data(), got.size())) return false;
        if (got != s.bytes) failure_ = "expected " + hex(s.bytes) + "got " + hex(got);
        return failure_.empty();
    }
    case ScriptStep::ReadPDU: {
        Bytes pdu(6);
        if (!readFull(fd, pdu.data(), 6)) return false;
        // Bytes 2 to 5 hold the big-endian body length: 00 00 01 00 is 256, so 262 bytes are kept
        // in all. The bound is checked before the buffer grows to a length the peer chose.
        uint32_t len =
            uint32_t(pdu[2]) << 24 | uint32_t(pdu[3]) << 16 | uint32_t(pdu[4]) << 8 | pdu[5];
        if (len > (1u << 24)) {
            failure_ = "implausible PDU length";
            return false;
        }
        pdu.resize(6 + len);
        if (!readFull(fd, pdu.data() + 6, len)) return false;
        pdus_.push_back(std::move(pdu));
        return true;
    }
    case ScriptStep::ExpectEOF: {
        uint8_t b;
        if (!waitReadable(fd)) {
            failure_ = "peer kept the connection open";
            return false;
        }
        ssize_t r;
        do {
            r = ::recv(fd, &b, 1, 0);
        } while (r < 0 && errno == EINTR);
        // Only a received byte fails the step; a reset connection counts as an end just like an
        // orderly close.
        if (r > 0) failure_ = "unexpected byte " + hex({b});
        return failure_.empty();
    }
    case ScriptStep::Close:
        return true;
    }
    return false;
}

} // namespace ldtest
