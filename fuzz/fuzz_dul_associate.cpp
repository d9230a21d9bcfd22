// Arbitrary bytes as a received A-ASSOCIATE-RQ/AC: parse, both conversions,
// and for a request that converts, build it again and check that the bytes
// we would send parse back to the same parameters. The same bytes then come
// in as an association's stream, cut into pieces of changing sizes, and are
// read as PDUs by an acceptor, a requestor awaiting its answer, or an
// established association.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dul/dulprivate.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool sameSyntaxes(LST_List* a, LST_List* b) {
    if (LST_Count(&a) != LST_Count(&b)) return false;
    auto* x = static_cast<DUL_TransferSyntax*>(LST_Head(&a));
    auto* y = static_cast<DUL_TransferSyntax*>(LST_Head(&b));
    for (; x && y; x = reinterpret_cast<DUL_TransferSyntax*>(x->link.next),
                   y = reinterpret_cast<DUL_TransferSyntax*>(y->link.next))
        if (std::strcmp(x->uid, y->uid) != 0) return false;
    return true;
}

void checkSameRequest(const DUL_AssociationParameters& a, const DUL_AssociationParameters& b) {
    check(std::strcmp(a.calledTitle, b.calledTitle) == 0);
    check(std::strcmp(a.callingTitle, b.callingTitle) == 0);
    check(std::strcmp(a.applicationContext, b.applicationContext) == 0);
    check(std::strcmp(a.requestorClassUID, b.requestorClassUID) == 0);
    check(std::strcmp(a.requestorVersion, b.requestorVersion) == 0);
    check(a.peerMaxPDU == b.peerMaxPDU);
    LST_List* la = a.requestedContexts;
    LST_List* lb = b.requestedContexts;
    check(LST_Count(&la) == LST_Count(&lb));
    auto* x = static_cast<DUL_PresentationContext*>(LST_Head(&la));
    auto* y = static_cast<DUL_PresentationContext*>(LST_Head(&lb));
    for (; x && y; x = reinterpret_cast<DUL_PresentationContext*>(x->link.next),
                   y = reinterpret_cast<DUL_PresentationContext*>(y->link.next)) {
        check(x->contextID == y->contextID);
        check(std::strcmp(x->abstractSyntax, y->abstractSyntax) == 0);
        check(x->proposedRole == y->proposedRole);
        check(sameSyntaxes(x->proposedTransferSyntaxes, y->proposedTransferSyntaxes));
    }
}

// Builds an A-ASSOCIATE-RQ from converted parameters; when that works, the
// streamed bytes must parse back to the same request.
void roundTrip(DUL_AssociationParameters* received) {
    DUL_AssociationParameters sent = *received;
    sent.maxPDU = received->peerMaxPDU;
    PRV_OwnedAssociatePDU built;
    if (constructAssociatePDU(&sent, DUL_TYPEASSOCIATERQ, built.get()) == DUL_NORMAL) {
        std::vector<unsigned char> wire(size_t{built->length} + 6);
        size_t written = 0;
        if (streamAssociatePDU(built.get(), wire.data(), wire.size(), &written) == DUL_NORMAL) {
            check(written == wire.size());
            DUL_AssociationParameters again;
            DUL_InitParameters(&again);
            check(DULPRV_translateAssocReq(std::as_bytes(std::span(wire)), built->length, &again) ==
                  DUL_NORMAL);
            checkSameRequest(*received, again);
            DUL_FreeParameterLists(&again);
        }
    }
}

void proposeContexts(DUL_AssociationParameters* params) {
    params->requestedContexts = LST_Create();
    const int roles[] = {DUL_ROLE_DEFAULT, DUL_ROLE_SCU, DUL_ROLE_SCP};
    for (uint8_t id = 1; id <= 5; id += 2) {
        DUL_PresentationContext* ctx = nullptr;
        DUL_MakePresentationCtx(&ctx, roles[id / 2], 0, id, 0, "1.2.840.10008.1.1", "",
                                "1.2.840.10008.1.2", nullptr);
        LST_Enqueue(&params->requestedContexts, ctx);
    }
}

// The stream the reader's recv serves from, in pieces whose sizes cycle
// through a few taken from the first input byte: a head, a body or several
// PDUs may arrive split anywhere.
struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0, offset = 0, calls = 0;
    size_t pieces[3] = {1, 1, 1};
} stream;

