/*
 * Checks how a requestor opens associations: the outcome it returns, the hooks it calls, the text
 * of the console report and the parameters it sets up. Most of it runs against an in-process
 * Server whose policy decides between acceptance and rejection; the endpoint test needs no peer at
 * all. The hooks write into one static list, Heard::events, which has to be cleared before each
 * open that is judged by it.
 */
#include "apps/common/requestor.h"

#include <gtest/gtest.h>

#include "peer_test_util.h"
#include "support/process.h"

namespace {

using peertest::Server;

// What the hooks of a report heard.
struct Heard {
    // The hooks are static functions without a context argument, so what they hear has to go into
    // static storage.
    static inline std::vector<std::string> events;
    static void accepted(const DUL_AssociationParameters&) { events.push_back("accepted"); }
    static void rejected(const DUL_AssociationParameters& p) {
        events.push_back("rejected " + std::to_string(p.rejectReason));
    }
    static void classRefused(const char* sopClass) {
        events.push_back(std::string("refused ") + sopClass);
    }
    static void failed(CONDITION) { events.push_back("failed"); }
};

TEST(Requestor, EachOutcomeIsToldOnce) {
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = "QR";
    Server server(policy);
    const ldpeer::OpenReport report{Heard::accepted, Heard::rejected, Heard::classRefused,
                                    Heard::failed};
    ldpeer::Endpoint closed = server.endpoint("QR");
    // A port nobody listens on, so connecting to it fails.
    closed.port = ldtest::freePort();
    ldpeer::Endpoint tooLong = server.endpoint("QR");
    // 17 characters, one more than a DICOM application entity title may have.
    tooLong.callingTitle = "SEVENTEEN_LETTERS";
    struct Case {
        ldpeer::Endpoint endpoint;
        const char* sopClass;
        ldpeer::Opened opened;
        const char* event;
    };
    // One row for each hook, with "failed" reached in two ways: by a connection that is refused
    // and by a title that does not fit. The 7 in "rejected 7" is the reason for a called title not
    // recognized.
    const Case cases[] = {
        {server.endpoint("QR"), ldpeer::kVerification, ldpeer::Opened::accepted, "accepted"},
        {server.endpoint("NOT_QR"), ldpeer::kVerification, ldpeer::Opened::rejected, "rejected 7"},
        // Not a class the service layer may propose: nothing goes out.
        {server.endpoint("QR"), "1.2.840.10008.1.9", ldpeer::Opened::classRefused,
         "refused 1.2.840.10008.1.9"},
        {closed, ldpeer::kVerification, ldpeer::Opened::failed, "failed"},
        {tooLong, ldpeer::kVerification, ldpeer::Opened::failed, "failed"},
    };
    for (const Case& c : cases) {
        Heard::events.clear();
        ldpeer::Requestor r;
        EXPECT_EQ(r.open(c.endpoint, {c.sopClass}, report), c.opened) << c.event;
        // Comparing with a whole list of one element catches a hook called twice as well as a
        // second hook called besides the right one.
        EXPECT_EQ(Heard::events, std::vector<std::string>{c.event});
        EXPECT_EQ(r.isOpen(), c.opened == ldpeer::Opened::accepted);
        COND_PopCondition(1);
    }
}

TEST(Requestor, TheConsoleReportPrintsARejectionInTheClientsWords) {
    ldpeer::AcceptPolicy policy;
    policy.calledTitle = "QR";
    Server server(policy);
    ldpeer::Requestor r;
    // Rejections are printed to stderr and the accepted parameters to stdout, so each open is
    // captured on its own stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.open(server.endpoint("NOT_QR"), {ldpeer::kVerification}, ldpeer::kConsoleReport),
              ldpeer::Opened::rejected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Association Rejected\n Result:  1 Source  1 Reason  7\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(r.open(server.endpoint("QR"), {ldpeer::kVerification}, ldpeer::kConsoleReport),
              ldpeer::Opened::accepted);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the very start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("Association accepted, parameters:-------------\n", 0), 0u) << out;
    EXPECT_NE(out.find("QR"), std::string::npos) << out;
    EXPECT_TRUE(r.release());
}

TEST(Requestor, ARecordReusedKeepsEveryClassItProposed) {
    Server server;
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kPatientRootFind}), ldpeer::Opened::accepted);
    EXPECT_TRUE(r.release());
    ASSERT_EQ(r.open(server.endpoint(), {ldpeer::kPatientRootMove, ldpeer::kPatientRootFind}),
              ldpeer::Opened::accepted);
    std::vector<std::pair<int, std::string>> proposed;
    // The first open gave the find class context ID 1. The second asks for move and then find, yet
    // find keeps ID 1 and its place, and move is added with 3, since context IDs are odd. The list
    // thus follows the first proposal and not the order of the second call.
    for (LST_Node* n = r.params()->requestedContexts->head; n != nullptr; n = n->next) {
        auto* c = reinterpret_cast<const DUL_PresentationContext*>(n);
        proposed.emplace_back(c->contextID, c->abstractSyntax);
    }
    EXPECT_EQ(proposed, (std::vector<std::pair<int, std::string>>{{1, ldpeer::kPatientRootFind},
                                                                  {3, ldpeer::kPatientRootMove}}));
    EXPECT_NE(r.context(ldpeer::kPatientRootMove), nullptr);
    EXPECT_TRUE(r.release());
}

TEST(Requestor, EndpointFieldsAreTakenWholeOrNotAtAll) {
    DUL_AssociationParameters p;
    DUL_InitParameters(&p);
    ldpeer::Endpoint e;
    e.host = "pacs";
    e.port = 104;
    e.calledTitle = "QR";
    ASSERT_TRUE(ldpeer::setEndpoint(&p, e));
    EXPECT_STREQ(p.calledAddress, "pacs:104");
    EXPECT_STREQ(p.calledTitle, "QR");
    // Host and title change together and only the title is too long. Had the address been written
    // before the title was checked, calledAddress would now begin with "other".
    e.calledTitle = std::string(17, 'Q');
    e.host = "other";
    EXPECT_FALSE(ldpeer::setEndpoint(&p, e));
    EXPECT_STREQ(p.calledAddress, "pacs:104");
    EXPECT_STREQ(p.calledTitle, "QR");
}

} // namespace
