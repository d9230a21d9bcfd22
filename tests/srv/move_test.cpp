// C-MOVE: progress responses to the requestor, level reading, and the
// acceptor's checks, warnings and cancel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srv_test_util.h"

using namespace srvtest;

namespace {

// Starts from a zeroed record, so the identifier is null until the caller sets it. The ID matters:
// the prepared responses answer message 5, and the acceptor tests use 21.
MSG_CMoveRq moveRequest(uint16_t id, const char* sopClass = kPatientMove) {
    MSG_CMoveRq rq{};
    rq.type = MSG_TYPE_C_MOVE_RQ;
    rq.messageID = id;
    rq.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(rq.moveDestination, sizeof rq.moveDestination, "DESTAE");
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
    return rq;
}

// Encodes a response as the peer would send it, on context 1 and in answer to message 5. Failed
// and warning counts are flagged but left at zero, so they are part of the message as well.
Bytes progressPDU(uint16_t status, uint16_t remaining, uint16_t completed,
                  DCM_Object* dataSet = nullptr) {
    MSG_CMoveRsp rsp{};
    rsp.type = MSG_TYPE_C_MOVE_RSP;
    rsp.conditionalFields = MSG_K_C_MOVE_CLASSUID | MSG_K_C_MOVE_REMAINING |
                            MSG_K_C_MOVE_COMPLETED | MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;
    rsp.messageIDRespondedTo = 5;
    // The type tells the receiver whether a data set follows the command, so it is derived from
    // the pointer and the two can't disagree.
    rsp.dataSetType = dataSet ? MSG_DATASET_PRESENT : MSG_DATASET_NONE;
    rsp.status = status;
    rsp.remainingSubOperations = remaining;
    rsp.completedSubOperations = completed;
    std::snprintf(rsp.classUID, sizeof rsp.classUID, "%s", kPatientMove);
    return messagePDU(1, &rsp, dataSet);
}

// A copy of what one callback call saw, taken because the response record is only lent for the
// call. For the data set just its presence is kept, as the object itself may be gone later.
struct Progress {
    int count;
    uint16_t status;
    uint16_t remaining;
    uint16_t completed;
    bool withData;
    std::string level;
};

struct Log {
    std::vector<Progress> seen;
    // Returned from the first callback call only; later calls return SRV_NORMAL.
    CONDITION reply = SRV_NORMAL;
};

CONDITION progress(MSG_CMoveRq*, MSG_CMoveRsp* rsp, int count, const char*, const char* level,
                   void* ctx) {
    auto* log = static_cast<Log*>(ctx);
    log->seen.push_back({count, rsp->status, rsp->remainingSubOperations,
                         rsp->completedSubOperations, rsp->dataSet != nullptr, level});
    // The entry has already been added, so a size of 1 means this is the first call.
    return log->seen.size() == 1 ? log->reply : SRV_NORMAL;
}

// The tests write the peer's responses into the socket before making the request, so the request
// finds its answers waiting and no second thread is needed. What was sent is read from the peer's
// end afterwards.
class MoveRequest : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        if (query_ != nullptr) DCM_CloseObject(&query_);
        COND_PopCondition(1);
    }
    // Lends query_ to the request. The fixture still owns it, compares it after the call in one
    // test and closes it in TearDown.
    CONDITION run(MSG_CMoveRq* rq, MSG_CMoveRsp* last = nullptr) {
        rq->identifier = query_;
        return SRV_CMoveRequest(&pair_.association, &params_.p, rq, last, progress, &log_, "");
    }
    PairedAssociation pair_{32768};
    // Only these two classes have a context. Study root move is left out, which the request checks
    // rely on for a class without service.
    Params params_{{{1, kPatientMove}, {3, kPatientFind}}};
    DCM_Object query_ = identifier({{kLevel, "STUDY"}, {kStudyUID, "1.2.3.4"}});
    Log log_;
};

