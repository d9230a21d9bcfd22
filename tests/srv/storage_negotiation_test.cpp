// Negotiation for storage: proposals with several transfer syntaxes and a
// role, answers that take the proposer's first syntax we store, the
// storage classes beyond the command table, and what sending a file needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_data.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// Drives the SRV negotiation calls on parameter records held in memory, with no socket or peer.
// Proposer tests call the request functions and inspect requestedContexts, while the acceptor test
// hands a single built context to SRV_AcceptServiceClassIn and looks up the answer in the accepted
// list. The small helpers flatten the linked lists into vectors so that order and count can be
// compared directly. Failures also leave texts on the shared condition stack, so the fixture
// empties it around each test and exact stack comparisons hold.
constexpr const char* kPDF = "1.2.840.10008.5.1.4.1.1.104.1";
constexpr const char* kBig = "1.2.840.10008.1.2.2";
constexpr const char* kImplicit = "1.2.840.10008.1.2";

// Copies each UID into a string in list order, so the result stays valid after the context is
// freed.
std::vector<std::string> syntaxesOf(const DUL_PresentationContext& ctx) {
    std::vector<std::string> out;
    DULPRV_forEach<DUL_TransferSyntax>(ctx.proposedTransferSyntaxes,
                                       [&](DUL_TransferSyntax& t) { out.push_back(t.uid); });
    return out;
}

// The pointers refer to the records in the list, not to copies, so they must not be used after the
// owning Params is destroyed.
std::vector<DUL_PresentationContext*> contextsOf(LST_List* list) {
    std::vector<DUL_PresentationContext*> out;
    DULPRV_forEach<DUL_PresentationContext>(list,
                                            [&](DUL_PresentationContext& c) { out.push_back(&c); });
    return out;
}

// A proposed context as an acceptor receives it.
struct Proposed {
    Params holder;
    DUL_PresentationContext* ctx = nullptr;
    // The syntax count is known only at run time, so the context is made with an empty variadic
    // list and the syntaxes are appended one by one, in the proposer's order.
    Proposed(const char* sopClass, int role, std::vector<const char*> syntaxes) {
        holder.p.requestedContexts = LST_Create();
        // The ID 9 is what the acceptor test later passes to context() to find the answer.
        DUL_MakePresentationCtx(&ctx, role, DUL_ROLE_DEFAULT, 9, 0, sopClass, "", nullptr);
        for (const char* t : syntaxes) {
            auto* item = static_cast<DUL_TransferSyntax*>(calloc(1, sizeof(DUL_TransferSyntax)));
            std::snprintf(item->uid, sizeof item->uid, "%s", t);
            LST_Enqueue(&ctx->proposedTransferSyntaxes, item);
        }
        // The list in holder takes the context over here; ctx stays as a plain pointer for the
        // call under test and is not freed separately.
        LST_Enqueue(&holder.p.requestedContexts, ctx);
    }
};

class StorageNegotiation : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override { COND_PopCondition(1); }
};

// Four successful calls give three contexts: the same class with another syntax list gets its own
// context, while an exact repeat adds none. IDs run 1, 3, 5, so the repeat does not use one up
// either.
TEST_F(StorageNegotiation, ProposalsCarryTheirSyntaxesInOrderAndTheRole) {
    Params params;
    const char* const explicitFirst[] = {kExplicitLE, kImplicit, nullptr};
    const char* const jpeg[] = {kJPEGBaseline, nullptr};
    EXPECT_EQ(SRV_RequestServiceClassIn(kCTImage, DUL_ROLE_SCP, explicitFirst, &params.p),
              SRV_NORMAL);
    EXPECT_EQ(SRV_RequestServiceClassIn(kCTImage, DUL_ROLE_SCP, jpeg, &params.p), SRV_NORMAL);
    EXPECT_EQ(SRV_RequestServiceClassIn(kCTImage, DUL_ROLE_SCP, explicitFirst, &params.p),
              SRV_NORMAL); // the same again: nothing new
    EXPECT_EQ(SRV_RequestServiceClassIn(kPDF, DUL_ROLE_SCP, explicitFirst, &params.p), SRV_NORMAL);
    std::vector<DUL_PresentationContext*> proposed = contextsOf(params.p.requestedContexts);
    ASSERT_EQ(proposed.size(), 3u);
    EXPECT_EQ(proposed[0]->contextID, 1);
    EXPECT_EQ(proposed[1]->contextID, 3);
    EXPECT_EQ(proposed[2]->contextID, 5);
    EXPECT_EQ(syntaxesOf(*proposed[0]), (std::vector<std::string>{kExplicitLE, kImplicit}));
    EXPECT_EQ(syntaxesOf(*proposed[1]), std::vector<std::string>{kJPEGBaseline});
    EXPECT_EQ(proposed[2]->proposedRole, DUL_ROLE_SCP);

    const char* const none[] = {nullptr};
    EXPECT_EQ(SRV_RequestServiceClassIn("1.2.3.4", DUL_ROLE_SCU, explicitFirst, &params.p),
              SRV_UNSUPPORTED_SERVICE);
    EXPECT_EQ(SRV_RequestServiceClassIn(kCTImage, DUL_ROLE_SCU, none, &params.p),
              SRV_NO_TRANSFER_SYNTAX);
    // The comparison covers the whole stack, so it also shows that the four successful calls
    // pushed nothing.
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{
                  "SRV Request for unsupported SOP Class (1.2.3.4) in SRV_RequestServiceClassIn",
                  std::string("SRV No transfer syntaxes supported for SOP class (") + kCTImage +
                      ") in SRV_RequestServiceClassIn"}));
}

