// C-GET on either side of an association: a retrieve whose C-STORE
// sub-operations come back on the same association, between the responses.
#include <cstdio>
#include <cstring>

#include "srv/acceptor.h"
#include "srv/requestor.h"
#include "srv/store.h"

namespace {

// Runs C-GET on both sides of one association, with the stores travelling between the get
// responses. The requesting side hands the shared request loop a handler that takes each incoming
// C-STORE, checks its context and passes the instance to the store callback. The answering side
// uses the shared answer loop, and a separate call sends one file as a C-STORE and updates the
// counts in the response. That store and count step also serves C-MOVE, which adds the originator
// to the request.
constexpr const char* requestRoutine = "SRV_CGetRequest";
constexpr const char* responseRoutine = "SRV_CGetResponse";

// Checks the request and fills level; as for a move, the level is read
// before the context is looked for.
CONDITION checkGetRequest(DUL_AssociationParameters* params, MSG_CGetRq* request, char* level,
                          DUL_PresentationContext** ctx) {
    if (request->type != MSG_TYPE_C_GET_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "GET Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "GET Request", requestRoutine);
    // No model is exempt here: a get whose identifier yields no level is refused before anything
    // is sent.
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    return SRV_NORMAL;
}

constexpr SRVPRV_RequestKind<MSG_CGetRq, MSG_CGetRsp> getKind{
    .responseType = MSG_TYPE_C_GET_RSP,
    .data = &MSG_CGetRsp::dataSet,
    .everyResponseCounts = true,
    .requestType = "GET Request",
    .service = "C-GET",
    .routine = requestRoutine,
    .check = checkGetRequest,
};

// Where the instances of the sub-operations go.
struct SubOperations {
    // The record owns none of its pointers. It lives on the stack of SRV_CGetRequest, which does
    // not return until the exchange is over.
    DUL_AssociationHandle* association;
    DUL_AssociationParameters* params;
    // Not null: SRV_CGetRequest refuses a missing store callback first.
    SRV_CStoreCallback callback;
    void* callbackCtx;
    const char* directory;
};

// Returns null when there is no list, no such ID, or an entry with that ID that was not accepted.
DUL_PresentationContext* acceptedContext(const DUL_AssociationParameters* params, uint8_t id) {
    for (LST_Node* n = params->acceptedContexts ? params->acceptedContexts->head : nullptr;
         n != nullptr; n = n->next) {
        auto* ctx = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
        // The ID alone is not enough, as an entry carries its own negotiation result.
        if (ctx->contextID == id && ctx->result == DUL_PRESENTATION_ACCEPT) return ctx;
    }
    return nullptr;
}

// A C-STORE that the peer sends while the C-GET runs. It is stored when it
// comes on a storage context that we proposed with the SCP role; on any
// other accepted context it is read past and refused.
CONDITION receiveSubOperation(void* ctx, SRVPRV_Exchange& x, uint8_t contextID, uint16_t,
                              MSG_Type type, void** message) {
    // On this return and the next the message is left in *message and nothing more is read; the
    // path below frees it.
    if (type != MSG_TYPE_C_STORE_RQ) return SRV_UNEXPECTED_COMMAND;
    auto* sub = static_cast<SubOperations*>(ctx);
    DUL_PresentationContext* storage = acceptedContext(sub->params, contextID);
    if (storage == nullptr) return SRV_UNEXPECTED_COMMAND;
    // The roles are turned round in a get: the peer sends the stores, so this side must have
    // proposed to be SCP. A storage context proposed with DUL_ROLE_SCU alone therefore makes this
    // false.
    bool ours = SRV_ValidateCommand(sub->params, contextID, MSG_CMD_C_STORE_RQ) == SRV_NORMAL &&
                (storage->proposedRole == DUL_ROLE_SCP || storage->proposedRole == DUL_ROLE_SCUSCP);
    auto* rq = static_cast<MSG_CStoreRq*>(*message);
    // Both are cleared before the dump and the receive, so neither sees a stale pointer.
    rq->fileName = nullptr;
    rq->dataSet = nullptr;
    if (SRVPRV_debug) MSG_DumpMessage(rq, stdout);
    MSG_CStoreRsp rsp{};
    // The status argument chooses between storing and refusing. Both ways go through the same
    // call, since the instance must be read off the association before the next message can be.
    CONDITION cond = SRVPRV_ReceiveInstance(
        sub->association, storage, rq, &rsp, x.wait(), sub->directory, sub->callback,
        sub->callbackCtx, ours ? MSG_DIMSE_SUCCESS : MSG_DIMSE_SOP_CLASS_NOT_SUPPORTED,
        "Not a storage context of this retrieve", requestRoutine);
    // Freed whatever the outcome, so the caller must not use the message after this call.
    SRVPRV_FreeMessage(message);
    return cond;
}

} // namespace

CONDITION SRV_CGetRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                          MSG_CGetRq* request, MSG_CGetRsp* response, SRV_CGetCallback callback,
                          void* callbackCtx, SRV_CStoreCallback storeCallback, void* storeCtx,
                          const char* directory) {
    // Checked before the request goes out, because the peer may start sending instances as soon as
    // it has it.
    if (storeCallback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, requestRoutine);
    SubOperations sub{association, params, storeCallback, storeCtx, directory};
    // Holds the address of the local record, which is valid because the request loop finishes
    // before this function returns.
    SRVPRV_Interleaved stores{receiveSubOperation, &sub};
    return SRVPRV_Request(getKind, association, params, request, response, callback, callbackCtx,
                          directory, &stores);
}

