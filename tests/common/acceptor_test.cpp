/*
 * Runs an acceptor inside the test process and talks to it over loopback with a real requestor. A
 * test builds a Server, fills in the provider's canned answers or a policy, opens an association
 * and then judges the statuses, rejections or aborts that come back. Requests pass from the
 * requestor through the acceptor to the provider, whose seen() tells what reached it. Failed opens
 * and aborts leave entries on the condition stack, so the tests that provoke them clear it with
 * COND_PopCondition(1).
 */
#include "apps/common/acceptor.h"

#include <gtest/gtest.h>

#include "peer_test_util.h"

namespace {

using peertest::find;
using peertest::kBirthDate;
using peertest::kPatientID;
using peertest::kPatientName;
using peertest::Server;

TEST(Acceptor, AnswersEchoFindAndMoveOnOneAssociation) {
    Server server;
    server.provider.findAnswer.matches = {
        {{kPatientName, "Doe^Jane"}, {kPatientID, "P1"}, {kBirthDate, "19800101"}},
        {{kPatientName, "Doe^John"}, {kPatientID, "P2"}}, // no birth date
    };
    // A default endpoint is enough: the title only has to be found in the map, and with no files
    // in the retrieval no C-STORE association is needed.
    server.provider.destinations["DEST"] = {};
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(),
                     {ldpeer::kVerification, ldpeer::kPatientRootFind, ldpeer::kPatientRootMove}),
              ldpeer::Opened::accepted);

    // Starts as "not set", so the success expected below can only have been written by echo.
    uint16_t status = MSG_DIMSE_NOT_SET;
    EXPECT_TRUE(ldpeer::echo(r, &status));
    EXPECT_EQ(status, MSG_DIMSE_SUCCESS);

    peertest::Found f = find(r, {{ldpeer::kQueryLevel, "PATIENT"}, {kPatientName, "Doe*"}});
    EXPECT_EQ(f.cond, SRV_NORMAL);
    EXPECT_EQ(f.last.status, MSG_DIMSE_SUCCESS);
    ASSERT_EQ(f.matches.size(), 2u);
    // Attributes compare as ordered tag and value pairs, so the table above has to list its tags
    // in the order in which queryKeys reads them back from the identifier.
    EXPECT_EQ(f.matches[0], server.provider.findAnswer.matches[0]);
    // The second answer carries only its own values, not the first one's birth date.
    EXPECT_EQ(f.matches[1], server.provider.findAnswer.matches[1]);
    peertest::TableProvider::Seen seen = server.provider.seen();
    EXPECT_EQ(seen.level, "PATIENT");
    EXPECT_EQ(seen.callingTitle, "LDSCU");
    // Two attributes were sent, but the query level reaches the provider as its own argument,
    // which leaves the patient name as the one key.
    ASSERT_EQ(seen.keys.size(), 1u);
    EXPECT_EQ(seen.keys[0].value, "Doe*");

    CONDITION moved = 0;
    MSG_CMoveRsp last = peertest::move(
        r, "DEST", {{ldpeer::kQueryLevel, "STUDY"}, {peertest::kStudyUID, "1.2"}}, &moved);
    EXPECT_EQ(moved, SRV_NORMAL);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(last.completedSubOperations, 0); // nothing to send
    EXPECT_EQ(server.provider.seen().destination, "DEST");
    EXPECT_TRUE(r.release());
}

TEST(Acceptor, ListensOnItsAddressOnly) {
    Server server; // 127.0.0.1 unless told otherwise
    // Shows that the port is up, so the refusal below is due to the address and not to a listener
    // that never started.
    EXPECT_TRUE(peertest::connects("127.0.0.1", server.acceptor.port()));
    // Another address of this machine, which a listener on every interface takes.
    EXPECT_FALSE(peertest::connects("127.0.0.2", server.acceptor.port()));
}

TEST(Acceptor, FailuresOfTheProviderGoOutAsStatusAndComment) {
    Server server;
    // No matches are set, so the final response is the only thing this find brings back.
    server.provider.findAnswer.status = MSG_DIMSE_OUT_OF_RESOURCES;
    server.provider.findAnswer.errorComment = "out of paper";
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kPatientRootFind}), ldpeer::Opened::accepted);
    peertest::Found f = find(r, {{ldpeer::kQueryLevel, "PATIENT"}});
    EXPECT_EQ(f.last.status, MSG_DIMSE_OUT_OF_RESOURCES);
    EXPECT_STREQ(f.last.errorComment, "out of paper");

    // A provider that throws is a failure to process, and the association goes on.
    server.provider.throwOnFind = true;
    // The same association is used again on purpose: a new one would not show that it outlived the
    // exception.
    f = find(r, {{ldpeer::kQueryLevel, "PATIENT"}});
    EXPECT_EQ(f.last.status, MSG_DIMSE_UNABLE_TO_PROCESS);
    EXPECT_STREQ(f.last.errorComment, "no table today");
    EXPECT_TRUE(r.release());
}