// Three pending responses and a final one with a data set must each lead to one callback call,
// counted from 1.
TEST_F(MoveRequest, EveryProgressResponseReachesTheCallback) {
    DCM_Object failed = identifier({{DCM_MAKETAG(0x0008, 0x0058), "1.2.3.4.5"}});
    for (const Bytes& pdu :
         {progressPDU(MSG_DIMSE_PENDING, 2, 0), progressPDU(MSG_DIMSE_PENDING, 1, 1),
          progressPDU(MSG_DIMSE_PENDING, 0, 2),
          progressPDU(MSG_DIMSE_SUBOPERATIONS_FAILED, 0, 2, &failed)})
        pair_.send(pdu);
    // The object can be closed before the request runs, because its bytes are already in the
    // message that was sent.
    DCM_CloseObject(&failed);
    MSG_CMoveRq rq = moveRequest(5);
    MSG_CMoveRsp last{};
    ASSERT_EQ(run(&rq, &last), SRV_NORMAL);
    ASSERT_EQ(log_.seen.size(), 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log_.seen[i].count, i + 1);
        EXPECT_EQ(log_.seen[i].level, "STUDY");
        // The expected values are 2, 1 and 0 for the pending responses and 0 again for the final
        // one, where 2 - i would give -1.
        EXPECT_EQ(log_.seen[i].remaining, i < 3 ? 2 - i : 0);
    }
    EXPECT_TRUE(log_.seen[3].withData);
    // Failed sub-operations are reported in the status only; the call itself returned SRV_NORMAL.
    EXPECT_EQ(last.status, MSG_DIMSE_SUBOPERATIONS_FAILED);
    EXPECT_EQ(last.completedSubOperations, 2);
    // The callback saw the data set, but the copy given to the caller has none, so there is
    // nothing to close here.
    EXPECT_EQ(last.dataSet, nullptr);

    PeerReader peer(pair_.peer);
    auto* sent = peer.nextCommand<MSG_CMoveRq>();
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent->moveDestination, "DESTAE");
    EXPECT_EQ(sent->messageID, 5);
    MSG_Free(&sent);
    // The identifier follows the command and must have the same bytes as the query, so the request
    // neither changed it nor left anything out.
    EXPECT_EQ(peer.next().bytes(), encode(&query_));
}

// The callback asks for a cancel at the first response. The remaining responses are still read, as
// the final status shows, but they no longer reach the callback.
TEST_F(MoveRequest, CancelIsSentOnceForTheRequest) {
    for (const Bytes& pdu :
         {progressPDU(MSG_DIMSE_PENDING, 2, 0), progressPDU(MSG_DIMSE_PENDING, 1, 1),
          progressPDU(MSG_DIMSE_CANCEL, 1, 1)})
        pair_.send(pdu);
    log_.reply = SRV_OPERATION_CANCELLED;
    MSG_CMoveRq rq = moveRequest(5);
    MSG_CMoveRsp last{};
    EXPECT_EQ(run(&rq, &last), SRV_OPERATION_CANCELLED);
    EXPECT_EQ(log_.seen.size(), 1u);
    EXPECT_EQ(last.status, MSG_DIMSE_CANCEL);
    PeerReader peer(pair_.peer);
    // The request command and its identifier come first on the wire and are skipped, which leaves
    // the cancel as the next message.
    peer.next();
    peer.next();
    auto* cancel = peer.nextCommand<MSG_CCancelRq>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->messageIDRespondedTo, 5);
    MSG_Free(&cancel);
    // Nothing may follow, so the second pending response didn't cause another cancel.
    EXPECT_FALSE(readable(pair_.peer));
}

