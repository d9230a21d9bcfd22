// C-MOVE on either side of an association. The sub-operations (the C-STOREs
// to the destination) are the acceptor application's business.
#include <cstdio>
#include <cstring>

#include "srv/acceptor.h"
#include "srv/requestor.h"

namespace {

// Plugs C-MOVE into the request and answer routines shared with the other services. Each side
// fills one constant table with message types, texts and hooks, and its public function only
// passes that table on. When requesting, the check hook runs before anything is sent, and the
// level and context it finds serve the response loop and the callback. When answering, the table
// supplies a level hook and a prepare hook instead.
constexpr const char* requestRoutine = "SRV_CMoveRequest";
constexpr const char* responseRoutine = "SRV_CMoveResponse";

// Checks the request and fills level; the level is read before the context
// is looked for.
CONDITION checkMoveRequest(DUL_AssociationParameters* params, MSG_CMoveRq* request, char* level,
                           DUL_PresentationContext** ctx) {
    // The order decides what the caller hears when several things are wrong: a wrong type hides a
    // missing identifier, which hides an unreadable level.
    if (request->type != MSG_TYPE_C_MOVE_RQ)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "type", "MOVE Request", requestRoutine);
    if (request->dataSetType == MSG_DATASET_NONE)
        return SRVPRV_push(SRV_ILLEGAL_PARAMETER, "dataSetType", "MOVE Request", requestRoutine);
    // Only the presence of a level is checked here. An unknown word still goes to the peer, while
    // the answering side below refuses it.
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "Query Identifier", requestRoutine);
    *ctx = SRVPRV_PresentationContext(params, request->classUID);
    if (*ctx == nullptr) return SRVPRV_push(SRV_NO_SERVICE_IN_ASSOCIATION, request->classUID);
    return SRV_NORMAL;
}

// Because everyResponseCounts is set, the callback's count also grows on responses without a data
// set: three pending ones and the final one give 1, 2, 3, 4.
constexpr SRVPRV_RequestKind<MSG_CMoveRq, MSG_CMoveRsp> moveKind{
    .responseType = MSG_TYPE_C_MOVE_RSP,
    .data = &MSG_CMoveRsp::dataSet,
    .everyResponseCounts = true,
    .requestType = "MOVE Request",
    .service = "C-MOVE",
    .routine = requestRoutine,
    .check = checkMoveRequest,
};

} // namespace

CONDITION SRV_CMoveRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CMoveRq* request, MSG_CMoveRsp* response, SRV_CMoveCallback callback,
                           void* callbackCtx, const char* directory) {
    // response may be null. Otherwise each response is copied into it, so after a normal end it
    // holds the final one.
    return SRVPRV_Request(moveKind, association, params, request, response, callback, callbackCtx,
                          directory);
}

namespace {

CONDITION readMoveLevel(MSG_CMoveRq* request, char* level) {
    if (SRVPRV_GetLevel(&request->identifier, level) != DCM_NORMAL)
        return SRVPRV_push(SRV_QUERY_LEVEL_MISSING, responseRoutine);
    // Runs only once a level was read, so an absent level and an unknown one give different
    // conditions.
    if (!SRVPRV_KnownLevel(level))
        return SRVPRV_push(SRV_ILLEGAL_QUERY_LEVEL, level, responseRoutine);
    return SRV_NORMAL;
}

// Adapts the shared retrieve preparation to the hook's signature; the request and the directory
// play no part in it.
bool prepareMove(const MSG_CMoveRq*, MSG_CMoveRsp* response, const char*) {
    return SRVPRV_PrepareRetrieve(response);
}

constexpr SRVPRV_AnswerKind<MSG_CMoveRq, MSG_CMoveRsp> moveAnswer{
    .responseType = MSG_TYPE_C_MOVE_RSP,
    .data = &MSG_CMoveRsp::dataSet,
    .classBit = MSG_K_C_MOVE_CLASSUID,
    .commentBit = MSG_K_C_MOVE_ERRORCOMMENT,
    .requestType = "MOVE Request",
    .service = "C-MOVE",
    .routine = responseRoutine,
    .readLevel = readMoveLevel,
    .prepare = prepareMove,
    .pendingCarriesData = false,
    .failureDropsData = false,
    .closeData = false,
    .pendingWithoutDataTrace = nullptr,
    .pendingWithDataTrace = "In SRV_CMoveResponse, the response message returned by your "
                            "callback has \na status of pending and data set that is not null.\n",
    .finalWithDataTrace = nullptr,
};

} // namespace

CONDITION SRV_CMoveResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CMoveRq** request, MSG_CMoveRsp* response,
                            SRV_CMoveCallback callback, void* callbackCtx, const char* directory) {
    return SRVPRV_AnswerRequest(moveAnswer, association, ctx, request, response, callback,
                                callbackCtx, directory);
}
