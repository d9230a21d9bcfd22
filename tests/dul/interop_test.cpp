// Against DCMTK: our requestor with storescp and dcmqrscp, DCMTK's echoscu
// with our acceptor.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "dul/echo_fixture.h"
#include "support/process.h"

using namespace dultest;

namespace {

// Runs association negotiation and release against DCMTK's command line programs, each started as
// a child process with its own temporary directory and log. Two tests use our side as requestor:
// they start a server, wait for its port and share one routine that associates, compares what was
// negotiated and releases. The third turns the roles round and answers an echo from DCMTK's
// client. A test is skipped when its program is not installed.
constexpr const char* kFindPatientRoot = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* kMovePatientRoot = "1.2.840.10008.5.1.4.1.2.1.2";

// The port is chosen on construction, before the program starts, because it has to go into the
// command line or the configuration file first.
struct Peer {
    pid_t pid = -1;
    int port = ldtest::freePort();
    std::string log;
    ~Peer() { ldtest::stopProcess(pid); }
    bool start(const std::vector<std::string>& argv, const std::string& dir) {
        // Set before the process is spawned, so a failed start can still print the log.
        log = dir + "/peer.log";
        pid = ldtest::spawnProcess(argv, dir, log);
        return ldtest::waitForPort(port, pid);
    }
};

struct Network {
    DUL_NetworkHandle handle = nullptr;
    explicit Network(const char* function) {
        int port = 0;
        EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, function, &port, 30, 0, &handle), DUL_NORMAL);
    }
    ~Network() { DUL_DropNetwork(&handle); }
};

// Accepted result byte per abstract syntax.
std::map<std::string, int> results(DUL_AssociationParameters& p) {
    // If an abstract syntax came back twice, the later result would replace the earlier one.
    std::map<std::string, int> out;
    DULPRV_forEach<DUL_PresentationContext>(p.acceptedContexts, [&](DUL_PresentationContext& c) {
        out[c.abstractSyntax] = c.result;
        // The transfer syntax is compared for accepted contexts alone (result 0).
        if (c.result == 0) {
            EXPECT_STREQ(c.acceptedTransferSyntax, kImplicitLE);
        }
    });
    return out;
}

// Offers verification, find and move, then expects the given result for each. It can be used with
// different servers because the title, the PDU limit and the results are arguments; the log is
// added to the messages when associating or releasing fails.
void associateAndRelease(int port, const char* calledTitle, int expectedPeerMax,
                         const std::map<std::string, int>& expected, const std::string& log) {
    Network net(DUL_AEREQUESTOR);
    DUL_AssociationParameters p =
        requestParams(port, {kVerification, kFindPatientRoot, kMovePatientRoot});
    std::snprintf(p.calledTitle, sizeof p.calledTitle, "%s", calledTitle);
    std::snprintf(p.callingTitle, sizeof p.callingTitle, "LOOKUPDESK");
    DUL_AssociationHandle a = nullptr;
    ASSERT_EQ(DUL_RequestAssociation(&net.handle, &p, &a), DUL_NORMAL) << ldtest::readFile(log);
    EXPECT_EQ(a->protocolState, Sta6);
    EXPECT_EQ(p.peerMaxPDU, expectedPeerMax);
    int32_t sendLimit = 0;
    EXPECT_EQ(DUL_AssociationParameter(&a, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_INT, &sendLimit, 4),
              DUL_NORMAL);
    // What we may send is bounded by the maximum the peer announced, so a server started with
    // 20480 must give a send limit of 20480.
    EXPECT_EQ(sendLimit, expectedPeerMax);
    EXPECT_STREQ(p.respondingTitle, calledTitle);
    EXPECT_EQ(results(p), expected);
    // The parameters and the handle are released separately: dropping the association does not
    // stand in for DUL_FreeParameterLists.
    EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_RELEASE_CONFIRMED) << ldtest::readFile(log);
    EXPECT_EQ(DUL_DropAssociation(&a), DUL_NORMAL);
    DUL_FreeParameterLists(&p);
    EXPECT_TRUE(stackTexts().empty());
    clearStack();
}

} // namespace

