// The acceptor's side of one C-FIND or C-MOVE request (and, later, C-GET):
// the identifier is received and its level checked, then the callback fills
// one response after another while a cancel from the peer is polled for.
// Every request is answered, a refused one with a failure status.
#pragma once

#include "srv/srvprivate.h"

// Where an acceptor kind differs from the others; the loop below is the same.
template <class Request, class Response> struct SRVPRV_AnswerKind {
    MSG_Type responseType;
    DCM_Object Response::*data; // the member that carries the response's data set
    uint32_t classBit;          // the conditional bits of classUID and errorComment
    uint32_t commentBit;
    const char* requestType; // in parameter texts: "FIND Request"
    const char* service;     // in warnings: "C-FIND"
    const char* routine;
    // The level as the kind reads it (level holds SRVPRV_LEVEL_SIZE + 1);
    // SRV_QUERY_LEVEL_MISSING or SRV_ILLEGAL_QUERY_LEVEL (pushed) refuse it.
    CONDITION (*readLevel)(Request* request, char* level);
    // Makes the response ready for the first call; false refuses the request.
    bool (*prepare)(const Request* request, Response* response, const char* level);
    // C-FIND: a pending response carries a match and the final one none.
    // C-MOVE: a pending response carries none; the final one may (the
    // failed instances).
    bool pendingCarriesData;
    // After a callback failure the last response goes out without its data
    // set (C-FIND) or as the callback left it (C-MOVE).
    bool failureDropsData;
    // The response's data set ends with the exchange (C-FIND) or stays with
    // the caller's response record (C-MOVE).
    bool closeData;
    // Printed with the SRV trace on before the warning of each odd
    // combination the kind can meet (null where it cannot).
    const char* pendingWithoutDataTrace;
    const char* pendingWithDataTrace;
    const char* finalWithDataTrace;
};

// C-MOVE and C-GET responses start with zero counts, which go out only when
// the callback sets their bits, and a data set object of their own.
inline bool SRVPRV_PrepareRetrieve(MSG_CMoveRsp* response) {
    response->remainingSubOperations = 0;
    response->completedSubOperations = 0;
    response->failedSubOperations = 0;
    response->warningSubOperations = 0;
    response->conditionalFields = MSG_K_C_MOVE_CLASSUID;
    response->dataSet = nullptr;
    return DCM_CreateObject(&response->dataSet, 0) == DCM_NORMAL;
}

// The acceptor's callback and response record; on a fault the request is
// freed and the fault pushed.
template <class Request, class Callback, class Response>
CONDITION SRVPRV_CheckResponder(Request** request, Callback callback, const Response* response,
                                MSG_Type expected, const char* requestType, const char* routine) {
    // Missing records are refused, not dereferenced.
    if (request == nullptr || *request == nullptr || response == nullptr) {
        if (request != nullptr && *request != nullptr) MSG_Free(request);
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, response == nullptr ? "response" : "request",
                           requestType, routine);
    }
    if (callback != nullptr && response->type == expected) return SRV_NORMAL;
    MSG_Free(request);
    if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, routine);
    return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", requestType, routine);
}

// A cancel from the peer for this request, or false. A cancel that names
// another message ID (one that came too late for its request) is dropped.
bool SRVPRV_CancelArrived(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          uint16_t messageID);

// The callback fills the acceptor's next response (count goes up by one). A
// cancel from the peer makes it the final one instead: the callback is told
// with count 0, the status stays cancelled and result is set.
template <class Request, class Response, class Callback>
CONDITION SRVPRV_NextResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                              Request* request, Response* response, Callback callback,
                              void* callbackCtx, const char* level, int* count, CONDITION* result) {
    if (SRVPRV_CancelArrived(association, ctx, request->messageID)) {
        *result = SRV_OPERATION_CANCELLED;
        response->status = MSG_DIMSE_CANCEL;
        callback(request, response, 0, ctx->abstractSyntax, level, callbackCtx);
        response->status = MSG_DIMSE_CANCEL;
        response->messageIDRespondedTo = request->messageID;
        response->dataSetType = MSG_DATASET_NONE;
        return SRV_NORMAL;
    }
    response->dataSetType = MSG_DATASET_NONE;
    response->status = MSG_DIMSE_NOT_SET;
    return callback(request, response, ++*count, ctx->abstractSyntax, level, callbackCtx);
}

// Sends the acceptor's response under the request's class UID, with its data
// set when it has one; every failure is the send's (nothing pushed here).
template <class Response>
CONDITION SRVPRV_SendResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                              Response* response, DCM_Object Response::*data, const char* classUID,
                              uint32_t classField, const char* routine) {
    response->conditionalFields |= classField;
    std::snprintf(response->classUID, sizeof response->classUID, "%s", classUID);
    DCM_Object* dataSet = response->dataSetType != MSG_DATASET_NONE ? &(response->*data) : nullptr;
    return SRVPRV_SendMessage(association, ctx, response, dataSet, nullptr, routine);
}

// Answers a request that cannot be served with a failure status and a
// comment, without a data set.
template <class Response>
CONDITION SRVPRV_Refuse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                        uint16_t messageID, Response* response, DCM_Object Response::*data,
                        uint32_t classBit, uint32_t commentBit, const char* classUID,
                        uint16_t status, const char* comment, const char* routine) {
    response->messageIDRespondedTo = messageID;
    response->status = status;
    response->dataSetType = MSG_DATASET_NONE;
    response->conditionalFields = commentBit;
    std::snprintf(response->errorComment, sizeof response->errorComment, "%s", comment);
    return SRVPRV_SendResponse(association, ctx, response, data, classUID, classBit, routine);
}

