// Abort and close actions AA 1-8.
#include <ctime>

#include "dul/dulfsmactions.h"

namespace {

// Returns the outcome of the send only; state and timer are left to the calling action, and the
// transport stays open.
CONDITION sendAbort(DUL_AssociationRecord* association, uint8_t source, uint8_t reason) {
    DUL_AbortItems items{0, source, reason};
    return DULPRV_onTCP(association, [&] { return sendAbortTCP(&items, association); });
}

// A timerStart of 0 means that the ARTIM timer is not running. The result is DUL_NORMAL whatever
// the close did.
CONDITION closeAndStop(DUL_AssociationRecord* association, int nextState) {
    association->timerStart = 0;
    closeTransport(association);
    association->protocolState = nextState;
    return DUL_NORMAL;
}

} // namespace

// Reads the head to learn the length, then skips that many bytes without storing them, so the
// PDU's size needs no buffer.
CONDITION DULPRV_discardBody(DUL_AssociationRecord* association) {
    uint8_t head[DUL_PDU_HEAD];
    uint8_t type, reserved;
    uint32_t length;
    // While the ARTIM timer runs we only wait for the close, at most its period.
    int timeout = association->timerStart != 0 ? association->releaseTimeout : association->timeout;
    CONDITION cond =
        readPDUHead(association, head, sizeof head, DUL_TIMED, timeout, &type, &reserved, &length);
    if (cond != DUL_NORMAL) return cond;
    cond = DULPRV_onTCP(association,
                        [&] { return DULPRV_skipBytes(association, length, DUL_TIMED, timeout); });
    // Done even when the skip failed, so that the reader does not keep the head of a PDU already
    // dealt with. A failed head read returns earlier and leaves the reader alone.
    resetPDUReader(association);
    return cond;
}

// Local abort, from the service user.
CONDITION AA_1_SendAAbort(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                          void*) {
    CONDITION cond = sendAbort(association, DUL_ABORT_SOURCE_USER, DUL_ABORT_REASON_NOT_SPECIFIED);
    association->protocolState = nextState;
    // Set even if the send failed: the wait for the peer's close is then still bounded, as
    // DULPRV_discardBody uses releaseTimeout while this is nonzero.
    association->timerStart = std::time(nullptr);
    return cond;
}

CONDITION AA_2_CloseTransport(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                              void*) {
    return closeAndStop(association, nextState);
}

CONDITION AA_2_CloseTimeout(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                            void*) {
    // The DUL_NORMAL of the helper is dropped on purpose of the return below: the close is the
    // same as in AA_2_CloseTransport, but the caller must learn that time ran out.
    closeAndStop(association, nextState);
    return DUL_READ_TIMEOUT;
}

CONDITION AA_3_IndicatePeerAborted(DUL_NetworkHandle, DUL_AssociationHandle association,
                                   int nextState, void*) {
    // Nothing is sent back. The action returns DUL_PEER_ABORTED even though its own work
    // succeeded, which is how the caller hears of the abort.
    closeTransport(association);
    association->protocolState = nextState;
    return DULPRV_push(DUL_PEER_ABORTED);
}

CONDITION AA_4_IndicateAPAbort(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                               void*) {
    closeTransport(association);
    association->protocolState = nextState;
    return DULPRV_push(DUL_PEER_ABORTED);
}

CONDITION AA_5_StopARTIMtimer(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                              void*) {
    // Unlike AA_2_CloseTransport, this leaves the transport alone and only clears the timer.
    association->timerStart = 0;
    association->protocolState = nextState;
    return DUL_NORMAL;
}

CONDITION AA_6_IgnorePDU(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                         void*) {
    // Stored before the read, so the state advances even if discarding the body fails.
    association->protocolState = nextState;
    return DULPRV_discardBody(association);
}

// Abort provoked by an unexpected PDU, from the service provider.
CONDITION AA_7_State13SendAbort(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                                void*) {
    // Unlike AA_1 and AA_8 this leaves timerStart as it is, so a period already running is not
    // extended by the new abort.
    CONDITION cond = sendAbort(association, DUL_ABORT_SOURCE_PROVIDER, DUL_ABORT_UNEXPECTED_PDU);
    association->protocolState = nextState;
    return cond;
}

CONDITION AA_8_UnrecognizedPDUSendAbort(DUL_NetworkHandle, DUL_AssociationHandle association,
                                        int nextState, void*) {
    CONDITION cond = sendAbort(association, DUL_ABORT_SOURCE_PROVIDER, DUL_ABORT_UNEXPECTED_PDU);
    association->protocolState = nextState;
    // Starts the ARTIM period afresh from the moment after the abort was sent, whether or not the
    // send succeeded.
    association->timerStart = std::time(nullptr);
    return cond;
}
