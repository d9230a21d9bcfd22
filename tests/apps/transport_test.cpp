// Our requestors as users run them, over IPv6 and TLS: lookup_desk echo and
// ld_echoscu by IPv6 address against DCMTK's storescp (which listens on
// IPv4 only, so a relay takes IPv6 for it), by a host name of the IPv6
// loopback, and a TLS handshake that the peer never answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/address.h"
#include "support/certificates.h"
#include "support/process.h"

namespace {

// The requestors and the demo server run from the build tree below LD_BINARY_DIR, unlike storescp,
// which is started by its bare name and may be absent.
const std::string kProgram = std::string(LD_BINARY_DIR) + "/apps/lookup_desk/lookup_desk";
const std::string kDemoServer = std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server";
const std::string kEchoscu = std::string(LD_BINARY_DIR) + "/tools/ld_echoscu";

struct Ran {
    int exitCode = -1; // -1: it did not end within the limit and was killed
    std::string said;  // standard output and error
};

// Runs a program with a hang guard far above any limit it was given.
Ran run(const std::vector<std::string>& argv) {
    const std::string log = ldtest::makeTempDir("transport_run") + "/said.log";
    pid_t pid = ldtest::spawnProcess(argv, "", log);
    Ran r;
    // The log is read after this wait, so it holds what the program wrote up to its end; a killed
    // run shows up as exit code -1 and fails the callers' checks of 0 or 1.
    r.exitCode = ldtest::waitProcess(pid, 120);
    r.said = ldtest::readFile(log);
    return r;
}

// Builds the argument vector without running it. The host has to stay at index 3, where the
// storescp test's trace looks for it; extra options go last.
std::vector<std::string> echo(const std::string& host, int port, const std::string& called,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> argv{
        kProgram, "echo", "--host", host, "--port", std::to_string(port), "--called", called};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Takes connections (the kernel's queue does) and never says a word.
struct SilentListener {
    // A port of 0 means the set-up failed, which the test asserts on before it starts a program.
    int sock = -1, port = 0;
    explicit SilentListener(bool v6) {
        // Zeroing leaves the port at 0, so bind lets the kernel pick a free one.
        sockaddr_storage a{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_family = AF_INET6;
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr = in6addr_loopback;
        } else {
            reinterpret_cast<sockaddr_in*>(&a)->sin_family = AF_INET;
            reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        // Close-on-exec keeps the spawned requestor from inheriting the listening socket.
        sock = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The order matters: getsockname overwrites the address with the port that bind was given,
        // and by then listen has opened the queue. If socket failed, bind fails on -1 and the port
        // stays 0.
        if (::bind(sock, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(sock, 8) != 0 ||
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~SilentListener() { ::close(sock); }
};

TEST(TransportTls, AHandshakeThePeerNeverAnswersEndsAtTheTimeOutWithWords) {
    const ldtest::Certificates& certs = ldtest::testCertificates();
    if (!certs.made) GTEST_SKIP() << "no test certificates: " << certs.error;
    struct Case {
        bool v6;
        const char* host;
        const char* peer; // as the words name it
        // Kept as text because each limit is both passed to --timeout and spelled out in the
        // expected words.
        std::vector<const char*> limits;
    };
    // The limit said is the one given.
    for (const Case& c : {Case{false, "127.0.0.1", "127.0.0.1:", {"1", "2"}},
                          Case{true, "::1", "::1:", {"1"}}, Case{true, "[::1]", "[::1]:", {"1"}}}) {
        SCOPED_TRACE(c.host);
        // Moves on instead of skipping the test, so the IPv4 case still counts on a host without
        // IPv6.
        if (c.v6 && !ldtest::haveIPv6Loopback()) continue;
        SilentListener silent(c.v6);
        ASSERT_GT(silent.port, 0);
        for (const char* seconds : c.limits) {
            Ran r = run(echo(c.host, silent.port, "ANY-SCP",
                             {"--tls", "--ca", certs("ca.pem"), "--timeout", seconds}));
            EXPECT_EQ(r.exitCode, 1) << r.said;
            const std::string words = "no TLS handshake with " + std::string(c.peer) +
                                      std::to_string(silent.port) + " within " + seconds +
                                      " second" + (seconds[0] == '1' ? "" : "s");
            EXPECT_NE(r.said.find(words), std::string::npos) << r.said;
        }
    }
}

TEST(IPv6Requestors, EchoByIPv6AddressToStorescp) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    if (!ldtest::haveProgram("storescp")) GTEST_SKIP() << "storescp not installed";
    const std::string dir = ldtest::makeTempDir("storescp_v6"), log = dir + "/storescp.log";
    const int port = ldtest::freePort();
    pid_t pid =
        ldtest::spawnProcess({"storescp", "-v", "-od", dir, std::to_string(port)}, dir, log);
    // An ASSERT leaves the test body by returning, so a destructor is what ends storescp on each
    // way out.
    struct Stop {
        pid_t pid;
        ~Stop() { ldtest::stopProcess(pid); }
    } stop{pid};
    ASSERT_TRUE(ldtest::waitForPort(port, pid)) << ldtest::readFile(log);
    // storescp takes IPv4 only: the relay listens on ::1 for it.
    ldtest::HeldIPv4Port held; // so that nobody answers at 127.0.0.1 below
    // Connections to ::1 are passed on to storescp's IPv4 port. The held port is declared first
    // and so outlives the relay.
    ldtest::Relay relay("::1", "127.0.0.1", port, held.port());
    ASSERT_TRUE(relay.listening());
    const int r6 = relay.port();
    EXPECT_FALSE(ldtest::connectsTo("127.0.0.1", r6));
    const std::vector<std::vector<std::string>> commands = {
        echo("::1", r6, "STORESCP"),
        echo("[::1]", r6, "STORESCP"),
        {kEchoscu, "-aec", "STORESCP", "::1", std::to_string(r6)},
        {kEchoscu, "-aec", "STORESCP", "[::1]", std::to_string(r6)},
    };
    for (const auto& argv : commands) {
        // Index 3 is the host for both programs; index 4 is "--port" for lookup_desk and the port
        // number for ld_echoscu.
        SCOPED_TRACE(argv[0] + " " + argv[3] + " " + argv[4]);
        Ran r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.said;
    }
    // One connection per command: a retry or a second attempt would raise the count.
    EXPECT_EQ(relay.connectionsTaken(), int(commands.size()));
    const std::string said = ldtest::readFile(log);
    // An exit code of 0 is the requestor's word alone; counting the lines in storescp's verbose
    // log confirms that each echo arrived.
    size_t echoes = 0;
    for (size_t at = said.find("Received Echo Request"); at != std::string::npos;
         at = said.find("Received Echo Request", at + 1))
        ++echoes;
    EXPECT_EQ(echoes, commands.size()) << said;
}

TEST(IPv6Requestors, AHostNameOfTheIPv6LoopbackReachesAServerListeningThereOnly) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const std::string name = ldtest::nameOfIPv6Loopback();
    if (name.empty())
        GTEST_SKIP() << "no host name resolves to ::1 here (the hosts file gives ::1 no name)";
    // The second argument is the text the server prints just before its port number.
    ldtest::AnnouncedServer server({kDemoServer, "--address", "::1"},
                                   "demo_server listening on [::1]:");
    ASSERT_GT(server.port, 0) << server.said();
    const int port = server.port;
    // The name is passed on unresolved, so each program has to look it up and reach ::1 itself; an
    // IPv4 address under the same name would find no server of this test.
    Ran r = run(echo(name, port, "DEMO_QR"));
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.said;
    r = run({kEchoscu, "-aec", "DEMO_QR", name, std::to_string(port)});
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.said;
}

} // namespace
