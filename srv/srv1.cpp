// Service class negotiation: proposing, accepting and rejecting contexts,
// finding the accepted context of a class, and message IDs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "srv/srvprivate.h"
#include "thr/vktthread.h"

namespace {

// SOP classes this layer proposes or accepts.
constexpr const char* supportedServiceClasses[] = {
    "1.2.840.10008.1.1",
    "1.2.840.10008.5.1.4.1.1.1",
    "1.2.840.10008.5.1.4.1.1.2",
    "1.2.840.10008.5.1.1.30",
    "1.2.840.10008.5.1.1.29",
    "1.2.840.10008.5.1.4.1.1.4",
    "1.2.840.10008.5.1.4.1.1.20",
    "1.2.840.10008.5.1.4.1.1.128",
    "1.2.840.10008.5.1.4.1.1.481.2",
    "1.2.840.10008.5.1.4.1.1.481.1",
    "1.2.840.10008.5.1.4.1.1.481.5",
    "1.2.840.10008.5.1.4.1.1.481.3",
    "1.2.840.10008.5.1.4.1.1.481.4",
    "1.2.840.10008.5.1.4.1.1.481.6",
    "1.2.840.10008.5.1.4.1.1.481.7",
    "1.2.840.10008.5.1.4.1.1.7",
    "1.2.840.10008.5.1.4.1.1.9",
    "1.2.840.10008.5.1.4.1.1.10",
    "1.2.840.10008.5.1.4.1.1.8",
    "1.2.840.10008.5.1.4.1.1.11",
    "1.2.840.10008.5.1.4.1.1.129",
    "1.2.840.10008.5.1.1.27",
    "1.2.840.10008.5.1.4.1.1.6.1",
    "1.2.840.10008.5.1.4.1.1.3.1",
    "1.2.840.10008.5.1.4.1.1.12.1",
    "1.2.840.10008.5.1.4.1.1.12.2",
    "1.2.840.10008.5.1.4.1.1.1.1",
    "1.2.840.10008.5.1.4.1.1.1.1.1",
    "1.2.840.10008.5.1.4.1.1.1.2",
    "1.2.840.10008.5.1.4.1.1.1.2.1",
    "1.2.840.10008.5.1.4.1.1.1.3",
    "1.2.840.10008.5.1.4.1.1.1.3.1",
    "1.2.840.10008.5.1.4.1.1.77.1.1",
    "1.2.840.10008.5.1.4.1.1.77.1.2",
    "1.2.840.10008.5.1.4.1.1.77.1.3",
    "1.2.840.10008.5.1.4.1.1.77.1.4",
    "1.2.840.10008.5.1.4.1.1.3",
    "1.2.840.10008.5.1.4.1.1.5",
    "1.2.840.10008.5.1.4.1.1.6",
    "1.2.840.10008.5.1.4.1.1.9.1",
    "1.2.840.10008.5.1.4.1.1.9.1.1",
    "1.2.840.10008.5.1.4.1.1.12.3",
    "1.2.840.10008.5.1.4.1.2.1.1",
    "1.2.840.10008.5.1.4.1.2.1.2",
    "1.2.840.10008.5.1.4.1.2.1.3",
    "1.2.840.10008.5.1.4.1.2.2.1",
    "1.2.840.10008.5.1.4.1.2.2.2",
    "1.2.840.10008.5.1.4.1.2.2.3",
    "1.2.840.10008.5.1.4.1.2.3.1",
    "1.2.840.10008.5.1.4.1.2.3.2",
    "1.2.840.10008.5.1.4.1.2.3.3",
    "1.2.840.10008.5.1.1.9",
    "1.2.840.10008.5.1.1.18",
    "1.2.840.10008.3.1.2.1.1",
    "1.2.840.10008.3.1.2.2.1",
    "1.2.840.10008.3.1.2.1.4",
    "1.2.840.10008.3.1.2.3.1",
    "1.2.840.10008.3.1.2.5.1",
    "1.2.840.10008.3.1.2.6.1",
    "1.2.840.10008.3.1.2.5.4",
    "1.2.840.10008.3.1.2.3.2",
    "1.2.840.10008.3.1.2.5.5",
    "1.2.840.10008.1.20.1",
    "1.2.840.10008.5.1.4.31",
    "1.2.840.10008.3.1.2.3.3",
    "1.2.840.10008.5.1.4.1.1.11.1",
    "1.2.840.10008.5.1.4.1.1.88.11",
    "1.2.840.10008.5.1.4.1.1.88.22",
    "1.2.840.10008.5.1.4.1.1.88.33",
};
// Ties the count to the table at compile time. Two neighbouring UIDs with the comma between them
// lost would join into one string, and the count would drop to 68 and stop the build. Adding or
// removing a class means changing this number too.
static_assert(std::size(supportedServiceClasses) == 69);

// Detached Interpretation Management may be served by the Detached Results
// Management Meta class.
constexpr const char* interpretationClass = "1.2.840.10008.3.1.2.6.1";
// Used only as the second choice in SRVPRV_PresentationContext. It is looked for when no context
// was accepted for interpretationClass itself.
constexpr const char* resultsMetaClass = "1.2.840.10008.3.1.2.5.4";

// Context IDs are odd and 8-bit: 1, 3, ..., 255.
constexpr int maxContextID = 255;

// One counter for the whole process, shared by its associations. It is read and changed only in
// SRV_MessageIDOut, under THR_MUTEX_COUNTERS.
uint16_t messageIDCounter = 0;

// Whole strings are compared, so a UID that merely begins with a listed one does not match. The
// argument must not be null.
bool supported(const char* sopClass) {
    for (const char* uid : supportedServiceClasses)
        if (std::strcmp(uid, sopClass) == 0) return true;
    return false;
}

// First item of the list (of T, each beginning with its LST_Node) that
// matches; the list's cursor is left alone.
template <class T, class F> T* findItem(const LST_List* list, F&& match) {
    // A null list counts as an empty one. Items are visited from the head and the walk ends at the
    // first match, so a match function with side effects sees just the items up to that point;
    // requestClass relies on this.
    for (LST_Node* n = list ? list->head : nullptr; n != nullptr; n = n->next) {
        // Going through void* is right only while the node is the first member of T, so that both
        // share one address.
        T* item = static_cast<T*>(static_cast<void*>(n));
        if (match(*item)) return item;
    }
    return nullptr;
}

DUL_PresentationContext* findContext(const LST_List* list, auto&& match) {
    return findItem<DUL_PresentationContext>(list, match);
}

// Takes the address of the list pointer so that a list made here is stored in the caller's
// parameters. It stays there, empty, if a later step fails.
CONDITION ensureList(LST_List** list, const char* routine) {
    if (*list == nullptr) *list = LST_Create();
    if (*list == nullptr) return SRVPRV_push(SRV_LIST_FAILURE, routine);
    return SRV_NORMAL;
}

// A proposal's result byte is reserved: it has no answer yet.
constexpr uint8_t unanswered = 0;

// One context, offering Implicit VR Little Endian, appended to list.
CONDITION listContext(LST_List** list, int proposedRole, int acceptedRole, uint8_t contextID,
                      uint8_t result, const char* abstractSyntax, const char* acceptedSyntax,
                      const char* routine) {
    DUL_PresentationContext* ctx = nullptr;
    if (DUL_MakePresentationCtx(&ctx, proposedRole, acceptedRole, contextID, result, abstractSyntax,
                                acceptedSyntax, SRV_IMPLICIT_LITTLE, nullptr) != DUL_NORMAL)
        return SRVPRV_push(SRV_PRESENTATION_CTX_ERROR, routine);
    // On success the list holds the context. On failure nothing else refers to it, so it is freed
    // here before the condition is pushed.
    if (LST_Enqueue(list, ctx) != LST_NORMAL) {
        DUL_FreePresentationContext(&ctx);
        return SRVPRV_push(SRV_LIST_FAILURE, routine);
    }
    return SRV_NORMAL;
}

// Proposes a class at most once per association. Asking again for a listed class succeeds and
// changes nothing, so the role given the first time stands even if proposedRole now differs.
CONDITION requestClass(const char* sopClass, int proposedRole, DUL_AssociationParameters* params,
                       bool checkSupported) {
    static constexpr const char* routine = "SRV_RequestServiceClass";
    if (ensureList(&params->requestedContexts, routine) != SRV_NORMAL) return SRV_LIST_FAILURE;

    int contextID = 1;
    bool known = false;
    // Run for its side effects; the returned context is ignored. One pass looks for a duplicate
    // and works out the next free ID, adding 2 for each context seen. With three contexts listed,
    // contextID goes 1, 3, 5, 7 and the new one gets 7. This holds as long as the list is filled
    // only by this numbering.
    findContext(params->requestedContexts, [&](const DUL_PresentationContext& ctx) {
        if (std::strcmp(ctx.abstractSyntax, sopClass) == 0) known = true;
        contextID += 2;
        return known;
    });
    // Tested before the support and range checks, so repeating a proposal succeeds even when all
    // the IDs are used up. With 127 contexts listed the next ID is 255 and still fits; with 128 it
    // is 257 and a new class is refused below.
    if (known) return SRV_NORMAL;

    if (checkSupported && !supported(sopClass))
        return SRVPRV_push(SRV_UNSUPPORTED_SERVICE, sopClass, routine);
    // Past the last 8-bit odd ID the proposal cannot be numbered.
    if (contextID > maxContextID) return SRVPRV_push(SRV_PRESENTATION_CTX_ERROR, routine);

    // The accepted syntax is left as an empty string because only the answer can name one. The
    // cast loses nothing, since contextID is at most 255 here.
    return listContext(&params->requestedContexts, proposedRole, DUL_ROLE_DEFAULT,
                       uint8_t(contextID), unanswered, sopClass, "", routine);
}

// True if Implicit VR Little Endian is anywhere among the proposed syntaxes; their order does not
// matter. A null list gives false.
bool proposesImplicit(const DUL_PresentationContext* requested) {
    return findItem<DUL_TransferSyntax>(requested->proposedTransferSyntaxes,
                                        [](const DUL_TransferSyntax& ts) {
                                            return std::strcmp(ts.uid, SRV_IMPLICIT_LITTLE) == 0;
                                        }) != nullptr;
}

// The answer always names Implicit VR Little Endian, whatever the result.
CONDITION answer(const DUL_PresentationContext* requested, int acceptedRole, uint8_t result,
                 DUL_AssociationParameters* params, const char* routine) {
    // The ID, proposed role and abstract syntax are copied from the request, so that the peer can
    // match the answer to its proposal by context ID.
    return listContext(&params->acceptedContexts, requested->proposedRole, acceptedRole,
                       requested->contextID, result, requested->abstractSyntax, SRV_IMPLICIT_LITTLE,
                       routine);
}

// Answers with the refusal, then pushes why and SRV_CONTEXT_NOT_ACCEPTED
// (without a text) above it.
CONDITION refuse(const DUL_PresentationContext* requested, uint8_t result, CONDITION why,
                 DUL_AssociationParameters* params, const char* routine) {
    // The answer is listed first, because a refused context must still be answered. If that fails,
    // its own condition is returned and the reason for the refusal is not pushed.
    CONDITION cond = answer(requested, DUL_ROLE_DEFAULT, result, params, routine);
    if (cond != SRV_NORMAL) return cond;
    SRVPRV_push(why, requested->abstractSyntax, routine);
    const char* noText = nullptr;
    return COND_PushCondition(SRV_CONTEXT_NOT_ACCEPTED, noText);
}

// Does not return. Without the mutex two threads could be given the same message ID, so the
// process ends after the condition stack and the text are written out.
void exitOnMutexFailure(const char* text) {
    COND_DumpConditions();
    std::fputs(text, stderr);
    std::exit(1);
}

} // namespace

