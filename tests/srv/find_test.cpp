// C-FIND: the requestor against a scripted peer, the acceptor against a
// scripted peer, and both sides of this layer against each other.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "srv_test_util.h"

using namespace srvtest;

namespace {

// Builds the command part of a scripted answer. The record carries no identifier: withData just
// sets the flag that announces one, so the caller has to hand the data set to messagePDU itself.
// The default respondedTo of 7 matches the message ID that the requestor tests pass to
// findRequest.
MSG_CFindRsp findResponse(uint16_t status, bool withData, uint16_t respondedTo = 7) {
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.conditionalFields = MSG_K_C_FINDRSP_CLASSUID;
    rsp.messageIDRespondedTo = respondedTo;
    rsp.dataSetType = withData ? MSG_DATASET_PRESENT : MSG_DATASET_NONE;
    rsp.status = status;
    std::snprintf(rsp.classUID, sizeof rsp.classUID, "%s", kPatientFind);
    return rsp;
}

// One response (with a match named name when given) as the peer sends it.
Bytes responsePDU(uint16_t status, const char* name = nullptr) {
    // The flag and the data set come from the same test on name, so the command cannot announce a
    // match that does not follow, or the reverse. The status is independent of that.
    MSG_CFindRsp rsp = findResponse(status, name != nullptr);
    if (name == nullptr) return messagePDU(1, &rsp);
    DCM_Object match = identifier({{kLevel, "PATIENT"}, {kPatientName, name}});
    Bytes pdu = messagePDU(1, &rsp, &match);
    // The match can be closed here because messagePDU has already turned it into bytes.
    DCM_CloseObject(&match);
    return pdu;
}

// What one callback call was given, held in own strings so that a test can compare it after the
// request has returned and the response's identifier is gone.
struct Seen {
    int count;
    uint16_t status;
    std::string name;
    std::string level;
    std::string syntax;
};

struct Script {
    std::vector<Seen> seen;
    std::vector<CONDITION> replies; // per call; SRV_NORMAL beyond the end
};

// Callback for the requestor tests: ctx is the Script, which collects the calls and supplies the
// results. Both syntax and level are copied into strings, so they must not be null; a query
// without a level has to arrive as an empty string.
CONDITION record(MSG_CFindRq*, MSG_CFindRsp* rsp, int count, const char* syntax, const char* level,
                 void* ctx) {
    auto* script = static_cast<Script*>(ctx);
    // A response without a data set has a null identifier and is recorded with an empty name.
    std::string name = rsp->identifier ? text(&rsp->identifier, kPatientName) : "";
    script->seen.push_back({count, rsp->status, name, level, syntax});
    // The index is taken after the push, so the first call gets 0. With one entry in replies, the
    // first call returns that entry and the second, index 1, gets SRV_NORMAL.
    size_t call = script->seen.size() - 1;
    return call < script->replies.size() ? script->replies[call] : SRV_NORMAL;
}

// Runs the requestor in a single thread. The peer's answers are written to the connection before
// the request is made and wait there until the requestor has sent its query and starts reading.
// What the requestor sent is read from the peer's end afterwards.
class FindRequest : public ::testing::Test {
  protected:
    // Conditions left by an earlier test would show up in stackTexts, which several tests compare
    // as a whole.
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        // Closes whichever query is current, as a test may have replaced the one made here.
        if (query_ != nullptr) DCM_CloseObject(&query_);
        COND_PopCondition(1);
    }
    // Makes the request with the fixture's query and the recording callback. The query stays with
    // the fixture: tests encode it again after the call, and TearDown closes it.
    CONDITION run(MSG_CFindRq* rq, MSG_CFindRsp* last = nullptr) {
        rq->identifier = query_;
        return SRV_CFindRequest(&pair_.association, &params_.p, rq, last, record, &script_, "");
    }
    PairedAssociation pair_{32768};
    // Context 1 carries the patient query and 3 the worklist, the IDs that the scripted answers
    // name in messagePDU. Context 5 is present but rejected, for the case where a class was
    // proposed and not accepted.
    Params params_{{{1, kPatientFind},
                    {3, kWorklist},
                    {5, kStudyFind, DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED}}};
    DCM_Object query_ = identifier({{kLevel, "PATIENT"}, {kPatientName, "DOE*"}});
    Script script_;
};

