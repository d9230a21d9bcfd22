// C-FIND on either side of an association.
#include <cstdio>
#include <cstring>

#include "srv/acceptor.h"
#include "srv/requestor.h"

namespace {

// Adapts the shared request and answer loops to C-FIND by handing each a constant description with
// C-FIND's own checks. Both sides parse the query level out of the identifier into a buffer that
// the loop passes on to the callback, and both let the worklist model go without one. When
// answering, the level is read first and then copied into a fresh response identifier, which the
// callback fills for each match and the loop closes at the end.
constexpr const char* requestRoutine = "SRV_CFindRequest";
constexpr const char* responseRoutine = "SRV_CFindResponse";

// Serves both for reading the level and for writing it. The spec keeps the pointer, so level must
// outlive it, and for reading it needs room for SRVPRV_LEVEL_SIZE characters and a terminator.
DCM_ElementSpec levelSpec(char* level) {
    return DCM_ElementSpec{SRVPRV_QUERY_LEVEL, DCM_CS, "", 1, SRVPRV_LEVEL_SIZE, level};
}

// Checks the request and fills level.
CONDITION checkFindRequest(DUL_AssociationParameters* params, MSG_CFindRq* request, char* level,
                           DUL_PresentationContext** ctx) {
    if (request->type != MSG_TYPE_C_FIND_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "FIND Request", requestRoutine);
    // The query itself travels in the data set, so a find without one is refused before anything
    // is sent.
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "FIND Request", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);

    DCM_ElementSpec spec = levelSpec(level);
    if (DCM_ParseObject(&request->identifier, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL) {
        // A missing level is an error for every model but the worklist.
        if (std::strcmp(request->classUID, SRV_WORKLIST_FIND) != 0)
            return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
        // The failed parse is accepted here, so its condition must not stay on the stack beside a
        // normal return.
        COND_PopCondition(1);
        // Whatever the parse left in the buffer is dropped; an empty string stands for no level.
        level[0] = '\0';
    }
    return SRV_NORMAL;
}

constexpr SRVPRV_RequestKind<MSG_CFindRq, MSG_CFindRsp> findKind{
    .responseType = MSG_TYPE_C_FIND_RSP,
    .data = &MSG_CFindRsp::identifier,
    .everyResponseCounts = false,
    .requestType = "FIND Request",
    .service = "C-FIND",
    .routine = requestRoutine,
    .check = checkFindRequest,
};

} // namespace

CONDITION SRV_CFindRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CFindRq* request, MSG_CFindRsp* response, SRV_CFindCallback callback,
                           void* callbackCtx, const char* directory) {
    return SRVPRV_Request(findKind, association, params, request, response, callback, callbackCtx,
                          directory);
}

namespace {

// For a worklist the buffer is not touched and keeps the empty string that SRVPRV_AnswerRequest
// put there, even if the identifier has a level.
CONDITION readFindLevel(MSG_CFindRq* request, char* level) {
    // The worklist model is the one that may come without a level.
    if (std::strcmp(request->classUID, SRV_WORKLIST_FIND) == 0) return SRV_NORMAL;
    DCM_ElementSpec spec = levelSpec(level);
    // The code chosen here picks the refusal: a missing level is answered as an identifier that
    // does not match, an unknown one as unable to process.
    if (DCM_ParseObject(&request->identifier, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL)
        return SRVPRV_push(SRV_QUERY_LEVEL_MISSING, responseRoutine);
    if (!SRVPRV_KnownLevel(level))
        return SRVPRV_push(SRV_ILLEGAL_QUERY_LEVEL, level, responseRoutine);
    return SRV_NORMAL;
}

// The response's identifier, reused for every match, starts with the level.
bool prepareFind(const MSG_CFindRq* request, MSG_CFindRsp* response, const char* level) {
    // Assigned, not added, so bits left from an earlier use of the record do not go out.
    response->conditionalFields = MSG_K_C_FINDRSP_CLASSUID;
    response->identifier = nullptr;
    if (DCM_CreateObject(&response->identifier, 0) != DCM_NORMAL) return false;
    if (std::strcmp(request->classUID, SRV_WORKLIST_FIND) == 0) return true;
    DCM_ElementSpec element = levelSpec(const_cast<char*>(level));
    // Writing needs the real length, not the buffer size: "STUDY" gives 5.
    element.length = uint32_t(std::strlen(level));
    if (DCM_AddElement(&response->identifier, &element) == DCM_NORMAL) return true;
    // When this function returns false, the loop leaves before its own clean-up, so the new object
    // has to be closed here.
    DCM_CloseObject(&response->identifier);
    return false;
}

// A pending response without an identifier, or a final one with one, is reported as suspicious but
// still sent. Since closeData is set, the caller must not use the identifier after the call.
constexpr SRVPRV_AnswerKind<MSG_CFindRq, MSG_CFindRsp> findAnswer{
    .responseType = MSG_TYPE_C_FIND_RSP,
    .data = &MSG_CFindRsp::identifier,
    .classBit = MSG_K_C_FINDRSP_CLASSUID,
    .commentBit = MSG_K_C_FINDRSP_ERRORCOMMENT,
    .requestType = "FIND Request",
    .service = "C-FIND",
    .routine = responseRoutine,
    .readLevel = readFindLevel,
    .prepare = prepareFind,
    .pendingCarriesData = true,
    .failureDropsData = true,
    .closeData = true,
    .pendingWithoutDataTrace = "In SRV_CFindResponse, the response message returned by your "
                               "callback has \na status of pending and a null data set.\n",
    .pendingWithDataTrace = nullptr,
    .finalWithDataTrace = "In SRV_CFindResponse, the response message returned by your callback "
                          "has \na status of other than pending and a data set that is not "
                          "null.\n",
};

} // namespace

CONDITION SRV_CFindResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CFindRq** request, MSG_CFindRsp* response,
                            SRV_CFindCallback callback, void* callbackCtx, const char* directory) {
    return SRVPRV_AnswerRequest(findAnswer, association, ctx, request, response, callback,
                                callbackCtx, directory);
}
