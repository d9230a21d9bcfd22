// Building and streaming PDUs: byte layouts, lengths and failure texts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dul/dulstructures.h"
#include "support/script_peer.h"

namespace {

using ldtest::Bytes;
using ldtest::concat;
// Copies the characters up to the terminator and leaves the terminator out, so the pieces
// concatenate into wire bytes with no stray zeros.
Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}
Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// Reads back the text of the top condition on the stack. Call it straight after the failing call,
// since a later push would change the answer.
std::string topText() {
    CONDITION cond = 0;
    char text[300];
    COND_TopCondition(&cond, text, sizeof text);
    return text;
}

// Holds one set of parameters and one PDU that each test adjusts and builds from. SetUp and
// TearDown can also be called within a test to get a fresh pair, as BuildFailures does for each
// row.
class Construct : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears conditions left by earlier tests, so that topText reports what this test caused.
        COND_PopCondition(1);
        // Runs before the copies below so that they stand. It also supplies the values the
        // expected bytes contain but the fixture leaves unset: the application context name and
        // the maximum length of 16384.
        DUL_InitParameters(&params);
        std::strcpy(params.calledTitle, "SERVER");
        std::strcpy(params.callingTitle, "CLIENT");
        std::strcpy(params.requestorClassUID, "1.2.3");
        std::strcpy(params.requestorVersion, "V1");
        // Differs from the requestor's 1.2.3, so the expected bytes show which side's UID went
        // into a request and which into an answer.
        std::strcpy(params.acceptorClassUID, "1.2.4");
        params.requestedContexts = LST_Create();
        params.acceptedContexts = LST_Create();
    }
    void TearDown() override {
        // The PDU may already have been destroyed or not yet built here; the pdu{} initialiser
        // gives it an empty state for the second case.
        destroyAssociatePDU(&pdu);
        DUL_FreeParameterLists(&params);
        // The trace switch outlives the fixture, so it is turned off here for the tests that
        // follow.
        DUL_SetDebug(0);
    }
    // Queues a context with one transfer syntax and the default accepted role. The returned
    // pointer is the queued context itself, so a test can still change what the next build reads.
    DUL_PresentationContext* propose(uint8_t id, const char* abstract, int role,
                                     const char* ts = "1.2.840.10008.1.2") {
        DUL_PresentationContext* ctx = nullptr;
        EXPECT_EQ(
            DUL_MakePresentationCtx(&ctx, role, DUL_ROLE_DEFAULT, id, 0, abstract, "", ts, nullptr),
            DUL_NORMAL);
        LST_Enqueue(&params.requestedContexts, ctx);
        return ctx;
    }
    // Builds and streams; returns the bytes, or nothing when either step fails.
    Bytes stream(uint8_t type, CONDITION* cond) {
        *cond = constructAssociatePDU(&params, type, &pdu);
        if (*cond != DUL_NORMAL) return {};
        // The 16 spare bytes let an overlong stream finish inside the buffer, where the length
        // check below can report it. The 0xEE filler makes unwritten bytes stand out in a
        // comparison.
        Bytes out(pdu.length + 6 + 16, 0xEE);
        size_t written = 0;
        *cond = streamAssociatePDU(&pdu, out.data(), out.size(), &written);
        if (*cond != DUL_NORMAL) return {};
        // A PDU's length field does not count the six bytes of type, reserved byte and length
        // before it: a length of 170 means 176 bytes written.
        EXPECT_EQ(written, pdu.length + 6u);
        out.resize(written);
        return out;
    }

    DUL_AssociationParameters params{};
    PRV_AssociatePDU pdu{};
};