TEST_F(MoveRequest, LevelIsReadBeforeAnythingIsSent) {
    struct Case {
        std::vector<Key> keys;
        const char* sopClass;
        CONDITION returned;
        std::string level;
    };
    // The worklist class has no context here, yet the missing level is what gets reported, so the
    // level is read before the class is looked up. The last two cases show that one trailing space
    // is removed: two spaces leave one, and one leaves none.
    const std::vector<Case> cases = {
        {{{kStudyUID, "1.2.3"}}, kWorklist, SRV_OBJECT_ACCESS_FAILED, ""},
        {{{kStudyUID, "1.2.3"}}, kPatientMove, SRV_OBJECT_ACCESS_FAILED, ""},
        {{{kLevel, "STUDY  "}}, kPatientMove, SRV_NORMAL, "STUDY "},
        {{{kLevel, "STUDY "}}, kPatientMove, SRV_NORMAL, "STUDY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Each case gets its own connection, since the queued response stays unread when the
        // request is refused and would otherwise be taken for the answer in the next case.
        PairedAssociation pair(32768);
        pair.send(progressPDU(MSG_DIMSE_SUCCESS, 0, 1));
        DCM_Object query = identifier(c.keys);
        MSG_CMoveRq rq = moveRequest(5, c.sopClass);
        rq.identifier = query;
        Log log;
        EXPECT_EQ(SRV_CMoveRequest(&pair.association, &params_.p, &rq, nullptr, progress, &log, ""),
                  c.returned);
        if (c.returned == SRV_NORMAL) {
            ASSERT_EQ(log.seen.size(), 1u);
            EXPECT_EQ(log.seen[0].level, c.level);
        } else {
            std::vector<std::string> texts = stackTexts();
            ASSERT_FALSE(texts.empty());
            // Newer conditions are at the end of the list. Only the last one is compared, because
            // the failed lookup may have left others before it.
            EXPECT_EQ(texts.back(),
                      "SRV Failed to access object of type Query Identifier in SRV_CMoveRequest");
            EXPECT_FALSE(readable(pair.peer));
        }
        COND_PopCondition(1);
        DCM_CloseObject(&query);
    }
}

// Both requests have to fail before a byte is sent, which the single check at the end covers for
// the two of them. The stack is cleared in between so that the first text doesn't carry over.
TEST_F(MoveRequest, RequestChecks) {
    MSG_CMoveRq noData = moveRequest(5);
    noData.dataSetType = MSG_DATASET_NONE;
    EXPECT_EQ(run(&noData), SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(stackTexts(), std::vector<std::string>{"SRV Illegal dataSetType parameter in MOVE "
                                                     "Request structure in SRV_CMoveRequest"});
    COND_PopCondition(1);
    MSG_CMoveRq otherClass = moveRequest(5, kStudyMove);
    EXPECT_EQ(run(&otherClass), SRV_NO_SERVICE_IN_ASSOCIATION);
    EXPECT_FALSE(readable(pair_.peer));
}

// Acceptor side.

struct Mover {
    // The number of pending responses. The final one comes with the call after them, so a total of
    // 2 means three calls.
    int total = 2;
    bool pendingWithData = false;
    bool finalWithData = false;
    int stopAt = 0; // the call that returns another result
    // Records all calls, including the one with 0 that announces a cancel.
    std::vector<int> counts;
};

// With a total of 2, calls 1 and 2 are pending with one and zero remaining and zero and one
// completed; call 3 is the success with two completed. The counts are recorded in the Mover for
// the test to compare.
CONDITION move(MSG_CMoveRq*, MSG_CMoveRsp* rsp, int count, const char*, const char*, void* ctx) {
    auto* mover = static_cast<Mover*>(ctx);
    mover->counts.push_back(count);
    // On a cancel the call is noted but the response is left as it is.
    if (count == 0) return SRV_NORMAL;
    bool final = count > mover->total;
    rsp->status = final ? MSG_DIMSE_SUCCESS : MSG_DIMSE_PENDING;
    rsp->remainingSubOperations = uint16_t(final ? 0 : mover->total - count);
    rsp->completedSubOperations = uint16_t(count - 1);
    rsp->conditionalFields |= MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED;
    if ((final && mover->finalWithData) || (!final && mover->pendingWithData)) {
        // The value has seven characters and the length is 8: a UID is padded to an even length
        // with a null byte, and here the string's own terminator serves as the pad.
        DCM_ElementSpec e{DCM_MAKETAG(0x0008, 0x0058), DCM_UI, "", 1, 8,
                          const_cast<char*>("1.2.3.4")};
        DCM_AddElement(&rsp->dataSet, &e);
        rsp->dataSetType = MSG_DATASET_PRESENT;
    }
    // The response is complete before the stopping result is returned, so a test can see whether
    // it still goes out. The default of 0 for stopAt stops nothing, since count 0 has already
    // returned above.
    return count == mover->stopAt ? SRV_RESPONSE_FAILED : SRV_NORMAL;
}

class MoveResponse : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        // The service leaves the response's data set to the caller, so the fixture closes it.
        if (response_.dataSet != nullptr) DCM_CloseObject(&response_.dataSet);
        COND_PopCondition(1);
    }
    // Queues what the peer sends and then runs the acceptor. The identifier has to come first,
    // because it belongs to the request; extra bytes such as a cancel follow it.
    CONDITION run(const std::vector<Key>& keys, const Bytes& after = {}) {
        pair_.send(identifierPDU(keys));
        if (!after.empty()) pair_.send(after);
        MSG_CMoveRq* rq = received(moveRequest(21));
        response_.type = MSG_TYPE_C_MOVE_RSP;
        CONDITION cond = SRV_CMoveResponse(&pair_.association, params_.context(1), &rq, &response_,
                                           move, &mover_, "");
        // The service takes over the request, frees it and clears the pointer, so callers of run()
        // have nothing left to release.
        EXPECT_EQ(rq, nullptr);
        return cond;
    }
    PairedAssociation pair_{32768};
    Params params_{{{1, kPatientMove}}};
    MSG_CMoveRsp response_{};
    Mover mover_;
};