TEST(Acceptor, RequestsOutsideThePolicyAreRejected) {
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = "QR";
    policy.callingTitles = {"LDSCU", "FRIEND"};
    Server server(policy);
    struct Case {
        // Each case changes one title at most, so the expected reason points at the check that
        // refused it. STRANGER, for example, calls the right title QR and fails only on its own
        // name.
        const char* called;
        const char* calling;
        uint16_t reason; // 0: accepted
    };
    const Case cases[] = {
        {"QR", "LDSCU", 0},
        {"QR", "FRIEND", 0},
        {"OTHER", "LDSCU", DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED},
        {"QR", "STRANGER", DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED},
    };
    for (const Case& c : cases) {
        ldpeer::Requestor r;
        ldpeer::Endpoint e = server.endpoint(c.called);
        e.callingTitle = c.calling;
        ldpeer::Opened opened = r.open(e, {ldpeer::kVerification});
        if (c.reason == 0) {
            EXPECT_EQ(opened, ldpeer::Opened::accepted) << c.called << " " << c.calling;
            EXPECT_TRUE(r.release());
        } else {
            EXPECT_EQ(opened, ldpeer::Opened::rejected) << c.called << " " << c.calling;
            // A permanent rejection by the service user tells the peer that trying again with the
            // same titles is useless, unlike the transient one given when all threads are busy.
            EXPECT_EQ(r.params()->rejectResult, DUL_REJECT_PERMANENT);
            EXPECT_EQ(r.params()->rejectSource, DUL_REJECT_SOURCE_USER);
            EXPECT_EQ(r.params()->rejectReason, c.reason);
        }
    }
    COND_PopCondition(1);
}

TEST(Acceptor, ClassesNotServedAreAnsweredAsNotSupported) {
    ldpeer::AcceptPolicy policy;
    policy.classes = {ldpeer::kVerification};
    Server server(policy);
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kVerification, ldpeer::kPatientRootFind}),
              ldpeer::Opened::accepted);
    // The association is accepted although one of its two classes is not: context() finds only the
    // class that was agreed on.
    EXPECT_NE(r.context(ldpeer::kVerification), nullptr);
    EXPECT_EQ(r.context(ldpeer::kPatientRootFind), nullptr);
    const DUL_PresentationContext* answered = nullptr;
    // The refused class still has an entry in the answered list, with the reason in its result, so
    // the list is searched directly instead of through context().
    for (LST_Node* n = r.params()->acceptedContexts->head; n != nullptr; n = n->next) {
        // The cast relies on the list links standing at the start of DUL_PresentationContext.
        auto* c = reinterpret_cast<const DUL_PresentationContext*>(n);
        if (std::string(c->abstractSyntax) == ldpeer::kPatientRootFind) answered = c;
    }
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->result, DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED);
    // Without an accepted context the find fails on our side, and the echo after it shows that the
    // association is still usable.
    EXPECT_EQ(find(r, {{ldpeer::kQueryLevel, "PATIENT"}}).cond, SRV_NO_SERVICE_IN_ASSOCIATION);
    COND_PopCondition(1);
    EXPECT_TRUE(ldpeer::echo(r));
    EXPECT_TRUE(r.release());
}

// A C-CANCEL request on its context, naming the message ID.
void sendCancel(ldpeer::Requestor& r, uint16_t messageID) {
    // Builds the command by hand because a cancel is wanted here after the find has ended, when no
    // request is running that could send it. The cancel has no data set and gets no response of
    // its own.
    MSG_CCancelRq cancel{};
    cancel.type = MSG_TYPE_C_CANCEL_RQ;
    cancel.messageIDRespondedTo = messageID;
    cancel.dataSetType = MSG_DATASET_NONE;
    DCM_Object command = nullptr;
    // A failing ASSERT in a helper leaves only the helper, and the calling test runs on.
    ASSERT_EQ(MSG_BuildCommand(&cancel, &command), MSG_NORMAL);
    EXPECT_EQ(SRV_SendCommand(r.association(), r.context(ldpeer::kPatientRootFind), &command),
              SRV_NORMAL);
    DCM_CloseObject(&command);
}