TEST_F(Construct, AssociateRequestBytes) {
    propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
    // The lengths nest. The context holds 4 + (4 + 17) + (4 + 17) = 46 bytes and the user
    // information 8 + (4 + 5) + (4 + 2) = 23. With 68 fixed bytes and 25 for the application
    // context, the PDU length is 68 + 25 + 50 + 27 = 170.
    const Bytes expected = concat({
        {0x01, 0x00, 0x00, 0x00, 0x00, 0xAA}, // 0-5 A-ASSOCIATE-RQ, PDU length 170
        {0x00, 0x01, 0x00, 0x00},             // 6-9 protocol version 1, reserved
        text("SERVER          "),             // 10-25 called AE title, space padded
        text("CLIENT          "),             // 26-41 calling AE title
        zeros(32),                            // 42-73 reserved
        {0x10, 0x00, 0x00, 0x15},             // application context, 21 bytes
        text("1.2.840.10008.3.1.1.1"),
        {0x20, 0x00, 0x00, 0x2E}, // presentation context, 46 bytes
        {0x01, 0x00, 0x00, 0x00}, // id 1, reserved, result 0, reserved
        {0x30, 0x00, 0x00, 0x11}, // abstract syntax
        text("1.2.840.10008.1.1"),
        {0x40, 0x00, 0x00, 0x11}, // transfer syntax
        text("1.2.840.10008.1.2"),
        {0x50, 0x00, 0x00, 0x17}, // user information, 23 bytes
        {0x51, 0x00, 0x00, 0x04}, // maximum length 16384
        {0x00, 0x00, 0x40, 0x00},
        {0x52, 0x00, 0x00, 0x05}, // implementation class UID
        text("1.2.3"),
        {0x55, 0x00, 0x00, 0x02}, // implementation version name
        text("V1"),
    });
    CONDITION cond = 0;
    EXPECT_EQ(stream(DUL_TYPEASSOCIATERQ, &cond), expected);
    EXPECT_EQ(cond, DUL_NORMAL);
}

TEST_F(Construct, AssociateAnswerCarriesAcceptedContextsAndAcceptorFields) {
    DUL_PresentationContext* ctx = nullptr;
    // The proposed role stays at the default and the accepted role is SCP, so the role item in the
    // answer shows that the accepted one is used.
    ASSERT_EQ(DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_SCP, 3, 0,
                                      "1.2.840.10008.1.1", "1.2.840.10008.1.2", nullptr),
              DUL_NORMAL);
    LST_Enqueue(&params.acceptedContexts, ctx);
    // An empty version drops the whole 0x55 item, header included, instead of sending one of
    // length 0.
    params.acceptorVersion[0] = '\0';
    // User information is 8 + (4 + 5) + (4 + 21) = 42 bytes, where the role item's 21 are 2 for
    // the UID length, 17 for the UID and 2 for the roles. The PDU length is 68 + 25 + 29 + 46 =
    // 168.
    const Bytes expected = concat({
        {0x02, 0x00, 0x00, 0x00, 0x00, 0xA8}, // A-ASSOCIATE-AC, PDU length 168
        {0x00, 0x01, 0x00, 0x00},
        text("SERVER          "),
        text("CLIENT          "),
        zeros(32),
        {0x10, 0x00, 0x00, 0x15},
        text("1.2.840.10008.3.1.1.1"),
        {0x21, 0x00, 0x00, 0x19}, // answer, 25 bytes: no abstract syntax
        {0x03, 0x00, 0x00, 0x00}, // id 3, result 0
        {0x40, 0x00, 0x00, 0x11},
        text("1.2.840.10008.1.2"),
        {0x50, 0x00, 0x00, 0x2A}, // user information, 42 bytes
        {0x51, 0x00, 0x00, 0x04},
        {0x00, 0x00, 0x40, 0x00},
        {0x52, 0x00, 0x00, 0x05}, // acceptor class UID; empty version left out
        text("1.2.4"),
        {0x54, 0x00, 0x00, 0x15}, // role selection, 21 bytes
        {0x00, 0x11},             // UID length 17
        text("1.2.840.10008.1.1"),
        {0x00, 0x01}, // SCU role 0, SCP role 1
    });
    CONDITION cond = 0;
    EXPECT_EQ(stream(DUL_TYPEASSOCIATEAC, &cond), expected);
    EXPECT_EQ(cond, DUL_NORMAL);
}

TEST_F(Construct, PduLengthFollowsItemSizes) {
    // 68 + (a + 4) + (8 + s + 4 + sum(ti + 4)) + (4 + 8 + u + 4)
    DUL_PresentationContext* ctx = nullptr;
    // Several transfer syntaxes can follow the accepted one, which is empty here; the null pointer
    // ends the list.
    ASSERT_EQ(DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, 1, 0,
                                      "1.2.840.10008.5.1.4.1.2.1.1", "", "1.2.840.10008.1.2",
                                      "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", nullptr),
              DUL_NORMAL);
    LST_Enqueue(&params.requestedContexts, ctx);
    params.requestorVersion[0] = '\0';
    // The UID lengths, without terminators or padding. Here ts is 67, the context 106 and the user
    // information 21, so the length is 68 + 25 + 106 + 21 = 220 and the stream 226 bytes.
    size_t a = 21, s = 27, u = 5;
    size_t ts = (17 + 4) + (19 + 4) + (19 + 4);
    size_t length = 68 + (a + 4) + (8 + s + 4 + ts) + (4 + 8 + u + 4);
    CONDITION cond = 0;
    Bytes out = stream(DUL_TYPEASSOCIATERQ, &cond);
    ASSERT_EQ(cond, DUL_NORMAL);
    EXPECT_EQ(pdu.length, length);
    EXPECT_EQ(out.size(), length + 6);
}

