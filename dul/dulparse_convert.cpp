// Conversions of a parsed A-ASSOCIATE-RQ or -AC into the caller's
// association parameters and presentation contexts.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dul/dulcond.h"
#include "dul/dulstructures.h"

namespace {

using ContextPtr = std::unique_ptr<DUL_PresentationContext, void (*)(DUL_PresentationContext*)>;

// Adapts DUL_FreePresentationContext, which takes a pointer to a pointer, to the one-argument
// deleter of ContextPtr. It also frees the record's proposed transfer syntaxes. Only the local
// copy of the pointer is nulled.
void freeContext(DUL_PresentationContext* ctx) {
    DUL_FreePresentationContext(&ctx);
}

// The result is null when allocation fails, so callers test it before use. A null unique_ptr never
// runs its deleter.
ContextPtr newContext() {
    return {DULPRV_allocCleared<DUL_PresentationContext>(), freeContext};
}

// The parser keeps no value longer than its destination holds; the bound
// is only a second guard.
template <size_t N> void copyText(char (&out)[N], const char* text) {
    // Reads at most N - 1 bytes, which leaves room for the terminator: with N = 17, a 20-character
    // text is cut to 16 characters plus the zero.
    size_t n = strnlen(text, N - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The role a peer's role items give for one abstract syntax.
int roleFor(const char* abstractSyntax, LST_List* roles) {
    const PRV_SCUSCPRole* match = nullptr;
    DULPRV_forEach<PRV_SCUSCPRole>(roles, [&](const PRV_SCUSCPRole& role) {
        // The walk has no early exit, so the null test makes the first item for a UID win and
        // later duplicates are ignored.
        if (match == nullptr && std::strcmp(role.SOPClassUID, abstractSyntax) == 0) match = &role;
    });
    if (match == nullptr) return DUL_ROLE_DEFAULT;
    if (match->SCURole == match->SCPRole) return DUL_ROLE_SCUSCP;
    // The two flags differ from here on: SCU 1 with SCP 0 gives DUL_ROLE_SCU, SCU 0 with SCP 1
    // gives DUL_ROLE_SCP.
    if (match->SCURole == 1) return DUL_ROLE_SCU;
    return DUL_ROLE_SCP;
}

CONDITION pushTSCount(int count) {
    return COND_PushCondition(DUL_ILLEGAL_TS_COUNT, DUL_Message(DUL_ILLEGAL_TS_COUNT), count);
}

// A list that a conversion fills; one left from an earlier association is
// freed rather than lost.
CONDITION freshList(LST_List** list, const char* routine) {
    // Reads the old pointer, so *list must be null or a valid list; parameters have to be
    // initialised before their first conversion.
    freePresentationContextList(list);
    *list = LST_Create();
    if (*list == nullptr) return DULPRV_pushListCreateFailed(routine);
    return DUL_NORMAL;
}

// Builds one requested context and appends it to *out. Until the enqueue succeeds ctx owns the
// record, so each early return frees it together with the transfer syntaxes queued so far.
CONDITION translateOne(const PRV_PresentationContextItem& item, LST_List* roles, LST_List** out) {
    const char* routine = "translatePresentationContextList";
    ContextPtr ctx = newContext();
    if (!ctx) return DULPRV_pushMallocFailed(routine, sizeof(DUL_PresentationContext));
    ctx->proposedTransferSyntaxes = LST_Create();
    if (ctx->proposedTransferSyntaxes == nullptr) return DULPRV_pushListCreateFailed(routine);
    ctx->contextID = item.contextID;
    copyText(ctx->abstractSyntax, item.abstractSyntax.data);
    ctx->acceptedRole = DUL_ROLE_DEFAULT;
    // Looks the role up by the copied UID, so the copy above has to come first.
    ctx->proposedRole = roleFor(ctx->abstractSyntax, roles);

    LST_List* parsed = item.transferSyntaxList;
    // A proposed context needs at least one transfer syntax; a missing list and an empty one are
    // both reported as a count of 0.
    if (parsed == nullptr || LST_Count(&parsed) == 0) return pushTSCount(0);
    CONDITION cond = DUL_NORMAL;
    DULPRV_forEach<PRV_UIDItem>(parsed, [&](const PRV_UIDItem& uid) {
        // After a failure the remaining items are passed over, which keeps the first condition as
        // the result.
        if (cond != DUL_NORMAL) return;
        auto* ts = DULPRV_allocCleared<DUL_TransferSyntax>();
        if (ts == nullptr) {
            cond = DULPRV_pushMallocFailed(routine, sizeof(DUL_TransferSyntax));
            return;
        }
        copyText(ts->uid, uid.data);
        if (LST_Enqueue(&ctx->proposedTransferSyntaxes, ts) != LST_NORMAL) {
            // The list did not take ts, so nothing else would free it; the entries queued before
            // it go with ctx.
            std::free(ts);
            cond = DULPRV_pushListError(routine);
        }
    });
    if (cond != DUL_NORMAL) return cond;
    if (LST_Enqueue(out, ctx.get()) != LST_NORMAL) return DULPRV_pushListError(routine);
    // The list holds the record now. Without the release, the deleter would free it while *out
    // still points to it.
    ctx.release();
    return DUL_NORMAL;
}

// Returns a pointer into the caller's own list, valid only while that list lives, or null when no
// requested context has this ID. The first of several equal IDs wins.
const DUL_PresentationContext* findRequested(const DUL_AssociationParameters& params, uint8_t id) {
    const DUL_PresentationContext* found = nullptr;
    DULPRV_forEach<DUL_PresentationContext>(params.requestedContexts,
                                            [&](const DUL_PresentationContext& ctx) {
                                                if (found == nullptr && ctx.contextID == id)
                                                    found = &ctx;
                                            });
    return found;
}

CONDITION acceptOne(const PRV_PresentationContextItem& item, LST_List* roles,
                    DUL_AssociationParameters* params) {
    const char* routine = "AE_3_AssociateConfirmationAccept";
    ContextPtr ctx = newContext();
    if (!ctx) return DULPRV_pushMallocFailed(routine, sizeof(DUL_PresentationContext));
    ctx->result = item.result;
    ctx->contextID = item.contextID;
    // The abstract syntax and proposed role are taken from our own request, matched by context ID,
    // and not from the peer's item.
    if (const DUL_PresentationContext* requested = findRequested(*params, item.contextID)) {
        copyText(ctx->abstractSyntax, requested->abstractSyntax);
        ctx->proposedRole = requested->proposedRole;
    }
    // Has to follow the copy of the abstract syntax, which is the key for the role lookup.
    ctx->acceptedRole = roleFor(ctx->abstractSyntax, roles);

    LST_List* parsed = item.transferSyntaxList;
    if (parsed == nullptr) return pushTSCount(0);
    int count = LST_Count(&parsed);
    // An accepted context must name exactly one transfer syntax, so two are refused with a count
    // of 2. Other results may carry none or several.
    if (item.result == DUL_PRESENTATION_ACCEPT && count != 1) return pushTSCount(count);
    if (count > 0)
        copyText(ctx->acceptedTransferSyntax, static_cast<PRV_UIDItem*>(LST_Head(&parsed))->data);
    if (LST_Enqueue(&params->acceptedContexts, ctx.get()) != LST_NORMAL)
        return DULPRV_pushListError(routine);
    // Ownership has passed to acceptedContexts, as in translateOne.
    ctx.release();
    return DUL_NORMAL;
}

void setSendLimit(const PRV_AssociatePDU& assoc, DUL_AssociationParameters* params,
                  uint32_t* sendLimit) {
    params->peerMaxPDU = static_cast<int32_t>(assoc.userInfo.maxLength.maxLength);
    // A caller that only decodes a request has no send limit to set and passes null.
    if (sendLimit != nullptr) *sendLimit = assoc.userInfo.maxLength.maxLength;
}

} // namespace

// Appends to *out without emptying it first. After a failure the contexts translated so far stay
// in *out, and freeing them is left to the caller.
CONDITION translatePresentationContextList(LST_List** items, LST_List** roles, LST_List** out) {
    CONDITION cond = DUL_NORMAL;
    DULPRV_forEach<PRV_PresentationContextItem>(*items,
                                                [&](const PRV_PresentationContextItem& item) {
                                                    if (cond == DUL_NORMAL)
                                                        cond = translateOne(item, *roles, out);
                                                });
    return cond;
}

// A failure leaves params partly filled: the titles are already overwritten and requestedContexts
// may hold the contexts before the bad one. The send limit is written only once all contexts have
// been translated.
CONDITION DULPRV_convertAssociateRQ(PRV_AssociatePDU* assoc, DUL_AssociationParameters* params,
                                    uint32_t* sendLimit, const char* routine) {
    copyText(params->calledTitle, assoc->calledAPTitle);
    copyText(params->callingTitle, assoc->callingAPTitle);
    copyText(params->applicationContext, assoc->applicationContext.data);

    CONDITION cond = freshList(&params->requestedContexts, routine);
    if (cond != DUL_NORMAL) return cond;
    cond = translatePresentationContextList(
        &assoc->presentationCtxList, &assoc->userInfo.SCUSCPRoleList, &params->requestedContexts);
    // The specific condition was pushed by translateOne; this one goes on top of it and is what
    // the caller gets back.
    if (cond != DUL_NORMAL)
        return COND_PushCondition(DUL_PC_TRANSLATION_FAILED, DUL_Message(DUL_PC_TRANSLATION_FAILED),
                                  routine);
    setSendLimit(*assoc, params, sendLimit);
    copyText(params->requestorClassUID, assoc->userInfo.implementationClassUID.data);
    copyText(params->requestorVersion, assoc->userInfo.implementationVersionName.data);
    return DUL_NORMAL;
}

// Needs params->requestedContexts still filled from the request, because acceptOne looks each
// answered ID up there. Only acceptedContexts is replaced.
CONDITION DULPRV_convertAssociateAC(PRV_AssociatePDU* assoc, DUL_AssociationParameters* params,
                                    uint32_t* sendLimit) {
    const char* routine = "AE_3_AssociateConfirmationAccept";
    copyText(params->respondingTitle, assoc->calledAPTitle);
    copyText(params->callingTitle, assoc->callingAPTitle);
    copyText(params->applicationContext, assoc->applicationContext.data);

    CONDITION cond = freshList(&params->acceptedContexts, routine);
    if (cond != DUL_NORMAL) return cond;
    DULPRV_forEach<PRV_PresentationContextItem>(
        assoc->presentationCtxList, [&](const PRV_PresentationContextItem& item) {
            if (cond == DUL_NORMAL) cond = acceptOne(item, assoc->userInfo.SCUSCPRoleList, params);
        });
    // Unlike the request conversion, this returns acceptOne's own condition with no further one
    // pushed.
    if (cond != DUL_NORMAL) return cond;
    setSendLimit(*assoc, params, sendLimit);
    copyText(params->acceptorClassUID, assoc->userInfo.implementationClassUID.data);
    copyText(params->acceptorVersion, assoc->userInfo.implementationVersionName.data);
    return DUL_NORMAL;
}

// Parses into a local PDU and converts from it. Strings are copied and contexts allocated
// separately, so params keeps no pointer into assoc after the return.
CONDITION DULPRV_translateAssocReq(std::span<const std::byte> pdu, uint32_t pduLength,
                                   DUL_AssociationParameters* params) {
    PRV_OwnedAssociatePDU assoc;
    CONDITION cond = parseAssociate(pdu, pduLength, assoc.get());
    if (cond == DUL_NORMAL)
        cond = DULPRV_convertAssociateRQ(assoc.get(), params, nullptr, "DULPRV_translateAssocReq");
    return cond;
}