TEST_F(FindRequest, MatchesAreCountedAndTheFinalRepeatsTheCount) {
    // All three answers are queued up front, so the test needs no second thread.
    for (const Bytes& pdu :
         {responsePDU(MSG_DIMSE_PENDING, "DOE^JOHN"),
          responsePDU(MSG_DIMSE_PENDING_OPTIONAL_KEYS, "DOE^JANE"), responsePDU(MSG_DIMSE_SUCCESS)})
        pair_.send(pdu);
    MSG_CFindRq rq = findRequest(7);
    MSG_CFindRsp last{};
    ASSERT_EQ(run(&rq, &last), SRV_NORMAL);

    ASSERT_EQ(script_.seen.size(), 3u);
    EXPECT_EQ(script_.seen[0].count, 1);
    EXPECT_EQ(script_.seen[0].name, "DOE^JOHN");
    EXPECT_EQ(script_.seen[0].level, "PATIENT");
    EXPECT_EQ(script_.seen[0].syntax, kPatientFind);
    EXPECT_EQ(script_.seen[1].count, 2);
    EXPECT_EQ(script_.seen[1].name, "DOE^JANE");
    // The final response brings no match, so it repeats the count reached: the calls see 1, 2 and
    // 2.
    EXPECT_EQ(script_.seen[2].count, 2);
    EXPECT_EQ(script_.seen[2].status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    // The caller's copy of the last response must not point to an identifier, so there is nothing
    // in it for the caller to close.
    EXPECT_EQ(last.identifier, nullptr);

    PeerReader peer(pair_.peer);
    auto* sent = peer.nextCommand<MSG_CFindRq>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->messageID, 7);
    EXPECT_STREQ(sent->classUID, kPatientFind);
    MSG_Free(&sent);
    // The identifier follows the command as its own part and must match the query byte for byte.
    EXPECT_EQ(peer.next().bytes(), encode(&query_));
    // Nothing comes after the query; in particular no cancel goes out when the callback accepts
    // every response.
    EXPECT_FALSE(readable(pair_.peer));
}

// Reading PDVs, commands and identifiers pushes no condition on the way: a
// push costs a formatted text and a lock per PDU.
TEST_F(FindRequest, NormalExchangePushesNoCondition) {
    // The callback is a plain function pointer, so the lambda cannot capture; a static can be used
    // without capturing.
    static int pushes = 0;
    for (const Bytes& pdu :
         {responsePDU(MSG_DIMSE_PENDING, "DOE^JOHN"), responsePDU(MSG_DIMSE_PENDING, "DOE^JANE"),
          responsePDU(MSG_DIMSE_SUCCESS)})
        pair_.send(pdu);
    MSG_CFindRq rq = findRequest(7);
    // Set just before the call and removed right after it, so pushes made while preparing the test
    // or by later tests are not counted.
    COND_EstablishCallback([](CONDITION, const char*) { pushes++; });
    EXPECT_EQ(run(&rq), SRV_NORMAL);
    COND_EstablishCallback(nullptr);
    EXPECT_EQ(script_.seen.size(), 3u);
    EXPECT_EQ(pushes, 0);
}

// The callback cancels on match A. Match B is still read from the connection but not passed on, so
// one call is recorded, while last holds the final response with the cancel status.
TEST_F(FindRequest, CancelGoesOutOnceAndTheRestIsReadToTheFinal) {
    for (const Bytes& pdu : {responsePDU(MSG_DIMSE_PENDING, "A"),
                             responsePDU(MSG_DIMSE_PENDING, "B"), responsePDU(MSG_DIMSE_CANCEL)})
        pair_.send(pdu);
    script_.replies = {SRV_OPERATION_CANCELLED};
    MSG_CFindRq rq = findRequest(7);
    MSG_CFindRsp last{};
    EXPECT_EQ(run(&rq, &last), SRV_OPERATION_CANCELLED);
    EXPECT_EQ(script_.seen.size(), 1u);
    EXPECT_EQ(last.status, MSG_DIMSE_CANCEL);

    PeerReader peer(pair_.peer);
    peer.next(); // request
    peer.next(); // identifier
    auto* cancel = peer.nextCommand<MSG_CCancelRq>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->type, MSG_TYPE_C_CANCEL_RQ);
    // The cancel names the message ID of the request it ends, not a new one of its own.
    EXPECT_EQ(cancel->messageIDRespondedTo, 7);
    MSG_Free(&cancel);
    EXPECT_FALSE(readable(pair_.peer));
}

// The callback's failure ends its calls, but the request is cancelled and
// its answers read, so none are left for the next request.
TEST_F(FindRequest, OtherCallbackResultCancelsAndReadsToTheFinal) {
    for (const Bytes& pdu : {responsePDU(MSG_DIMSE_PENDING, "A"),
                             responsePDU(MSG_DIMSE_PENDING, "B"), responsePDU(MSG_DIMSE_SUCCESS)})
        pair_.send(pdu);
    // Stands for a result that is neither SRV_NORMAL nor SRV_OPERATION_CANCELLED. Unlike a cancel
    // asked for by the callback, it does not show in the return value: the peer's final here is a
    // success, and the call returns SRV_NORMAL.
    script_.replies = {0};
    MSG_CFindRq rq = findRequest(7);
    MSG_CFindRsp last{};
    EXPECT_EQ(run(&rq, &last), SRV_NORMAL);
    EXPECT_EQ(script_.seen.size(), 1u);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    // This looks at the requestor's own end: match B and the final must have been taken off the
    // connection, or the next request would read them as its answers.
    EXPECT_FALSE(readable(pair_.association->connection));

    PeerReader peer(pair_.peer);
    peer.next(); // request
    peer.next(); // identifier
    auto* cancel = peer.nextCommand<MSG_CCancelRq>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->messageIDRespondedTo, 7);
    MSG_Free(&cancel);
}

