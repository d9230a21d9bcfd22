// Associate PDUs exchanged with DCMTK programs: their requests parse and
// convert, and they accept what our builder sends.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dul/dulstructures.h"
#include "support/process.h"
#include "support/script_peer.h"

namespace {

using ldtest::Bytes;

// A view without a copy: the bytes must outlive the span.
std::span<const std::byte> span(const Bytes& b) {
    return std::as_bytes(std::span(b));
}

// The prefix is 19 characters long. What follows it is ignored, so the check does not depend on
// which release is installed.
bool dcmtkClassUID(const char* uid) {
    return std::strncmp(uid, "1.2.276.0.7230010.3", 19) == 0;
}

// Indexes start at 1. LST_SeekIndex wants the address of a list handle, and the by-value parameter
// supplies one without touching the caller's.
const DUL_PresentationContext* nth(LST_List* list, int i) {
    return static_cast<DUL_PresentationContext*>(LST_SeekIndex(&list, i));
}

// Each test starts with a cleared condition stack and default parameters. The lists are freed in
// TearDown, so they are released even when an ASSERT ends a test early.
class Peer : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        DUL_InitParameters(&params);
    }
    void TearDown() override { DUL_FreeParameterLists(&params); }

    // Lets the program connect to a scripted listener and returns its first PDU.
    Bytes requestFrom(std::vector<std::string> argv) {
        // The listener is made before the program starts, because its port goes on the command
        // line and the program may connect at once.
        ldtest::ScriptPeer listener({ldtest::readPDU(), ldtest::closeConn()});
        argv.push_back("127.0.0.1");
        argv.push_back(std::to_string(listener.port()));
        pid_t pid = ldtest::spawnProcess(argv);
        EXPECT_GT(pid, 0);
        bool ok = listener.finish();
        // The exit status is not looked at: the listener closes without answering, so the program
        // cannot get its association. Waiting only makes sure it has ended.
        if (pid > 0) ldtest::waitProcess(pid, 30);
        EXPECT_TRUE(ok) << listener.failure();
        // Empty on failure, with the reason already reported by the expectation above.
        return ok && !listener.pdus().empty() ? listener.pdus()[0] : Bytes{};
    }

    DUL_AssociationParameters params{};
};

TEST_F(Peer, EchoscuRequest) {
    if (!ldtest::haveProgram("echoscu")) GTEST_SKIP() << "echoscu not installed";
    Bytes rq = requestFrom({"echoscu", "-aet", "DESK", "-aec", "QR", "-pdu", "32768"});
    // 74 bytes are the 6-byte head plus the 68 fixed bytes: version 2, reserved 2, two titles of
    // 16 and 32 reserved.
    ASSERT_GE(rq.size(), 74u);
    EXPECT_EQ(rq[0], DUL_TYPEASSOCIATERQ);
    // The length argument leaves out the 6-byte head, as the length field in the PDU does.
    ASSERT_EQ(DULPRV_translateAssocReq(span(rq), uint32_t(rq.size() - 6), &params), DUL_NORMAL);
    EXPECT_STREQ(params.callingTitle, "DESK");
    EXPECT_STREQ(params.calledTitle, "QR");
    EXPECT_STREQ(params.applicationContext, "1.2.840.10008.3.1.1.1");
    EXPECT_EQ(params.peerMaxPDU, 32768);
    EXPECT_TRUE(dcmtkClassUID(params.requestorClassUID)) << params.requestorClassUID;
    EXPECT_NE(params.requestorVersion[0], '\0');
    ASSERT_GE(LST_Count(&params.requestedContexts), 1);
    const DUL_PresentationContext* ctx = nth(params.requestedContexts, 1);
    EXPECT_STREQ(ctx->abstractSyntax, "1.2.840.10008.1.1");
    // LST_Count needs a pointer to a modifiable handle, which the const context cannot give, so a
    // local copy is used.
    LST_List* ts = ctx->proposedTransferSyntaxes;
    EXPECT_GE(LST_Count(&ts), 1);
    EXPECT_EQ(ctx->proposedRole, DUL_ROLE_DEFAULT);
}

TEST_F(Peer, GetscuProposesStorageRoles) {
    if (!ldtest::haveProgram("getscu")) GTEST_SKIP() << "getscu not installed";
    Bytes rq = requestFrom({"getscu", "-aet", "DESK", "-aec", "QR", "-k",
                            "QueryRetrieveLevel=PATIENT", "-k", "PatientID=1"});
    ASSERT_EQ(DULPRV_translateAssocReq(span(rq), uint32_t(rq.size() - 6), &params), DUL_NORMAL);
    // A C-GET requestor receives the images itself, so it proposes the SCP role for storage
    // classes. Contexts without a role item stay at the default, hence the count of the others.
    int withRole = 0;
    DULPRV_forEach<DUL_PresentationContext>(
        params.requestedContexts, [&](const DUL_PresentationContext& c) {
            if (c.proposedRole != DUL_ROLE_DEFAULT) {
                EXPECT_EQ(c.proposedRole, DUL_ROLE_SCP) << c.abstractSyntax;
                ++withRole;
            }
        });
    EXPECT_GT(withRole, 0);
}