// The server's PDU limit differs from the 16384 used elsewhere in these tests, so a value that was
// not taken from its answer would show.
TEST(DcmtkInterop, StorescpAcceptsVerificationOnly) {
    if (!ldtest::haveProgram("storescp")) GTEST_SKIP() << "storescp not installed";
    std::string dir = ldtest::makeTempDir("storescp");
    Peer peer;
    ASSERT_TRUE(peer.start({"storescp", "--aetitle", "STORESCP", "--max-pdu", "20480", "-od", dir,
                            std::to_string(peer.port)},
                           dir))
        << ldtest::readFile(peer.log);
    // Result 3: abstract syntax not supported.
    associateAndRelease(peer.port, "STORESCP", 20480,
                        {{kVerification, 0}, {kFindPatientRoot, 3}, {kMovePatientRoot, 3}},
                        peer.log);
}

TEST(DcmtkInterop, DcmqrscpAcceptsVerificationFindAndMove) {
    if (!ldtest::haveProgram("dcmqrscp")) GTEST_SKIP() << "dcmqrscp not installed";
    std::string dir = ldtest::makeTempDir("dcmqrscp");
    Peer peer;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the server reads it. The port must match the one that start() waits for.
    std::ofstream(dir + "/dcmqrscp.cfg")
        << "NetworkTCPPort  = " << peer.port << "\n"
        << "MaxPDUSize      = 24576\n"
        << "MaxAssociations = 16\n"
        << "HostTable BEGIN\nHostTable END\n"
        << "VendorTable BEGIN\nVendorTable END\n"
        << "AETable BEGIN\nQRSCP " << dir << " RW (10, 10mb) ANY\nAETable END\n";
    ASSERT_TRUE(peer.start({"dcmqrscp", "-s", "-c", dir + "/dcmqrscp.cfg"}, dir))
        << ldtest::readFile(peer.log);
    associateAndRelease(peer.port, "QRSCP", 24576,
                        {{kVerification, 0}, {kFindPatientRoot, 0}, {kMovePatientRoot, 0}},
                        peer.log);
}

// The acceptor's network is opened first, so the client finds a listening port; its connection can
// queue there until DUL_ReceiveAssociationRQ takes it.
TEST(DcmtkInterop, EchoscuAgainstOurAcceptor) {
    if (!ldtest::haveProgram("echoscu")) GTEST_SKIP() << "echoscu not installed";
    Network net(DUL_AEACCEPTOR);
    std::string dir = ldtest::makeTempDir("echoscu");
    pid_t pid =
        ldtest::spawnProcess({"echoscu", "-aet", "ECHOSCU", "-aec", "LOOKUPDESK", "--max-pdu",
                              "28672", "127.0.0.1", std::to_string(net.handle->listenPort)},
                             dir, dir + "/echoscu.log");

    DUL_AssociationParameters p = acceptParams();
    DUL_AssociationHandle a = nullptr;
    ASSERT_EQ(DUL_ReceiveAssociationRQ(&net.handle, DUL_BLOCKING, &p, &a), DUL_NORMAL);
    EXPECT_STREQ(p.callingTitle, "ECHOSCU");
    EXPECT_STREQ(p.calledTitle, "LOOKUPDESK");
    EXPECT_EQ(p.peerMaxPDU, 28672);
    // Decides on the proposed contexts, and so has to run before the acknowledgement that sends
    // the answer.
    acceptAll(&p);
    ASSERT_EQ(DUL_AcknowledgeAssociationRQ(&a, &p), DUL_NORMAL);

    answerEcho(&a);

    // After the echo the client asks to release, and this read reports it. The 30 second limit
    // keeps a client that hangs from blocking the test for good.
    EXPECT_EQ(DUL_ReadPDVs(&a, nullptr, DUL_TIMED, 30), DUL_PEER_REQUESTED_RELEASE);
    EXPECT_EQ(DUL_AcknowledgeRelease(&a), DUL_NORMAL);
    EXPECT_EQ(a->protocolState, Sta1);
    DUL_DropAssociation(&a);
    DUL_FreeParameterLists(&p);
    // Exit code 0 adds the client's own verdict that the echo and the release went well.
    EXPECT_EQ(ldtest::waitProcess(pid), 0) << ldtest::readFile(dir + "/echoscu.log");
    EXPECT_TRUE(stackTexts().empty());
}
