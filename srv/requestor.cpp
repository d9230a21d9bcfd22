// A requestor's wait for its responses: bounded by the response time-out,
// polling the thread's stop check, and checking that what arrives answers
// the request.
#include "srv/requestor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the responses to one request and turns what happens meanwhile into conditions. Reads
// get a wait whose hook leads back to await, which alternates short waits for data with calls of
// the stop check until data, the time-out or a stop ends it. A stop sends at most one cancel,
// after which responses are still read, or ends the wait if the request cannot be cancelled. Flags
// in the exchange keep the cancel and the abort from happening twice.
constexpr int defaultResponseTimeout = 30;
// The stop check is asked at least this often while a requestor waits.
constexpr int stopSliceMs = 100;

// Shared by the whole process and therefore atomic, whereas the stop check below belongs to one
// thread.
std::atomic<int> responseTimeout{defaultResponseTimeout};

struct StopCheck {
    SRV_StopCheck check = nullptr;
    void* ctx = nullptr;
};
thread_local StopCheck stopCheck;

} // namespace

void SRV_SetResponseTimeout(int seconds) {
    // Zero or a negative number restores the default: 0 gives 30, 5 gives 5.
    responseTimeout = seconds > 0 ? seconds : defaultResponseTimeout;
}

int SRV_ResponseTimeout(void) {
    return responseTimeout;
}

void SRV_SetStopCheck(SRV_StopCheck check, void* ctx) {
    // Without a check the context is dropped too, so no pointer to it is kept.
    stopCheck = StopCheck{check, check != nullptr ? ctx : nullptr};
}

bool SRVPRV_Exchange::stopRequested() {
    return stopCheck.check != nullptr && stopCheck.check(stopCheck.ctx) != 0;
}

// Only the pointers are stored, so the association, the context and both texts must outlive the
// exchange.
SRVPRV_Exchange::SRVPRV_Exchange(DUL_AssociationHandle* association,
                                 const DUL_PresentationContext* ctx, uint16_t messageID,
                                 const char* service, const char* routine, bool cancellable)
    : association_(association), ctx_(ctx), messageID_(messageID), service_(service),
      routine_(routine), cancellable_(cancellable) {}

// The result carries a pointer to this exchange and must not be used after it is gone.
SRVPRV_Wait SRVPRV_Exchange::wait() {
    // Once bytes are there, the rest of the PDU gets the same limit.
    return SRVPRV_Wait{DUL_TIMED, SRV_ResponseTimeout(), awaitHook, this};
}

CONDITION SRVPRV_Exchange::readResponse(MSG_Type expected, uint16_t* command,
                                        SRVPRV_Message* message) {
    for (;;) {
        MSG_Type type = MSG_TYPE_ANY;
        void* record = nullptr;
        CONDITION cond =
            SRVPRV_ReadCommand(association_, wait(), &arrivedOn_, command, &type, &record);
        // Taken over before the checks, so the record is freed on whichever path leaves.
        message->reset(record);
        if (cond == SRV_READ_TIMEOUT) return timedOut();
        // These come from await in their final form. Wrapping them would hide from the caller that
        // it was a time-out or a stop.
        if (cond == SRV_RESPONSE_TIMEOUT || cond == SRV_OPERATION_CANCELLED) return cond;
        if (cond != SRV_NORMAL) return SRVPRV_push(SRV_REQUEST_FAILED, routine_);
        if (type == expected) return SRV_NORMAL;
        if (interleaved_ != nullptr) {
            // The handler frees what it takes; what it leaves is refused here.
            record = message->release();
            cond =
                interleaved_->handle(interleaved_->ctx, *this, arrivedOn_, *command, type, &record);
            // A handled command does not end the wait; the next read starts with a fresh time
            // limit.
            if (cond == SRV_NORMAL) continue;
            if (cond != SRV_UNEXPECTED_COMMAND) return cond;
            message->reset(record);
        }
        return SRVPRV_push(SRV_UNEXPECTED_COMMAND, unsigned(*command), routine_);
    }
}