TEST(Acceptor, ACancelAfterTheFinalResponseIsIgnored) {
    Server server;
    server.provider.findAnswer.matches = {{{kPatientID, "P1"}}};
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kVerification, ldpeer::kPatientRootFind}),
              ldpeer::Opened::accepted);
    peertest::Found f = find(r, {{ldpeer::kQueryLevel, "PATIENT"}, {kPatientID, ""}});
    ASSERT_EQ(f.cond, SRV_NORMAL);
    // The ID comes from the final response, so the cancel names a find that the acceptor has
    // already finished.
    sendCancel(r, f.last.messageIDRespondedTo);
    // Still in step: the next echo and find are answered, and the release too.
    EXPECT_TRUE(ldpeer::echo(r));
    EXPECT_EQ(find(r, {{ldpeer::kQueryLevel, "PATIENT"}}).matches.size(), 1u);
    EXPECT_TRUE(r.release());
}

// The next command on the association, waiting at most 30 s.
CONDITION nextCommand(ldpeer::Requestor& r) {
    uint8_t id = 0;
    MSG_Type type = MSG_TYPE_ANY;
    void* message = nullptr;
    // The callers expect an abort here rather than a command, and the time limit turns a missing
    // abort into a failed check instead of a hang.
    CONDITION cond = SRV_ReceiveCommand(r.association(), r.params(), DUL_TIMED, 30, &id, nullptr,
                                        &type, &message);
    if (message != nullptr) MSG_Free(&message);
    return cond;
}

TEST(Acceptor, AnAssociationSilentPastTheIdleLimitIsAborted) {
    ldpeer::AcceptorOptions options = Server::quiet();
    // One second keeps the test short and stays far below the 30 s that nextCommand waits, so the
    // acceptor's limit runs out first.
    options.idleSeconds = 1;
    Server server({}, options);
    EXPECT_EQ(server.acceptor.options().idleSeconds, 1);
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kVerification}), ldpeer::Opened::accepted);
    EXPECT_EQ(nextCommand(r), SRV_PEER_ABORTED_ASSOCIATION);
    // The peer has already ended the association, so there is nobody left to answer a release.
    r.drop();
    COND_PopCondition(1);
}

TEST(Acceptor, StoppingAbortsOpenAssociationsAndEndsTheLoop) {
    auto server = std::make_unique<Server>();
    // Taken as a copy while the server exists, since it is used again after the server is
    // destroyed.
    const ldpeer::Endpoint endpoint = server->endpoint();
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(endpoint, {ldpeer::kVerification}), ldpeer::Opened::accepted);
    server->acceptor.stop();
    EXPECT_EQ(nextCommand(r), SRV_PEER_ABORTED_ASSOCIATION);
    r.drop();
    server.reset(); // joins every thread and closes the port
    COND_PopCondition(1);
    ldpeer::Requestor late;
    // Failed and not rejected: with the port closed there is no acceptor left to send a rejection.
    EXPECT_EQ(late.open(endpoint, {ldpeer::kVerification}), ldpeer::Opened::failed);
    COND_PopCondition(1);
}

TEST(Acceptor, ServesAssociationsAtOnceUpToItsThreads) {
    ldpeer::AcceptorOptions options = Server::quiet();
    // An open association occupies a thread even while it is idle, so two threads mean that a
    // third association finds none free.
    options.threads = 2;
    Server server({}, options);
    server.provider.findAnswer.matches = {{{kPatientID, "P1"}}};
    const std::vector<const char*> classes{ldpeer::kVerification, ldpeer::kPatientRootFind};
    ldpeer::Requestor first, second;
    ASSERT_EQ(first.open(server.endpoint(), classes), ldpeer::Opened::accepted);
    ASSERT_EQ(second.open(server.endpoint(), classes), ldpeer::Opened::accepted);
    // The second is served while the first is still open.
    EXPECT_EQ(find(second, {{ldpeer::kQueryLevel, "PATIENT"}}).matches.size(), 1u);

    ldpeer::Requestor third;
    EXPECT_EQ(third.open(server.endpoint(), classes), ldpeer::Opened::rejected);
    EXPECT_EQ(third.params()->rejectResult, DUL_REJECT_TRANSIENT); // try again later
    EXPECT_EQ(first.release(), true);
    // The freed thread takes the next one, once it has dropped the first.
    ldpeer::Opened opened = ldpeer::Opened::rejected;
    // Our release can return before the acceptor's thread is free again, so a rejection is tried
    // again, up to 100 times. Any other outcome ends the loop at once, so a failure to connect is
    // not hidden by retries.
    for (int attempt = 0; attempt < 100 && opened == ldpeer::Opened::rejected; ++attempt)
        opened = third.open(server.endpoint(), classes);
    EXPECT_EQ(opened, ldpeer::Opened::accepted);
    EXPECT_TRUE(ldpeer::echo(second));
    EXPECT_TRUE(second.release());
    EXPECT_TRUE(third.release());
    COND_PopCondition(1);
}

} // namespace