TEST_F(StorageNegotiation, EveryStorageClassFitsOneRequestAndNoMore) {
    Params params;
    EXPECT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, nullptr, &params.p), SRV_NORMAL);
    size_t classes = 0;
    // The table ends with a null pointer. Counting it here lets classes be added without editing
    // the test, as long as two sets fit in 128 contexts and three do not, which holds for 43 to 64
    // classes.
    while (SRV_STORAGE_CLASSES[classes] != nullptr)
        classes++;
    std::vector<DUL_PresentationContext*> proposed = contextsOf(params.p.requestedContexts);
    ASSERT_EQ(proposed.size(), classes);
    for (DUL_PresentationContext* ctx : proposed) {
        EXPECT_EQ(ctx->proposedRole, DUL_ROLE_SCP);
        EXPECT_EQ(syntaxesOf(*ctx), (std::vector<std::string>{kExplicitLE, kImplicit, kBig}));
    }
    // A compressed context each fits too; a third set passes the 128 that
    // odd 8-bit IDs allow.
    EXPECT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, SRV_COMPRESSED_SYNTAXES, &params.p),
              SRV_NORMAL);
    EXPECT_EQ(contextsOf(params.p.requestedContexts).size(), 2 * classes);
    // Big endian is already in each class's first context, but a list holding it alone is a
    // different proposal and so needs new contexts.
    const char* const bigFirst[] = {kBig, nullptr};
    EXPECT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, bigFirst, &params.p),
              SRV_PRESENTATION_CTX_ERROR);
    // The failed call is not rolled back: contexts added before the IDs ran out stay in the list,
    // filling it to exactly 128.
    EXPECT_EQ(contextsOf(params.p.requestedContexts).size(), 128u);
}

TEST_F(StorageNegotiation, AnswersTakeTheProposersFirstSyntaxThatWeStore) {
    // Each row gives a proposal, our syntax list and the expected answer. In the second row the
    // unknown first syntax is skipped and JPEG is taken. Result 4 means no common transfer syntax
    // and 3 an unsupported class; refusals still name Implicit as the syntax. A null list refuses
    // a storage class, yet the query class is accepted with Implicit although Explicit was
    // proposed first.
    struct Case {
        const char* sopClass;
        std::vector<const char*> proposed;
        const char* const* ours;
        uint8_t result;
        const char* accepted;
        CONDITION cond;
    } cases[] = {
        {kCTImage, {kBig, kImplicit}, SRV_STORAGE_SYNTAXES, 0, kBig, SRV_NORMAL},
        {kCTImage,
         {"1.2.840.10008.1.2.1.99", kJPEGBaseline},
         SRV_STORAGE_SYNTAXES,
         0,
         kJPEGBaseline,
         SRV_NORMAL},
        {kPDF, {kExplicitLE}, SRV_UNCOMPRESSED_SYNTAXES, 0, kExplicitLE, SRV_NORMAL},
        {kCTImage,
         {kJPEGBaseline},
         SRV_UNCOMPRESSED_SYNTAXES,
         4,
         kImplicit,
         SRV_CONTEXT_NOT_ACCEPTED},
        {kCTImage, {kExplicitLE}, nullptr, 4, kImplicit, SRV_CONTEXT_NOT_ACCEPTED},
        {"1.2.3.4", {kImplicit}, SRV_STORAGE_SYNTAXES, 3, kImplicit, SRV_CONTEXT_NOT_ACCEPTED},
        {kPatientFind, {kExplicitLE, kImplicit}, nullptr, 0, kImplicit, SRV_NORMAL},
    };
    for (const Case& c : cases) {
        // A fresh record per row keeps an earlier answer with ID 9 from being found instead.
        Proposed rq(c.sopClass, DUL_ROLE_SCP, c.proposed);
        EXPECT_EQ(SRV_AcceptServiceClassIn(rq.ctx, DUL_ROLE_SCP, c.ours, &rq.holder.p), c.cond)
            << c.sopClass << " " << c.proposed[0];
        DUL_PresentationContext* answer = rq.holder.context(9);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->result, c.result) << c.sopClass << " " << c.proposed[0];
        EXPECT_STREQ(answer->acceptedTransferSyntax, c.accepted);
        // The proposed role is granted only on acceptance; a refused context carries the default
        // role.
        EXPECT_EQ(answer->acceptedRole, c.result == 0 ? DUL_ROLE_SCP : DUL_ROLE_DEFAULT);
        // Refused rows leave conditions behind, so they are cleared before the next row.
        COND_PopCondition(1);
    }
}

