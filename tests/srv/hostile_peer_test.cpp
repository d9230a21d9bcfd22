// Requestors against scripted servers that misbehave on a real association:
// silence, answers to other requests, a response the client cannot use, and
// a stop asked while waiting. Every wait ends within the configured limit,
// and the association is either aborted or in step for the next request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "srv_test_util.h"

using namespace srvtest;
using ldtest::closeConn;
using ldtest::readPDU;
using ldtest::ScriptPeer;
using ldtest::ScriptStep;
using ldtest::sendBytes;

namespace {

constexpr const char* kVerification = "1.2.840.10008.1.1";

// Contexts 1, 3 and 5 in this order.
const std::vector<const char*> kClasses = {kPatientFind, kPatientMove, kVerification};

// Base for the scripted answers: no identifier, and a class UID whose presence has to be flagged
// in conditionalFields. findAnswer changes dataSetType when it adds a match.
MSG_CFindRsp findResponse(uint16_t status, uint16_t respondedTo) {
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.conditionalFields = MSG_K_C_FINDRSP_CLASSUID;
    rsp.messageIDRespondedTo = respondedTo;
    rsp.status = status;
    rsp.dataSetType = MSG_DATASET_NONE;
    std::snprintf(rsp.classUID, sizeof rsp.classUID, "%s", kPatientFind);
    return rsp;
}

// A match (or, without a name, the final response) for request id on context.
Bytes findAnswer(uint16_t id, const char* name, uint8_t context = 1) {
    // A successful final response has no identifier, and that is how keep() tells it from a match.
    if (name == nullptr) {
        MSG_CFindRsp done = findResponse(MSG_DIMSE_SUCCESS, id);
        return messagePDU(context, &done);
    }
    MSG_CFindRsp rsp = findResponse(MSG_DIMSE_PENDING, id);
    rsp.dataSetType = MSG_DATASET_PRESENT;
    DCM_Object match = identifier({{kLevel, "PATIENT"}, {kPatientName, name}});
    Bytes pdu = messagePDU(context, &rsp, &match);
    // The PDU bytes are already built, so the object is no longer needed.
    DCM_CloseObject(&match);
    return pdu;
}

// The final response to a C-CANCEL. It goes on context 1, where find() sends its requests.
Bytes cancelAnswer(uint16_t id) {
    MSG_CFindRsp rsp = findResponse(MSG_DIMSE_CANCEL, id);
    return messagePDU(1, &rsp);
}

struct Seen {
    std::vector<std::string> names;
    // Counted from 1; with 0 no call fails, because names is never empty when it is compared.
    int failOn = 0;           // this call returns a failure
    bool stopOnMatch = false; // the stop check says stop once a match was seen
    int stopAtPoll = 0;       // or from this call of the stop check on
    int polls = 0;
};

// Records the patient name of a match, or "final" for a response without an identifier. The name
// is added before the comparison, so with failOn = 2 the second match is still recorded and then
// reported as unusable.
CONDITION keep(MSG_CFindRq*, MSG_CFindRsp* rsp, int, const char*, const char*, void* ctx) {
    auto* seen = static_cast<Seen*>(ctx);
    seen->names.push_back(rsp->identifier ? text(&rsp->identifier, kPatientName) : "final");
    return int(seen->names.size()) == seen->failOn ? SRV_OBJECT_ACCESS_FAILED : SRV_NORMAL;
}

// stopOnMatch takes precedence: when it is set, stopAtPoll is not looked at. With stopAtPoll = 2
// the first call returns 0 and the second and later ones return 1.
int stopCheck(void* ctx) {
    auto* seen = static_cast<Seen*>(ctx);
    seen->polls++;
    if (seen->stopOnMatch) return !seen->names.empty();
    return seen->stopAtPoll > 0 && seen->polls >= seen->stopAtPoll;
}

// Counts the progress responses. ctx must point to an int, as it is written without a check.
CONDITION progress(MSG_CMoveRq*, MSG_CMoveRsp*, int, const char*, const char*, void* ctx) {
    ++*static_cast<int*>(ctx);
    return SRV_NORMAL;
}

class HostilePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        // The shortest limit in whole seconds keeps the tests of silent peers quick. The expected
        // messages quote it as "within 1 seconds", so the two must change together.
        SRV_SetResponseTimeout(1);
        ASSERT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 5, 0, &network_),
                  DUL_NORMAL);
        DUL_InitParameters(&params_);
        params_.maxPDU = 16384;
        std::snprintf(params_.calledTitle, sizeof params_.calledTitle, "ACCEPTOR");
        std::snprintf(params_.callingTitle, sizeof params_.callingTitle, "REQUESTOR");
        for (const char* c : kClasses)
            SRV_RequestServiceClass(c, DUL_ROLE_DEFAULT, &params_);
        query_ = identifier({{kLevel, "PATIENT"}, {kPatientName, "DOE*"}});
    }
    void TearDown() override {
        // The response limit and the stop check are settings of the library and not of an
        // association. The check may also hold a pointer to seen_, which dies with the fixture.
        SRV_SetResponseTimeout(0);
        SRV_SetStopCheck(nullptr, nullptr);
        // Tests that loop drop the association themselves, so it can be null by now. It has to go
        // before the network it was opened on.
        if (association_ != nullptr) DUL_DropAssociation(&association_);
        DUL_FreeParameterLists(&params_);
        DUL_DropNetwork(&network_);
        DCM_CloseObject(&query_);
        COND_PopCondition(1);
    }
    // The peer runs its script after answering the association request.
    std::unique_ptr<ScriptPeer> serve(std::vector<ScriptStep> script) {
        // Puts the association handshake in front, so a test's script begins with the first PDU
        // after it. In the peer's record, entry 0 is therefore the association request.
        script.insert(script.begin(), {readPDU(), sendBytes(associateAC(kClasses.size()))});
        auto peer = std::make_unique<ScriptPeer>(std::move(script));
        // The port is known only once the peer exists, so the address is filled in here, just
        // before connecting.
        std::snprintf(params_.calledAddress, sizeof params_.calledAddress, "127.0.0.1:%d",
                      peer->port());
        EXPECT_EQ(DUL_RequestAssociation(&network_, &params_, &association_), DUL_NORMAL);
        return peer;
    }
    // Sends two PDUs, the command and the identifier, which is why the scripts read twice for each
    // find. The matches go to seen_ through keep().
    CONDITION find(uint16_t id) {
        MSG_CFindRq rq{};
        rq.type = MSG_TYPE_C_FIND_RQ;
        rq.messageID = id;
        rq.dataSetType = MSG_DATASET_PRESENT;
        rq.identifier = query_;
        std::snprintf(rq.classUID, sizeof rq.classUID, "%s", kPatientFind);
        return SRV_CFindRequest(&association_, &params_, &rq, nullptr, keep, &seen_, "");
    }
    // Also two PDUs. calls must not be null, since progress() increments it.
    CONDITION move(uint16_t id, int* calls) {
        MSG_CMoveRq rq{};
        rq.type = MSG_TYPE_C_MOVE_RQ;
        rq.messageID = id;
        rq.dataSetType = MSG_DATASET_PRESENT;
        rq.identifier = query_;
        std::snprintf(rq.moveDestination, sizeof rq.moveDestination, "DEST");
        std::snprintf(rq.classUID, sizeof rq.classUID, "%s", kPatientMove);
        return SRV_CMoveRequest(&association_, &params_, &rq, nullptr, progress, calls, "");
    }
    CONDITION echo(uint16_t id, MSG_CEchoRsp* rsp = nullptr) {
        MSG_CEchoRq rq{MSG_TYPE_C_ECHO_RQ, 0, id, MSG_DATASET_NONE, ""};
        std::snprintf(rq.classUID, sizeof rq.classUID, "%s", kVerification);
        return SRV_CEchoRequest(&association_, &params_, &rq, rsp);
    }
    // The text pushed last, or an empty string when the stack is empty.
    std::string top() {
        std::vector<std::string> texts = stackTexts();
        return texts.empty() ? "" : texts.back();
    }
    // The association ended with our A-ABORT as the last PDU the peer read.
    static void expectAborted(ScriptPeer& peer) {
        // The script must have run to its end before its record is looked at. The first byte of a
        // PDU is its type, which the last check uses.
        EXPECT_TRUE(peer.finish()) << peer.failure();
        ASSERT_FALSE(peer.pdus().empty());
        EXPECT_EQ(peer.pdus().back()[0], DUL_TYPEABORT);
    }
    // C-CANCEL requests among the PDUs the peer read.
    static std::vector<uint16_t> cancels(const ScriptPeer& peer) {
        std::vector<uint16_t> ids;
        for (const Bytes& pdu : peer.pdus()) {
            // PDUs that hold no command give null and are passed over. Other commands, such as the
            // find itself, are not collected but still have to be freed.
            auto* c = commandOf<MSG_CCancelRq>(pdu);
            if (c != nullptr && c->type == MSG_TYPE_C_CANCEL_RQ)
                ids.push_back(c->messageIDRespondedTo);
            if (c != nullptr) MSG_Free(&c);
        }
        return ids;
    }

    DUL_NetworkHandle network_ = nullptr;
    DUL_AssociationParameters params_{};
    DUL_AssociationHandle association_ = nullptr;
    DCM_Object query_ = nullptr;
    Seen seen_;
};

