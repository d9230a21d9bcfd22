// C-MOVE on either side of an association. The sub-operations (the C-STOREs
// to the destination) are the acceptor application's business.
#include <cstdio>
#include <cstring>

#include "srv/requestor.h"

namespace {

constexpr const char* requestRoutine = "SRV_CMoveRequest";
constexpr const char* responseRoutine = "SRV_CMoveResponse";

constexpr SRVPRV_RequestKind<MSG_CMoveRsp> moveKind{MSG_TYPE_C_MOVE_RSP, &MSG_CMoveRsp::dataSet,
                                                    true, "C-MOVE", requestRoutine};

// Checks the request and fills level; the level is read before the context
// is looked for.
CONDITION checkMoveRequest(DUL_AssociationParameters* params, MSG_CMoveRq* request, char* level,
                           DUL_PresentationContext** ctx) {
    if (request->type != MSG_TYPE_C_MOVE_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "MOVE Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "MOVE Request", requestRoutine);
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    return SRV_NORMAL;
}

} // namespace

CONDITION SRV_CMoveRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CMoveRq* request, MSG_CMoveRsp* response, SRV_CMoveCallback callback,
                           void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, requestRoutine);
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = checkMoveRequest(params, request, level, &ctx);
    if (cond != SRV_NORMAL) return cond;
    return SRVPRV_RunRequest(moveKind, association, ctx, request, &request->identifier,
                             "MOVE Request", response, callback, callbackCtx, level, directory);
}

namespace {

// Receives the request's identifier and checks its level; on failure the
// request is freed.
CONDITION openMoveResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                           MSG_CMoveRq** request, MSG_CMoveRsp* response, char* level,
                           const char* directory) {
    MSG_CMoveRq* rq = *request;
    auto fail = [&](CONDITION cause, auto... args) {
        if (cause != 0) SRVPRV_push(cause, args...);
        SRVPRV_FreeRequest(request);
        return SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine);
    };
    response->dataSet = nullptr;
    if (DCM_CreateObject(&response->dataSet, 0) != DCM_NORMAL) return fail(0);
    rq->identifier = nullptr;
    if (SRV_ReceiveDataSet(association, ctx, DUL_BLOCKING, 0, directory, &rq->identifier) !=
        SRV_NORMAL)
        return fail(0);
    if (SRVPRV_debug) DCM_DumpElements(&rq->identifier, 0);
    if (SRVPRV_GetLevel(&rq->identifier, level) != DCM_NORMAL)
        return fail(SRV_QUERY_LEVEL_MISSING, responseRoutine);
    if (!SRVPRV_KnownLevel(level)) return fail(SRV_ILLEGAL_QUERY_LEVEL, level, responseRoutine);
    response->messageIDRespondedTo = rq->messageID;
    response->remainingSubOperations = 0;
    response->completedSubOperations = 0;
    response->failedSubOperations = 0;
    response->warningSubOperations = 0;
    response->conditionalFields = MSG_K_C_MOVE_CLASSUID;
    return SRV_NORMAL;
}

// Checks the status the callback left; false when it is unknown (pushed).
bool checkMoveResponse(const MSG_CMoveRsp* response, bool* done, CONDITION* result) {
    bool pending = false;
    if (!SRVPRV_Pending(response->status, MSG_TYPE_C_MOVE_RSP, &pending)) return false;
    *done = !pending;
    // A final response may carry the failed instances; only pending is odd.
    if (!pending || response->dataSetType == MSG_DATASET_NONE) return true;
    if (SRVPRV_debug)
        std::printf("In SRV_CMoveResponse, the response message returned by your callback has "
                    "\na status of pending and data set that is not null.\n");
    *result =
        SRVPRV_push(SRV_SUSPICIOUS_RESPONSE, "C-MOVE", "pending", "not null", responseRoutine);
    return true;
}

} // namespace

CONDITION SRV_CMoveResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CMoveRq** request, MSG_CMoveRsp* response,
                            SRV_CMoveCallback callback, void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    CONDITION result = SRV_NORMAL;
    CONDITION cond = SRVPRV_CheckResponder(request, callback, response, MSG_TYPE_C_MOVE_RSP,
                                           "MOVE Request", responseRoutine);
    if (cond != SRV_NORMAL) return cond;
    char classUID[MSG_UID_SIZE];
    std::snprintf(classUID, sizeof classUID, "%s", (*request)->classUID);
    cond = openMoveResponse(association, ctx, request, response, level, directory);
    if (cond != SRV_NORMAL) return cond;
    MSG_CMoveRq* rq = *request;
    auto finish = [&](CONDITION returned) {
        SRVPRV_FreeRequest(request);
        return returned;
    };

    for (int count = 0, done = 0; !done;) {
        CONDITION reply = SRVPRV_NextResponse(association, ctx, rq, response, callback, callbackCtx,
                                              level, &count, &result);
        bool last = true;
        if (reply == SRV_NORMAL && !checkMoveResponse(response, &last, &result))
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
        done = last;
        if (SRVPRV_SendResponse(association, ctx, response, &MSG_CMoveRsp::dataSet, classUID,
                                MSG_K_C_MOVE_CLASSUID, "MOVE Response",
                                responseRoutine) != SRV_NORMAL)
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
    }
    return finish(result);
}
