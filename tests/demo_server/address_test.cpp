// The listening address of the demo server and of ld_findscp: an IPv6
// loopback served over IPv6 only, by our requestor and by DCMTK's tools
// (which speak IPv4 only, so a relay carries their bytes over IPv6 to it),
// and addresses that cannot be had refused with words.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/demo_server/demo_data.h"
#include "common/peer_test_util.h"
#include "support/address.h"
#include "support/command.h"
#include "support/process.h"

namespace {

// Runs the two server programs as child processes and checks where they can be reached. Two tests
// start a server on the IPv6 loopback, wait until it accepts connections, confirm that the same
// port on IPv4 is silent, and then query it. The IPv4 side of the port is held by the test itself,
// because another process listening there would spoil that check. The last test runs the programs
// with addresses they cannot use and compares exit code and error text.
const std::string kDemoServer = std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server";
const std::string kFindscp = std::string(LD_BINARY_DIR) + "/tools/ld_findscp";

// Stops the process when the test ends, also when a failed assertion leaves it early. A pid that
// is not positive means there is nothing to stop.
struct Program {
    pid_t pid = -1;
    ~Program() {
        if (pid > 0) ldtest::stopProcess(pid);
    }
};

ldpeer::Endpoint demoAt(const std::string& host, int port) {
    ldpeer::Endpoint e;
    e.host = host;
    e.port = port;
    e.calledTitle = "DEMO_QR";
    return e;
}

TEST(ListeningAddress, DemoServerOnTheIPv6LoopbackIsReachedOverIPv6Only) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    ldtest::HeldIPv4Port held; // so that nobody answers at 127.0.0.1 below
    ASSERT_GT(held.port(), 0);
    ldtest::AnnouncedServer server(
        {kDemoServer, "--address", "::1", "--port", std::to_string(held.port())},
        "demo_server listening on [::1]:");
    const int port = server.port;
    // Without a port the server did not come up as announced, and its own output is the best
    // explanation.
    ASSERT_GT(port, 0) << server.said();
    EXPECT_NE(server.said().find("listening on [::1]:" + std::to_string(port) + " as DEMO_QR ("),
              std::string::npos);
    ASSERT_TRUE(ldtest::waitForAddress("::1", port, server.pid)) << server.said();
    EXPECT_FALSE(ldtest::connectsTo("127.0.0.1", port));

    // Both forms of the address; the move goes to the sink, still on 127.0.0.1.
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        // A new requestor for each form of the address, so the second round opens its own
        // association.
        ldpeer::Requestor r;
        ASSERT_EQ(r.open(demoAt(host, port), {ldpeer::kVerification, ldpeer::kPatientRootMove}),
                  ldpeer::Opened::accepted)
            << server.said();
        // Starts from a value other than success, so a reply that was not stored is noticed.
        uint16_t status = 0xFFFF;
        EXPECT_TRUE(ldpeer::echo(r, &status));
        EXPECT_EQ(status, MSG_DIMSE_SUCCESS);
        CONDITION cond = 0;
        MSG_CMoveRsp moved = peertest::move(
            r, "DEMO_DEST", {{ldpeer::kQueryLevel, "PATIENT"}, {peertest::kPatientID, "DEMO001"}},
            &cond);
        EXPECT_EQ(cond, SRV_NORMAL);
        EXPECT_EQ(moved.status, MSG_DIMSE_SUCCESS);
        // Asks for some transfers, not a number, so the test does not depend on how many instances
        // the patient has.
        EXPECT_GT(moved.completedSubOperations, 0);
        EXPECT_EQ(moved.failedSubOperations, 0);
        EXPECT_TRUE(r.release());
    }
    EXPECT_NE(server.said().find("DEMO_DEST (127.0.0.1:"), std::string::npos);

    // DCMTK's echoscu and findscu, their bytes carried over IPv6.
    if (!ldtest::haveProgram("echoscu") || !ldtest::haveProgram("findscu")) return;
    ldtest::Relay relay("127.0.0.1", "::1", port);
    ASSERT_TRUE(relay.listening());
    const std::string relayPort = std::to_string(relay.port());
    ldtest::CommandResult echo = ldtest::runCommand(
        {"echoscu", "-aec", "DEMO_QR", "127.0.0.1", relayPort}, {"TCP_NODELAY=1"});
    EXPECT_EQ(echo.exitCode, 0) << echo.out << echo.err;
    ldtest::CommandResult find = ldtest::runCommand(
        {"findscu", "-v", "-P", "-aec", "DEMO_QR", "-k", "QueryRetrieveLevel=PATIENT", "-k",
         "PatientID=DEMO001", "-k", "PatientName", "127.0.0.1", relayPort},
        {"TCP_NODELAY=1"});
    EXPECT_EQ(find.exitCode, 0) << find.out << find.err;
    EXPECT_NE(find.err.find("DEMO001"), std::string::npos) << find.err;
    // One connection for the echo and one for the query: both tools really went through the relay.
    EXPECT_EQ(relay.connectionsTaken(), 2);
    const std::string said = server.said();
    // The server names ::1 as the peer, because the connection it sees is the relay's, not the
    // tool's own IPv4 one.
    EXPECT_NE(said.find("Association from ECHOSCU (::1) to DEMO_QR"), std::string::npos) << said;
    EXPECT_NE(said.find("Association from FINDSCU (::1) to DEMO_QR"), std::string::npos) << said;
}