TEST_F(Construct, RolesFollowContextOrder) {
    propose(1, "1.2.840.10008.1.1", DUL_ROLE_SCP);
    propose(3, "1.2.840.10008.5.1.4.1.2.1.1", DUL_ROLE_DEFAULT);
    propose(5, "1.2.840.10008.5.1.4.1.2.1.2", DUL_ROLE_SCU);
    // The accepted values for a role are not range-checked by the build: 9 still produces a role
    // item.
    propose(7, "1.2.840.10008.5.1.4.1.2.1.3", 9); // any other role: both bytes 1
    ASSERT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu), DUL_NORMAL);
    struct Expected {
        const char* uid;
        uint8_t scu, scp;
    };
    // Context 3 has the default role and gets no entry, so four contexts give three items, in the
    // order they were proposed.
    const Expected expected[] = {{"1.2.840.10008.1.1", 0, 1},
                                 {"1.2.840.10008.5.1.4.1.2.1.2", 1, 0},
                                 {"1.2.840.10008.5.1.4.1.2.1.3", 1, 1}};
    // Must stop the test on a mismatch, because the callback below indexes expected without a
    // bound of its own.
    ASSERT_EQ(LST_Count(&pdu.userInfo.SCUSCPRoleList), 3);
    size_t i = 0;
    DULPRV_forEach<PRV_SCUSCPRole>(pdu.userInfo.SCUSCPRoleList, [&](const PRV_SCUSCPRole& r) {
        EXPECT_STREQ(r.SOPClassUID, expected[i].uid);
        // The item length adds the two-byte UID length field and the two role bytes to the UID: 17
        // + 4 = 21 for the first entry.
        EXPECT_EQ(r.length, std::strlen(expected[i].uid) + 4);
        EXPECT_EQ(r.SCURole, expected[i].scu) << i;
        EXPECT_EQ(r.SCPRole, expected[i].scp) << i;
        ++i;
    });
}

TEST_F(Construct, TitleLengths) {
    propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
    // Sixteen characters is the longest title that fits its field on the wire, so no padding
    // follows it; the three-character title gets 13 spaces.
    std::strcpy(params.calledTitle, "ABCDEFGHIJKLMNOP");
    std::strcpy(params.callingTitle, "ABC");
    CONDITION cond = 0;
    Bytes out = stream(DUL_TYPEASSOCIATERQ, &cond);
    ASSERT_EQ(cond, DUL_NORMAL);
    EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 26), text("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(Bytes(out.begin() + 26, out.begin() + 42), text("ABC             "));

    struct Case {
        const char* name;
        // Points into the fixture's params, so filling it changes what the next build reads.
        char* field;
        size_t fill; // characters, with no terminator when the field is full
        const char* text;
    } cases[] = {
        {"17-character called title", params.calledTitle, 17,
         "Illegal service parameter: Called AP Title"},
        {"empty called title", params.calledTitle, 0, "Illegal service parameter: Called AP Title"},
        {"empty calling title", params.callingTitle, 0,
         "Illegal service parameter: Calling AP Title"},
    };
    for (const Case& c : cases) {
        // Both titles are restored for each row, so only the field under test is bad.
        std::strcpy(params.calledTitle, "SERVER");
        std::strcpy(params.callingTitle, "CLIENT");
        std::memset(c.field, 'X', c.fill);
        // With 17 characters the field is full and a terminator would land past its end. A fill of
        // 0 puts it in the first byte, which makes the title empty.
        if (c.fill < 17) c.field[c.fill] = '\0';
        // The PDU is built again in place, so what the previous build left in it is released
        // first.
        destroyAssociatePDU(&pdu);
        EXPECT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu),
                  DUL_ILLEGAL_SERVICE_PARAMETER)
            << c.name;
        EXPECT_EQ(topText(), c.text) << c.name;
    }
}

TEST_F(Construct, UIDLengths) {
    DUL_PresentationContext* ctx = propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
    std::string uid64(64, '1');
    // Sixty-four characters is the longest UID accepted. The write goes through the pointer from
    // propose and so reaches the context already in the list.
    std::strcpy(ctx->abstractSyntax, uid64.c_str());
    ASSERT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu), DUL_NORMAL);

    // A 65-character value fills the field with no room for a terminator.
    std::memset(ctx->abstractSyntax, '1', sizeof ctx->abstractSyntax);
    destroyAssociatePDU(&pdu);
    EXPECT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu),
              DUL_ILLEGAL_SERVICE_PARAMETER);
    // The message quotes exactly 65 characters, which shows that reading the unterminated field
    // stopped at its end.
    EXPECT_EQ(topText(), "Illegal service parameter: " + std::string(65, '1'));
}

