// C-ECHO on either side of an association: one request, one response.
#include <cstdio>

#include "srv/requestor.h"

namespace {

constexpr const char* requestRoutine = "SRV_CEchoRequest";
constexpr const char* responseRoutine = "SRV_CEchoResponse";

} // namespace

CONDITION SRV_CEchoRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CEchoRq* request, MSG_CEchoRsp* response) {
    if (request == nullptr)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "request", "ECHO Request", requestRoutine);
    if (request->type != MSG_TYPE_C_ECHO_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "ECHO Request", requestRoutine);
    if (request->dataSetType != MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "ECHO Request", requestRoutine);
    DUL_PresentationContext* ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    if (SRVPRV_Exchange::stopRequested()) return SRV_OPERATION_CANCELLED;

    // There is no cancel for an echo: a stop ends the wait and the association.
    SRVPRV_Exchange x(association, ctx, request->messageID, "C-ECHO", requestRoutine, false);
    CONDITION cond =
        SRVPRV_SendRequest(association, ctx, request, nullptr, "ECHO Request", requestRoutine);
    if (cond == SRV_OBJECT_BUILD_FAILED) return cond;
    if (cond != SRV_NORMAL) return x.abort(cond);
    MSG_CEchoRsp* rsp = nullptr;
    if ((cond = x.receiveResponse(MSG_TYPE_C_ECHO_RSP, &rsp)) != SRV_NORMAL) return x.abort(cond);
    SRVPRV_Message message(rsp);
    x.expectMore(false);
    // An echo answer has no data set; one that comes anyway is read past.
    if (rsp->dataSetType != MSG_DATASET_NONE) {
        SRVPRV_Object dataSet;
        if ((cond = x.receiveDataSet(nullptr, dataSet.handle())) != SRV_NORMAL)
            return x.abort(cond);
    }
    if (response != nullptr) *response = *rsp;
    return SRV_NORMAL;
}

CONDITION SRV_CEchoResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CEchoRq** request, MSG_CEchoRsp* response,
                            SRV_CEchoCallback callback, void* callbackCtx) {
    if (request == nullptr || *request == nullptr || response == nullptr) {
        if (request != nullptr && *request != nullptr) MSG_Free(request);
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, response == nullptr ? "response" : "request",
                           "ECHO Request", responseRoutine);
    }
    if (response->type != MSG_TYPE_C_ECHO_RSP) {
        MSG_Free(request);
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "ECHO Request", responseRoutine);
    }
    MSG_CEchoRq* rq = *request;
    if (rq->dataSetType != MSG_DATASET_NONE) {
        // Read past a data set the peer should not have sent, to stay in step.
        SRVPRV_Object dataSet;
        if (SRVPRV_ReadDataSet(association, SRVPRV_Wait{DUL_TIMED, SRV_ResponseTimeout()}, nullptr,
                               dataSet.handle()) != SRV_NORMAL) {
            MSG_Free(request);
            return SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine);
        }
    }
    response->messageIDRespondedTo = rq->messageID;
    response->dataSetType = MSG_DATASET_NONE;
    response->status = MSG_DIMSE_SUCCESS;
    response->conditionalFields = MSG_K_C_ECHORSP_CLASSUID;
    std::snprintf(response->classUID, sizeof response->classUID, "%s", rq->classUID);
    if (callback != nullptr) {
        callback(rq, response, callbackCtx);
        response->dataSetType = MSG_DATASET_NONE;
    }
    MSG_Free(request);
    // As the find and move answers: a response that cannot be built pushes
    // only the failure, on top of the codec's own condition.
    if (SRVPRV_SendMessage(association, ctx, response, nullptr, nullptr, responseRoutine) !=
        SRV_NORMAL)
        return SRVPRV_push(SRV_RESPONSE_FAILED, responseRoutine);
    return SRV_NORMAL;
}