ssize_t streamRecv(int, void* buffer, size_t length, int) {
    if (stream.offset == stream.size) return 0; // the peer closed
    size_t piece = stream.pieces[stream.calls++ % 3];
    size_t n = std::min({length, piece, stream.size - stream.offset});
    std::memcpy(buffer, stream.data + stream.offset, n);
    stream.offset += n;
    return ssize_t(n);
}

int alwaysReady(pollfd* fds, nfds_t, int) {
    fds[0].revents = POLLIN;
    return 1;
}

void readAsStream(uint8_t choice, const uint8_t* data, size_t size) {
    stream = {data, size, 0, 0, {1u + (choice & 7u), 1u + (choice >> 3 & 7u) * 97u, 65536}};
    auto* realRecv = DULPRV_recv;
    auto* realPoll = DULPRV_poll;
    DULPRV_recv = streamRecv;
    DULPRV_poll = alwaysReady;

    DUL_NetworkRecord network{};
    std::strcpy(network.keyType, KEY_NETWORK);
    std::strcpy(network.networkType, DUL_NETWORK_TCP);
    network.applicationFunction = DUL_AE_REQUESTOR_BIT | DUL_AE_ACCEPTOR_BIT;
    network.initialState = Sta1;
    network.timeout = 1;
    DUL_AssociationRecord* association = DULPRV_createAssociation(&network, 16384);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    ::close(fds[1]); // what we send (aborts, answers) goes nowhere
    association->connection = fds[0];
    const int states[] = {Sta2, Sta5, Sta6, Sta6};
    association->protocolState = states[choice >> 6];

    DUL_AssociationParameters params;
    DUL_InitParameters(&params);
    if (association->protocolState == Sta5) proposeContexts(&params);
    uint32_t total = 0;
    for (int round = 0; round < 256; round++) {
        uint8_t type;
        CONDITION cond = peekPDUType(association, DUL_BLOCKING, -1, &type);
        if (cond != DUL_NORMAL) break;
        cond = PRV_StateMachine(nullptr, association, DULPRV_eventOfPDU(type),
                                association->protocolState, &params);
        if (cond != DUL_PDATA_ARRIVED) break;
        DUL_Pdv pdv;
        while (DUL_NextPDV(&association, &pdv) == DUL_NORMAL) {
            const auto* p = static_cast<const uint8_t*>(pdv.data);
            check(p >= association->receiveBuffer &&
                  p + pdv.length <= association->receiveBuffer + association->bufferLength);
            total += pdv.length;
        }
    }
    check(total <= size);
    check(DULPRV_buffered(association) <= association->readCapacity);
    DUL_FreeParameterLists(&params);
    DUL_DropAssociation(&association);
    DULPRV_recv = realRecv;
    DULPRV_poll = realPoll;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUL_PDU_HEAD) return 0;
    auto bytes = std::as_bytes(std::span(data, size));
    uint32_t n = static_cast<uint32_t>(size - DUL_PDU_HEAD);

    DUL_AssociationParameters acceptor;
    DUL_InitParameters(&acceptor);
    uint32_t sendLimit = 0;
    {
        PRV_OwnedAssociatePDU assoc;
        if (parseAssociate(bytes, n, assoc.get()) == DUL_NORMAL &&
            DULPRV_convertAssociateRQ(assoc.get(), &acceptor, &sendLimit, "fuzz") == DUL_NORMAL)
            roundTrip(&acceptor);
    }
    DUL_FreeParameterLists(&acceptor);

    DUL_AssociationParameters requestor;
    DUL_InitParameters(&requestor);
    proposeContexts(&requestor);
    {
        PRV_OwnedAssociatePDU assoc;
        if (parseAssociate(bytes, n, assoc.get()) == DUL_NORMAL)
            DULPRV_convertAssociateAC(assoc.get(), &requestor, &sendLimit);
    }
    DUL_FreeParameterLists(&requestor);

    // The first byte picks the reader's state and the piece sizes; the
    // rest is the stream.
    if (size > 1) readAsStream(data[0], data + 1, size - 1);
    COND_PopCondition(1);
    return 0;
}