// The callback asks to cancel when it is given the final response. The result is still
// SRV_OPERATION_CANCELLED, but no cancel message goes out, because the peer has nothing left to
// stop.
TEST_F(FindRequest, NoCancelForAnAnsweredRequest) {
    pair_.send(responsePDU(MSG_DIMSE_SUCCESS));
    script_.replies = {SRV_OPERATION_CANCELLED};
    MSG_CFindRq rq = findRequest(7);
    EXPECT_EQ(run(&rq), SRV_OPERATION_CANCELLED);
    PeerReader peer(pair_.peer);
    peer.next(); // request
    peer.next(); // identifier
    EXPECT_FALSE(readable(pair_.peer));
}

TEST_F(FindRequest, BadRequestsSendNothing) {
    struct Case {
        const char* name;
        MSG_CFindRq rq;
        CONDITION returned;
        std::string text;
    };
    // Each bad request differs from a good one in a single field, so the condition pushed can be
    // tied to that field.
    MSG_CFindRq wrongType = findRequest(1);
    wrongType.type = MSG_TYPE_C_MOVE_RQ;
    MSG_CFindRq noData = findRequest(1);
    noData.dataSetType = MSG_DATASET_NONE;
    const std::vector<Case> cases = {
        {"type", wrongType, SRV_ILLEGAL_PARAMETER,
         "SRV Illegal type parameter in FIND Request structure in SRV_CFindRequest"},
        {"data set type", noData, SRV_ILLEGAL_PARAMETER,
         "SRV Illegal dataSetType parameter in FIND Request structure in SRV_CFindRequest"},
        {"rejected context", findRequest(1, kStudyFind), SRV_NO_SERVICE_IN_ASSOCIATION,
         "SRV Service not supported in Association: 1.2.840.10008.5.1.4.1.2.2.1"},
    };
    // Copied, not referenced, because run needs a request it can write the identifier into.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(&c.rq), c.returned);
        // The whole stack is compared, so a refusal must push this one condition and nothing below
        // it.
        EXPECT_EQ(stackTexts(), std::vector<std::string>{c.text});
        COND_PopCondition(1);
    }
    // Calls the function directly, since run passes a callback every time.
    MSG_CFindRq rq = findRequest(1);
    rq.identifier = query_;
    EXPECT_EQ(SRV_CFindRequest(&pair_.association, &params_.p, &rq, nullptr, nullptr, nullptr, ""),
              SRV_NO_CALLBACK);
    EXPECT_EQ(stackTexts(), std::vector<std::string>{
                                "SRV No callback function defined in routine SRV_CFindRequest"});
    // The cases share one connection, so this single check covers them all.
    EXPECT_FALSE(readable(pair_.peer));
}

// The same query without a level is refused for the patient class and accepted for the worklist
// class.
TEST_F(FindRequest, OnlyTheWorklistMayLackALevel) {
    DCM_CloseObject(&query_);
    query_ = identifier({{kPatientName, "DOE*"}});
    MSG_CFindRq rq = findRequest(3);
    EXPECT_EQ(run(&rq), SRV_OBJECT_ACCESS_FAILED);
    std::vector<std::string> texts = stackTexts();
    ASSERT_FALSE(texts.empty());
    // The newest condition is last in the list; reasons from lower down may stand before it.
    EXPECT_EQ(texts.back(),
              "SRV Failed to access object of type Query Identifier in SRV_CFindRequest");
    EXPECT_FALSE(readable(pair_.peer));
    COND_PopCondition(1);

    // The answer has to fit the second request in three places: message ID 4, the worklist class
    // and, in the send below, context 3.
    MSG_CFindRsp done = findResponse(MSG_DIMSE_SUCCESS, false, 4);
    std::snprintf(done.classUID, sizeof done.classUID, "%s", kWorklist);
    pair_.send(messagePDU(3, &done));
    MSG_CFindRq worklist = findRequest(4, kWorklist);
    EXPECT_EQ(run(&worklist), SRV_NORMAL);
    ASSERT_EQ(script_.seen.size(), 1u);
    EXPECT_EQ(script_.seen[0].level, "");
    EXPECT_EQ(script_.seen[0].syntax, kWorklist);
    EXPECT_TRUE(stackTexts().empty());
    PeerReader peer(pair_.peer);
    auto* sent = peer.nextCommand<MSG_CFindRq>();
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent->classUID, kWorklist);
    MSG_Free(&sent);
}