// Checks the status and data set type the callback left; false when the
// status is unknown (pushed).
template <class Request, class Response>
bool SRVPRV_CheckAnswer(const SRVPRV_AnswerKind<Request, Response>& kind, const Response* response,
                        bool* done, CONDITION* result) {
    bool pending = false;
    if (!SRVPRV_Pending(response->status, kind.responseType, &pending)) return false;
    *done = !pending;
    bool withData = response->dataSetType != MSG_DATASET_NONE;
    const char* trace = nullptr;
    if (pending && !withData && kind.pendingCarriesData)
        trace = kind.pendingWithoutDataTrace;
    else if (pending && withData && !kind.pendingCarriesData)
        trace = kind.pendingWithDataTrace;
    else if (!pending && withData && kind.pendingCarriesData)
        trace = kind.finalWithDataTrace;
    else
        return true;
    if (SRVPRV_debug) std::printf("%s", trace);
    *result =
        SRVPRV_push(SRV_SUSPICIOUS_RESPONSE, kind.service, pending ? "pending" : "not pending",
                    withData ? "not null" : "null", kind.routine);
    return true;
}

// Receives the identifier and checks its level; a request refused here is
// still answered. On failure the request is freed.
template <class Request, class Response>
CONDITION SRVPRV_OpenAnswer(const SRVPRV_AnswerKind<Request, Response>& kind,
                            DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            Request** request, Response* response, const char* classUID,
                            char* level, const char* directory) {
    Request* rq = *request;
    auto fail = [&] {
        SRVPRV_FreeRequest(request);
        return SRVPRV_push(SRV_RESPONSE_FAILED, kind.routine);
    };
    auto refuse = [&](uint16_t status, const char* comment) {
        SRVPRV_Refuse(association, ctx, rq->messageID, response, kind.data, kind.classBit,
                      kind.commentBit, classUID, status, comment, kind.routine);
        return fail();
    };
    rq->identifier = nullptr;
    bool complete = false;
    CONDITION cond = SRVPRV_ReadDataSet(association, SRVPRV_Wait{DUL_TIMED, SRV_ResponseTimeout()},
                                        directory, &rq->identifier, &complete);
    if (cond == SRV_READ_TIMEOUT || (cond == SRV_RECEIVE_FAILED && !complete)) {
        // Whatever comes next would be read as part of this identifier.
        if (cond == SRV_READ_TIMEOUT) {
            char what[48];
            std::snprintf(what, sizeof what, "%s identifier", kind.service);
            SRVPRV_push(SRV_RESPONSE_TIMEOUT, what, SRV_ResponseTimeout(), kind.routine);
        }
        SRVPRV_AbortAssociation(association);
        return fail();
    }
    if (cond != SRV_NORMAL) {
        if (complete) return refuse(MSG_DIMSE_UNABLE_TO_PROCESS, "Identifier cannot be read");
        return fail();
    }
    if (SRVPRV_debug) DCM_DumpElements(&rq->identifier, 0);
    cond = kind.readLevel(rq, level);
    if (cond == SRV_QUERY_LEVEL_MISSING)
        return refuse(MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH,
                      "Missing Query/Retrieve Level (0008,0052)");
    if (cond != SRV_NORMAL)
        return refuse(MSG_DIMSE_UNABLE_TO_PROCESS, "Unknown Query/Retrieve Level (0008,0052)");
    response->messageIDRespondedTo = rq->messageID;
    if (!kind.prepare(rq, response, level)) return fail();
    return SRV_NORMAL;
}

// One acceptor exchange: the identifier of a request that SRV_ReceiveCommand
// delivered, then one response per callback call to the final one. *request
// is freed and nulled before return.
template <class Request, class Response, class Callback>
CONDITION SRVPRV_AnswerRequest(const SRVPRV_AnswerKind<Request, Response>& kind,
                               DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                               Request** request, Response* response, Callback callback,
                               void* callbackCtx, const char* directory) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    CONDITION result = SRV_NORMAL;
    CONDITION cond = SRVPRV_CheckResponder(request, callback, response, kind.responseType,
                                           kind.requestType, kind.routine);
    if (cond != SRV_NORMAL) return cond;
    char classUID[MSG_UID_SIZE];
    std::snprintf(classUID, sizeof classUID, "%s", (*request)->classUID);
    cond = SRVPRV_OpenAnswer(kind, association, ctx, request, response, classUID, level, directory);
    if (cond != SRV_NORMAL) return cond;
    Request* rq = *request;
    auto finish = [&](CONDITION returned) {
        SRVPRV_FreeRequest(request);
        if (kind.closeData && response->*kind.data != nullptr)
            DCM_CloseObject(&(response->*kind.data));
        return returned;
    };

    for (int count = 0, done = 0; !done;) {
        CONDITION reply = SRVPRV_NextResponse(association, ctx, rq, response, callback, callbackCtx,
                                              level, &count, &result);
        bool last = true;
        if (reply == SRV_NORMAL) {
            if (!SRVPRV_CheckAnswer(kind, response, &last, &result))
                return finish(SRVPRV_push(SRV_RESPONSE_FAILED, kind.routine));
        } else if (kind.failureDropsData) {
            response->dataSetType = MSG_DATASET_NONE;
        }
        done = last;
        if (SRVPRV_SendResponse(association, ctx, response, kind.data, classUID, kind.classBit,
                                kind.routine) != SRV_NORMAL)
            return finish(SRVPRV_push(SRV_RESPONSE_FAILED, kind.routine));
    }
    return finish(result);
}