TEST_F(Construct, BuildFailures) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and get the parameters as
        // their argument.
        void (*change)(DUL_AssociationParameters*);
        uint8_t type;
        CONDITION cond;
        const char* text;
    } cases[] = {
        {"empty proposed transfer syntax list",
         [](DUL_AssociationParameters* p) {
             auto* ctx = static_cast<DUL_PresentationContext*>(LST_Head(&p->requestedContexts));
             // propose adds a single transfer syntax, so removing it leaves the list present but
             // empty. The removed node no longer belongs to the list and is freed here.
             std::free(LST_Dequeue(&ctx->proposedTransferSyntaxes));
         },
         DUL_TYPEASSOCIATERQ, DUL_LIST_ERROR,
         "DUL List error occurred in function constructPresentationContext"},
        {"empty implementation class UID",
         [](DUL_AssociationParameters* p) { p->requestorClassUID[0] = '\0'; }, DUL_TYPEASSOCIATERQ,
         DUL_ILLEGAL_SERVICE_PARAMETER, "Illegal service parameter: "},
        {"empty application context",
         [](DUL_AssociationParameters* p) { p->applicationContext[0] = '\0'; }, DUL_TYPEASSOCIATERQ,
         DUL_ILLEGAL_SERVICE_PARAMETER, "Illegal service parameter: "},
        {"answer without accepted transfer syntax",
         [](DUL_AssociationParameters* p) {
             DUL_PresentationContext* ctx = nullptr;
             DUL_MakePresentationCtx(&ctx, 0, 0, 1, 0, "1.2.840.10008.1.1", "", nullptr);
             LST_Enqueue(&p->acceptedContexts, ctx);
         },
         DUL_TYPEASSOCIATEAC, DUL_ILLEGAL_SERVICE_PARAMETER, "Illegal service parameter: "},
    };
    for (const Case& c : cases) {
        // Each row damages the parameters in its own way, so they are rebuilt in full. The
        // framework's own TearDown then releases the last row's set.
        TearDown();
        SetUp();
        // Gives each row an otherwise valid request, so that the change alone causes the failure.
        // The answer row reads the accepted list instead.
        propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
        c.change(&params);
        EXPECT_EQ(constructAssociatePDU(&params, c.type, &pdu), c.cond) << c.name;
        // Where the offending value is empty, the text ends right after the colon and space,
        // because the value itself is what the message quotes.
        EXPECT_EQ(topText(), c.text) << c.name;
    }
}

TEST_F(Construct, NoContextsBuildsButDoesNotStream) {
    const char* listError = "DUL List error occurred in function streamPresentationContext";
    CONDITION cond = 0;
    // Building accepts an empty context list; the error comes from streaming, as the function
    // named in the text shows.
    EXPECT_TRUE(stream(DUL_TYPEASSOCIATERQ, &cond).empty());
    EXPECT_EQ(cond, DUL_LIST_ERROR);
    EXPECT_EQ(topText(), listError);

    LST_Destroy(&params.acceptedContexts); // an answer without any accepted list
    // The stream call above left a built PDU here even though its second step failed.
    destroyAssociatePDU(&pdu);
    ASSERT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATEAC, &pdu), DUL_NORMAL);
    // Exactly the size the PDU needs, so the refusal below comes from the missing contexts and not
    // from lack of room.
    Bytes out(pdu.length + 6);
    size_t written = 0;
    EXPECT_EQ(streamAssociatePDU(&pdu, out.data(), out.size(), &written), DUL_LIST_ERROR);
    EXPECT_EQ(topText(), listError);
}

TEST_F(Construct, AssociateStreamRefusesShortBuffer) {
    propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
    ASSERT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu), DUL_NORMAL);
    // One byte less than the length plus its six-byte header.
    Bytes out(pdu.length + 5);
    size_t written = 0;
    EXPECT_EQ(streamAssociatePDU(&pdu, out.data(), out.size(), &written), DUL_CODING_ERROR);
    // The count stays at zero, so a caller does not take a partial PDU for output.
    EXPECT_EQ(written, 0u);
}