// Each case sends one bad answer, or an abort in place of one, and checks the newest condition
// and, where given, the one beneath it that names the cause.
TEST_F(FindRequest, PeerFaultsEndWithRequestFailed) {
    MSG_CFindRq other = findRequest(9);
    MSG_CFindRsp unknownStatus = findResponse(0xB000, false);
    struct Case {
        const char* name;
        Bytes pdu;
        std::string top;
        std::string below;
    };
    const std::vector<Case> cases = {
        {"a request instead of a response", messagePDU(1, &other),
         "SRV Unexpected DICOM Command (0020) received in SRV_CFindRequest", ""},
        {"unknown status", messagePDU(1, &unknownStatus), "SRV Request failed in SRV_CFindRequest",
         "MSG Status Code (b000) not found in MSG_StatusLookup"},
        {"abort", abortPDU(DUL_ABORT_SOURCE_PROVIDER, DUL_ABORT_REASON_NOT_SPECIFIED),
         "SRV Request failed in SRV_CFindRequest",
         "SRV Peer Aborted Association in SRVPRV_ReadNextPDV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, since the failure ends in an abort and leaves the old
        // one unusable for the next. For the same reason run, which is tied to the fixture's pair,
        // is not used.
        PairedAssociation pair(32768);
        pair.send(c.pdu);
        // The abort that follows waits for the peer to close.
        ::shutdown(pair.peer, SHUT_WR);
        MSG_CFindRq rq = findRequest(7);
        rq.identifier = query_;
        CONDITION cond =
            SRV_CFindRequest(&pair.association, &params_.p, &rq, nullptr, record, &script_, "");
        EXPECT_NE(cond, SRV_NORMAL);
        std::vector<std::string> texts = stackTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.top);
        if (!c.below.empty()) {
            // Guards the index below: with fewer than two texts, size() - 2 would wrap around to a
            // huge unsigned value.
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(texts[texts.size() - 2], c.below);
        }
        COND_PopCondition(1);
    }
    // The script is shared by the cases, so an empty list shows that no bad answer reached the
    // callback.
    EXPECT_TRUE(script_.seen.empty());
}

// Acceptor side.

struct Table {
    // The matches to hand out, in order; their number also decides at which count the final
    // response is given.
    std::vector<std::string> names;
    std::vector<int> counts;
    std::vector<std::string> levels;
    bool pendingWithoutData = false;
};

// Acceptor callback that hands out the names in ctx. Counts start at 1: with two names, calls 1
// and 2 give pending matches and call 3 gives the success that ends the exchange. Count 0 is the
// call that reports a cancel.
CONDITION answer(MSG_CFindRq*, MSG_CFindRsp* rsp, int count, const char*, const char* level,
                 void* ctx) {
    auto* table = static_cast<Table*>(ctx);
    // Recorded before any return, so that the cancel call with count 0 can be checked too.
    table->counts.push_back(count);
    table->levels.push_back(level);
    if (count == 0) return SRV_NORMAL;
    if (size_t(count) > table->names.size()) {
        rsp->status = MSG_DIMSE_SUCCESS;
        return SRV_NORMAL;
    }
    rsp->status = MSG_DIMSE_PENDING;
    // Leaves the data set type alone, so the response says pending but announces no match.
    if (table->pendingWithoutData) return SRV_NORMAL;
    DCM_ElementSpec e{kPatientName,
                      DCM_PN,
                      "",
                      1,
                      uint32_t(table->names[count - 1].size()),
                      table->names[count - 1].data()};
    // The identifier is the same object from call to call, so the previous name has to go before
    // the next is added. The first call has none to remove.
    if (count > 1) DCM_RemoveElement(&rsp->identifier, kPatientName);
    DCM_AddElement(&rsp->identifier, &e);
    rsp->dataSetType = MSG_DATASET_PRESENT;
    return SRV_NORMAL;
}

// Runs the acceptor in a single thread against a peer whose messages are already queued. The
// request command does not pass over the connection: it is made in memory as if it had just been
// received, and only what follows it is sent.
class FindResponse : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override { COND_PopCondition(1); }
    // Queues the identifier and then, if given, a further message such as a cancel, so the
    // acceptor finds them in that order.
    CONDITION run(const std::vector<Key>& keys, const char* sopClass = kPatientFind,
                  const Bytes& after = {}) {
        pair_.send(identifierPDU(keys));
        if (!after.empty()) pair_.send(after);
        MSG_CFindRq* rq = received(findRequest(11, sopClass));
        // The caller has to set the response type; the acceptor refuses a record with another one.
        response_.type = MSG_TYPE_C_FIND_RSP;
        CONDITION cond = SRV_CFindResponse(&pair_.association, params_.context(1), &rq, &response_,
                                           answer, &table_, "");
        // SRV_CFindResponse takes over the request, frees it and clears the pointer, whether it
        // succeeds or fails. Checking it here covers each test that goes through run.
        EXPECT_EQ(rq, nullptr);
        return cond;
    }
    PairedAssociation pair_{32768};
    Params params_{{{1, kPatientFind}}};
    MSG_CFindRsp response_{};
    Table table_;
};

