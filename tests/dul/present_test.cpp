// Presentation contexts, default parameters, freeing and the parameter dump.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dul/dulstructures.h"

namespace {

// Plain C strings, because they are also passed through a variable argument list, where a
// std::string could not go.
const char* findPatient = "1.2.840.10008.5.1.4.1.2.1.1";
const char* implicitLE = "1.2.840.10008.1.2";

// Copies the UIDs out in list order, so a whole list can be compared at once.
std::vector<std::string> uids(LST_List* list) {
    std::vector<std::string> out;
    DULPRV_forEach<DUL_TransferSyntax>(
        list, [&](const DUL_TransferSyntax& ts) { out.push_back(ts.uid); });
    return out;
}

std::string topText() {
    CONDITION cond = 0;
    char text[300];
    COND_TopCondition(&cond, text, sizeof text);
    return text;
}

// For contexts that never enter a list. A test adds each one it makes to made, and TearDown frees
// them and checks that the pointer is cleared.
class Present : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    // Contexts in no list are freed whole, their transfer syntaxes with them
    // (the sanitizer build reports anything left).
    void TearDown() override {
        // c is a copy of the entry, so clearing it leaves the old pointer in made. Nothing reads
        // made after this loop.
        for (DUL_PresentationContext* c : made) {
            EXPECT_EQ(DUL_FreePresentationContext(&c), DUL_NORMAL);
            EXPECT_EQ(c, nullptr);
        }
        // Freeing a null context must succeed. Tests depend on this when they record the result of
        // a call that failed.
        DUL_PresentationContext* none = nullptr;
        EXPECT_EQ(DUL_FreePresentationContext(&none), DUL_NORMAL);
    }
    std::vector<DUL_PresentationContext*> made;
};

TEST_F(Present, MakeContextCopiesFieldsAndProposedSyntaxes) {
    DUL_PresentationContext* ctx = nullptr;
    // After the two roles come the ID, the result, the abstract syntax and the accepted transfer
    // syntax. Everything from there to the nullptr is a proposed syntax.
    ASSERT_EQ(DUL_MakePresentationCtx(&ctx, DUL_ROLE_SCU, DUL_ROLE_DEFAULT, 1, 0, findPatient, "",
                                      implicitLE, nullptr),
              DUL_NORMAL);
    made.push_back(ctx);
    EXPECT_EQ(ctx->contextID, 1);
    EXPECT_EQ(ctx->result, 0);
    EXPECT_EQ(ctx->proposedRole, DUL_ROLE_SCU);
    EXPECT_EQ(ctx->acceptedRole, DUL_ROLE_DEFAULT);
    EXPECT_STREQ(ctx->abstractSyntax, findPatient);
    EXPECT_STREQ(ctx->acceptedTransferSyntax, "");
    EXPECT_EQ(uids(ctx->proposedTransferSyntaxes), std::vector<std::string>{implicitLE});
}

// An empty string is skipped and does not end the list; only nullptr does. The empty entry comes
// first in a and between two others in c, while b has no proposed syntax at all.
TEST_F(Present, MakeContextSkipsEmptySyntaxes) {
    DUL_PresentationContext* a = nullptr;
    DUL_PresentationContext* b = nullptr;
    DUL_PresentationContext* c = nullptr;
    ASSERT_EQ(DUL_MakePresentationCtx(&a, 0, 0, 1, 0, findPatient, "", "", implicitLE, nullptr),
              DUL_NORMAL);
    ASSERT_EQ(DUL_MakePresentationCtx(&b, 0, 0, 3, 0, findPatient, "", nullptr), DUL_NORMAL);
    ASSERT_EQ(DUL_MakePresentationCtx(&c, 0, 0, 5, 0, findPatient, "", "1.2.840.10008.1.2.1", "",
                                      implicitLE, nullptr),
              DUL_NORMAL);
    made = {a, b, c};
    EXPECT_EQ(uids(a->proposedTransferSyntaxes), std::vector<std::string>{implicitLE});
    // With nothing proposed there is still a list, with no entries, and not a null pointer.
    ASSERT_NE(b->proposedTransferSyntaxes, nullptr);
    EXPECT_EQ(LST_Count(&b->proposedTransferSyntaxes), 0);
    EXPECT_EQ(uids(c->proposedTransferSyntaxes),
              (std::vector<std::string>{"1.2.840.10008.1.2.1", implicitLE}));
}

