// Presentation contexts, default parameters, freeing the context lists and
// the trace switch.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dul/dulcond.h"
#include "dul/dulstructures.h"

// Builds and frees the presentation context records that association parameters carry, supplies
// the default parameters, and holds the trace flags and the allocation hook.
// DUL_MakePresentationCtx fills one record and its own list of transfer syntaxes;
// DUL_FreePresentationContext releases both, and the list routines apply it to each queued
// context. Fresh parameters must go through DUL_InitParameters before their lists are freed, since
// freeing reads both list pointers.
std::atomic<bool> DULPRV_protocolTrace{false};
std::atomic<bool> DULPRV_stateMachineTrace{false};
std::atomic<bool> DULPRV_parserTrace{false};
std::atomic<bool> DULPRV_constructTrace{false};

// The captureless lambda converts to a plain function pointer, so another allocator with the same
// signature can be assigned at run time.
void* (*DULPRV_calloc)(size_t, size_t) = [](size_t count, size_t size) {
    return std::calloc(count, size);
};

namespace {

constexpr DUL_AssociationParameters defaultParameters = {
    .applicationContext = "1.2.840.10008.3.1.1.1",
    .callingTitle = "Calling AP Title",
    .calledTitle = "Called AP Title",
    .respondingTitle = "",
    .maxPDU = 16384,
    .rejectResult = 0,
    .rejectSource = 0,
    .rejectReason = 0,
    .callingAddress = "localhost",
    .calledAddress = "localhost:104",
    .requestedContexts = nullptr,
    .acceptedContexts = nullptr,
    .requestorClassUID = "1.2.999.7.2.3.1995.2.11.3",
    .requestorVersion = "HOVVKT12MAY2000",
    .acceptorClassUID = "",
    .acceptorVersion = "",
    .peerMaxPDU = 0,
};

// Copies a caller's UID; null counts as empty, a longer one is refused
// rather than cut into a different UID.
template <size_t N> CONDITION copyUID(char (&out)[N], const char* uid) {
    if (uid == nullptr) uid = "";
    size_t n = strnlen(uid, N);
    // The scan stops at N, so n == N means no terminator was found in time. With N = 65, 64
    // characters fit and 65 are refused.
    if (n >= N) return DULPRV_pushIllegalServiceParameter(uid);
    std::memcpy(out, uid, n + 1);
    return DUL_NORMAL;
}

CONDITION appendTransferSyntax(LST_List** list, const char* uid) {
    const char* routine = "DUL_MakePresentationCtx";
    auto* ts = DULPRV_allocCleared<DUL_TransferSyntax>();
    if (ts == nullptr) return DULPRV_pushMallocFailed(routine, sizeof(DUL_TransferSyntax));
    CONDITION cond = copyUID(ts->uid, uid);
    if (cond == DUL_NORMAL && LST_Enqueue(list, ts) != LST_NORMAL)
        cond = DULPRV_pushListError(routine);
    // Covers both a refused UID and a failed enqueue; in either case the list does not own ts.
    if (cond != DUL_NORMAL) std::free(ts);
    return cond;
}

} // namespace

// The variable arguments are transfer syntax UIDs and must end with a null const char pointer. On
// failure *ctx may still point to a partly built record, which the caller has to free.
CONDITION DUL_MakePresentationCtx(DUL_PresentationContext** ctx, int proposedRole, int acceptedRole,
                                  uint8_t contextID, uint8_t result, const char* abstractSyntax,
                                  const char* acceptedTransferSyntax, ...) {
    const char* routine = "DUL_MakePresentationCtx";
    *ctx = DULPRV_allocCleared<DUL_PresentationContext>();
    if (*ctx == nullptr) return DULPRV_pushMallocFailed(routine, sizeof(DUL_PresentationContext));
    DUL_PresentationContext* pc = *ctx;
    // Kept in the record at once, so that a partly built one can be freed.
    pc->proposedTransferSyntaxes = LST_Create();
    if (pc->proposedTransferSyntaxes == nullptr) return DULPRV_pushListCreateFailed(routine);
    pc->contextID = contextID;
    pc->result = result;
    pc->proposedRole = proposedRole;
    pc->acceptedRole = acceptedRole;
    CONDITION cond = copyUID(pc->abstractSyntax, abstractSyntax);
    if (cond == DUL_NORMAL) cond = copyUID(pc->acceptedTransferSyntax, acceptedTransferSyntax);

    va_list args;
    va_start(args, acceptedTransferSyntax);
    while (cond == DUL_NORMAL) {
        const char* uid = va_arg(args, const char*);
        if (uid == nullptr) break;
        // An empty string is skipped and does not end the list; only null does.
        if (*uid != '\0') cond = appendTransferSyntax(&pc->proposedTransferSyntaxes, uid);
    }
    va_end(args);
    return cond;
}

// Overwrites both list pointers with null, so lists that params already holds must be freed first.
void DUL_InitParameters(DUL_AssociationParameters* params) {
    *params = defaultParameters;
}

void DULPRV_freeItems(LST_List** list) {
    if (*list == nullptr) return;
    while (void* item = LST_Dequeue(list))
        std::free(item);
    LST_Destroy(list);
}

CONDITION DUL_FreePresentationContext(DUL_PresentationContext** ctx) {
    if (ctx == nullptr || *ctx == nullptr) return DUL_NORMAL;
    DULPRV_freeItems(&(*ctx)->proposedTransferSyntaxes);
    std::free(*ctx);
    *ctx = nullptr;
    return DUL_NORMAL;
}

// DULPRV_freeItems would not do here: each context owns a list of its own, which a plain free
// would leak.
CONDITION freePresentationContextList(LST_List** list) {
    if (*list == nullptr) return DUL_NORMAL;
    while (void* p = LST_Dequeue(list)) {
        auto* ctx = static_cast<DUL_PresentationContext*>(p);
        DUL_FreePresentationContext(&ctx);
    }
    LST_Destroy(list);
    return DUL_NORMAL;
}

CONDITION DUL_FreeParameterLists(DUL_AssociationParameters* params) {
    freePresentationContextList(&params->requestedContexts);
    freePresentationContextList(&params->acceptedContexts);
    return DUL_NORMAL;
}

// One flag drives all four traces; any nonzero value turns them on.
void DUL_SetDebug(int flag) {
    bool on = flag != 0;
    DULPRV_protocolTrace = on;
    DULPRV_stateMachineTrace = on;
    DULPRV_parserTrace = on;
    DULPRV_constructTrace = on;
}