TEST_F(FindResponse, AnswersEveryMatchThenTheFinal) {
    table_.names = {"DOE^JOHN", "DOE^JANE"};
    ASSERT_EQ(run({{kLevel, "STUDY"}, {kPatientName, "DOE*"}}), SRV_NORMAL);
    EXPECT_EQ(table_.counts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(table_.levels.at(0), "STUDY"); // sent padded to six bytes
    // The identifier that the callback filled in is released by the time the call returns, so the
    // caller has none to close.
    EXPECT_EQ(response_.identifier, nullptr);

    PeerReader peer(pair_.peer);
    for (const char* name : {"DOE^JOHN", "DOE^JANE"}) {
        SCOPED_TRACE(name);
        auto* rsp = peer.nextCommand<MSG_CFindRsp>();
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->status, MSG_DIMSE_PENDING);
        EXPECT_EQ(rsp->messageIDRespondedTo, 11);
        EXPECT_STREQ(rsp->classUID, kPatientFind);
        EXPECT_NE(rsp->dataSetType, MSG_DATASET_NONE);
        MSG_Free(&rsp);
        DCM_Object match = peer.nextObject();
        EXPECT_EQ(text(&match, kPatientName), name);
        // The callback adds just the name, so the level in the match was put there by the acceptor
        // from the query.
        EXPECT_EQ(text(&match, kLevel), "STUDY");
        DCM_CloseObject(&match);
    }
    auto* final = peer.nextCommand<MSG_CFindRsp>();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, MSG_DIMSE_SUCCESS);
    // The callback does not reset the data set type after its last match, so the acceptor has to
    // clear it between calls for the final to go out without data.
    EXPECT_EQ(final->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&final);
    EXPECT_FALSE(readable(pair_.peer));
}

// Refused before anything is read or sent; the request is freed either way.
TEST_F(FindResponse, RefusesWithoutCallbackOrResponseType) {
    struct Case {
        const char* name;
        SRV_CFindCallback callback;
        MSG_Type responseType;
        CONDITION returned;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no callback", nullptr, MSG_TYPE_C_FIND_RSP, SRV_NO_CALLBACK,
         "SRV No callback function defined in routine SRV_CFindResponse"},
        {"response type", answer, MSG_TYPE_C_MOVE_RSP, SRV_ILLEGAL_PARAMETER,
         "SRV Illegal type parameter in FIND Request structure in SRV_CFindResponse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No identifier is queued in this test, so a refusal cannot depend on reading one. A new
        // request is made for each case because the call frees it.
        MSG_CFindRq* rq = received(findRequest(11));
        response_.type = c.responseType;
        EXPECT_EQ(SRV_CFindResponse(&pair_.association, params_.context(1), &rq, &response_,
                                    c.callback, &table_, ""),
                  c.returned);
        EXPECT_EQ(rq, nullptr);
        EXPECT_EQ(stackTexts(), std::vector<std::string>{c.text});
        COND_PopCondition(1);
    }
    // Missing records are refused too, not dereferenced.
    MSG_CFindRq* rq = received(findRequest(11));
    EXPECT_EQ(SRV_CFindResponse(&pair_.association, params_.context(1), &rq, nullptr, answer,
                                &table_, ""),
              SRV_ILLEGAL_PARAMETER);
    EXPECT_EQ(rq, nullptr);
    EXPECT_EQ(stackTexts(),
              std::vector<std::string>{
                  "SRV Illegal response parameter in FIND Request structure in SRV_CFindResponse"});
    COND_PopCondition(1);
    // Here the address of the request pointer itself is null, so there is no request to free or
    // clear.
    EXPECT_EQ(SRV_CFindResponse(&pair_.association, params_.context(1), nullptr, &response_, answer,
                                &table_, ""),
              SRV_ILLEGAL_PARAMETER);
    COND_PopCondition(1);
    EXPECT_TRUE(table_.counts.empty());
    EXPECT_FALSE(readable(pair_.peer));
}

// A refused level is still answered, so the peer does not wait for ever.
TEST_F(FindResponse, LevelChecks) {
    struct Case {
        std::vector<Key> keys;
        std::vector<std::string> texts;
        uint16_t status;
        const char* comment;
    };
    // The values are matched by case: "study" is refused just like an unknown word. A missing
    // level gets a status and a comment different from those for a wrong one.
    const std::vector<Case> cases = {
        {{{kLevel, "WORKLIST"}},
         {"SRV Illegal Query Level Attribute (WORKLIST) in SRV_CFindResponse",
          "SRV Response failed in SRV_CFindResponse"},
         MSG_DIMSE_UNABLE_TO_PROCESS,
         "Unknown Query/Retrieve Level (0008,0052)"},
        {{{kLevel, "study"}},
         {"SRV Illegal Query Level Attribute (study) in SRV_CFindResponse",
          "SRV Response failed in SRV_CFindResponse"},
         MSG_DIMSE_UNABLE_TO_PROCESS,
         "Unknown Query/Retrieve Level (0008,0052)"},
        {{{kPatientName, "DOE"}},
         {"SRV Failed to find Query Level Attribute in SRV_CFindResponse",
          "SRV Response failed in SRV_CFindResponse"},
         MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH,
         "Missing Query/Retrieve Level (0008,0052)"},
    };
    // The cases share one connection, so a refused identifier has to be read in full; left behind,
    // it would be taken for the identifier of the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts[0]);
        EXPECT_EQ(run(c.keys), SRV_RESPONSE_FAILED);
        std::vector<std::string> texts = stackTexts();
        ASSERT_GE(texts.size(), 2u);
        // Only the two newest conditions are compared, as others may lie beneath them.
        EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()), c.texts);
        COND_PopCondition(1);
        EXPECT_TRUE(table_.counts.empty());
        PeerReader peer(pair_.peer);
        auto* rsp = peer.nextCommand<MSG_CFindRsp>();
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->messageIDRespondedTo, 11);
        EXPECT_EQ(rsp->status, c.status);
        EXPECT_EQ(rsp->dataSetType, MSG_DATASET_NONE);
        // The comment text counts as present in the record only if this bit is set, so the bit is
        // checked before the text.
        EXPECT_TRUE(rsp->conditionalFields & MSG_K_C_FINDRSP_ERRORCOMMENT);
        EXPECT_STREQ(rsp->errorComment, c.comment);
        EXPECT_STREQ(rsp->classUID, kPatientFind);
        MSG_Free(&rsp);
        EXPECT_FALSE(readable(pair_.peer));
    }
}