// A UID may have 64 characters, so 65 is the first length refused. It is tried as the abstract
// syntax and as a proposed transfer syntax, which are stored in different places.
TEST_F(Present, MakeContextRefusesOverlongUID) {
    std::string uid65(65, '1');
    DUL_PresentationContext* ctx = nullptr;
    EXPECT_EQ(DUL_MakePresentationCtx(&ctx, 0, 0, 1, 0, uid65.c_str(), "", implicitLE, nullptr),
              DUL_ILLEGAL_SERVICE_PARAMETER);
    // Recorded although the call failed: whether it left a null or a partly filled context,
    // TearDown frees it.
    made.push_back(ctx);
    EXPECT_EQ(topText(), "Illegal service parameter: " + uid65);
    DUL_PresentationContext* other = nullptr;
    EXPECT_EQ(DUL_MakePresentationCtx(&other, 0, 0, 1, 0, findPatient, "", uid65.c_str(), nullptr),
              DUL_ILLEGAL_SERVICE_PARAMETER);
    made.push_back(other);
}

TEST(Parameters, InitCopiesDefaults) {
    DUL_AssociationParameters p;
    // Fills the structure with a non-zero pattern, so a field that DUL_InitParameters forgets
    // fails its check and cannot pass on memory that happened to be zero.
    std::memset(&p, 0x5A, sizeof p);
    DUL_InitParameters(&p);
    EXPECT_STREQ(p.applicationContext, "1.2.840.10008.3.1.1.1");
    EXPECT_STREQ(p.callingTitle, "Calling AP Title");
    EXPECT_STREQ(p.calledTitle, "Called AP Title");
    EXPECT_STREQ(p.respondingTitle, "");
    EXPECT_EQ(p.maxPDU, 16384);
    EXPECT_EQ(p.rejectResult + p.rejectSource + p.rejectReason, 0);
    EXPECT_STREQ(p.callingAddress, "localhost");
    EXPECT_STREQ(p.calledAddress, "localhost:104");
    EXPECT_EQ(p.requestedContexts, nullptr);
    EXPECT_EQ(p.acceptedContexts, nullptr);
    EXPECT_STREQ(p.requestorClassUID, "1.2.999.7.2.3.1995.2.11.3");
    EXPECT_STREQ(p.requestorVersion, "HOVVKT12MAY2000");
    EXPECT_STREQ(p.acceptorClassUID, "");
    EXPECT_STREQ(p.acceptorVersion, "");
    EXPECT_EQ(p.peerMaxPDU, 0);
}

// The first call meets two null lists, the second a list with two contexts and an empty one. Both
// fields must end as null, so that a later free or a test for null does not meet a stale pointer.
TEST(Parameters, FreeListsEmptiesBothFields) {
    DUL_AssociationParameters p;
    DUL_InitParameters(&p);
    EXPECT_EQ(DUL_FreeParameterLists(&p), DUL_NORMAL);
    EXPECT_EQ(p.requestedContexts, nullptr);

    p.requestedContexts = LST_Create();
    p.acceptedContexts = LST_Create();
    // ctx is null again on each pass, and the list takes over each context made.
    for (uint8_t id : {1, 3}) {
        DUL_PresentationContext* ctx = nullptr;
        DUL_MakePresentationCtx(&ctx, 0, 0, id, 0, findPatient, "", implicitLE, nullptr);
        LST_Enqueue(&p.requestedContexts, ctx);
    }
    EXPECT_EQ(DUL_FreeParameterLists(&p), DUL_NORMAL); // the leak checker sees the rest
    EXPECT_EQ(p.requestedContexts, nullptr);
    EXPECT_EQ(p.acceptedContexts, nullptr);
}