TEST_F(MoveResponse, ProgressThenFinalWithFailedInstances) {
    // The Mover's default total of 2 gives two pending responses, and this puts the failed
    // instance in the third and final one.
    mover_.finalWithData = true;
    ASSERT_EQ(run({{kLevel, "STUDY"}}), SRV_NORMAL);
    EXPECT_EQ(mover_.counts, (std::vector<int>{1, 2, 3}));
    PeerReader peer(pair_.peer);
    for (uint16_t remaining : {1, 0}) {
        auto* rsp = peer.nextCommand<MSG_CMoveRsp>();
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->status, MSG_DIMSE_PENDING);
        EXPECT_EQ(rsp->messageIDRespondedTo, 21);
        EXPECT_EQ(rsp->remainingSubOperations, remaining);
        EXPECT_STREQ(rsp->classUID, kPatientMove);
        EXPECT_EQ(rsp->dataSetType, MSG_DATASET_NONE);
        MSG_Free(&rsp);
    }
    auto* final = peer.nextCommand<MSG_CMoveRsp>();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, MSG_DIMSE_SUCCESS);
    // Compared with "none" because DICOM lets other values mean that a data set is present, so the
    // exact value isn't fixed. The same check is used in the tests below.
    EXPECT_NE(final->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&final);
    DCM_Object failed = peer.nextObject();
    EXPECT_EQ(text(&failed, DCM_MAKETAG(0x0008, 0x0058)), "1.2.3.4");
    DCM_CloseObject(&failed);
    EXPECT_TRUE(stackTexts().empty());
}

// Refused before anything is read or sent; the request is freed either way.
TEST_F(MoveResponse, RefusesWithoutCallbackOrResponseType) {
    struct Case {
        const char* name;
        SRV_CMoveCallback callback;
        MSG_Type responseType;
        CONDITION returned;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no callback", nullptr, MSG_TYPE_C_MOVE_RSP, SRV_NO_CALLBACK,
         "SRV No callback function defined in routine SRV_CMoveResponse"},
        {"response type", move, MSG_TYPE_C_FIND_RSP, SRV_ILLEGAL_PARAMETER,
         "SRV Illegal type parameter in MOVE Request structure in SRV_CMoveResponse"},
    };
    // No identifier is queued for these calls, so a service that tried to read one before refusing
    // would have nothing to receive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSG_CMoveRq* rq = received(moveRequest(21));
        response_.type = c.responseType;
        EXPECT_EQ(SRV_CMoveResponse(&pair_.association, params_.context(1), &rq, &response_,
                                    c.callback, &mover_, ""),
                  c.returned);
        EXPECT_EQ(rq, nullptr);
        EXPECT_EQ(stackTexts(), std::vector<std::string>{c.text});
        COND_PopCondition(1);
    }
    // Missing records are refused too, not dereferenced.
    MSG_CMoveRq* rq = received(moveRequest(21));
    EXPECT_EQ(
        SRV_CMoveResponse(&pair_.association, params_.context(1), &rq, nullptr, move, &mover_, ""),
        SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(rq, nullptr);
    EXPECT_EQ(stackTexts(),
              std::vector<std::string>{
                  "SRV Illegal response parameter in MOVE Request structure in SRV_CMoveResponse"});
    COND_PopCondition(1);
    // Here even the address of the request pointer is null, so there is no request to free and
    // only the returned condition can be checked.
    EXPECT_EQ(SRV_CMoveResponse(&pair_.association, params_.context(1), nullptr, &response_, move,
                                &mover_, ""),
              SRV_ILLEGAL_PARAMETER);
    COND_PopCondition(1);
    // These two checks cover all the refusals above at once, since they share one Mover and one
    // connection.
    EXPECT_TRUE(mover_.counts.empty());
    EXPECT_FALSE(readable(pair_.peer));
}

