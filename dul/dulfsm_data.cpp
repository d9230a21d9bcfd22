// Data transfer actions: sending and indicating P-DATA-TF PDUs.
#include <cstdio>

#include "dul/dulfsmactions.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Counts the PDV items of a body; false when their lengths do not tile it.
bool countPDVs(const uint8_t* body, uint32_t length, uint32_t* count) {
    uint32_t offset = 0;
    *count = 0;
    while (offset < length) {
        if (length - offset < 4) return false;
        uint32_t itemLength = be32(body + offset);
        if (itemLength < 2 || itemLength > length - offset - 4) return false;
        offset += 4 + itemLength;
        ++*count;
    }
    return true;
}

} // namespace

void DULPRV_decodePDV(uint8_t* item, DUL_Pdv* pdv) {
    pdv->length = be32(item) - 2;
    pdv->contextID = item[4];
    pdv->last = (item[5] & 0x02) ? 1 : 0;
    pdv->type = (item[5] & 0x01) ? DUL_PDV_COMMAND : DUL_PDV_DATASET;
    pdv->data = item + 6;
}

CONDITION DULPRV_readPData(DUL_AssociationRecord* association, const char* routine) {
    // The buffer is about to be overwritten: PDVs handed out before are gone.
    association->pdvCount = 0;
    association->pdvIndex = -1;
    uint8_t type, reserved;
    uint32_t length;
    CONDITION cond = readPDUBodyTCP(association, DUL_BLOCKING, -1, association->receiveBuffer,
                                    association->bufferLength, &type, &reserved, &length);
    if (cond != DUL_NORMAL) return cond;

    uint32_t count;
    if (!countPDVs(association->receiveBuffer, length, &count)) {
        std::fprintf(stderr, "PDV Lengths don't add up correctly: %d pdvs\n", int(count));
        std::fprintf(stderr, "In %s.  This probably indicates a", routine);
        std::fprintf(stderr, " malformed P DATA PDU.\n");
        return DULPRV_push(DUL_ILL_FORMED_PDU, unsigned(type));
    }
    association->pdvCount = count;
    association->pdvIndex = count > 0 ? 0 : -1;
    association->pdvPointer = association->receiveBuffer;
    if (count > 0) DULPRV_decodePDV(association->pdvPointer, &association->currentPDV);
    return DUL_PDATA_ARRIVED;
}

CONDITION DT_1_SendPData(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                         void* params) {
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return sendPDataTCP(association, static_cast<const DUL_PdvList*>(params));
    });
    association->protocolState = nextState;
    return cond;
}

CONDITION DT_2_IndicatePData(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                             void*) {
    association->protocolState = nextState;
    return DULPRV_readPData(association, "DT_2_IndicatePData");
}

// Data that crosses our release request is read like any other P-DATA-TF,
// so the caller can take its PDVs and read on to the A-RELEASE-RP.
CONDITION AR_6_IndicatePData(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                             void*) {
    association->protocolState = nextState;
    return DULPRV_readPData(association, "AR_6_IndicatePData");
}

CONDITION AR_7_SendPDATA(DUL_NetworkHandle, DUL_AssociationHandle association, int nextState,
                         void* params) {
    CONDITION cond = DULPRV_onTCP(association, [&] {
        return sendPDataTCP(association, static_cast<const DUL_PdvList*>(params));
    });
    association->protocolState = nextState;
    return cond;
}