CONDITION SRVPRV_Exchange::checkAnswer(uint16_t command, uint16_t respondedTo) const {
    // Both must match: for message 7 on context 3, an answer to 7 that arrives on context 1 is
    // refused.
    if (respondedTo == messageID_ && arrivedOn_ == ctx_->contextID) return SRV_NORMAL;
    return SRVPRV_push(SRV_UNEXPECTED_RESPONSE, unsigned(command), int(respondedTo),
                       int(arrivedOn_), int(messageID_), int(ctx_->contextID), routine_);
}

CONDITION SRVPRV_Exchange::receiveDataSet(const char* directory, DCM_Object* dataSet) {
    CONDITION cond = SRVPRV_ReadDataSet(association_, wait(), directory, dataSet);
    if (cond == SRV_READ_TIMEOUT) return timedOut();
    if (cond == SRV_RESPONSE_TIMEOUT || cond == SRV_OPERATION_CANCELLED) return cond;
    if (cond != SRV_NORMAL) return SRVPRV_push(SRV_REQUEST_FAILED, routine_);
    return SRV_NORMAL;
}

CONDITION SRVPRV_Exchange::cancel() {
    if (cancelSent_) return SRV_NORMAL;
    // Set before sending, so a cancel that fails to go out is not tried again.
    cancelSent_ = true;
    return SRVPRV_SendCancel(association_, ctx_, messageID_, routine_);
}

CONDITION SRVPRV_Exchange::pollStop() {
    if (cancelSent_ || !stopRequested()) return SRV_NORMAL;
    stopped_ = true;
    return cancel();
}

CONDITION SRVPRV_Exchange::await() {
    const auto limit = std::chrono::seconds(SRV_ResponseTimeout());
    Clock::time_point start;
    for (bool first = true;; first = false) {
        // Once the final response is being read, more_ is false and a stop no longer matters;
        // after a cancel or an earlier stop the check is not asked again.
        if (more_ && !cancelSent_ && !stopped_ && stopRequested()) {
            stopped_ = true;
            // Returned without a push: the stop was the caller's wish, not an error.
            if (!cancellable_) return SRV_OPERATION_CANCELLED;
            CONDITION cond = cancel();
            if (cond != SRV_NORMAL) return cond;
            // The peer gets the whole limit to answer the cancel.
            start = Clock::now();
        }
        if (first) {
            // Bytes already read ahead (most responses of a search) need no
            // clock.
            CONDITION cond = DUL_WaitForData(association_, 0);
            if (cond == DUL_NORMAL) return SRV_NORMAL;
            if (cond != DUL_READ_TIMEOUT) return SRVPRV_push(SRV_ILLEGAL_ASSOCIATION, routine_);
            start = Clock::now();
        }
        // With a limit of 30 s and 29,950 ms gone, 50 ms are left, and the wait below takes those
        // 50 instead of a full slice of 100.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
        if (left.count() <= 0) return timedOut();
        CONDITION cond =
            DUL_WaitForData(association_, int(std::min<long long>(left.count(), stopSliceMs)));
        if (cond == DUL_NORMAL) return SRV_NORMAL;
        // A slice that merely ran out goes round again, to the stop check and the remaining time.
        if (cond != DUL_READ_TIMEOUT) return SRVPRV_push(SRV_ILLEGAL_ASSOCIATION, routine_);
    }
}

// Tells the two cases apart in the text, for example "C-FIND response" and "C-FIND response after
// C-CANCEL".
CONDITION SRVPRV_Exchange::timedOut() {
    char what[64];
    std::snprintf(what, sizeof what, "%s response%s", service_,
                  cancelSent_ ? " after C-CANCEL" : "");
    return SRVPRV_push(SRV_RESPONSE_TIMEOUT, what, SRV_ResponseTimeout(), routine_);
}

CONDITION SRVPRV_Exchange::abort(CONDITION cond) {
    // Returning cond even on a repeated call lets callers write the abort and their return as one
    // statement.
    if (aborted_) return cond;
    aborted_ = true;
    SRVPRV_AbortAssociation(association_);
    return cond;
}

// The wait holds a plain function pointer, so this static function turns its context back into the
// exchange.
CONDITION SRVPRV_Exchange::awaitHook(void* exchange) {
    return static_cast<SRVPRV_Exchange*>(exchange)->await();
}
