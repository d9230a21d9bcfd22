// Proposing, answering and finding presentation contexts; the command table;
// message IDs; the condition texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srv_test_util.h"

using namespace srvtest;

namespace {

// Every test starts and ends with an emptied condition stack. The tests compare stackTexts() with
// an exact list, so a condition left by an earlier call would fail a later comparison. The helpers
// cover both sides of a negotiation: proposals() reads back what a requestor has queued, while
// proposed() and freeProposed() build and release the context an acceptor is asked to answer.
class Negotiation : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override { COND_PopCondition(1); }

    // Keeps list order, so comparing the whole vector checks the IDs, the classes and the order of
    // proposal at once.
    static std::vector<std::pair<int, std::string>> proposals(const DUL_AssociationParameters& p) {
        std::vector<std::pair<int, std::string>> out;
        DULPRV_forEach<DUL_PresentationContext>(
            p.requestedContexts,
            [&](DUL_PresentationContext& c) { out.emplace_back(c.contextID, c.abstractSyntax); });
        return out;
    }

    // A proposed context as an acceptor receives it.
    static DUL_PresentationContext* proposed(const char* syntax, std::vector<const char*> ts) {
        DUL_PresentationContext* ctx = nullptr;
        // The ID is fixed at 7, which is why the tests fetch the answer with params.context(7).
        // The result is 0 and the accepted transfer syntax empty, so a value found in the answer
        // was not simply carried over from the proposal.
        DUL_MakePresentationCtx(&ctx, DUL_ROLE_SCU, DUL_ROLE_DEFAULT, 7, 0, syntax, "", nullptr);
        // With an empty ts the list stays empty; ProposalWithoutTransferSyntaxIsAListFailure
        // depends on that.
        for (const char* t : ts) {
            // The item has to come from the heap because it stays in the context's list after this
            // function returns.
            auto* item = static_cast<DUL_TransferSyntax*>(calloc(1, sizeof(DUL_TransferSyntax)));
            std::snprintf(item->uid, sizeof item->uid, "%s", t);
            LST_Enqueue(&ctx->proposedTransferSyntaxes, item);
        }
        return ctx;
    }
    // The pointer is passed by value, so the caller's copy isn't reset and must not be used
    // afterwards.
    static void freeProposed(DUL_PresentationContext* ctx) { DUL_FreePresentationContext(&ctx); }
};

// The third request repeats the first class. It succeeds but adds nothing, so two entries remain,
// with IDs 1 and 3; even numbers are skipped.
TEST_F(Negotiation, ClassesGetOddIdsOnceEach) {
    Params params;
    EXPECT_EQ(SRV_RequestServiceClass(kPatientFind, DUL_ROLE_SCU, &params.p), SRV_NORMAL);
    EXPECT_EQ(SRV_RequestServiceClass(kPatientMove, DUL_ROLE_SCU, &params.p), SRV_NORMAL);
    EXPECT_EQ(SRV_RequestServiceClass(kPatientFind, DUL_ROLE_SCU, &params.p), SRV_NORMAL);
    using P = std::pair<int, std::string>;
    EXPECT_EQ(proposals(params.p), (std::vector<P>{{1, kPatientFind}, {3, kPatientMove}}));

    auto* first = static_cast<DUL_PresentationContext*>(LST_Head(&params.p.requestedContexts));
    EXPECT_EQ(first->proposedRole, DUL_ROLE_SCU);
    EXPECT_EQ(first->acceptedRole, DUL_ROLE_DEFAULT);
    EXPECT_EQ(first->result, 0); // reserved in a proposal
    auto* ts = static_cast<DUL_TransferSyntax*>(LST_Head(&first->proposedTransferSyntaxes));
    EXPECT_STREQ(ts->uid, "1.2.840.10008.1.2");
    EXPECT_EQ(LST_Count(&first->proposedTransferSyntaxes), 1);
    EXPECT_TRUE(stackTexts().empty());
}