TEST(ListeningAddress, FindscpOnTheIPv6LoopbackAnswersOverIPv6Only) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // The log lies outside the data directory, so the server is given a directory that holds
    // nothing but the one instance.
    const std::string dir = ldtest::makeTempDir("findscp_v6"), log = dir + "/findscp.log";
    const std::string data = ldtest::makeTempDir("findscp_v6_data");
    ASSERT_TRUE(demo::writeInstance(demo::instances().front(), data + "/one.dcm"));
    Program server;
    int port = 0;
    // The IPv4 port is held so that nobody answers there; it may be taken
    // on IPv6: try fresh ones.
    std::unique_ptr<ldtest::HeldIPv4Port> held;
    // Up to three ports are tried; a pid of zero or more ends the loop.
    for (int attempt = 0; attempt < 3 && server.pid < 0; ++attempt) {
        // The new port is taken before the assignment releases the old one, so the attempt that
        // just failed cannot come up again.
        held = std::make_unique<ldtest::HeldIPv4Port>();
        port = held->port();
        server.pid = ldtest::spawnProcess(
            {kFindscp, "--address", "::1", std::to_string(port), data}, dir, log);
        if (!ldtest::waitForAddress("::1", port, server.pid)) {
            ldtest::stopProcess(server.pid);
            // Back to -1, so the loop tries again and the destructor does not stop the same
            // process twice. After three failures the assertion below sees this value and prints
            // the log.
            server.pid = -1;
        }
    }
    ASSERT_GT(server.pid, 0) << ldtest::readFile(log);
    EXPECT_FALSE(ldtest::connectsTo("127.0.0.1", port));
    ldpeer::Endpoint e = demoAt("[::1]", port);
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(e, {ldpeer::kPatientRootFind}), ldpeer::Opened::accepted);
    peertest::Found f =
        peertest::find(r, {{ldpeer::kQueryLevel, "PATIENT"}, {peertest::kPatientID, "DEMO001"}});
    EXPECT_EQ(f.cond, SRV_NORMAL);
    // The directory holds one instance, so a query at patient level can match one patient at most.
    EXPECT_EQ(f.matches.size(), 1u);
    EXPECT_TRUE(r.release());
}

TEST(ListeningAddress, AnAddressThatCannotBeHadIsRefusedWithWords) {
    const std::string dir = ldtest::makeTempDir("listen_refused");
    ASSERT_TRUE(demo::writeInstance(demo::instances().front(), dir + "/one.dcm"));
    // A port already taken on 127.0.0.1.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system choose a free one; getsockname below writes the
    // choice back into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening, not just bound, so the port is plainly in use for the programs started below.
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    // In these cases exit code 1 stands for an address that could not be listened on, and 2 for a
    // command line that was not accepted.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string words; // what standard error says
    };
    const std::vector<Case> cases = {
        {{kDemoServer, "--address", "-no-such-host"},
         1,
         "demo_server: cannot listen on -no-such-host: TCP Initialization Error: no address "
         "for -no-such-host"},
        // An address of no interface of this machine.
        {{kDemoServer, "--address", "192.0.2.1"},
         1,
         "demo_server: cannot listen on 192.0.2.1: TCP Initialization Error: "},
        {{kDemoServer, "--address", "127.0.0.1", "--port", busy},
         1,
         "demo_server: cannot listen on 127.0.0.1:" + busy +
             ": TCP Initialization Error: Address already in use"},
        {{kDemoServer, "--address", ""}, 2, "usage: demo_server"},
        {{kDemoServer, "--address"}, 2, "usage: demo_server"},
        {{kFindscp, "--address", "-no-such-host", busy, dir},
         1,
         "ld_findscp: cannot listen on -no-such-host port " + busy + ":"},
        {{kFindscp, "--address", "127.0.0.1", busy, dir},
         1,
         "ld_findscp: cannot listen on 127.0.0.1 port " + busy + ":"},
        {{kFindscp, "--address", "", busy, dir}, 2, "usage: ld_findscp"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Starts at 1 to leave out the program path; the brackets keep an empty argument visible
        // in the trace.
        for (size_t i = 1; i < c.args.size(); ++i)
            line += " [" + c.args[i] + "]";
        SCOPED_TRACE(line);
        ldtest::CommandResult r = ldtest::runCommand(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // A program that gives up must not have announced itself first, as a script waiting for
        // those words would be misled.
        EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
    }
    ::close(taken);
}

} // namespace