TEST_F(Construct, TraceNamesTheAssociatePDU) {
    propose(1, "1.2.840.10008.1.1", DUL_ROLE_DEFAULT);
    DUL_SetDebug(1);
    testing::internal::CaptureStdout();
    constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &pdu);
    destroyAssociatePDU(&pdu);
    constructAssociatePDU(&params, DUL_TYPEASSOCIATEAC, &pdu);
    // The comparison covers all captured output, so destroying a PDU between the builds must print
    // nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Constructing Associate RQ PDU\nConstructing Associate AC PDU\n");
}

TEST(ShortPDU, Bytes) {
    struct Case {
        const char* name;
        // Starts out empty and is filled by the matching construct call below; rows and calls are
        // paired by index, so keep their order in step.
        PRV_ShortPDU pdu;
        Bytes bytes;
    } cases[] = {
        {"release request", {}, {0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"release reply", {}, {0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        // reserved, result 1, source 2, reason 2
        {"reject", {}, {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x02, 0x02}},
        // reserved, reserved, source 2, reason 2
        {"abort", {}, {0x07, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, 0x02}},
    };
    EXPECT_EQ(constructReleaseRQPDU(&cases[0].pdu), DUL_NORMAL);
    EXPECT_EQ(constructReleaseRPPDU(&cases[1].pdu), DUL_NORMAL);
    // The arguments are result, source and reason, and they land in that order in the last three
    // bytes.
    EXPECT_EQ(constructRejectPDU(1, 2, 2, &cases[2].pdu), DUL_NORMAL);
    EXPECT_EQ(constructAbortPDU(2, 2, &cases[3].pdu), DUL_NORMAL);
    for (const Case& c : cases) {
        unsigned char out[64];
        size_t written = 0;
        ASSERT_EQ(streamRejectReleaseAbortPDU(&c.pdu, out, sizeof out, &written), DUL_NORMAL);
        EXPECT_EQ(Bytes(out, out + written), c.bytes) << c.name;
    }

    COND_PopCondition(1);
    // These PDUs take ten bytes: six of header and a body of four. Nine is the largest size that
    // must be refused.
    unsigned char small[9];
    size_t written = 0;
    EXPECT_EQ(streamRejectReleaseAbortPDU(&cases[0].pdu, small, sizeof small, &written),
              DUL_CODING_ERROR);
    EXPECT_EQ(topText(),
              "Coding Error in DUL routine: buffer too short in streamRejectReleaseAbortPDU");
}

TEST(DataPDU, HeadBytes) {
    // Only the head is streamed, so the contents do not matter; the size covers the longest row.
    const unsigned char fragment[300] = {};
    struct Case {
        const char* name;
        uint32_t length;
        DUL_DATAPDV type;
        uint8_t id;
        int last;
        Bytes head;
    } cases[] = {
        // PDU length F + 6, PDV item length F + 2, context id, control header
        {"empty last data set fragment on context 1",
         0,
         DUL_PDV_DATASET,
         1,
         1,
         {0x04, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}},
        {"command fragment, not last",
         300,
         DUL_PDV_COMMAND,
         5,
         0,
         {0x04, 0x00, 0x00, 0x00, 0x01, 0x32, 0x00, 0x00, 0x01, 0x2E, 0x05, 0x01}},
        {"last command fragment",
         10,
         DUL_PDV_COMMAND,
         3,
         1,
         {0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0C, 0x03, 0x03}},
    };
    for (const Case& c : cases) {
        PRV_DataPDU pdu{};
        ASSERT_EQ(constructDataPDU(fragment, c.length, c.type, c.id, c.last, &pdu), DUL_NORMAL);
        // Compares pointers: the PDU refers to the caller's fragment without copying it, so the
        // fragment must outlive the PDU.
        EXPECT_EQ(pdu.data, fragment);
        unsigned char out[24];
        size_t written = 0;
        ASSERT_EQ(streamDataPDUHead(&pdu, out, sizeof out, &written), DUL_NORMAL);
        EXPECT_EQ(Bytes(out, out + written), c.head) << c.name;
    }

    COND_PopCondition(1);
    PRV_DataPDU pdu{};
    constructDataPDU(fragment, 0, DUL_PDV_DATASET, 1, 1, &pdu);
    // The head is 12 bytes whatever the fragment's length, so 11 is one too few even for an empty
    // fragment.
    unsigned char small[11];
    size_t written = 0;
    EXPECT_EQ(streamDataPDUHead(&pdu, small, sizeof small, &written), DUL_CODING_ERROR);
    EXPECT_EQ(topText(), "Coding Error in DUL routine: buffer too short in streamDataPDUHead");
}

} // namespace
