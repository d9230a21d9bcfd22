// C-FIND on either side of an association.
#include <cstdio>
#include <cstring>

#include "srv/requestor.h"

namespace {

constexpr const char* requestRoutine = "SRV_CFindRequest";
constexpr const char* responseRoutine = "SRV_CFindResponse";

DCM_ElementSpec levelSpec(char* level) {
    return DCM_ElementSpec{SRVPRV_QUERY_LEVEL, DCM_CS, "", 1, SRVPRV_LEVEL_SIZE, level};
}

constexpr SRVPRV_RequestKind<MSG_CFindRsp> findKind{MSG_TYPE_C_FIND_RSP, &MSG_CFindRsp::identifier,
                                                    false, "C-FIND", requestRoutine};

// Checks the request and fills level.
CONDITION checkFindRequest(DUL_AssociationParameters* params, MSG_CFindRq* request, char* level,
                           DUL_PresentationContext** ctx) {
    if (request->type != MSG_TYPE_C_FIND_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "FIND Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "FIND Request", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);

    DCM_ElementSpec spec = levelSpec(level);
    if (DCM_ParseObject(&request->identifier, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL) {
        if (std::strcmp(request->classUID, SRV_WORKLIST_FIND) != 0)
            return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
        COND_PopCondition(1);
        level[0] = '\0';
    }
    return SRV_NORMAL;
}

} // namespace

CONDITION SRV_CFindRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CFindRq* request, MSG_CFindRsp* response, SRV_CFindCallback callback,
                           void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, requestRoutine);
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = checkFindRequest(params, request, level, &ctx);
    if (cond != SRV_NORMAL) return cond;
    return SRVPRV_RunRequest(findKind, association, ctx, request, &request->identifier,
                             "FIND Request", response, callback, callbackCtx, level, directory);
}

namespace {

// Receives the request's identifier, checks its level and prepares the
// response's identifier. On failure the request is freed.
CONDITION openFindResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                           MSG_CFindRq** request, MSG_CFindRsp* response, bool worklist,
                           char* level, const char* directory) {
    MSG_CFindRq* rq = *request;
    auto fail = [&](CONDITION cause, auto... args) {
        if (cause != 0) SRVPRV_push(cause, args...);
        SRVPRV_FreeRequest(request);
        return SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine);
    };
    rq->identifier = nullptr;
    if (SRV_ReceiveDataSet(association, ctx, DUL_BLOCKING, 0, directory, &rq->identifier) !=
        SRV_NORMAL)
        return fail(0);
    if (SRVPRV_debug) DCM_DumpElements(&rq->identifier, 0);
    if (!worklist) {
        DCM_ElementSpec spec = levelSpec(level);
        if (DCM_ParseObject(&rq->identifier, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL)
            return fail(SRV_QUERY_LEVEL_MISSING, responseRoutine);
        if (!SRVPRV_KnownLevel(level)) return fail(SRV_ILLEGAL_QUERY_LEVEL, level, responseRoutine);
    }
    response->messageIDRespondedTo = rq->messageID;
    response->conditionalFields = MSG_K_C_FINDRSP_CLASSUID;
    response->identifier = nullptr;
    if (DCM_CreateObject(&response->identifier, 0) != DCM_NORMAL) return fail(0);
    if (!worklist) {
        DCM_ElementSpec element = levelSpec(level);
        element.length = uint32_t(std::strlen(level));
        if (DCM_AddElement(&response->identifier, &element) != DCM_NORMAL) {
            DCM_CloseObject(&response->identifier);
            return fail(0);
        }
    }
    return SRV_NORMAL;
}

// Checks the status and data set type the callback left; false when the
// status is unknown (pushed).
bool checkFindResponse(const MSG_CFindRsp* response, bool* done, CONDITION* result) {
    bool pending = false;
    if (!SRVPRV_Pending(response->status, MSG_TYPE_C_FIND_RSP, &pending)) return false;
    *done = !pending;
    bool withData = response->dataSetType != MSG_DATASET_NONE;
    if (pending == withData) return true;
    if (SRVPRV_debug)
        std::printf(pending ? "In SRV_CFindResponse, the response message returned by your "
                              "callback has \na status of pending and a null data set.\n"
                            : "In SRV_CFindResponse, the response message returned by your "
                              "callback has \na status of other than pending and a data set "
                              "that is not null.\n");
    *result = SRVPRV_push(SRV_SUSPICIOUS_RESPONSE, "C-FIND", pending ? "pending" : "not pending",
                          pending ? "null" : "not null", responseRoutine);
    return true;
}

} // namespace

CONDITION SRV_CFindResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CFindRq** request, MSG_CFindRsp* response,
                            SRV_CFindCallback callback, void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    CONDITION result = SRV_NORMAL;
    CONDITION cond = SRVPRV_CheckResponder(request, callback, response, MSG_TYPE_C_FIND_RSP,
                                           "FIND Request", responseRoutine);
    if (cond != SRV_NORMAL) return cond;
    char classUID[MSG_UID_SIZE];
    std::snprintf(classUID, sizeof classUID, "%s", (*request)->classUID);
    bool worklist = std::strcmp(classUID, SRV_WORKLIST_FIND) == 0;
    cond = openFindResponse(association, ctx, request, response, worklist, level, directory);
    if (cond != SRV_NORMAL) return cond;
    MSG_CFindRq* rq = *request;
    auto finish = [&](CONDITION returned) {
        SRVPRV_FreeRequest(request);
        if (response->identifier != nullptr) DCM_CloseObject(&response->identifier);
        return returned;
    };

    for (int count = 0, done = 0; !done;) {
        CONDITION reply = SRVPRV_NextResponse(association, ctx, rq, response, callback, callbackCtx,
                                              level, &count, &result);
        bool last = false;
        if (reply == SRV_NORMAL) {
            if (!checkFindResponse(response, &last, &result))
                return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
        } else {
            response->dataSetType = MSG_DATASET_NONE;
            last = true;
        }
        done = last;
        if (SRVPRV_SendResponse(association, ctx, response, &MSG_CFindRsp::identifier, classUID,
                                MSG_K_C_FINDRSP_CLASSUID, "FIND Response",
                                responseRoutine) != SRV_NORMAL)
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine));
    }
    return finish(result);
}
