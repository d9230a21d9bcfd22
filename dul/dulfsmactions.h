// The state machine's actions: one protocol step each. Every action gets the
// next state from the table and returns the condition of its step.
#pragma once

#include "dul/dulprivate.h"

using PRV_ActionFunction = CONDITION (*)(DUL_NetworkHandle network,
                                         DUL_AssociationHandle association, int nextState,
                                         void* params);

CONDITION AE_1_TransportConnect(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_2_SendAssociateRQPDU(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_3_AssociateConfirmationAccept(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_4_AssociateConfirmationReject(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_5_TransportConnectResponse(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_6_ExamineAssociateRequest(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_7_SendAssociateAC(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AE_8_SendAssociateRJ(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION DT_1_SendPData(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION DT_2_IndicatePData(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_1_SendAAbort(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_2_CloseTransport(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_2_CloseTimeout(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_3_IndicatePeerAborted(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_4_IndicateAPAbort(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_5_StopARTIMtimer(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_6_IgnorePDU(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_7_State13SendAbort(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AA_8_UnrecognizedPDUSendAbort(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_1_SendReleaseRQ(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_2_IndicateRelease(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_3_ConfirmRelease(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_4_SendReleaseRP(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_5_StopARTIMtimer(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_6_IndicatePData(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_7_SendPDATA(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_8_IndicateARelease(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_9_SendAReleaseRP(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);
CONDITION AR_10_ConfirmRelease(DUL_NetworkHandle, DUL_AssociationHandle, int, void*);

// One cell of the state table after fillStateTable.
struct PRV_StateEntry {
    int event;
    int state;
    int action;    // PRV_NOACTION when the cell is empty
    int nextState; // -1: the action decides
    char eventName[64];
    char actionName[64];
    PRV_ActionFunction actionFunction;
};

inline constexpr int PRV_NOACTION = 29;

// Entry of (event, state); both must be in range.
const PRV_StateEntry& PRV_stateEntry(int event, int state);

// Runs a transport step only on a TCP association.
template <class Step>
CONDITION DULPRV_onTCP(const DUL_AssociationRecord* association, Step&& step) {
    if (!DULPRV_isTCP(association->networkType))
        return DULPRV_unsupportedNetwork(association->networkType);
    return step();
}

// Reads a P-DATA-TF body into the receive buffer and indexes its PDVs.
CONDITION DULPRV_readPData(DUL_AssociationRecord* association, const char* routine);
// Reads and drops the body of the PDU whose head was read (pieces of 1024).
CONDITION DULPRV_discardBody(DUL_AssociationRecord* association);