TEST_F(HostilePeer, SilenceAfterTheRequestEndsAtTheLimitWithAnAbort) {
    struct Case {
        const char* service;
        int requestPDUs; // command, and identifier when there is one
    };
    for (const Case& c : {Case{"C-FIND", 2}, Case{"C-MOVE", 2}, Case{"C-ECHO", 1}}) {
        SCOPED_TRACE(c.service);
        // One read for each request PDU, plus one below for the abort. C-FIND thus needs 3 reads
        // and C-ECHO 2. With a read too few the script would end before the abort was recorded.
        std::vector<ScriptStep> script(size_t(c.requestPDUs), readPDU());
        script.push_back(readPDU()); // our abort
        auto peer = serve(script);
        int calls = 0;
        std::string service = c.service;
        CONDITION cond = service == "C-FIND"   ? find(3)
                         : service == "C-MOVE" ? move(3, &calls)
                                               : echo(3);
        EXPECT_EQ(cond, SRV_RESPONSE_TIMEOUT);
        std::string routine = service == "C-FIND"   ? "SRV_CFindRequest"
                              : service == "C-MOVE" ? "SRV_CMoveRequest"
                                                    : "SRV_CEchoRequest";
        EXPECT_EQ(top(), "SRV Peer sent no " + service +
                             " response within 1 seconds; association aborted in " + routine);
        expectAborted(*peer);
        EXPECT_TRUE(seen_.names.empty());
        EXPECT_EQ(calls, 0);
        // serve() opens a new association in each round, so the aborted one is dropped first. The
        // stack is cleared as well, because top() must show the next round's message.
        DUL_DropAssociation(&association_);
        COND_PopCondition(1);
    }
}