namespace {

// The two failure codes are told apart by SRVPRV_OpenAnswer, which answers the peer with a
// different status for each.
CONDITION readGetLevel(MSG_CGetRq* request, char* level) {
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_QUERY_LEVEL_MISSING, responseRoutine);
    if (!SRVPRV_KnownLevel(level))
        return SRVPRV_push(SRV_ILLEGAL_QUERY_LEVEL, level, responseRoutine);
    return SRV_NORMAL;
}

// The request and the level are not needed: unlike a find response, the data set starts empty,
// without a level.
bool prepareGet(const MSG_CGetRq*, MSG_CGetRsp* response, const char*) {
    return SRVPRV_PrepareRetrieve(response);
}

// The data set made by prepareGet is not closed by the loop and stays in the caller's response
// record. A final response may carry it without a warning, a pending one is reported but still
// sent.
constexpr SRVPRV_AnswerKind<MSG_CGetRq, MSG_CGetRsp> getAnswer{
    .responseType = MSG_TYPE_C_GET_RSP,
    .data = &MSG_CGetRsp::dataSet,
    .classBit = MSG_K_C_MOVE_CLASSUID,
    .commentBit = MSG_K_C_MOVE_ERRORCOMMENT,
    .requestType = "GET Request",
    .service = "C-GET",
    .routine = responseRoutine,
    .readLevel = readGetLevel,
    .prepare = prepareGet,
    .pendingCarriesData = false,
    .failureDropsData = false,
    .closeData = false,
    .pendingWithoutDataTrace = nullptr,
    .pendingWithDataTrace = "In SRV_CGetResponse, the response message returned by your "
                            "callback has \na status of pending and data set that is not null.\n",
    .finalWithDataTrace = nullptr,
};

// Store failures that leave the association as it was: nothing was sent.
bool refusedBeforeSending(CONDITION cond) {
    // A code belongs here only if it is returned before any byte of the store went out. Otherwise
    // the next message would go onto an association that is out of step.
    return cond == SRV_FILE_READ_FAILED || cond == SRV_NO_SERVICE_IN_ASSOCIATION ||
           cond == SRV_UNSUPPORTED_TRANSFER_SYNTAX || cond == SRV_ILLEGAL_PARAMETER ||
           cond == SRV_OBJECT_BUILD_FAILED;
}

} // namespace

