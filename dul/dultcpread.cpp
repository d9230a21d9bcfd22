// Reading PDUs: the head first (so the state machine can pick the event),
// the body later into the buffer its action offers, and the PDU dump.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dul/dulcond.h"
#include "dul/dulprivate.h"
#include "dul/dultls.h"

ssize_t (*DULPRV_recv)(int, void*, size_t, int) = ::recv;
int (*DULPRV_poll)(pollfd*, nfds_t, int) = ::poll;

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

bool waitReadableMs(int sock, long long ms) {
    auto end = Clock::now() + Milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        auto left = std::chrono::duration_cast<Milliseconds>(end - Clock::now());
        int r = DULPRV_poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (r > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}

int effectiveTimeout(const DUL_AssociationRecord* association, int timeout) {
    return timeout == -1 ? association->timeout : timeout;
}

// Body bytes that a buffer of capacity can take; larger PDUs are refused
// before anything is read, so a peer's length never overruns a buffer.
CONDITION refuseLength(DUL_AssociationRecord* association, size_t capacity, const char* routine) {
    resetPDUReader(association);
    return DULPRV_pushIllegalPDULength(association->pduLength, uint32_t(capacity), routine);
}

// How long a read may wait for the socket when the read-ahead has too
// little: without limit, until one deadline for the whole read (timed
// reads, shortened by the ARTIM timer), or at most an idle span between
// arrivals (blocking body reads).
struct Wait {
    enum Kind { forever, until, idle } kind;
    Clock::time_point end{};
    long long idleMs = 0;

    static Wait of(const DUL_AssociationRecord* a, DUL_BLOCKOPTIONS mode, int timeout) {
        if (mode != DUL_TIMED) return {forever};
        long long seconds = effectiveTimeout(a, timeout);
        if (a->timerStart != 0) seconds -= (long long)(std::time(nullptr) - a->timerStart);
        return {until, Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds)};
    }
    static Wait between(int seconds) { return {idle, {}, (long long)(seconds)*1000}; }

    bool operator()(int sock) const {
        if (kind == idle) return waitReadableMs(sock, idleMs);
        if (kind == until)
            return waitReadableMs(
                sock, std::chrono::duration_cast<Milliseconds>(end - Clock::now()).count());
        pollfd p{sock, POLLIN, 0};
        int r;
        do {
            r = DULPRV_poll(&p, 1, -1);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
};

// One read without waiting into the free end of the read-ahead, from the
// socket or from the secured connection over it.
ssize_t pull(DUL_AssociationRecord* a, size_t room) {
    if (a->tls != nullptr) return DULPRV_tlsRead(a, a->readAhead + a->readEnd, room);
    return DULPRV_recv(a->connection, a->readAhead + a->readEnd, room, MSG_DONTWAIT);
}

void compact(DUL_AssociationRecord* a) {
    std::memmove(a->readAhead, a->readAhead + a->readStart, a->readEnd - a->readStart);
    a->readEnd -= a->readStart;
    a->readStart = 0;
}

// Makes count bytes (at most the read-ahead's capacity) available in the
// read-ahead. Each recv takes all the socket holds up to the free space; the
// socket is waited for only when the last recv emptied it. On a time-out the
// bytes already in stay for the next read.
CONDITION fill(DUL_AssociationRecord* a, uint32_t count, const Wait& wait) {
    while (a->readEnd - a->readStart < count) {
        if (a->connection == DUL_NO_SOCKET) return DUL_NETWORK_CLOSED;
        if (a->readStart == a->readEnd) a->readStart = a->readEnd = 0;
        if (a->readCapacity - a->readStart < count || a->readCapacity - a->readEnd < count / 2)
            compact(a);
        if (a->socketDrained && !wait(a->connection)) return DUL_READ_TIMEOUT;
        size_t room = a->readCapacity - a->readEnd;
        ssize_t r = pull(a, room);
        if (r > 0) {
            a->readEnd += uint32_t(r);
            // A TLS read gives one record at a time: only "nothing now" says
            // the socket is empty.
            a->socketDrained = a->tls == nullptr && size_t(r) < room;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            a->socketDrained = true;
        } else if (r < 0 && errno == EINTR) {
            a->socketDrained = false;
        } else {
            return DUL_NETWORK_CLOSED;
        }
    }
    return DUL_NORMAL;
}

void take(DUL_AssociationRecord* a, uint8_t* to, uint32_t count) {
    if (to != nullptr) std::memcpy(to, a->readAhead + a->readStart, count);
    a->readStart += count;
}

// Reads count bytes into to (null: drops them). What fits the read-ahead
// is taken only once it is all there, so that a timed read that runs out
// loses nothing; anything longer goes through in pieces.
CONDITION receive(DUL_AssociationRecord* a, uint8_t* to, uint32_t count, const Wait& wait) {
    if (count <= a->readCapacity) {
        CONDITION cond = fill(a, count, wait);
        if (cond == DUL_NORMAL) take(a, to, count);
        return cond;
    }
    while (count > 0) {
        CONDITION cond = fill(a, 1, wait);
        if (cond != DUL_NORMAL) return cond;
        uint32_t n = std::min(count, a->readEnd - a->readStart);
        take(a, to, n);
        if (to != nullptr) to += n;
        count -= n;
    }
    return DUL_NORMAL;
}

} // namespace

bool waitReadableTCP(int sock, int seconds) {
    return waitReadableMs(sock, (long long)(seconds)*1000);
}

bool waitReadableTCPMs(int sock, long long milliseconds) {
    return waitReadableMs(sock, milliseconds);
}

uint32_t DULPRV_buffered(const DUL_AssociationRecord* association) {
    return association->readEnd - association->readStart;
}

bool DULPRV_pullWaiting(DUL_AssociationRecord* association) {
    DUL_AssociationRecord* a = association;
    if (a->tls == nullptr || a->connection == DUL_NO_SOCKET || !DULPRV_tlsHasPending(a))
        return false;
    if (a->readStart == a->readEnd) a->readStart = a->readEnd = 0;
    if (a->readEnd == a->readCapacity) compact(a);
    ssize_t r = pull(a, a->readCapacity - a->readEnd);
    if (r > 0) a->readEnd += uint32_t(r);
    return r >= 0; // bytes, or the end the next read reports
}

void DULPRV_dropBuffered(DUL_AssociationRecord* association) {
    association->readStart = association->readEnd = 0;
    association->socketDrained = false;
}

CONDITION DULPRV_skipBytes(DUL_AssociationRecord* association, uint32_t count,
                           DUL_BLOCKOPTIONS mode, int timeout) {
    return receive(association, nullptr, count, Wait::of(association, mode, timeout));
}

// In timed mode the whole count must arrive within the wait, which the ARTIM
// timer shortens by the time since it started. The wait covers every recv,
// so a peer that stalls half way through a PDU cannot hold us forever.
// (Straight from the socket; the association's reader goes through its
// read-ahead instead.)
CONDITION receiveBytesTCP(int sock, DUL_BLOCKOPTIONS mode, time_t timerStart, int timeout,
                          uint8_t* buffer, size_t count, size_t* received) {
    long long waitSeconds = timeout;
    if (timerStart != 0) waitSeconds -= (long long)(std::time(nullptr) - timerStart);
    auto end = Clock::now() + std::chrono::seconds(waitSeconds < 0 ? 0 : waitSeconds);
    *received = 0;
    if (sock == DUL_NO_SOCKET) return DUL_NETWORK_CLOSED;
    while (*received < count) {
        if (mode == DUL_TIMED &&
            !waitReadableMs(sock,
                            std::chrono::duration_cast<Milliseconds>(end - Clock::now()).count()))
            return DUL_READ_TIMEOUT;
        ssize_t r = DULPRV_recv(sock, buffer + *received, count - *received, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return DUL_NETWORK_CLOSED;
        *received += size_t(r);
    }
    return DUL_NORMAL;
}

void resetPDUReader(DUL_AssociationRecord* association) {
    association->inputState = PRV_READER_AT_HEAD;
}

namespace {

// After an abort for a malformed PDU the bytes that follow cannot be told
// apart from garbage: they are read and dropped until the peer closes, or
// until the wait (shortened by the ARTIM timer) runs out.
CONDITION drainUntilClosed(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout) {
    int limit = mode == DUL_TIMED              ? effectiveTimeout(association, timeout)
                : association->timerStart != 0 ? association->releaseTimeout
                                               : association->timeout;
    Wait wait = Wait::of(association, DUL_TIMED, limit);
    for (;;) {
        DULPRV_dropBuffered(association);
        CONDITION cond = fill(association, 1, wait);
        if (cond != DUL_NORMAL) return cond;
    }
}

} // namespace

CONDITION readPDUTCPHead(DUL_AssociationRecord* association, uint8_t* buffer, size_t capacity,
                         DUL_BLOCKOPTIONS mode, int timeout, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength) {
    if (capacity < DUL_PDU_HEAD)
        return DULPRV_push(DUL_CODING_ERROR, "buffer too small in readPDUTCPHead");
    CONDITION cond =
        receive(association, buffer, DUL_PDU_HEAD, Wait::of(association, mode, timeout));
    if (cond != DUL_NORMAL) return cond;
    if (buffer[0] < DUL_TYPEASSOCIATERQ || buffer[0] > DUL_TYPEABORT)
        return DULPRV_push(DUL_UNRECOGNIZED_PDU_TYPE, unsigned(buffer[0]));
    *type = buffer[0];
    *reserved = buffer[1];
    *pduLength = uint32_t(buffer[2]) << 24 | uint32_t(buffer[3]) << 16 | uint32_t(buffer[4]) << 8 |
                 uint32_t(buffer[5]);
    return DUL_NORMAL;
}

CONDITION readPDUHead(DUL_AssociationRecord* association, uint8_t* buffer, size_t capacity,
                      DUL_BLOCKOPTIONS mode, int timeout, uint8_t* type, uint8_t* reserved,
                      uint32_t* pduLength) {
    if (association->streamLost) return drainUntilClosed(association, mode, timeout);
    if (association->inputState == PRV_READER_AT_HEAD) {
        CONDITION cond = readPDUTCPHead(
            association, association->savedHead, sizeof association->savedHead, mode, timeout,
            &association->pduType, &association->pduReserved, &association->pduLength);
        if (cond != DUL_NORMAL) return cond;
        association->inputState = PRV_READER_IN_BODY;
    }
    if (buffer != nullptr && capacity >= DUL_PDU_HEAD)
        std::memcpy(buffer, association->savedHead, DUL_PDU_HEAD);
    *type = association->pduType;
    *reserved = association->pduReserved;
    *pduLength = association->pduLength;
    if (*type == DUL_TYPEDATA && *pduLength > association->maxPDU)
        return DULPRV_pushIllegalPDULength(*pduLength, association->maxPDU, "readPDUHead");
    return DUL_NORMAL;
}

CONDITION peekPDUType(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                      uint8_t* type) {
    if (association->inputState == PRV_READER_AT_HEAD || association->streamLost) {
        uint8_t head[DUL_PDU_HEAD], reserved;
        uint32_t length;
        CONDITION cond =
            readPDUHead(association, head, sizeof head, mode, timeout, type, &reserved, &length);
        if (cond != DUL_NORMAL) return cond;
    }
    *type = association->pduType;
    return DUL_NORMAL;
}

CONDITION readPDUBodyTCP(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                         uint8_t* buffer, size_t capacity, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength) {
    // Reads the head only in reader state 1, but checks its length each time.
    uint8_t head[DUL_PDU_HEAD];
    CONDITION cond =
        readPDUHead(association, head, sizeof head, mode, timeout, type, reserved, pduLength);
    if (cond != DUL_NORMAL) return cond;
    if (*pduLength > capacity) return refuseLength(association, capacity, "readPDUBodyTCP");
    Wait wait = mode == DUL_BLOCKING ? Wait::between(association->timeout)
                                     : Wait::of(association, mode, timeout);
    cond = receive(association, buffer, *pduLength, wait);
    if (cond == DUL_READ_TIMEOUT && mode == DUL_TIMED) return cond; // resumable: nothing lost
    resetPDUReader(association);
    if (cond == DUL_READ_TIMEOUT) {
        // The peer stopped inside a PDU: the stream is lost, and so is the peer.
        closeTransport(association);
        return DULPRV_push(DUL_READ_TIMEOUT);
    }
    return cond;
}

CONDITION readPDUContent(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                         uint8_t* buffer, size_t capacity, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength) {
    if (capacity < DUL_PDU_HEAD)
        return DULPRV_push(DUL_CODING_ERROR, "buffer too small in readPDUContent");
    CONDITION cond =
        readPDUHead(association, buffer, capacity, mode, timeout, type, reserved, pduLength);
    if (cond != DUL_NORMAL) return cond;
    return readPDUBodyTCP(association, mode, timeout, buffer + DUL_PDU_HEAD,
                          capacity - DUL_PDU_HEAD, type, reserved, pduLength);
}

void dumpPDU(const char* label, const uint8_t* bytes, long length) {
    std::printf("PDU Type: %s PDU Length: %ld\n", label, length);
    if (length > 512) {
        std::printf("Only dumping 512 bytes\n");
        length = 512;
    }
    for (long i = 0; i < length; ++i) {
        std::printf("  %02x", bytes[i]);
        if ((i + 1) % 16 == 0) std::printf("\n");
    }
    std::printf("\n");
}