TEST_F(FindResponse, WorklistNeedsNoLevel) {
    // The fixture's own parameters offer just the patient class, so this test brings its own and
    // calls the function without run.
    Params worklist({{1, kWorklist}});
    pair_.send(identifierPDU({{kPatientName, "DOE*"}}));
    MSG_CFindRq* rq = received(findRequest(11, kWorklist));
    response_.type = MSG_TYPE_C_FIND_RSP;
    table_.names = {"DOE^JOHN"};
    ASSERT_EQ(SRV_CFindResponse(&pair_.association, worklist.context(1), &rq, &response_, answer,
                                &table_, ""),
              SRV_NORMAL);
    EXPECT_EQ(table_.levels.at(0), "");
    PeerReader peer(pair_.peer);
    auto* rsp = peer.nextCommand<MSG_CFindRsp>();
    ASSERT_NE(rsp, nullptr);
    MSG_Free(&rsp);
    DCM_Object match = peer.nextObject();
    EXPECT_EQ(text(&match, kLevel), "<none>");
    DCM_CloseObject(&match);
}

// The odd combination is reported but does not stop the exchange. The pending response and then
// the final both go out, and the return value still tells the caller of the oddity.
TEST_F(FindResponse, PendingWithoutDataIsSuspiciousButSent) {
    table_.names = {"DOE^JOHN"};
    table_.pendingWithoutData = true;
    EXPECT_EQ(run({{kLevel, "PATIENT"}}), SRV_SUSPICIOUS_RESPONSE);
    EXPECT_EQ(stackTexts(),
              std::vector<std::string>{"SRV In C-FIND response, suspicious combination of status "
                                       "(pending) and data set type (null) in SRV_CFindResponse"});
    PeerReader peer(pair_.peer);
    auto* rsp = peer.nextCommand<MSG_CFindRsp>();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->status, MSG_DIMSE_PENDING);
    EXPECT_EQ(rsp->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&rsp);
    auto* final = peer.nextCommand<MSG_CFindRsp>();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, MSG_DIMSE_SUCCESS);
    MSG_Free(&final);
}

// What the callback leaves in the response, and what goes out for it.
struct Reply {
    uint16_t status;
    bool withData;
    CONDITION returned;
};
// The script for one exchange: calls is the next entry to use, and named records that the
// identifier already holds the name. Both carry over from call to call, so each exchange needs a
// new object.
struct Replies {
    std::vector<Reply> script;
    size_t calls = 0;
    bool named = false;
};

CONDITION scripted(MSG_CFindRq*, MSG_CFindRsp* rsp, int count, const char*, const char*,
                   void* ctx) {
    auto* replies = static_cast<Replies*>(ctx);
    // A cancel call, or one past the end of the script, leaves the response as it was.
    if (count == 0 || replies->calls >= replies->script.size()) return SRV_NORMAL;
    const Reply& r = replies->script[replies->calls++];
    rsp->status = r.status;
    if (r.withData) {
        DCM_ElementSpec e{kPatientName, DCM_PN, "", 1, 8, const_cast<char*>("DOE^JOHN")};
        // The identifier is kept between calls, so the name is added once and later replies with
        // data send the same one again.
        if (!replies->named) DCM_AddElement(&rsp->identifier, &e);
        replies->named = true;
        rsp->dataSetType = MSG_DATASET_PRESENT;
    }
    return r.returned;
}

