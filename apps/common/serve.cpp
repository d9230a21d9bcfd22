// The command loop of one acceptor association: C-ECHO, C-FIND, C-MOVE,
// C-GET and C-STORE answered through the service layer, everything else
// ends the association.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "apps/common/acceptor_private.h"

namespace ldpeer {
namespace {

FindAnswer unableToFind(const char* why) {
    FindAnswer a;
    a.status = MSG_DIMSE_UNABLE_TO_PROCESS;
    a.errorComment = why;
    return a;
}

// The state of one C-FIND between callback calls: the provider's whole answer is kept here, and
// sent is the index of the next match to go out.
struct FindExchange {
    Provider& provider;
    const Caller& caller;
    FindAnswer answer;
    size_t sent = 0;
    std::vector<DCM_Tag> lastTags; // of the match sent last, removed before the next
};

CONDITION answerFind(MSG_CFindRq* rq, MSG_CFindRsp* rsp, int count, const char* sopClass,
                     const char* level, void* ctx) {
    auto* x = static_cast<FindExchange*>(ctx);
    if (count == 0) return SRV_NORMAL; // cancelled: the service layer sends the final status
    // The provider is asked once, on the first call; later calls hand out its stored answer one
    // match at a time. Two matches take three calls: two pending responses, then one with the
    // final status. An exception becomes an answer without matches, so the first call is then also
    // the final one.
    if (count == 1) {
        try {
            x->answer = x->provider.find(x->caller, sopClass, level, &rq->identifier);
        } catch (const std::exception& e) {
            x->answer = unableToFind(e.what());
        }
    }
    // The identifier is one object for every response: the last match's
    // values must not show in this one.
    for (DCM_Tag tag : x->lastTags)
        if (DCM_RemoveElement(&rsp->identifier, tag) != DCM_NORMAL) COND_PopCondition(0);
    x->lastTags.clear();
    if (x->sent < x->answer.matches.size()) {
        const Attributes& match = x->answer.matches[x->sent++];
        setAttributes(&rsp->identifier, match);
        // The query level is left off the removal list, so it stays in the identifier from one
        // response to the next while the other values are taken out.
        for (const auto& [tag, value] : match)
            if (tag != kQueryLevel) x->lastTags.push_back(tag);
        rsp->status = MSG_DIMSE_PENDING;
        rsp->dataSetType = MSG_DATASET_PRESENT;
        return SRV_NORMAL;
    }
    rsp->status = x->answer.status;
    // Matches and a failure status can come together: the matches have all gone out by now, and
    // the failure ends the exchange. The comment is sent with a status other than success.
    if (x->answer.status != MSG_DIMSE_SUCCESS && !x->answer.errorComment.empty()) {
        std::snprintf(rsp->errorComment, sizeof rsp->errorComment, "%s",
                      x->answer.errorComment.c_str());
        rsp->conditionalFields |= MSG_K_C_FINDRSP_ERRORCOMMENT;
    }
    return SRV_NORMAL;
}

struct StoreExchange {
    Provider& provider;
    const Caller& caller;
};

CONDITION answerStore(MSG_CStoreRq* rq, MSG_CStoreRsp* rsp, void* ctx) {
    auto* x = static_cast<StoreExchange*>(ctx);
    try {
        // Exceptions end here and do not unwind through the service layer that calls this
        // function. The failure goes into the response as a status with a comment, and the normal
        // return says that the response is filled.
        return x->provider.store(x->caller, rq, rsp);
    } catch (const std::exception& e) {
        rsp->status = MSG_DIMSE_UNABLE_TO_PROCESS;
        std::snprintf(rsp->errorComment, sizeof rsp->errorComment, "%s", e.what());
        rsp->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
        return SRV_NORMAL;
    }
}

// Finds the context a command came in on. A context that was proposed but refused gives null, as
// does an unknown ID, and the caller aborts on null. The cast relies on the list node being at the
// start of the context structure.
DUL_PresentationContext* acceptedContext(const DUL_AssociationParameters& p, uint8_t id) {
    if (p.acceptedContexts == nullptr) return nullptr;
    for (LST_Node* n = p.acceptedContexts->head; n != nullptr; n = n->next) {
        auto* c = reinterpret_cast<DUL_PresentationContext*>(n);
        if (c->contextID == id && c->result == DUL_PRESENTATION_ACCEPT) return c;
    }
    return nullptr;
}

enum class Wait { command, idle, stopping };

// Waits in short slices, so that a stop is seen while the peer is silent.
Wait waitForCommand(DUL_AssociationHandle* a, int idleSeconds, const std::atomic<bool>& stopping) {
    // The steady clock keeps the limit unaffected by changes of the system time. The stop flag is
    // read before each slice and the limit after it, so even a limit of zero seconds waits one
    // slice and a command already there is still served.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(idleSeconds);
    for (;;) {
        if (stopping.load()) return Wait::stopping;
        CONDITION cond = DUL_WaitForData(a, 200);
        if (cond != DUL_READ_TIMEOUT) {
            if (cond != DUL_NORMAL) COND_PopCondition(0); // the read will tell what is wrong
            return Wait::command;
        }
        if (std::chrono::steady_clock::now() >= end) return Wait::idle;
    }
}

// An exchange that went as the provider answered.
bool usable(CONDITION cond) {
    // A cancelled operation and a suspicious response count as usable, since neither means that
    // the request failed or that the association is out of step.
    return cond == SRV_NORMAL || cond == SRV_OPERATION_CANCELLED || cond == SRV_SUSPICIOUS_RESPONSE;
}

void abortWith(Session& s, const char* why) {
    say("Association from %s aborted: %s\n", s.caller.callingTitle.c_str(), why);
    DUL_AbortAssociation(&s.association);
}

} // namespace

// The flush makes each line appear at once when standard output goes to a file or a pipe and would
// otherwise be buffered.
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void serveAssociation(Session& s, Provider& provider, const AcceptorOptions& options,
                      const std::atomic<bool>& stopping) {
    // Sub-operations under way break off when the acceptor stops.
    SRV_SetStopCheck(
        [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        const_cast<std::atomic<bool>*>(&stopping));
    // The check holds a pointer to the caller's flag, so it must not outlast this call. The
    // destructor removes it on each of the many returns below.
    struct Reset {
        ~Reset() { SRV_SetStopCheck(nullptr, nullptr); }
    } reset;
    for (;;) {
        Wait w = waitForCommand(&s.association, options.idleSeconds, stopping);
        if (w == Wait::stopping) return abortWith(s, "the server is stopping");
        if (w == Wait::idle) {
            char why[64];
            std::snprintf(why, sizeof why, "no command for %d seconds", options.idleSeconds);
            return abortWith(s, why);
        }
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        // The wait above ends at the first sign of data; this limit covers a peer that begins a
        // command and then stalls.
        CONDITION cond = SRV_ReceiveCommand(&s.association, &s.params, DUL_TIMED,
                                            options.idleSeconds, &id, nullptr, &type, &message);
        if (cond == SRV_PEER_REQUESTED_RELEASE) {
            COND_PopCondition(0);
            DUL_AcknowledgeRelease(&s.association);
            if (options.verbose)
                say("Association from %s released\n", s.caller.callingTitle.c_str());
            return;
        }
        // The peer has already ended the association, so there is nothing to acknowledge or abort,
        // unlike the release above.
        if (cond == SRV_PEER_ABORTED_ASSOCIATION) {
            COND_PopCondition(0);
            if (options.verbose)
                say("Association from %s aborted by the peer\n", s.caller.callingTitle.c_str());
            return;
        }
        if (cond != SRV_NORMAL) {
            COND_DumpConditions();
            return abortWith(s, "a command could not be read");
        }
        DUL_PresentationContext* ctx = acceptedContext(s.params, id);
        CONDITION done = SRV_NORMAL;
        if (ctx == nullptr) {
            // No handler takes over the message on this path, so its attribute list is freed
            // first, while the message still points to it, and then the message itself.
            MSG_FreeAttributeList(message);
            MSG_Free(&message);
            return abortWith(s, "a command on a context that was not accepted");
        }
        if (type == MSG_TYPE_C_ECHO_RQ) {
            auto* rq = static_cast<MSG_CEchoRq*>(message);
            MSG_CEchoRsp rsp{};
            rsp.type = MSG_TYPE_C_ECHO_RSP;
            done = SRV_CEchoResponse(&s.association, ctx, &rq, &rsp, nullptr, nullptr);
        } else if (type == MSG_TYPE_C_FIND_RQ) {
            auto* rq = static_cast<MSG_CFindRq*>(message);
            MSG_CFindRsp rsp{};
            rsp.type = MSG_TYPE_C_FIND_RSP;
            // A fresh exchange for each request, so that matches and removal tags of an earlier
            // query cannot show up in this one.
            FindExchange x{provider, s.caller, {}, 0, {}};
            done = SRV_CFindResponse(&s.association, ctx, &rq, &rsp, answerFind, &x, "");
        } else if (type == MSG_TYPE_C_MOVE_RQ) {
            auto* rq = static_cast<MSG_CMoveRq*>(message);
            done = answerMove(s, provider, options, ctx, &rq);
        } else if (type == MSG_TYPE_C_GET_RQ) {
            auto* rq = static_cast<MSG_CGetRq*>(message);
            done = answerGet(s, provider, options, ctx, &rq);
        } else if (type == MSG_TYPE_C_STORE_RQ) {
            auto* rq = static_cast<MSG_CStoreRq*>(message);
            MSG_CStoreRsp rsp{};
            rsp.type = MSG_TYPE_C_STORE_RSP;
            StoreExchange x{provider, s.caller};
            std::string folder;
            try {
                folder = provider.storeFolder(s.caller);
            } catch (const std::exception&) {
                folder.clear(); // the spill folder, then
            }
            done =
                SRV_CStoreResponse(&s.association, ctx, &rq, &rsp, answerStore, &x, folder.c_str());
            // A data set that broke off leaves the association gone or aborted:
            // no further read.
            if (!usable(done)) {
                COND_DumpConditions();
                say("Association from %s ended: a data set broke off\n",
                    s.caller.callingTitle.c_str());
                return;
            }
        } else if (type == MSG_TYPE_C_CANCEL_RQ) {
            // The request it names has had its final response already.
            MSG_Free(&message);
            if (options.verbose)
                say("Association from %s: late C-CANCEL ignored\n", s.caller.callingTitle.c_str());
        } else {
            MSG_FreeAttributeList(message);
            MSG_Free(&message);
            return abortWith(s, "a command this server does not serve");
        }
        // The service layer answers every request it cannot serve with a
        // failure status, or aborts the association when it cannot stay in
        // step; either way the next read tells whether to go on.
        if (!usable(done)) {
            if (options.verbose)
                say("Association from %s: a request was refused:\n", s.caller.callingTitle.c_str());
            COND_DumpConditions();
        }
        // A suspicious response passes the usable test and is therefore not dumped; its condition
        // is popped here so that it does not pile up over a long association.
        if (done == SRV_SUSPICIOUS_RESPONSE) COND_PopCondition(0);
    }
}

} // namespace ldpeer