// A class outside the supported set leaves its UID and the name of the refusing routine on the
// stack. SRV_RequestAnyServiceClass takes the same UID without that check.
TEST_F(Negotiation, UnsupportedClassIsRefusedUnlessAnyIsAsked) {
    Params params;
    EXPECT_EQ(SRV_RequestServiceClass("1.2.840.10008.1.9", DUL_ROLE_SCU, &params.p),
              SRV_UNSUPPORTED_SERVICE);
    EXPECT_EQ(stackTexts(), std::vector<std::string>{
                                "SRV Request for unsupported SOP Class (1.2.840.10008.1.9) in "
                                "SRV_RequestServiceClass"});
    // The list created on the way stays.
    ASSERT_NE(params.p.requestedContexts, nullptr);
    EXPECT_EQ(LST_Count(&params.p.requestedContexts), 0);

    EXPECT_EQ(SRV_RequestAnyServiceClass("1.2.840.10008.1.9", DUL_ROLE_SCU, &params.p), SRV_NORMAL);
    EXPECT_EQ(proposals(params.p).at(0).second, "1.2.840.10008.1.9");
}

// A context ID is one odd byte, so the 128th class gets 2 * 127 + 1 = 255 and a 129th would need
// 257.
TEST_F(Negotiation, IdsRunOutAfter128Classes) {
    Params params;
    for (int i = 0; i < 128; i++) {
        // The counter makes each UID different; a repeated class would reuse its entry and the IDs
        // would never run out.
        std::string uid = "1.2.3.4." + std::to_string(i);
        ASSERT_EQ(SRV_RequestAnyServiceClass(uid.c_str(), DUL_ROLE_SCU, &params.p), SRV_NORMAL);
    }
    EXPECT_EQ(proposals(params.p).back().first, 255);
    EXPECT_EQ(SRV_RequestAnyServiceClass("1.2.3.5", DUL_ROLE_SCU, &params.p),
              SRV_PRESENTATION_CTX_ERROR);
    // The failed request must leave the list as it was, without a half-made entry.
    EXPECT_EQ(LST_Count(&params.p.requestedContexts), 128);
    // Asking again for a class already there is still fine.
    EXPECT_EQ(SRV_RequestAnyServiceClass("1.2.3.4.0", DUL_ROLE_SCU, &params.p), SRV_NORMAL);
}

// A refusal is still an answer: SRV_AcceptServiceClass returns SRV_CONTEXT_NOT_ACCEPTED, yet
// queues a context with the proposal's ID and the reason in its result. Only the accepted row gets
// a role; the refused ones keep DUL_ROLE_DEFAULT.
TEST_F(Negotiation, AcceptorAnswersEveryProposal) {
    // The field returned is what the call gives its caller, while result is the code placed in the
    // answer for the peer. The two are checked separately.
    struct Case {
        const char* syntax;
        std::vector<const char*> transferSyntaxes;
        CONDITION returned;
        uint8_t result;
        int acceptedRole;
        std::vector<std::string> texts;
    };
    // SRV_CONTEXT_NOT_ACCEPTED has no message text, as TableTexts checks, so pushing it leaves
    // this text as a second entry. The spelling has to match the library's exactly.
    const std::string noText = "NULL Control string passedto PushCondition";
    const std::vector<Case> cases = {
        {kPatientFind,
         {kExplicitLE, "1.2.840.10008.1.2"},
         SRV_NORMAL,
         DUL_PRESENTATION_ACCEPT,
         DUL_ROLE_SCP,
         {}},
        {kPatientFind,
         {kExplicitLE},
         SRV_CONTEXT_NOT_ACCEPTED,
         DUL_PRESENTATION_TRANSFER_SYNTAXES_NOT_SUPPORTED,
         DUL_ROLE_DEFAULT,
         {"SRV No transfer syntaxes supported for SOP class (1.2.840.10008.5.1.4.1.2.1.1) in "
          "SRV_AcceptServiceClass",
          noText}},
        {"1.2.840.10008.1.9",
         {"1.2.840.10008.1.2"},
         SRV_CONTEXT_NOT_ACCEPTED,
         DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED,
         DUL_ROLE_DEFAULT,
         {"SRV Request for unsupported SOP Class (1.2.840.10008.1.9) in SRV_AcceptServiceClass",
          noText}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message. It reads the first transfer syntax, so each row
        // needs at least one.
        SCOPED_TRACE(std::string(c.syntax) + " " + c.transferSyntaxes[0]);
        Params params;
        DUL_PresentationContext* rq = proposed(c.syntax, c.transferSyntaxes);
        EXPECT_EQ(SRV_AcceptServiceClass(rq, DUL_ROLE_SCP, &params.p), c.returned);
        EXPECT_EQ(stackTexts(), c.texts);
        // Without this, the two texts of a refused row would still be on the stack when the next
        // row is compared.
        COND_PopCondition(1);
        DUL_PresentationContext* answer = params.context(7);
        // The lines below dereference the answer, so a missing one has to end the test here.
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->result, c.result);
        EXPECT_EQ(answer->acceptedRole, c.acceptedRole);
        EXPECT_EQ(answer->proposedRole, DUL_ROLE_SCU);
        EXPECT_STREQ(answer->abstractSyntax, c.syntax);
        // Holds for refused rows too: the answer names Implicit VR Little Endian even when the
        // peer offered only Explicit.
        EXPECT_STREQ(answer->acceptedTransferSyntax, "1.2.840.10008.1.2");
        freeProposed(rq);
    }
}