// Received identifiers have their CS values trimmed, so pad spaces never
// reach the level check.
TEST_F(MoveResponse, LevelChecks) {
    struct Case {
        std::vector<Key> keys;
        CONDITION returned;
        std::vector<std::string> texts;
        uint16_t status; // of the refusal
    };
    // The first case passes with two pad spaces, though the requestor's own reading of the level
    // removes only one. The other two tell apart a level with an unknown value and one that is
    // absent, which get different statuses.
    const std::vector<Case> cases = {
        {{{kLevel, "STUDY  "}}, SRV_NORMAL, {}, 0},
        {{{kLevel, "WORKLIST"}},
         SRV_RESPONSE_FAILED,
         {"SRV Illegal Query Level Attribute (WORKLIST) in SRV_CMoveResponse",
          "SRV Response failed in SRV_CMoveResponse"},
         MSG_DIMSE_UNABLE_TO_PROCESS},
        {{{kStudyUID, "1.2.3"}},
         SRV_RESPONSE_FAILED,
         {"SRV Failed to find Query Level Attribute in SRV_CMoveResponse",
          "SRV Response failed in SRV_CMoveResponse"},
         MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys[0].value);
        PairedAssociation pair(32768);
        pair.send(identifierPDU(c.keys));
        MSG_CMoveRq* rq = received(moveRequest(21));
        MSG_CMoveRsp rsp{};
        rsp.type = MSG_TYPE_C_MOVE_RSP;
        Mover mover;
        EXPECT_EQ(
            SRV_CMoveResponse(&pair.association, params_.context(1), &rq, &rsp, move, &mover, ""),
            c.returned);
        EXPECT_EQ(rq, nullptr);
        std::vector<std::string> texts = stackTexts();
        if (c.texts.empty()) {
            EXPECT_TRUE(texts.empty());
        } else {
            // Reading the identifier may have left lower conditions on the stack, so only the two
            // newest are compared: the cause and then the general failure.
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()), c.texts);
            EXPECT_TRUE(mover.counts.empty());
            PeerReader peer(pair.peer);
            auto* refusal = peer.nextCommand<MSG_CMoveRsp>();
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(refusal->messageIDRespondedTo, 21);
            EXPECT_EQ(refusal->status, c.status);
            // An exact comparison, so a refusal that also carried sub-operation counts would fail
            // here.
            EXPECT_EQ(refusal->conditionalFields,
                      MSG_K_C_MOVE_CLASSUID | MSG_K_C_MOVE_ERRORCOMMENT); // no counts
            MSG_Free(&refusal);
            EXPECT_FALSE(readable(pair.peer));
        }
        COND_PopCondition(1);
        if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
    }
}

// The suspicious combination changes the returned condition but doesn't hold anything back: the
// pending response and its data set are both on the wire.
TEST_F(MoveResponse, PendingWithDataIsSuspiciousButSent) {
    mover_.total = 1;
    mover_.pendingWithData = true;
    EXPECT_EQ(run({{kLevel, "STUDY"}}), SRV_SUSPICIOUS_RESPONSE);
    EXPECT_EQ(stackTexts(), std::vector<std::string>{
                                "SRV In C-MOVE response, suspicious combination of status "
                                "(pending) and data set type (not null) in SRV_CMoveResponse"});
    PeerReader peer(pair_.peer);
    auto* rsp = peer.nextCommand<MSG_CMoveRsp>();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->status, MSG_DIMSE_PENDING);
    EXPECT_NE(rsp->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&rsp);
    DCM_Object sent = peer.nextObject();
    EXPECT_NE(sent, nullptr);
    DCM_CloseObject(&sent);
}

