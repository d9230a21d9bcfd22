// Shared fixtures of the association tests: parameter records, PDU byte
// builders annotated by field, and condition stack helpers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dul/dulprivate.h"
#include "lst/lst.h"
#include "support/conditions.h"
#include "support/process.h"
#include "support/script_peer.h"

namespace dultest {

using ldtest::Bytes;
using ldtest::concat;
using ldtest::pdataPDU;
using ldtest::pdu;
using ldtest::PdvSpec;
using ldtest::putU16;
using ldtest::putU32;

inline constexpr const char* kVerification = "1.2.840.10008.1.1";
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kAppContext = "1.2.840.10008.3.1.1.1";

using ldtest::haveIPv6Loopback;
using ldtest::stackTexts;

// One condition stack serves all the code in the process, so entries left by one test would still
// be there when the next one reads it.
inline void clearStack() {
    COND_PopCondition(1);
}

// Requestor parameters proposing the given abstract syntaxes on contexts
// 1, 3, 5, ... with Implicit VR Little Endian.
inline DUL_AssociationParameters
requestParams(int port, std::vector<const char*> syntaxes = {kVerification}, int maxPDU = 16384) {
    DUL_AssociationParameters p;
    // Runs before the assignments below, since it could otherwise overwrite them.
    DUL_InitParameters(&p);
    std::snprintf(p.calledAddress, sizeof p.calledAddress, "127.0.0.1:%d", port);
    std::snprintf(p.calledTitle, sizeof p.calledTitle, "ACCEPTOR");
    std::snprintf(p.callingTitle, sizeof p.callingTitle, "REQUESTOR");
    p.maxPDU = maxPDU;
    p.requestedContexts = LST_Create();
    // DICOM context ids are odd, hence the step of 2. The 128th syntax gets id 255; one more would
    // wrap this 8-bit counter back to 1 and repeat an id.
    uint8_t id = 1;
    for (const char* s : syntaxes) {
        DUL_PresentationContext* ctx = nullptr;
        // The proposed transfer syntaxes form a variable argument list, and the closing nullptr
        // marks its end.
        DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, id, 0, s, "", kImplicitLE,
                                nullptr);
        LST_Enqueue(&p.requestedContexts, ctx);
        id += 2;
    }
    // The record is returned by value with a plain pointer to its list, so the caller takes over
    // the list and has to free it once, however many copies of the record exist.
    return p;
}

// Sets up no contexts itself. acceptAll can add them once requestedContexts has been filled,
// because it derives the answer from that list.
inline DUL_AssociationParameters acceptParams(int maxPDU = 16384) {
    DUL_AssociationParameters p;
    DUL_InitParameters(&p);
    p.maxPDU = maxPDU;
    std::snprintf(p.acceptorClassUID, sizeof p.acceptorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    std::snprintf(p.acceptorVersion, sizeof p.acceptorVersion, "TESTACCEPTOR");
    return p;
}

// Accepts every requested context with its first transfer syntax.
inline void acceptAll(DUL_AssociationParameters* p) {
    // Replaces the pointer without looking at it, so p should not already hold a list here.
    p->acceptedContexts = LST_Create();
    DULPRV_forEach<DUL_PresentationContext>(p->requestedContexts, [&](DUL_PresentationContext& rq) {
        DUL_PresentationContext* ctx = nullptr;
        // The id is taken from the request because the requestor matches answers to proposals by
        // it. kImplicitLE is passed without consulting the proposals in rq; contexts from
        // requestParams propose just that syntax, so the two agree.
        DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, rq.contextID, 0,
                                rq.abstractSyntax, kImplicitLE, nullptr);
        LST_Enqueue(&p->acceptedContexts, ctx);
    });
}