// An empty list is an error in the proposal and not a refusal, so no answer is queued, unlike in
// the refused rows above.
TEST_F(Negotiation, ProposalWithoutTransferSyntaxIsAListFailure) {
    Params params;
    DUL_PresentationContext* rq = proposed(kPatientFind, {});
    EXPECT_EQ(SRV_AcceptServiceClass(rq, DUL_ROLE_SCP, &params.p), SRV_LIST_FAILURE);
    EXPECT_EQ(LST_Count(&params.p.acceptedContexts), 0);
    freeProposed(rq);
}

// The answer exists under ID 7, but the lookup by class ignores it because its result isn't an
// acceptance.
TEST_F(Negotiation, RejectAnswersWithTheCallersResult) {
    Params params;
    DUL_PresentationContext* rq = proposed(kPatientFind, {"1.2.840.10008.1.2"});
    EXPECT_EQ(SRV_RejectServiceClass(rq, DUL_PRESENTATION_USER_REJECT, &params.p), SRV_NORMAL);
    ASSERT_NE(params.context(7), nullptr);
    EXPECT_EQ(params.context(7)->result, DUL_PRESENTATION_USER_REJECT);
    EXPECT_EQ(SRVPRV_PresentationContext(&params.p, kPatientFind), nullptr);
    freeProposed(rq);
}

TEST_F(Negotiation, AcceptedContextLookup) {
    // Context 5 gives no result and is found below, so an entry without one counts as accepted.
    Params params({{1, kPatientFind, DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED},
                   {3, kPatientFind, DUL_PRESENTATION_ACCEPT},
                   {5, "1.2.840.10008.3.1.2.5.4"}});
    // The refused answer is skipped.
    ASSERT_NE(SRVPRV_PresentationContext(&params.p, kPatientFind), nullptr);
    EXPECT_EQ(SRVPRV_PresentationContext(&params.p, kPatientFind)->contextID, 3);
    // Detached Interpretation Management falls back to Results Management Meta, and only it.
    ASSERT_NE(SRVPRV_PresentationContext(&params.p, "1.2.840.10008.3.1.2.6.1"), nullptr);
    EXPECT_EQ(SRVPRV_PresentationContext(&params.p, "1.2.840.10008.3.1.2.6.1")->contextID, 5);
    EXPECT_EQ(SRVPRV_PresentationContext(&params.p, kPatientMove), nullptr);
    Params none;
    EXPECT_EQ(SRVPRV_PresentationContext(&none.p, kPatientFind), nullptr);
}

