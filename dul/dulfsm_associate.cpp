// Association establishment actions, requestor (AE 1-4) and acceptor (AE 5-8).
#include <cstdio>

#include "dul/dulfsmactions.h"

namespace {

// Only reinterprets the pointer, nothing is copied; the buffer must outlive the span.
std::span<const std::byte> bytesOf(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const std::byte*>(p), n};
}

void flushAfterParse() {
    if (DULPRV_stateMachineTrace) std::fflush(stdout);
}

} // namespace

CONDITION AE_1_TransportConnect(DUL_NetworkHandle network, DUL_AssociationHandle association,
                                int nextState, void* params) {
    // A head left over from earlier use of this record would otherwise be taken for the start of
    // the new peer's first PDU.
    resetPDUReader(association);
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return requestAssociationTCP(network, static_cast<DUL_AssociationParameters*>(params),
                                     association);
    });
    // The state advances even when the connect failed, so callers must go by the returned
    // condition and not by the state.
    association->protocolState = nextState;
    return cond;
}

// Like AE_1, this stores nextState whatever the send returned.
CONDITION AE_2_SendAssociateRQPDU(DUL_NetworkHandle network, DUL_AssociationHandle association,
                                  int nextState, void* params) {
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return sendAssociationRQTCP(network, static_cast<DUL_AssociationParameters*>(params),
                                    association);
    });
    association->protocolState = nextState;
    return cond;
}

// Reads, parses and converts the peer's accept. The state moves on only when all three succeed; on
// any error it stays as it was and the caller decides what follows.
CONDITION AE_3_AssociateConfirmationAccept(DUL_NetworkHandle, DUL_AssociationHandle association,
                                           int nextState, void* params) {
    uint8_t buffer[DUL_ASSOCIATE_BUFFER];
    uint8_t type, reserved;
    uint32_t length;
    // The whole answer is bounded by the association limit, not only its head.
    CONDITION cond = readPDUContent(association, DUL_TIMED, association->associateTimeout, buffer,
                                    sizeof buffer, &type, &reserved, &length);
    if (cond != DUL_NORMAL) return cond;
    // The length field does not count the 6 head bytes, so they are added to dump the whole PDU.
    if (DULPRV_stateMachineTrace) dumpPDU("Associate Accept", buffer, long(length) + 6);
    // Tested before parsing, so params is untouched when another PDU arrives.
    if (type != DUL_TYPEASSOCIATEAC) return DULPRV_push(DUL_UNEXPECTED_PDU);

    PRV_OwnedAssociatePDU pdu;
    cond = parseAssociate(bytesOf(buffer, length + DUL_PDU_HEAD), length, pdu.get());
    flushAfterParse();
    // Any parse error is reported as an ill-formed PDU of this type. AE_6 instead passes the
    // parser's condition on.
    if (cond != DUL_NORMAL) return DULPRV_push(DUL_ILL_FORMED_PDU, unsigned(type));
    cond = DULPRV_convertAssociateAC(pdu.get(), static_cast<DUL_AssociationParameters*>(params),
                                     &association->sendLimit);
    if (cond != DUL_NORMAL) return cond;
    association->protocolState = nextState;
    return DUL_NORMAL;
}

