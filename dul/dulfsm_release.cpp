// Release actions AR 1-10 (AR 6 and AR 7 carry data and live with DT 1/2).
#include <ctime>

#include "dul/dulfsmactions.h"

CONDITION AR_1_SendReleaseRQ(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                             void*) {
    CONDITION cond = DULPRV_onTCP(association, [&] { return sendReleaseRQTCP(association); });
    association->protocolState = nextState;
    return cond;
}

// The 4-byte release bodies are consumed so that the next read starts at a
// PDU head; a release collision reads on after them.
CONDITION AR_2_IndicateRelease(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                               void*) {
    association->protocolState = nextState;
    CONDITION cond = DULPRV_discardBody(association);
    return cond == DUL_NORMAL ? DUL_PEER_REQUESTED_RELEASE : cond;
}

CONDITION AR_3_ConfirmRelease(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                              void*) {
    closeTransport(association);
    association->protocolState = nextState;
    return DUL_RELEASE_CONFIRMED;
}

CONDITION AR_4_SendReleaseRP(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                             void*) {
    CONDITION cond = DULPRV_onTCP(association, [&] { return sendReleaseRPTCP(association); });
    association->timerStart = std::time(nullptr);
    association->protocolState = nextState;
    return cond;
}

CONDITION AR_5_StopARTIMtimer(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                              void*) {
    association->timerStart = 0;
    association->protocolState = nextState;
    return DUL_NORMAL;
}

// Release collision. The side that requested the association answers first
// (state 9), the other waits for that answer (state 10). A network open for
// both functions decides by the association, or both sides would wait.
CONDITION AR_8_IndicateARelease(DUL_NetworkHandle, DUL_AssociationHandle association, int, void*) {
    bool requestor =
        association->applicationFunction == DUL_AE_REQUESTOR_BIT ||
        (association->applicationFunction != DUL_AE_ACCEPTOR_BIT && association->requestor);
    association->protocolState = requestor ? Sta9 : Sta10;
    CONDITION cond = DULPRV_discardBody(association);
    return cond == DUL_NORMAL ? DUL_PEER_REQUESTED_RELEASE : cond;
}

CONDITION AR_9_SendAReleaseRP(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                              void*) {
    CONDITION cond = DULPRV_onTCP(association, [&] { return sendReleaseRPTCP(association); });
    association->protocolState = nextState;
    return cond;
}

CONDITION AR_10_ConfirmRelease(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                               void*) {
    association->protocolState = nextState;
    CONDITION cond = DULPRV_discardBody(association);
    return cond == DUL_NORMAL ? DUL_RELEASE_CONFIRMED : cond;
}