// Unlike a find, a stopping callback's response goes out with its data set.
TEST_F(MoveResponse, CallbackOutcomes) {
    struct Case {
        const char* name;
        Mover mover;
        CONDITION returned;
        std::vector<std::pair<uint16_t, bool>> sent; // status, with a data set
        std::string printed;                         // with the trace flag
    };
    // The Mover values are total, data with pending, data with final, the stopping call and the
    // recorded counts. With a total of 3 and a stop at call 2, two responses go out and the third
    // call isn't made. Stopping alone still returns SRV_NORMAL; only the pending data set makes
    // the result suspicious.
    const std::vector<Case> cases = {
        {"pending with a data set",
         {1, true, false, 0, {}},
         SRV_SUSPICIOUS_RESPONSE,
         {{MSG_DIMSE_PENDING, true}, {MSG_DIMSE_SUCCESS, false}},
         "In SRV_CMoveResponse, the response message returned by your callback has \na status "
         "of pending and data set that is not null.\n"},
        {"callback stops",
         {3, true, false, 2, {}},
         SRV_SUSPICIOUS_RESPONSE,
         {{MSG_DIMSE_PENDING, true}, {MSG_DIMSE_PENDING, true}},
         ""},
        {"callback stops without data",
         {3, false, false, 1, {}},
         SRV_NORMAL,
         {{MSG_DIMSE_PENDING, false}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairedAssociation pair(32768);
        pair.send(identifierPDU({{kLevel, "STUDY"}}));
        MSG_CMoveRq* rq = received(moveRequest(21));
        MSG_CMoveRsp rsp{};
        rsp.type = MSG_TYPE_C_MOVE_RSP;
        // The cases are const and the callback records its calls, so it works on a copy.
        Mover mover = c.mover;
        SRV_Debug(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(
            SRV_CMoveResponse(&pair.association, params_.context(1), &rq, &rsp, move, &mover, ""),
            c.returned);
        std::string out = testing::internal::GetCapturedStdout();
        // Tracing is a global setting, so it is turned off before the checks, where a failing
        // ASSERT could leave the function early.
        SRV_Debug(0);
        if (!c.printed.empty()) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        }
        COND_PopCondition(1);
        // One response per callback call, including the call that stops.
        EXPECT_EQ(mover.counts.size(), c.sent.size());

        PeerReader peer(pair.peer);
        for (auto [status, withData] : c.sent) {
            auto* got = peer.nextCommand<MSG_CMoveRsp>();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->status, status);
            EXPECT_EQ(got->dataSetType != MSG_DATASET_NONE, withData);
            MSG_Free(&got);
            // A data set is read only when the command announced one. Reading it without that
            // would take the next command instead.
            if (!withData) continue;
            DCM_Object sent = peer.nextObject();
            EXPECT_EQ(text(&sent, DCM_MAKETAG(0x0008, 0x0058)), "1.2.3.4");
            DCM_CloseObject(&sent);
        }
        // Nothing may be left over, so a stopped move isn't followed by a further final response.
        EXPECT_FALSE(readable(pair.peer));
        if (rsp.dataSet != nullptr) DCM_CloseObject(&rsp.dataSet);
    }
}

TEST_F(MoveResponse, PeerCancelGetsOneCallAndFE00) {
    // The cancel names message 21, the ID that run() gives its request. It is queued right behind
    // the identifier, so it is waiting before the first progress response is due.
    MSG_CCancelRq cancel{MSG_TYPE_C_CANCEL_RQ, 0, 21, MSG_DATASET_NONE};
    EXPECT_EQ(run({{kLevel, "STUDY"}}, messagePDU(1, &cancel)), SRV_OPERATION_CANCELLED);
    // The only call is the one with 0, so the cancel was noticed before the callback was asked for
    // a first response.
    EXPECT_EQ(mover_.counts, std::vector<int>{0});
    PeerReader peer(pair_.peer);
    auto* rsp = peer.nextCommand<MSG_CMoveRsp>();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->status, MSG_DIMSE_CANCEL);
    EXPECT_EQ(rsp->messageIDRespondedTo, 21);
    EXPECT_EQ(rsp->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&rsp);
    EXPECT_FALSE(readable(pair_.peer));
}

} // namespace