// Only a 4-byte A-ASSOCIATE-RJ body is read; any other PDU in this state is
// refused before its body is stored (the caller then drops the association).
CONDITION AE_4_AssociateConfirmationReject(DUL_NetworkHandle, DUL_AssociationHandle association,
                                           int nextState, void* params) {
    uint8_t type, reserved;
    uint32_t length;
    uint8_t head[DUL_PDU_HEAD];
    CONDITION cond = readPDUHead(association, head, sizeof head, DUL_TIMED,
                                 association->associateTimeout, &type, &reserved, &length);
    if (cond != DUL_NORMAL) return cond;
    if (type != DUL_TYPEASSOCIATERJ) return DULPRV_push(DUL_UNEXPECTED_PDU);
    // The three fields read below need exactly these 4 bytes. The body stays unread, and the
    // reader is reset so that it does not keep this head.
    if (length != 4) {
        resetPDUReader(association);
        return DULPRV_push(DUL_ILL_FORMED_PDU, unsigned(type));
    }
    uint8_t body[DUL_REJECT_BUFFER];
    cond = readPDUBodyTCP(association, DUL_TIMED, association->associateTimeout, body, sizeof body,
                          &type, &reserved, &length);
    if (cond != DUL_NORMAL) return cond;
    auto* p = static_cast<DUL_AssociationParameters*>(params);
    // body[0] is reserved, matching the order in which streamRejectReleaseAbortPDU writes: a body
    // of 0, 1, 2, 3 gives result 1, source 2 and reason 3.
    p->rejectResult = body[1];
    p->rejectSource = body[2];
    p->rejectReason = body[3];
    association->protocolState = nextState;
    closeTransport(association);
    // A rejection that was read correctly still returns a condition other than DUL_NORMAL; the
    // details are in params by then.
    return DULPRV_push(DUL_ASSOCIATION_REJECTED);
}

CONDITION AE_5_TransportConnectResponse(DUL_NetworkHandle, DUL_AssociationHandle association,
                                        int nextState, void*) {
    // Nothing is read or sent here; the reader is only made ready for the request that AE_6 will
    // read.
    resetPDUReader(association);
    association->protocolState = nextState;
    return DUL_NORMAL;
}

// Ignores the table's next state and sets Sta3 itself, because the state may change only for a
// valid request or an unsupported protocol. After other errors it stays as it was.
CONDITION AE_6_ExamineAssociateRequest(DUL_NetworkHandle, DUL_AssociationHandle association, int,
                                       void* params) {
    // The timer stops as soon as the action runs, before the read and whatever the request turns
    // out to be.
    association->timerStart = 0;
    uint8_t buffer[DUL_ASSOCIATE_BUFFER];
    uint8_t type, reserved;
    uint32_t length;
    // Unlike the requestor's read in AE_3, this one is blocking and is given no time limit from
    // the association.
    CONDITION cond = readPDUContent(association, DUL_BLOCKING, -1, buffer, sizeof buffer, &type,
                                    &reserved, &length);
    if (cond != DUL_NORMAL) return cond;
    if (type != DUL_TYPEASSOCIATERQ) return DULPRV_push(DUL_UNEXPECTED_PDU);
    if (DULPRV_stateMachineTrace) dumpPDU("Associate Request", buffer, long(length) + 6);

    PRV_OwnedAssociatePDU pdu;
    cond = parseAssociate(bytesOf(buffer, length + DUL_PDU_HEAD), length, pdu.get());
    flushAfterParse();
    // The parser's condition is returned unchanged, so that the caller can tell an unsupported
    // protocol from a malformed request.
    if (cond != DUL_NORMAL) {
        // The caller answers an unsupported protocol with an A-ASSOCIATE-RJ.
        if (cond == DUL_UNSUPPORTED_PROTOCOL) association->protocolState = Sta3;
        return cond;
    }
    cond = DULPRV_convertAssociateRQ(pdu.get(), static_cast<DUL_AssociationParameters*>(params),
                                     &association->sendLimit, "AE_6_ExamineAssociateRequest");
    if (cond != DUL_NORMAL) return cond;
    association->protocolState = Sta3;
    return DUL_NORMAL;
}

// The state becomes nextState even if the reply could not be sent, so the returned condition alone
// tells whether the accept went out.
CONDITION AE_7_SendAssociateAC(DUL_NetworkHandle network, DUL_AssociationHandle association,
                               int nextState, void* params) {
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return ReplyAssociationTCP(network, static_cast<DUL_AssociationParameters*>(params),
                                   association);
    });
    association->protocolState = nextState;
    return cond;
}

// Here params must point to DUL_RejectItems, not to the association parameters that the other
// actions in this group cast it to; the void pointer hides a mix-up from the compiler.
CONDITION AE_8_SendAssociateRJ(DUL_NetworkHandle network, DUL_AssociationHandle association,
                               int nextState, void* params) {
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return sendAssociationRJTCP(network, static_cast<const DUL_RejectItems*>(params),
                                    association);
    });
    association->protocolState = nextState;
    return cond;
}