// SRV_ValidateCommand goes from the context ID to its class and from there to the commands allowed
// for that class. An unknown ID, an unknown class and a wrong command give the same condition, and
// nothing is pushed on the stack.
TEST_F(Negotiation, CommandsAllowedPerClass) {
    Params params({{1, kPatientFind, DUL_PRESENTATION_ACCEPT},
                   {3, kPatientMove, DUL_PRESENTATION_TRANSFER_SYNTAXES_NOT_SUPPORTED},
                   {5, "1.2.840.10008.5.1.4.1.1.2"},
                   {7, "1.2.840.10008.5.1.1.9"},
                   {9, "1.2.3.4"}});
    struct Case {
        uint8_t id;
        uint16_t command;
        CONDITION expected;
    };
    const Case cases[] = {
        {1, MSG_CMD_C_FIND_RQ, SRV_NORMAL},
        {1, MSG_CMD_C_FIND_RSP, SRV_NORMAL},
        {1, MSG_CMD_C_CANCEL_RQ, SRV_NORMAL},
        {1, MSG_CMD_C_MOVE_RQ, SRV_UNSUPPORTED_COMMAND},
        {3, MSG_CMD_C_MOVE_RQ, SRV_NORMAL}, // the result of the context is not looked at
        {5, MSG_CMD_C_STORE_RQ, SRV_NORMAL},
        {5, MSG_CMD_C_FIND_RQ, SRV_UNSUPPORTED_COMMAND},
        {7, MSG_CMD_N_DELETE_RQ, SRV_NORMAL}, // last of a twelve-command set
        {7, MSG_CMD_C_STORE_RQ, SRV_UNSUPPORTED_COMMAND},
        {9, MSG_CMD_C_ECHO_RQ, SRV_UNSUPPORTED_COMMAND},  // class without a row
        {11, MSG_CMD_C_FIND_RQ, SRV_UNSUPPORTED_COMMAND}, // no such context
    };
    for (const Case& c : cases) {
        // The cast prints the ID as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(SRV_ValidateCommand(&params.p, c.id, c.command), c.expected)
            << int(c.id) << " " << std::hex << c.command;
    }
    EXPECT_TRUE(stackTexts().empty());
}

// The counter outlives a single test, so expecting 1 here requires that no ID was drawn earlier in
// the same process.
TEST_F(Negotiation, MessageIdsCountUpAndWrap) {
    uint16_t first = SRV_MessageIDOut();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(SRV_MessageIDOut(), 2);
    // The condition itself draws the IDs from 3 up to 65535, so the loop needs no body.
    while (SRV_MessageIDOut() != 65535) {
    }
    // The 16-bit counter wraps to 0, so 0 is an ID that callers can receive.
    EXPECT_EQ(SRV_MessageIDOut(), 0);
    EXPECT_EQ(SRV_MessageIDOut(), 1);
}

// The texts are compared with their placeholders unfilled. Code that formats them relies on the
// number, type and order of these arguments.
TEST(SrvMessages, TableTexts) {
    EXPECT_STREQ(SRV_Message(SRV_NORMAL), "Normal return from SRV routine");
    EXPECT_STREQ(SRV_Message(SRV_PDV_OUT_OF_SEQUENCE),
                 "SRV PDV Received out of sequence.  Expected (%s), Received (%s %d) in %s");
    EXPECT_STREQ(SRV_Message(SRV_RECEIVE_DATASET_FAILED), "SRV Receive Data Set failed in %s");
    // These codes must give nullptr and not an empty string. DUL_NORMAL stands for a code that
    // belongs to another facility.
    for (CONDITION none : {SRV_CONTEXT_NOT_ACCEPTED, SRV_EMPTY_COMMAND_QUEUE,
                           SRV_NO_MATCHING_COMMAND, SRV_READ_TIMEOUT, DUL_NORMAL})
        EXPECT_EQ(SRV_Message(none), nullptr) << std::hex << none;
}

} // namespace