bool SRVPRV_SupportedClass(const char* sopClass) {
    return supported(sopClass);
}

CONDITION SRV_RequestServiceClass(const char* sopClass, int proposedRole,
                                  DUL_AssociationParameters* params) {
    return requestClass(sopClass, proposedRole, params, true);
}

CONDITION SRV_RequestAnyServiceClass(const char* sopClass, int proposedRole,
                                     DUL_AssociationParameters* params) {
    return requestClass(sopClass, proposedRole, params, false);
}

// Adds an answer to acceptedContexts for a refusal as well as for an acceptance. The return value
// tells them apart: SRV_NORMAL means accepted, SRV_CONTEXT_NOT_ACCEPTED means a refusal was
// listed, and another condition means that no answer was added.
CONDITION SRV_AcceptServiceClass(const DUL_PresentationContext* requested, int acceptedRole,
                                 DUL_AssociationParameters* params) {
    static constexpr const char* routine = "SRV_AcceptServiceClass";
    if (ensureList(&params->acceptedContexts, routine) != SRV_NORMAL) return SRV_LIST_FAILURE;

    if (!supported(requested->abstractSyntax))
        return refuse(requested, DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED,
                      SRV_UNSUPPORTED_SERVICE, params, routine);
    const LST_List* syntaxes = requested->proposedTransferSyntaxes;
    // A request with no transfer syntaxes at all is treated as an error, not a refusal: a
    // condition is pushed but no answer is listed. An unsupported class has already been refused
    // by then, whatever its syntaxes.
    if (syntaxes == nullptr || syntaxes->head == nullptr)
        return SRVPRV_push(SRV_LIST_FAILURE, routine);
    if (proposesImplicit(requested))
        return answer(requested, acceptedRole, DUL_PRESENTATION_ACCEPT, params, routine);
    return refuse(requested, DUL_PRESENTATION_TRANSFER_SYNTAXES_NOT_SUPPORTED,
                  SRV_NO_TRANSFER_SYNTAX, params, routine);
}