TEST_F(StorageNegotiation, StorageClassesBeyondTheTableCarryCStoreOnly) {
    // Both contexts count as accepted, since ContextSpec defaults to that result. The refusal on
    // context 3 therefore comes from its class, not from a rejected context.
    Params params({{1, kPDF, 0, kExplicitLE}, {3, "1.2.3.4"}});
    EXPECT_EQ(SRV_ValidateCommand(&params.p, 1, MSG_CMD_C_STORE_RQ), SRV_NORMAL);
    EXPECT_EQ(SRV_ValidateCommand(&params.p, 1, MSG_CMD_C_STORE_RSP), SRV_NORMAL);
    EXPECT_EQ(SRV_ValidateCommand(&params.p, 1, MSG_CMD_C_FIND_RQ), SRV_UNSUPPORTED_COMMAND);
    EXPECT_EQ(SRV_ValidateCommand(&params.p, 3, MSG_CMD_C_STORE_RQ), SRV_UNSUPPORTED_COMMAND);
}

// Covers three kinds of file: uncompressed big endian, encapsulated JPEG, and one with an
// oversized meta header. The first two share the CT class, so only their syntaxes keep their
// contexts apart.
TEST_F(StorageNegotiation, SendingAFileProposesItsOwnSyntaxFirst) {
    std::string dir = ldtest::makeTempDir("storage-negotiation");
    ImageSpec spec;
    spec.sopUID = kUIDRoot + "50.1";
    spec.syntax = kBig;
    std::string big = dir + "/big.dcm";
    ASSERT_TRUE(writeImage(big, spec));
    std::string jpeg = dir + "/jpeg.dcm";
    writeBytes(jpeg, encapsulatedFile(kUIDRoot + "50.2"));
    // A meta header longer than the first look at a file: 6 000 bytes of
    // private information in (0002,0102).
    Bytes group = concat({explicitElement(0x0002, 0x0002, "UI", kMRImage),
                          explicitElement(0x0002, 0x0003, "UI", "1.2.3"),
                          explicitElement(0x0002, 0x0010, "UI", kImplicit),
                          {0x02, 0x00, 0x02, 0x01, 'O', 'B', 0, 0, 0x70, 0x17, 0, 0}});
    // The length bytes 70 17 00 00 that end the group read as 0x1770, which is 6000 in little
    // endian. The fill must match that length, or the data set would not start where the header
    // ends.
    group.resize(group.size() + 6000, 0xAB);
    Bytes preamble(128, 0);
    for (char ch : std::string("DICM"))
        preamble.push_back(uint8_t(ch));
    std::string privateMeta = dir + "/private-meta.dcm";
    // The data set is written in implicit VR to agree with the syntax named in the meta header.
    writeBytes(privateMeta, concat({preamble, group, element(0x0008, 0x0018, "1.2.3 ")}));
    Params params;
    EXPECT_EQ(SRV_RequestStorageForFile(big.c_str(), DUL_ROLE_DEFAULT, &params.p), SRV_NORMAL);
    EXPECT_EQ(SRV_RequestStorageForFile(jpeg.c_str(), DUL_ROLE_DEFAULT, &params.p), SRV_NORMAL);
    EXPECT_EQ(SRV_RequestStorageForFile(privateMeta.c_str(), DUL_ROLE_DEFAULT, &params.p),
              SRV_NORMAL);
    std::vector<DUL_PresentationContext*> proposed = contextsOf(params.p.requestedContexts);
    ASSERT_EQ(proposed.size(), 3u);
    EXPECT_STREQ(proposed[2]->abstractSyntax, kMRImage);
    EXPECT_STREQ(proposed[0]->abstractSyntax, kCTImage);
    // The file's big endian syntax moves to the front and the other uncompressed ones follow,
    // without listing it twice. The JPEG file below offers its own syntax alone.
    EXPECT_EQ(syntaxesOf(*proposed[0]), (std::vector<std::string>{kBig, kExplicitLE, kImplicit}));
    EXPECT_EQ(syntaxesOf(*proposed[1]), std::vector<std::string>{kJPEGBaseline});
    std::string missing = dir + "/missing.dcm";
    EXPECT_EQ(SRV_RequestStorageForFile(missing.c_str(), DUL_ROLE_DEFAULT, &params.p),
              SRV_FILE_READ_FAILED);
    // The system's error text is part of the message, and the single entry shows that the three
    // earlier files raised no condition.
    EXPECT_EQ(stackTexts(), std::vector<std::string>{"SRV Failed to read file " + missing +
                                                     " (No such file or directory) in "
                                                     "SRV_RequestStorageForFile"});
}

} // namespace
