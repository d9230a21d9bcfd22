// The requestor's side of one request, shared by C-ECHO, C-FIND and C-MOVE
// (and ready for C-GET): waiting for responses within the response time-out
// while the thread's stop check is polled, the single C-CANCEL, the checks
// that a response answers this request, and the abort that follows any
// failure once the request has gone out, so an association is never left
// with responses in flight.
#pragma once

#include "srv/srvprivate.h"

class SRVPRV_Exchange;

// A command other than the awaited response that may arrive while a
// requestor waits: the C-STOREs of a C-GET, a C-CANCEL for the request a
// C-STORE sub-operation serves. SRV_NORMAL: handled (the message freed),
// go on waiting; SRV_UNEXPECTED_COMMAND (not pushed): not the handler's, the
// exchange refuses it; anything else: a failure (pushed, the message freed).
struct SRVPRV_Interleaved {
    CONDITION(*handle)
    (void* ctx, SRVPRV_Exchange& exchange, uint8_t contextID, uint16_t command, MSG_Type type,
     void** message);
    void* ctx;
};

class SRVPRV_Exchange {
  public:
    // service names the request in texts ("C-FIND"); routine is the public
    // function. Without cancel (C-ECHO) a stop ends the wait at once.
    SRVPRV_Exchange(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                    uint16_t messageID, const char* service, const char* routine,
                    bool cancellable = true);
    SRVPRV_Exchange(const SRVPRV_Exchange&) = delete;
    SRVPRV_Exchange& operator=(const SRVPRV_Exchange&) = delete;

    // The next response; SRV_NORMAL only for a record of the expected type
    // that answers this request on its context (*response then needs
    // SRVPRV_FreeMessage). Failures are pushed, time-outs as
    // SRV_RESPONSE_TIMEOUT; a stop without cancel returns
    // SRV_OPERATION_CANCELLED.
    template <class Response> CONDITION receiveResponse(MSG_Type expected, Response** response) {
        SRVPRV_Message message;
        uint16_t command = 0;
        CONDITION cond = readResponse(expected, &command, &message);
        if (cond != SRV_NORMAL) return cond;
        cond = checkAnswer(command, static_cast<Response*>(message.get())->messageIDRespondedTo);
        if (cond != SRV_NORMAL) return cond;
        *response = static_cast<Response*>(message.release());
        return SRV_NORMAL;
    }
    // The data set that follows a response.
    CONDITION receiveDataSet(const char* directory, DCM_Object* dataSet);
    // Says whether the response being read is the final one: no cancel is
    // sent for a request that has been answered in full.
    void expectMore(bool more) { more_ = more; }
    // Sends the C-CANCEL once; later calls do nothing.
    CONDITION cancel();
    // Asks the stop check between responses; a stop sends the cancel.
    CONDITION pollStop();
    bool cancelSent() const { return cancelSent_; }
    // True once the stop check asked to stop.
    bool stopped() const { return stopped_; }
    // Aborts the association, keeping the condition stack as it was, and
    // returns cond.
    CONDITION abort(CONDITION cond);

    // A stop requested before anything is sent.
    static bool stopRequested();

    // Commands that may come between the responses; null: none.
    void interleave(const SRVPRV_Interleaved* interleaved) { interleaved_ = interleaved; }
    // How the data of an interleaved command is waited for: within the
    // response time-out, with the stop check polled.
    SRVPRV_Wait wait();

  private:
    CONDITION readResponse(MSG_Type expected, uint16_t* command, SRVPRV_Message* message);
    CONDITION checkAnswer(uint16_t command, uint16_t respondedTo) const;
    CONDITION await();
    static CONDITION awaitHook(void* exchange);
    CONDITION timedOut();

    DUL_AssociationHandle* association_;
    const DUL_PresentationContext* ctx_;
    uint16_t messageID_;
    const char* service_;
    const char* routine_;
    bool cancellable_;
    bool more_ = true;
    bool cancelSent_ = false;
    bool stopped_ = false;
    bool aborted_ = false;
    uint8_t arrivedOn_ = 0;
    const SRVPRV_Interleaved* interleaved_ = nullptr;
};