CONDITION SRV_RejectServiceClass(const DUL_PresentationContext* requested, uint8_t result,
                                 DUL_AssociationParameters* params) {
    static constexpr const char* routine = "SRV_RejectServiceClass";
    if (ensureList(&params->acceptedContexts, routine) != SRV_NORMAL) return SRV_LIST_FAILURE;
    // The result goes into the answer as given, and neither the class nor the transfer syntaxes
    // are looked at. Unlike a refusal in SRV_AcceptServiceClass, this returns SRV_NORMAL once the
    // answer is listed.
    return answer(requested, DUL_ROLE_DEFAULT, result, params, routine);
}

uint16_t SRV_MessageIDOut(void) {
    if (THR_ObtainMutex(THR_MUTEX_COUNTERS) != THR_NORMAL)
        exitOnMutexFailure(" SRV_MessageIDOut unable to obtain mutex, exiting\n");
    // The new value is copied while the mutex is held, so another thread's increment cannot change
    // what this call returns. The first ID is 1; after 65535 the 16-bit counter goes on from 0.
    uint16_t id = ++messageIDCounter;
    if (THR_ReleaseMutex(THR_MUTEX_COUNTERS) != THR_NORMAL)
        exitOnMutexFailure(" SRV_MessageIDOut unable to release mutex, exiting\n");
    return id;
}

// Returns a pointer into params->acceptedContexts, not a copy, so the list keeps ownership. Null
// means that the class has no accepted context.
DUL_PresentationContext* SRVPRV_PresentationContext(const DUL_AssociationParameters* params,
                                                    const char* abstractSyntax) {
    auto accepted = [&](const char* uid) {
        return findContext(params->acceptedContexts, [uid](const DUL_PresentationContext& ctx) {
            // acceptedContexts holds refusals too, so finding the class is not enough; the result
            // must also be an acceptance.
            return ctx.result == DUL_PRESENTATION_ACCEPT &&
                   std::strcmp(ctx.abstractSyntax, uid) == 0;
        });
    };
    DUL_PresentationContext* ctx = accepted(abstractSyntax);
    // The class's own context wins if it was accepted. The Meta class stands in for this one class
    // only, not for others.
    if (ctx == nullptr && std::strcmp(abstractSyntax, interpretationClass) == 0)
        ctx = accepted(resultsMetaClass);
    return ctx;
}