TEST_F(FindResponse, CallbackOutcomes) {
    struct Sent {
        uint16_t status;
        bool withData;
    };
    struct Case {
        const char* name;
        std::vector<Reply> script;
        CONDITION returned;
        std::vector<Sent> sent;
        std::string warning; // pushed, and printed first with the trace flag
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"final with a data set",
         {{MSG_DIMSE_PENDING, true, SRV_NORMAL}, {MSG_DIMSE_SUCCESS, true, SRV_NORMAL}},
         SRV_SUSPICIOUS_RESPONSE,
         {{MSG_DIMSE_PENDING, true}, {MSG_DIMSE_SUCCESS, true}},
         "SRV In C-FIND response, suspicious combination of status (not pending) and data set "
         "type (not null) in SRV_CFindResponse",
         "In SRV_CFindResponse, the response message returned by your callback has \na status of "
         "other than pending and a data set that is not null.\n"},
        {"pending without a data set",
         {{MSG_DIMSE_PENDING, false, SRV_NORMAL}, {MSG_DIMSE_SUCCESS, false, SRV_NORMAL}},
         SRV_SUSPICIOUS_RESPONSE,
         {{MSG_DIMSE_PENDING, false}, {MSG_DIMSE_SUCCESS, false}},
         "SRV In C-FIND response, suspicious combination of status (pending) and data set type "
         "(null) in SRV_CFindResponse",
         "In SRV_CFindResponse, the response message returned by your callback has \na status of "
         "pending and a null data set.\n"},
        // Another result ends the exchange: the response goes out as the last
        // one, without its data set.
        {"callback stops",
         {{MSG_DIMSE_PENDING, true, SRV_NORMAL}, {MSG_DIMSE_PENDING, true, SRV_RESPONSE_FAILED}},
         SRV_NORMAL,
         {{MSG_DIMSE_PENDING, true}, {MSG_DIMSE_PENDING, false}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        // Each case runs without and with the trace flag: the result, the conditions and the
        // messages sent must be the same, and only the printed text may differ.
        for (int trace : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (trace ? " traced" : ""));
            PairedAssociation pair(32768);
            pair.send(identifierPDU({{kLevel, "PATIENT"}}));
            MSG_CFindRq* rq = received(findRequest(11));
            MSG_CFindRsp rsp{};
            rsp.type = MSG_TYPE_C_FIND_RSP;
            // A new object for each pass, so that both start at the first entry of the script.
            Replies replies{c.script};
            SRV_Debug(trace);
            testing::internal::CaptureStdout();
            CONDITION cond = SRV_CFindResponse(&pair.association, params_.context(1), &rq, &rsp,
                                               scripted, &replies, "");
            std::string out = testing::internal::GetCapturedStdout();
            // The flag outlives the call, so it is switched off before the checks, some of which
            // can leave the test early.
            SRV_Debug(0);
            EXPECT_EQ(cond, c.returned);
            EXPECT_EQ(rsp.identifier, nullptr);
            std::vector<std::string> texts = stackTexts();
            EXPECT_EQ(texts, c.warning.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.warning});
            if (!trace) {
                EXPECT_EQ(out, "");
            } else if (!c.printed.empty()) {
                // Searched for rather than compared, because tracing may print other text as well.
                EXPECT_NE(out.find(c.printed), std::string::npos) << out;
            }
            COND_PopCondition(1);

            PeerReader peer(pair.peer);
            for (const Sent& s : c.sent) {
                auto* got = peer.nextCommand<MSG_CFindRsp>();
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->status, s.status);
                EXPECT_EQ(got->dataSetType != MSG_DATASET_NONE, s.withData);
                MSG_Free(&got);
                // Without a data set the next thing on the connection is another command, so
                // trying to read an object here would take the wrong message.
                if (!s.withData) continue;
                DCM_Object match = peer.nextObject();
                EXPECT_EQ(text(&match, kPatientName), "DOE^JOHN");
                DCM_CloseObject(&match);
            }
            EXPECT_FALSE(readable(pair.peer));
        }
    }
}

// The cancel waits right behind the identifier and is noticed before the first match is asked for,
// so the callback is called once, with count 0. It returns without touching the response, so the
// cancel status sent to the peer is set by the acceptor.
TEST_F(FindResponse, PeerCancelEndsWithFE00) {
    MSG_CCancelRq cancel{MSG_TYPE_C_CANCEL_RQ, 0, 11, MSG_DATASET_NONE};
    table_.names = {"DOE^JOHN", "DOE^JANE"};
    EXPECT_EQ(run({{kLevel, "PATIENT"}}, kPatientFind, messagePDU(1, &cancel)),
              SRV_OPERATION_CANCELLED);
    EXPECT_EQ(table_.counts, std::vector<int>{0});
    PeerReader peer(pair_.peer);
    auto* rsp = peer.nextCommand<MSG_CFindRsp>();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->status, MSG_DIMSE_CANCEL);
    EXPECT_EQ(rsp->messageIDRespondedTo, 11);
    EXPECT_EQ(rsp->dataSetType, MSG_DATASET_NONE);
    MSG_Free(&rsp);
    EXPECT_FALSE(readable(pair_.peer));
}