// Compared character by character, so the blanks after empty values count. Names come from the
// UID: one that is not known prints "Unknown UID" and an empty one "No UID". The third AP TITLE
// line is the responding title.
const char* expectedDump =
    "APP CTX NAME:1.2.840.10008.3.1.1.1\n"
    "             Application Context Name, NEMA\n"
    "AP TITLE:     Calling AP Title\n"
    "AP TITLE:     Called AP Title\n"
    "AP TITLE:     QR\n"
    "MAX PDU:      16384\n"
    "Peer MAX PDU: 32768\n"
    "PRES ADDR:    localhost\n"
    "PRES ADDR:    localhost:104\n"
    "REQ IMP UID:  1.2.999.7.2.3.1995.2.11.3\n"
    "             Unknown UID\n"
    "REQ VERSION:  HOVVKT12MAY2000\n"
    "ACC IMP UID:  \n"
    "             No UID\n"
    "ACC VERSION:  \n"
    "Requested Presentation Ctx\n"
    "  Context ID:           1\n"
    "  Abstract Syntax:      1.2.840.10008.5.1.4.1.2.1.1\n"
    "                        Patient Root Query/Retrieve Information Model-FIND, NEMA\n"
    "  Result field:         0\n"
    "  Proposed SCU/SCP Role:  SCU\n" // accepted role 5 has no name: no line
    "  Proposed Xfer Syntax(es)\n"
    "                  1.2.840.10008.1.2\n"
    "                  Implicit Little-Endian Transfer Syntax, NEMA\n"
    "  Accepted Xfer Syntax: \n"
    "                        No UID\n"
    "Accepted Presentation Ctx\n"
    "  Context ID:           1\n"
    "  Abstract Syntax:      1.2.840.10008.5.1.4.1.2.1.1\n"
    "                        Patient Root Query/Retrieve Information Model-FIND, NEMA\n"
    "  Result field:         4\n"
    "  Proposed SCU/SCP Role:  Default\n"
    "  Accepted SCU/SCP Role:  SCUSCP\n"
    "  Proposed Xfer Syntax(es)\n"
    "  Accepted Xfer Syntax: 1.2.3.4\n"
    "                        Unknown UID\n";

// The requested context and the accepted one are filled differently, so that between them they
// reach the role lines, an empty and a filled list of syntaxes, and known, unknown and missing
// UIDs.
TEST(Parameters, DumpPrintsUIDNamesAndKeepsConditions) {
    DUL_AssociationParameters p;
    DUL_InitParameters(&p);
    std::strcpy(p.respondingTitle, "QR");
    p.peerMaxPDU = 32768;
    p.requestedContexts = LST_Create();
    p.acceptedContexts = LST_Create();
    DUL_PresentationContext* ctx = nullptr;
    // The accepted role of 5 is deliberately outside the named ones, to show that the dump then
    // leaves out the line.
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_SCU, 5, 1, 0, findPatient, "", implicitLE, nullptr);
    LST_Enqueue(&p.requestedContexts, ctx);
    // Cleared memory gives empty strings, no proposed list and the role that prints as Default, so
    // only the fields that matter are set.
    ctx = DULPRV_allocCleared<DUL_PresentationContext>(); // as an answer: no proposed list
    ctx->contextID = 1;
    ctx->result = 4;
    ctx->acceptedRole = DUL_ROLE_SCUSCP;
    std::strcpy(ctx->abstractSyntax, findPatient);
    std::strcpy(ctx->acceptedTransferSyntax, "1.2.3.4");
    LST_Enqueue(&p.acceptedContexts, ctx);

    COND_PopCondition(1);
    // The dump looks up UIDs that have no name. A condition left over from such a lookup would
    // cover the marker, and clearing the stack would remove it.
    COND_PushCondition(DUL_NORMAL, "marker");
    testing::internal::CaptureStdout();
    DUL_PrintParameters(&p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedDump);
    CONDITION top = 0;
    char text[64];
    EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), DUL_NORMAL);
    EXPECT_STREQ(text, "marker");
    // Takes the marker off, so the next pop finds the stack empty unless something was left
    // beneath it.
    COND_PopCondition(0);
    EXPECT_EQ(COND_PopCondition(0), COND_NORMAL); // nothing else was left behind
    DUL_FreeParameterLists(&p);
}

// The requested list is null and the accepted one exists but is empty. Both must print the same
// way, a heading with nothing below it.
TEST(Parameters, DumpOfEmptyListsPrintsHeadingsOnly) {
    DUL_AssociationParameters p;
    DUL_InitParameters(&p);
    p.acceptedContexts = LST_Create();
    testing::internal::CaptureStdout();
    DUL_PrintParameters(&p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Requested Presentation Ctx\nAccepted Presentation Ctx\n"),
              std::string::npos);
    // The heading and its newline are 26 characters, so this shows that nothing follows them.
    EXPECT_EQ(out.substr(out.size() - 26), "Accepted Presentation Ctx\n");
    DUL_FreeParameterLists(&p);
}

} // namespace