CONDITION SRV_CGetResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                           MSG_CGetRq** request, MSG_CGetRsp* response, SRV_CGetCallback callback,
                           void* callbackCtx, const char* directory) {
    return SRVPRV_AnswerRequest(getAnswer, association, ctx, request, response, callback,
                                callbackCtx, directory);
}

namespace {

// Sends the file as a C-STORE and counts its outcome into the response.
CONDITION storeAndCount(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                        MSG_CStoreRq* rq, MSG_CMoveRsp* response) {
    MSG_CStoreRsp rsp{};
    // Remembered before the store, so that its conditions can be removed later without touching
    // older ones.
    int depth = SRVPRV_StackDepth();
    CONDITION cond = SRV_CStoreRequest(association, params, rq, &rsp, nullptr, nullptr);
    // The caller sets the total beforehand, as the count starts at zero. With 3 remaining, one
    // good store leaves 2 remaining and 1 completed; at zero it stays zero instead of wrapping.
    if (response->remainingSubOperations > 0) response->remainingSubOperations--;
    // All four bits are set together, so counts that are still zero go out as well.
    response->conditionalFields |= MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED |
                                   MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;
    MSG_StatusDescription status{};
    if (cond != SRV_NORMAL) {
        // Counted before the return below, so the response is right even when the association is
        // lost.
        response->failedSubOperations++;
        if (!refusedBeforeSending(cond)) return cond;
        SRVPRV_PopTo(depth); // counted as failed; the association goes on
    } else if (MSG_StatusLookup(rsp.status, MSG_TYPE_C_STORE_RSP, &status) != MSG_NORMAL) {
        // A status that the table does not know counts as a failure of this instance, and the
        // lookup's condition is removed because the retrieve goes on.
        COND_PopCondition(0);
        response->failedSubOperations++;
    } else if (status.category == MSG_STATUS_SUCCESS) {
        response->completedSubOperations++;
    } else if (status.category == MSG_STATUS_WARNING) {
        response->warningSubOperations++;
    } else {
        // Whatever is neither success nor warning counts as failed.
        response->failedSubOperations++;
    }
    // Normal means that the association can carry the next store, not that this one succeeded; the
    // counts tell that.
    return SRV_NORMAL;
}

// Fields not set here stay zero, including the conditional bits. The file name is borrowed and
// must stay valid until the store is done.
MSG_CStoreRq subOperationRequest(const char* fileName) {
    MSG_CStoreRq rq{};
    rq.type = MSG_TYPE_C_STORE_RQ;
    // Each store needs an ID of its own, distinct from that of the retrieve it belongs to.
    rq.messageID = SRV_MessageIDOut();
    rq.dataSetType = MSG_DATASET_PRESENT;
    rq.fileName = const_cast<char*>(fileName);
    return rq;
}

} // namespace

// When called from the callback of SRV_CGetResponse with its response, the new counts go out with
// the response sent after that callback.
CONDITION SRV_CGetSubOperation(DUL_AssociationHandle* association,
                               DUL_AssociationParameters* params, const char* fileName,
                               MSG_CGetRsp* response) {
    MSG_CStoreRq rq = subOperationRequest(fileName);
    return storeAndCount(association, params, &rq, response);
}

CONDITION SRV_CMoveSubOperation(DUL_AssociationHandle* association,
                                DUL_AssociationParameters* params, const char* fileName,
                                const char* originatorTitle, uint16_t originatorMessageID,
                                MSG_CMoveRsp* response) {
    MSG_CStoreRq rq = subOperationRequest(fileName);
    // A null or empty title leaves out the message ID too, since the two describe the originator
    // together.
    if (originatorTitle != nullptr && originatorTitle[0] != '\0') {
        // A title too long for the field is cut, and stays terminated.
        std::snprintf(rq.moveAETitle, sizeof rq.moveAETitle, "%s", originatorTitle);
        rq.moveMessageID = originatorMessageID;
        // Without these bits the two values would not be marked as present in the command.
        rq.conditionalFields |= MSG_K_C_STORE_MOVEAETITLE | MSG_K_C_STORE_MOVEMESSAGEID;
    }
    return storeAndCount(association, params, &rq, response);
}