// Where a requestor kind differs from the others; the loop below is the same.
template <class Request, class Response> struct SRVPRV_RequestKind {
    MSG_Type responseType;
    DCM_Object Response::*data; // the member that carries the response's data set
    // C-MOVE (and C-GET) progress: every response counts; C-FIND counts matches.
    bool everyResponseCounts;
    const char* requestType; // in texts: "FIND Request"
    const char* service;     // in texts: "C-FIND"
    const char* routine;
    // Checks the request (each kind in the order its callers know), finds
    // its context and reads its level into level (SRVPRV_LEVEL_SIZE + 1).
    CONDITION(*check)
    (DUL_AssociationParameters* params, Request* request, char* level,
     DUL_PresentationContext** ctx);
};

// Reads the responses of a request that went out on ctx, to the final one,
// handing each to the callback until it (or a stop) asks to cancel; another
// callback failure sends the cancel too and ends the calls. Any failure
// aborts the association.
template <class Request, class Response, class Callback>
CONDITION SRVPRV_ReadResponses(const SRVPRV_RequestKind<Request, Response>& kind,
                               DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                               Request* request, Response* response, Callback callback,
                               void* callbackCtx, const char* level, const char* directory,
                               const SRVPRV_Interleaved* interleaved = nullptr) {
    SRVPRV_Exchange x(association, ctx, request->messageID, kind.service, kind.routine);
    x.interleave(interleaved);
    bool asked = false; // the callback asked for the cancel
    bool calling = true;
    int count = 0;
    for (;;) {
        Response* record = nullptr;
        CONDITION cond = x.receiveResponse(kind.responseType, &record);
        if (cond != SRV_NORMAL) return x.abort(cond);
        SRVPRV_Received<Response> rsp(record, kind.data);
        bool pending = false;
        if (!SRVPRV_Pending(rsp->status, kind.responseType, &pending))
            return x.abort(SRVPRV_push(SRV_REQUEST_FAILED, kind.routine));
        x.expectMore(pending);
        bool withData = rsp->dataSetType != MSG_DATASET_NONE;
        if (withData &&
            (cond = x.receiveDataSet(directory, &(rsp.get()->*kind.data))) != SRV_NORMAL)
            return x.abort(cond);
        if (kind.everyResponseCounts || withData) count++;
        if (calling && !x.cancelSent()) {
            CONDITION reply =
                callback(request, rsp.get(), count, ctx->abstractSyntax, level, callbackCtx);
            if (reply != SRV_NORMAL) {
                calling = false;
                asked = reply == SRV_OPERATION_CANCELLED;
                // A failed cancel leaves the caller's response as it was.
                if (pending && (cond = x.cancel()) != SRV_NORMAL) return x.abort(cond);
            }
        }
        if (response != nullptr) rsp.copyTo(response);
        if (!pending) break;
        if ((cond = x.pollStop()) != SRV_NORMAL) return x.abort(cond);
    }
    return asked || x.stopped() ? SRV_OPERATION_CANCELLED : SRV_NORMAL;
}

// Checks the request, sends it with its identifier and reads its responses.
// A stop asked before anything goes out returns SRV_OPERATION_CANCELLED.
template <class Request, class Response, class Callback>
CONDITION SRVPRV_Request(const SRVPRV_RequestKind<Request, Response>& kind,
                         DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                         Request* request, Response* response, Callback callback, void* callbackCtx,
                         const char* directory, const SRVPRV_Interleaved* interleaved = nullptr) {
    char level[SRVPRV_LEVEL_SIZE + 1] = "";
    if (callback == nullptr) return SRVPRV_push(SRV_NO_CALLBACK, kind.routine);
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = kind.check(params, request, level, &ctx);
    if (cond != SRV_NORMAL) return cond;
    if (SRVPRV_Exchange::stopRequested()) return SRV_OPERATION_CANCELLED;
    cond = SRVPRV_SendRequest(association, ctx, request, &request->identifier, kind.requestType,
                              kind.routine);
    if (cond == SRV_OBJECT_BUILD_FAILED) return cond;
    if (cond != SRV_NORMAL) {
        // Part of the request may be out; the peer would read on into the next.
        SRVPRV_AbortAssociation(association);
        return cond;
    }
    cond = SRVPRV_ReadResponses(kind, association, ctx, request, response, callback, callbackCtx,
                                level, directory, interleaved);
    // What the callbacks printed goes out once per request, before the
    // caller's error lines.
    std::fflush(stdout);
    return cond;
}