// Builds a request and a release with our own code, plays them to a running storescp, then
// converts its answer with the parser.
TEST_F(Peer, StorescpAcceptsOurRequestAndRelease) {
    if (!ldtest::haveProgram("storescp")) GTEST_SKIP() << "storescp not installed";
    std::string dir = ldtest::makeTempDir("u1_storescp");
    std::string log = dir + "/storescp.log";
    int port = ldtest::freePort();
    pid_t pid = ldtest::spawnProcess(
        {"storescp", "-d", "-aet", "STORE", "-od", dir, std::to_string(port)}, "", log);
    ASSERT_GT(pid, 0);
    // Connecting before the program has opened its port would be refused.
    ASSERT_TRUE(ldtest::waitForPort(port, pid));

    std::strcpy(params.calledTitle, "STORE");
    std::strcpy(params.callingTitle, "DESK");
    params.requestedContexts = LST_Create();
    DUL_PresentationContext* ctx = nullptr;
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, 0, 1, 0, "1.2.840.10008.1.1", "",
                            "1.2.840.10008.1.2", nullptr);
    LST_Enqueue(&params.requestedContexts, ctx);
    // ctx can be reused because the list now holds the first context. The nullptr ends the
    // variable list of proposed transfer syntaxes.
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_SCU, 0, 3, 0, "1.2.840.10008.5.1.4.1.1.7", "",
                            "1.2.840.10008.1.2.1", "1.2.840.10008.1.2", nullptr);
    LST_Enqueue(&params.requestedContexts, ctx);
    PRV_AssociatePDU built{};
    ASSERT_EQ(constructAssociatePDU(&params, DUL_TYPEASSOCIATERQ, &built), DUL_NORMAL);
    // built.length does not count the 6-byte head, so the buffer needs 6 more.
    Bytes rq(built.length + 6);
    size_t written = 0;
    ASSERT_EQ(streamAssociatePDU(&built, rq.data(), rq.size(), &written), DUL_NORMAL);
    destroyAssociatePDU(&built);
    PRV_ShortPDU release{};
    constructReleaseRQPDU(&release);
    // A release request is the 6-byte head and 4 reserved bytes.
    Bytes rl(10);
    streamRejectReleaseAbortPDU(&release, rl.data(), rl.size(), &written);

    // The script reads twice, so pdus()[0] is the answer to the association request and pdus()[1]
    // the answer to the release.
    ldtest::ScriptPeer client(
        port, {ldtest::sendBytes(rq), ldtest::readPDU(), ldtest::sendBytes(rl), ldtest::readPDU()});
    bool ok = client.finish();
    // Stopped before the first assertion on the exchange, so a failure there leaves no program
    // running.
    ldtest::stopProcess(pid);
    ASSERT_TRUE(ok) << client.failure() << ldtest::readFile(log);
    const Bytes& ac = client.pdus()[0];
    ASSERT_EQ(ac[0], DUL_TYPEASSOCIATEAC) << ldtest::readFile(log);
    EXPECT_EQ(client.pdus()[1], (Bytes{0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0}));

    PRV_AssociatePDU parsed{};
    ASSERT_EQ(parseAssociate(span(ac), uint32_t(ac.size() - 6), &parsed), DUL_NORMAL);
    // An accept carries context IDs but no abstract syntaxes. They come from the requested
    // contexts still held in params, which must therefore not be freed first.
    ASSERT_EQ(DULPRV_convertAssociateAC(&parsed, &params, nullptr), DUL_NORMAL);
    destroyAssociatePDU(&parsed);
    EXPECT_STREQ(params.respondingTitle, "STORE");
    EXPECT_TRUE(dcmtkClassUID(params.acceptorClassUID)) << params.acceptorClassUID;
    EXPECT_GT(params.peerMaxPDU, 0);
    ASSERT_EQ(LST_Count(&params.acceptedContexts), 2);
    const DUL_PresentationContext* echo = nth(params.acceptedContexts, 1);
    EXPECT_EQ(echo->result, 0);
    EXPECT_STREQ(echo->acceptedTransferSyntax, "1.2.840.10008.1.2");
    const DUL_PresentationContext* store = nth(params.acceptedContexts, 2);
    EXPECT_EQ(store->result, 0);
    EXPECT_STREQ(store->abstractSyntax, "1.2.840.10008.5.1.4.1.1.7");
    // Either of the two proposed syntaxes is a valid choice, so only its presence is checked.
    EXPECT_STRNE(store->acceptedTransferSyntax, "");

    // The peer read our user information: it names our implementation.
    std::string text = ldtest::readFile(log);
    EXPECT_NE(text.find("1.2.999.7.2.3.1995.2.11.3"), std::string::npos) << text;
    EXPECT_NE(text.find("HOVVKT12MAY2000"), std::string::npos) << text;
}

} // namespace
