// Arbitrary bytes as a received A-ASSOCIATE-RQ/AC: parse, both conversions,
// and for a request that converts, build it again and check that the bytes
// we would send parse back to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dul/dulstructures.h"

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

    COND_PopCondition(1);
    return 0;
}