// Adds neither a terminating zero nor padding, since the item header already gives the exact
// length.
inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The length field counts the body without the 4 header bytes: a 4-byte body gives length 4 and an
// item of 8 bytes. It has 16 bits, so a body may hold at most 65535 bytes.
inline Bytes item(uint8_t type, const Bytes& body) {
    Bytes b{type, 0};
    putU16(b, uint16_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Built in place: growing a short vector here trips a false -Warray-bounds
// of GCC 12 at -O3.
inline Bytes title16(const std::string& t) {
    // Starting from 16 blanks gives the padding for free: "ACCEPTOR" becomes 8 letters and 8
    // blanks. A longer title is cut at 16, and no terminator is added.
    Bytes b(16, ' ');
    std::copy_n(t.begin(), std::min<size_t>(t.size(), 16), b.begin());
    return b;
}

// A-ASSOCIATE-RQ (type 1) or -AC (type 2) with one context per syntax
// (AC: result 0 and Implicit VR Little Endian).
inline Bytes associatePDU(uint8_t type, const std::vector<std::string>& syntaxes,
                          uint32_t maxPDU = 16384, uint16_t version = 1) {
    Bytes body;
    putU16(body, version);                                         // 6-7 protocol version
    putU16(body, 0);                                               // 8-9 reserved
    Bytes t = concat({title16("ACCEPTOR"), title16("REQUESTOR")}); // 10-41 titles
    body.insert(body.end(), t.begin(), t.end());
    // The fixed part is now 2 + 2 + 32 + 32 = 68 bytes. With the 6-byte PDU header in front, the
    // items start at offset 74.
    body.resize(body.size() + 32, 0); // 42-73 reserved
    Bytes items = item(0x10, text(kAppContext));
    uint8_t id = 1;
    for (const std::string& s : syntaxes) {
        Bytes ctx{id, 0, 0, 0}; // id, reserved, result, reserved
        // Just a request names the abstract syntax; an answer refers to it by context id. For
        // kVerification (17 characters) the context body is 4 + 21 + 21 = 46 bytes in a request
        // and 4 + 21 = 25 in an answer.
        if (type == 1) ctx = concat({ctx, item(0x30, text(s))});
        ctx = concat({ctx, item(0x40, text(kImplicitLE))});
        items = concat({items, item(type == 1 ? 0x20 : 0x21, ctx)});
        id += 2;
    }
    Bytes max;
    putU32(max, maxPDU);
    // Inner items are built first because the enclosing header needs their total size: 8 bytes for
    // the maximum length and 11 for the class UID make a 0x50 body of 19.
    Bytes user = concat({item(0x51, max), item(0x52, text("1.2.3.4"))});
    items = concat({items, item(0x50, user)});
    return pdu(type, concat({body, items}));
}

// The parameters are named after their byte offsets in the PDU. Byte 6 is reserved and stays 0, so
// the body has 4 bytes and the whole PDU 10.
inline Bytes shortPDU(uint8_t type, uint8_t b7, uint8_t b8, uint8_t b9) {
    return pdu(type, {0, b7, b8, b9});
}
// rejectPDU(1, 1, 7), for example, is a permanent rejection by the service user because the called
// AE title is not recognised.
inline Bytes rejectPDU(uint8_t result, uint8_t source, uint8_t reason) {
    return shortPDU(3, result, source, reason);
}
// An abort has no result field, so byte 7 stays 0 and source and reason sit in bytes 8 and 9, as
// in a reject.
inline Bytes abortPDU(uint8_t source, uint8_t reason) {
    return shortPDU(7, 0, source, reason);
}
inline Bytes releaseRQ() {
    return shortPDU(5, 0, 0, 0);
}
inline Bytes releaseRP() {
    return shortPDU(6, 0, 0, 0);
}

// An association record on one end of a socket pair; the test plays the
// peer on the other end.
struct PairedAssociation {
    // The association is created with the address of this member, and the destructor releases both
    // handle and socket, so an object must not be copied.
    DUL_NetworkRecord network{};
    DUL_AssociationHandle association = nullptr;
    int peer = -1;

    // State 6 is the established, data transfer state of the DICOM upper layer, so by default a
    // test can exchange data at once, without negotiating first.
    explicit PairedAssociation(int state = 6, uint32_t maxPDU = 16384, int timeout = 30,
                               uint32_t function = DUL_AE_REQUESTOR_BIT) {
        std::snprintf(network.keyType, sizeof network.keyType, "%s", KEY_NETWORK);
        std::snprintf(network.networkType, sizeof network.networkType, "%s", DUL_NETWORK_TCP);
        network.applicationFunction = function;
        network.initialState = 1;
        network.timeout = timeout;
        network.listenSocket = DUL_NO_SOCKET;
        association = DULPRV_createAssociation(&network, maxPDU);
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        // The record gets one end and the test the other. The destructor closes peer itself and
        // leaves this end to DUL_DropAssociation.
        association->connection = fds[0];
        association->protocolState = state;
        peer = fds[1];
    }
    ~PairedAssociation() {
        if (association) DUL_DropAssociation(&association);
        closePeer();
    }
    // Resetting peer to -1 makes a second call harmless. A test can thus hang up early to show the
    // association an end of stream, and the destructor may still call this.
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    void send(const Bytes& b) const {
        size_t off = 0;
        while (off < b.size()) {
            // A stream socket may take just part of the data, so the loop goes on from off.
            // MSG_NOSIGNAL turns a closed far end into an error instead of a SIGPIPE that would
            // kill the test program; the unsent rest is then dropped silently. The call can block
            // when the socket buffer is full and nobody reads.
            ssize_t r = ::send(peer, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return;
            off += size_t(r);
        }
    }
    // Whatever has arrived at the peer so far.
    Bytes pending() const {
        Bytes out;
        uint8_t buf[4096];
        ssize_t r;
        // Stops both when nothing is waiting (-1) and when the far end has closed (0), so an empty
        // result does not tell the two apart.
        while ((r = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + r);
        return out;
    }
    int state() const { return association->protocolState; }
};

} // namespace dultest
