// Reading PDUs: the head first (so the state machine can pick the event),
// the body later into the buffer its action offers, and the PDU dump.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dul/dulcond.h"
#include "dul/dulprivate.h"

namespace {

using Clock = std::chrono::steady_clock;

bool waitReadableMs(int sock, long long ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        int r = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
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

} // namespace

bool waitReadableTCP(int sock, int seconds) {
    return waitReadableMs(sock, (long long)(seconds)*1000);
}

bool waitReadableTCPMs(int sock, long long milliseconds) {
    return waitReadableMs(sock, milliseconds);
}

namespace {

// The recv loop of every reader; ready() waits for bytes or says the wait ran out.
template <class Ready>
CONDITION receiveLoop(int sock, uint8_t* buffer, size_t count, size_t* received, Ready ready) {
    *received = 0;
    if (sock == DUL_NO_SOCKET) return DUL_NETWORK_CLOSED;
    while (*received < count) {
        if (!ready()) return DUL_READ_TIMEOUT;
        ssize_t r = ::recv(sock, buffer + *received, count - *received, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return DUL_NETWORK_CLOSED;
        *received += size_t(r);
    }
    return DUL_NORMAL;
}

// Once a PDU's head is in, its body must keep coming: a blocking read still
// gives up after the association's time-out passes without a single byte,
// so a peer that stalls inside a PDU cannot hold the reader for ever.
CONDITION receiveBodyTCP(int sock, int idleSeconds, uint8_t* buffer, size_t count) {
    size_t received;
    return receiveLoop(sock, buffer, count, &received,
                       [&] { return waitReadableMs(sock, (long long)(idleSeconds)*1000); });
}

} // namespace

// In timed mode the whole count must arrive within the wait, which the ARTIM
// timer shortens by the time since it started. The wait covers every recv,
// so a peer that stalls half way through a PDU cannot hold us forever.
CONDITION receiveBytesTCP(int sock, DUL_BLOCKOPTIONS mode, time_t timerStart, int timeout,
                          uint8_t* buffer, size_t count, size_t* received) {
    long long waitSeconds = timeout;
    if (timerStart != 0) waitSeconds -= (long long)(std::time(nullptr) - timerStart);
    auto end = Clock::now() + std::chrono::seconds(waitSeconds < 0 ? 0 : waitSeconds);
    return receiveLoop(sock, buffer, count, received, [&] {
        if (mode != DUL_TIMED) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        return waitReadableMs(sock, left.count());
    });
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
    for (;;) {
        uint8_t scratch[4096];
        size_t received;
        CONDITION cond = receiveBytesTCP(association->connection, DUL_TIMED,
                                         association->timerStart, limit, scratch, 1, &received);
        if (cond != DUL_NORMAL) return cond;
        ssize_t r = ::recv(association->connection, scratch, sizeof scratch, MSG_DONTWAIT);
        if (r == 0) return DUL_NETWORK_CLOSED;
    }
}

} // namespace

CONDITION readPDUTCPHead(DUL_AssociationRecord* association, uint8_t* buffer, size_t capacity,
                         DUL_BLOCKOPTIONS mode, int timeout, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength) {
    if (capacity < DUL_PDU_HEAD)
        return DULPRV_push(DUL_CODING_ERROR, "buffer too small in readPDUTCPHead");
    size_t received;
    CONDITION cond =
        receiveBytesTCP(association->connection, mode, association->timerStart,
                        effectiveTimeout(association, timeout), buffer, DUL_PDU_HEAD, &received);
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
    size_t received;
    if (mode == DUL_BLOCKING) {
        cond = receiveBodyTCP(association->connection, association->timeout, buffer, *pduLength);
    } else {
        cond =
            receiveBytesTCP(association->connection, mode, association->timerStart,
                            effectiveTimeout(association, timeout), buffer, *pduLength, &received);
    }
    resetPDUReader(association);
    if (cond == DUL_READ_TIMEOUT && mode == DUL_BLOCKING) {
        // Half a PDU cannot be resumed: the stream is lost, and so is the peer.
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
