// C-MOVE on either side of an association. The sub-operations (the C-STOREs
// to the destination) are the acceptor application's business.
#include <cstdio>
#include <cstring>

#include "srv/srvprivate.h"

namespace {

constexpr const char* requestRoutine = "SRV_CMoveRequest";
constexpr const char* responseRoutine = "SRV_CMoveResponse";

CONDITION sendMoveRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                          MSG_CMoveRq* request, char* level, DUL_PresentationContext** ctx) {
    if (request->type != MSG_TYPE_C_MOVE_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "MOVE Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "MOVE Request", requestRoutine);
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    CONDITION cond = SRVPRV_SendMessage(association, *ctx, request, &request->identifier,
                                        "MOVE Request", requestRoutine);
    if (cond == SRV_NORMAL || cond == SRV_OBJECT_BUILD_FAILED) return cond;
    return SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine);
}

} // namespace

CONDITION SRV_CMoveRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CMoveRq* request, MSG_CMoveRsp* response, SRV_CMoveCallback callback,
                           void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, requestRoutine);
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = sendMoveRequest(association, params, request, level, &ctx);
    if (cond != SRV_NORMAL) return cond;

    bool cancelSent = false;
    for (int count = 0, done = 0; !done;) {
        uint8_t contextID = 0;
        uint16_t command = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        if (SRV_ReceiveCommand(association, params, DUL_BLOCKING, 0, &contextID, &command, &type,
                               &message) != SRV_NORMAL)
            return SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine);
        if (type != MSG_TYPE_C_MOVE_RSP) {
            SRVPRV_FreeMessage(&message);
            return SRVPRV_push(SRV_UNEXPECTED_COMMAND, unsigned(command), requestRoutine);
        }
        auto* rsp = static_cast<MSG_CMoveRsp*>(message);
        rsp->dataSet = nullptr;
        bool pending = false;
        if (!SRVPRV_Pending(rsp->status, MSG_TYPE_C_MOVE_RSP, &pending)) {
            SRVPRV_FreeMessage(&message);
            return SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine);
        }
        done = !pending;
        if (rsp->dataSetType != MSG_DATASET_NONE &&
            SRV_ReceiveDataSet(association, ctx, DUL_BLOCKING, 0, directory, &rsp->dataSet) !=
                SRV_NORMAL) {
            SRVPRV_FreeMessage(&message);
            return SRVPRV_push(SRV_REQUEST_FAILED, requestRoutine);
        }
        count++;
        cond = SRV_NORMAL;
        if (!cancelSent) {
            cond = callback(request, rsp, count, ctx->abstractSyntax, level, callbackCtx);
            if (cond == SRV_OPERATION_CANCELLED) {
                cancelSent = true;
                cond = SRVPRV_SendCancel(association, ctx, request->messageID, requestRoutine);
            } else if (cond != SRV_NORMAL) {
                done = true;
                cond = SRV_NORMAL;
            }
        }
        // The data set was the callback's to look at; it ends with this response.
        if (rsp->dataSet != nullptr) DCM_CloseObject(&rsp->dataSet);
        if (response != nullptr) {
            *response = *rsp;
            response->dataSet = nullptr;
        }
        SRVPRV_FreeMessage(&message);
        if (cond != SRV_NORMAL) return cond;
    }
    return cancelSent ? SRV_OPERATION_CANCELLED : SRV_NORMAL;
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
    if (callback == nullptr || response->type != MSG_TYPE_C_MOVE_RSP) {
        MSG_Free(request);
        if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, responseRoutine);
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "MOVE Request", responseRoutine);
    }
    char classUID[MSG_UID_SIZE];
    std::snprintf(classUID, sizeof classUID, "%s", (*request)->classUID);
    CONDITION cond = openMoveResponse(association, ctx, request, response, level, directory);
    if (cond != SRV_NORMAL) return cond;
    MSG_CMoveRq* rq = *request;
    auto finish = [&](CONDITION returned) {
        SRVPRV_FreeRequest(request);
        return returned;
    };

    for (int count = 0, done = 0; !done;) {
        uint16_t command = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* cancel = nullptr;
        CONDITION reply = SRV_NORMAL;
        if (SRV_TestForCancel(association, DUL_TIMED, 0, ctx->contextID, &command, &type,
                              &cancel) == SRV_NORMAL) {
            result = SRV_OPERATION_CANCELLED;
            response->status = 0xFE00;
            MSG_Free(&cancel);
            callback(rq, response, 0, ctx->abstractSyntax, level, callbackCtx);
            response->status = 0xFE00;
            response->messageIDRespondedTo = rq->messageID;
            response->dataSetType = MSG_DATASET_NONE;
        } else {
            response->dataSetType = MSG_DATASET_NONE;
            response->status = 0xFFFF;
            reply = callback(rq, response, ++count, ctx->abstractSyntax, level, callbackCtx);
        }
        bool last = true;
        if (reply == SRV_NORMAL && !checkMoveResponse(response, &last, &result))
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
        done = last;
        std::snprintf(response->classUID, sizeof response->classUID, "%s", classUID);
        response->conditionalFields |= MSG_K_C_MOVE_CLASSUID;
        DCM_Object* data = response->dataSetType != MSG_DATASET_NONE ? &response->dataSet : nullptr;
        if (SRVPRV_SendMessage(association, ctx, response, data, "MOVE Response",
                               responseRoutine) != SRV_NORMAL)
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
    }
    return finish(result);
}