TEST_F(FindResponse, ResponseThatCannotBeBuiltPushesOnlyTheFailure) {
    pair_.send(identifierPDU({{kLevel, "PATIENT"}}));
    MSG_CFindRq* rq = received(findRequest(11));
    response_.type = MSG_TYPE_C_FIND_RSP;
    // Spoils the response type after the check at the start of the call has passed, so the failure
    // comes when the command is built. It ignores ctx, which is why the call can pass null.
    auto broken = [](MSG_CFindRq*, MSG_CFindRsp* rsp, int, const char*, const char*, void*) {
        rsp->status = MSG_DIMSE_SUCCESS;
        rsp->type = static_cast<MSG_Type>(8);
        return SRV_NORMAL;
    };
    EXPECT_EQ(SRV_CFindResponse(&pair_.association, params_.context(1), &rq, &response_, broken,
                                nullptr, ""),
              SRV_RESPONSE_FAILED);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"MSG Illegal message type (8) in routine MSG_BuildCommand",
                                        "SRV Response failed in SRV_CFindResponse"}));
    // A response that cannot be built leaves no partial message on the connection.
    EXPECT_FALSE(readable(pair_.peer));
}

// A cancel that names another request (one that came after its final
// response) does not end this one; a late one for this request is what the
// next receive hands out, as a C-CANCEL an acceptor's loop can pass over.
TEST_F(FindResponse, CancelsForOtherRequestsAreNotThisOnesCancel) {
    // Request 11 is being answered, so 10 names another one and both the match and the final still
    // go out.
    MSG_CCancelRq stray{MSG_TYPE_C_CANCEL_RQ, 0, 10, MSG_DATASET_NONE};
    MSG_CCancelRq late{MSG_TYPE_C_CANCEL_RQ, 0, 11, MSG_DATASET_NONE};
    table_.names = {"DOE^JOHN"};
    EXPECT_EQ(run({{kLevel, "PATIENT"}}, kPatientFind, messagePDU(1, &stray)), SRV_NORMAL);
    EXPECT_EQ(table_.counts, (std::vector<int>{1, 2}));
    PeerReader peer(pair_.peer);
    for (uint16_t status : {MSG_DIMSE_PENDING, MSG_DIMSE_SUCCESS}) {
        auto* rsp = peer.nextCommand<MSG_CFindRsp>();
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->status, status);
        // Saved first, because the record is gone after MSG_Free and the answer decides whether an
        // identifier still has to be read.
        bool withData = rsp->dataSetType != MSG_DATASET_NONE;
        MSG_Free(&rsp);
        if (withData) peer.next();
    }

    // Sent once the exchange is over. That the next receive returns this cancel, with ID 11, also
    // shows that the stray one was taken off the connection earlier.
    pair_.send(messagePDU(1, &late));
    uint8_t id = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    ASSERT_EQ(SRV_ReceiveCommand(&pair_.association, &params_.p, DUL_BLOCKING, 0, &id, nullptr,
                                 &type, &message),
              SRV_NORMAL);
    EXPECT_EQ(type, MSG_TYPE_C_CANCEL_RQ);
    EXPECT_EQ(static_cast<MSG_CCancelRq*>(message)->messageIDRespondedTo, 11);
    MSG_Free(&message);
    EXPECT_TRUE(stackTexts().empty());
}

// Both sides of this layer, one thread each.
TEST(FindBothSides, RequestorSeesWhatTheAcceptorAnswers) {
    COND_PopCondition(1);
    JoinedAssociations joined;
    Params params({{1, kPatientFind}});
    Table table;
    table.names = {"ONE^A", "TWO^B", "THREE^C"};
    CONDITION acceptorResult = 0;
    // The acceptor needs its own thread because it waits for the request that this thread sends.
    // What it captures by reference is declared before it and stays alive until the join.
    std::thread acceptor([&] {
        uint8_t id = 0;
        auto* rq = joined.receiveRequest<MSG_CFindRq>(params, &id);
        // Leaves acceptorResult at 0, so a request that never arrived fails the check after the
        // join.
        if (rq == nullptr) return;
        MSG_CFindRsp rsp{};
        rsp.type = MSG_TYPE_C_FIND_RSP;
        acceptorResult =
            SRV_CFindResponse(&joined.right, params.context(id), &rq, &rsp, answer, &table, "");
    });
    DCM_Object query = identifier({{kLevel, "PATIENT"}, {kPatientName, "*"}});
    MSG_CFindRq rq = findRequest(SRV_MessageIDOut());
    rq.identifier = query;
    Script script;
    // Must not be an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(SRV_CFindRequest(&joined.left, &params.p, &rq, nullptr, record, &script, ""),
              SRV_NORMAL);
    acceptor.join();
    // Read after the join, so the two threads do not touch the result at the same time.
    EXPECT_EQ(acceptorResult, SRV_NORMAL);
    // Three matches and the final response make four calls.
    ASSERT_EQ(script.seen.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(script.seen[i].name, table.names[i]);
        EXPECT_EQ(script.seen[i].count, i + 1);
    }
    EXPECT_EQ(script.seen[3].status, MSG_DIMSE_SUCCESS);
    DCM_CloseObject(&query);
}

} // namespace