TEST_F(HostilePeer, SilenceAfterTheFirstMatchEndsAtTheLimit) {
    // The peer falls silent after one match. Having received something does not lift the limit,
    // and the match already delivered stays with the caller.
    auto peer = serve({readPDU(), readPDU(), sendBytes(findAnswer(3, "FIRST")), readPDU()});
    EXPECT_EQ(find(3), SRV_RESPONSE_TIMEOUT);
    EXPECT_EQ(seen_.names, std::vector<std::string>{"FIRST"});
    expectAborted(*peer);
}

TEST_F(HostilePeer, ResponsesToAnotherRequestAreRefusedAndAbort) {
    struct Case {
        const char* name;
        Bytes answer;
        std::string text;
    };
    // Each answer is wrong in one respect only: the first has the right context but message ID
    // 999, the second the right ID but context 3, which belongs to C-MOVE. 8020 is the C-FIND
    // response command in hexadecimal.
    const std::vector<Case> cases = {
        {"another message ID", findAnswer(999, "STRAY"),
         "SRV Response (8020) to message ID 999 on presentation context 1 does not answer request "
         "3 on context 1; association aborted in SRV_CFindRequest"},
        {"another context", findAnswer(3, "STRAY", 3),
         "SRV Response (8020) to message ID 3 on presentation context 3 does not answer request 3 "
         "on context 1; association aborted in SRV_CFindRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = serve({readPDU(), readPDU(), sendBytes(c.answer), readPDU()});
        EXPECT_EQ(find(3), SRV_UNEXPECTED_RESPONSE);
        EXPECT_EQ(top(), c.text);
        // The stray match was turned away before the callback, so its name did not get into the
        // results.
        EXPECT_TRUE(seen_.names.empty());
        expectAborted(*peer);
        DUL_DropAssociation(&association_);
        COND_PopCondition(1);
    }
}

// The client cannot use the second match: the rest is cancelled and read, so
// the next request on the association sees only its own answers.
TEST_F(HostilePeer, CallbackFailureCancelsDrainsAndKeepsTheAssociationInStep) {
    // The four answers go out in one write, so C and the final response are already on their way
    // when the callback rejects B. They have to be read and discarded, or find(4) would meet them
    // first and abort.
    auto peer = serve(
        {readPDU(), readPDU(),
         sendBytes(
             concat({findAnswer(3, "A"), findAnswer(3, "B"), findAnswer(3, "C"), cancelAnswer(3)})),
         readPDU(), // the cancel
         readPDU(), readPDU(), sendBytes(concat({findAnswer(4, "D"), findAnswer(4, nullptr)})),
         readPDU(), sendBytes(pdu(DUL_TYPERELEASERP, {0, 0, 0, 0}))});
    seen_.failOn = 2;
    // A match that the callback cannot use is no failure of the request: once the rest is drained
    // the call returns SRV_NORMAL. C is absent from the names below, since drained responses skip
    // the callback.
    EXPECT_EQ(find(3), SRV_NORMAL);
    EXPECT_EQ(seen_.names, (std::vector<std::string>{"A", "B"}));
    // Clears the names and also failOn, which would otherwise reject the second response of the
    // next find.
    seen_ = Seen{};
    EXPECT_EQ(find(4), SRV_NORMAL);
    EXPECT_EQ(seen_.names, (std::vector<std::string>{"D", "final"}));
    EXPECT_EQ(DUL_ReleaseAssociation(&association_), DUL_RELEASE_CONFIRMED);
    EXPECT_TRUE(peer->finish()) << peer->failure();
    EXPECT_EQ(cancels(*peer), std::vector<uint16_t>{3});
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(HostilePeer, CancelNotAnsweredEndsAtTheLimit) {
    // The callback fails on A and a C-CANCEL goes out. B is drained, but no final response
    // follows, so the wait after the cancel runs into the limit too.
    auto peer =
        serve({readPDU(), readPDU(), sendBytes(concat({findAnswer(3, "A"), findAnswer(3, "B")})),
               readPDU(), readPDU()}); // the cancel, then our abort
    seen_.failOn = 1;
    EXPECT_EQ(find(3), SRV_RESPONSE_TIMEOUT);
    // The wording differs from that of a peer which never answered, so a log shows that the cancel
    // had already been sent.
    EXPECT_EQ(top(), "SRV Peer sent no C-FIND response after C-CANCEL within 1 seconds; "
                     "association aborted in SRV_CFindRequest");
    expectAborted(*peer);
    EXPECT_EQ(cancels(*peer), std::vector<uint16_t>{3});
}

// The first poll comes before anything is sent; the second one of a peer
// that has not answered yet is a poll while waiting.
TEST_F(HostilePeer, StopSendsOneCancelAndReadsTheFinal) {
    struct Case {
        const char* name;
        std::vector<Bytes> before; // answers before the peer reads the cancel
        bool onMatch;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"while waiting for the first response", {}, false, {}},
        {"between responses", {findAnswer(3, "A")}, true, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptStep> script{readPDU(), readPDU()};
        for (const Bytes& b : c.before)
            script.push_back(sendBytes(b));
        // The common end of both scripts: read the cancel, answer it, then read the release
        // request and confirm it.
        for (ScriptStep step : {readPDU(), sendBytes(cancelAnswer(3)), // the stop's cancel
                                readPDU(), sendBytes(pdu(DUL_TYPERELEASERP, {0, 0, 0, 0}))})
            script.push_back(step);
        auto peer = serve(script);
        seen_ = Seen{};
        seen_.stopOnMatch = c.onMatch;
        // Has an effect in the first case only, as stopOnMatch decides alone in the second. There
        // poll 1, before the request goes out, lets it pass, and poll 2 comes during the wait.
        seen_.stopAtPoll = 2;
        SRV_SetStopCheck(stopCheck, &seen_);
        EXPECT_EQ(find(3), SRV_OPERATION_CANCELLED);
        EXPECT_EQ(seen_.names, c.names);
        // Nothing between the cancel's answer and the release.
        EXPECT_EQ(DUL_ReleaseAssociation(&association_), DUL_RELEASE_CONFIRMED);
        EXPECT_TRUE(peer->finish()) << peer->failure();
        // The stop check goes on saying stop while the final response is awaited, yet just one
        // C-CANCEL may be sent.
        EXPECT_EQ(cancels(*peer), std::vector<uint16_t>{3});
        EXPECT_TRUE(stackTexts().empty());
        DUL_DropAssociation(&association_);
    }
}

TEST_F(HostilePeer, StopBeforeTheRequestSendsNothing) {
    // The script expects nothing but the release. A request sent by mistake would be read in its
    // place and show up as entry 1 of the record.
    auto peer = serve({readPDU(), sendBytes(pdu(DUL_TYPERELEASERP, {0, 0, 0, 0}))});
    SRV_SetStopCheck([](void*) { return 1; }, nullptr);
    EXPECT_EQ(find(3), SRV_OPERATION_CANCELLED);
    EXPECT_EQ(DUL_ReleaseAssociation(&association_), DUL_RELEASE_CONFIRMED);
    EXPECT_TRUE(peer->finish()) << peer->failure();
    // Entry 0 is the association request and entry 1 the release request.
    ASSERT_EQ(peer->pdus().size(), 2u);
    EXPECT_EQ(peer->pdus()[1][0], DUL_TYPERELEASERQ);
}

// An echo has no cancel: a stop while waiting for its answer aborts.
TEST_F(HostilePeer, EchoIsAnsweredAndAStopWhileWaitingAborts) {
    MSG_CEchoRsp answer{MSG_TYPE_C_ECHO_RSP, MSG_K_C_ECHORSP_CLASSUID, 6,
                        MSG_DATASET_NONE,    MSG_DIMSE_SUCCESS,        ""};
    std::snprintf(answer.classUID, sizeof answer.classUID, "%s", kVerification);
    // Context 5 is that of kVerification, third in kClasses. The reads take the first echo, then
    // the second, which gets no answer, and then the abort.
    auto peer = serve({readPDU(), sendBytes(messagePDU(5, &answer)), readPDU(), readPDU()});
    MSG_CEchoRsp rsp{};
    EXPECT_EQ(echo(6, &rsp), SRV_NORMAL);
    EXPECT_EQ(rsp.status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(rsp.messageIDRespondedTo, 6);

    // The check is installed after the first echo, so polls starts at 0. Poll 1 comes before echo
    // 7 is sent and poll 2 while its answer is awaited.
    seen_.stopAtPoll = 2;
    SRV_SetStopCheck(stopCheck, &seen_);
    EXPECT_EQ(echo(7), SRV_OPERATION_CANCELLED);
    expectAborted(*peer);
    // A stop that was asked for leaves no message on the stack, unlike the timeouts above,
    // although both abort the association.
    EXPECT_TRUE(stackTexts().empty());
}

} // namespace
