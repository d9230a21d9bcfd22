// Our acceptor and requestor with TLS, and DCMTK's findscu and storescu
// with +tls against the acceptor.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "peer_test_util.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/conditions.h"
#include "support/process.h"

namespace {

const ldtest::Certificates& certs() {
    return ldtest::testCertificates();
}

// The last flag is true here and false in clientFiles(). With it set, the findscu run without a
// certificate at the end of the DCMTK test is refused.
ldpeer::TlsFiles serverFiles() {
    return {true, certs()("ca.pem"), certs()("server.pem"), certs()("server.key"), true};
}

// The client carries its own certificate and key because the server set above turns away a peer
// that has none.
ldpeer::TlsFiles clientFiles() {
    return {true, certs()("ca.pem"), certs()("client.pem"), certs()("client.key"), false};
}

// Keeps nothing, counts what it is sent.
class CountingProvider : public peertest::TableProvider {
  public:
    // Atomic because the acceptor serves on another thread while the test thread reads the count.
    std::atomic<int> stored{0};
    CONDITION store(const ldpeer::Caller&, MSG_CStoreRq*, MSG_CStoreRsp*) override {
        ++stored;
        return SRV_NORMAL;
    }
};

// Members are built in the order declared, so the provider exists before the acceptor is given it
// and is destroyed after it. Keep that order. The test still has to call listen() and then
// start().
struct TlsServer {
    CountingProvider provider;
    ldpeer::Acceptor acceptor;
    explicit TlsServer(ldpeer::AcceptPolicy policy = {})
        : acceptor(provider, std::move(policy), options()) {}
    // Static because it runs in the constructor's initializer list, before the acceptor member
    // exists. Only the TLS part differs from the quiet options.
    static ldpeer::AcceptorOptions options() {
        ldpeer::AcceptorOptions o = peertest::Server::quiet();
        o.tls = serverFiles();
        return o;
    }
};

// A macro and not a function: GTEST_SKIP() returns from the function it stands in, so from a
// helper it would leave the helper and the test would run on.
#define NEED_CERTIFICATES()                                                                        \
    if (!certs().made) GTEST_SKIP() << "no test certificates: " << certs().error

} // namespace

TEST(TlsPeers, OurRequestorFindsOverTlsAndPlainTcpIsTurnedAway) {
    NEED_CERTIFICATES();
    TlsServer server;
    ASSERT_TRUE(server.acceptor.listen());
    server.acceptor.start();
    server.provider.findAnswer.matches = {{{peertest::kPatientName, "Doe^Jane"}}};
    ldpeer::Endpoint e;
    e.port = server.acceptor.port();
    e.tls = clientFiles();
    ldpeer::Requestor r;
    // The streamed message is evaluated only if the assertion fails, so back() is not called on an
    // empty list after a success.
    ASSERT_EQ(r.open(e, {ldpeer::kPatientRootFind}), ldpeer::Opened::accepted)
        << ldtest::stackTexts().back();
    peertest::Found f =
        peertest::find(r, {{ldpeer::kQueryLevel, "PATIENT"}, {peertest::kPatientName, "Doe*"}});
    EXPECT_EQ(f.cond, SRV_NORMAL);
    ASSERT_EQ(f.matches.size(), 1u);
    EXPECT_TRUE(r.release());

    // The same requestor without TLS is not served, and the server goes on.
    e.tls = {};
    EXPECT_EQ(r.open(e, {ldpeer::kPatientRootFind}), ldpeer::Opened::failed);
    // The failed open leaves conditions behind. A non-zero argument clears the whole stack, so
    // they do not reach the next open or another test.
    COND_PopCondition(1);
    e.tls = clientFiles();
    EXPECT_EQ(r.open(e, {ldpeer::kPatientRootFind}), ldpeer::Opened::accepted);
    EXPECT_TRUE(r.release());
}

// The missing certificate has to show up in listen() itself, before start() or any client is
// involved.
TEST(TlsPeers, AcceptorWithRefusedFilesDoesNotListen) {
    NEED_CERTIFICATES();
    CountingProvider provider;
    ldpeer::AcceptorOptions o = peertest::Server::quiet();
    o.tls = {true, certs()("ca.pem"), "", "", false}; // no certificate of its own
    ldpeer::Acceptor acceptor(provider, {}, o);
    EXPECT_FALSE(acceptor.listen());
    std::vector<std::string> texts = ldtest::stackTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(),
              "TLS set-up failed: an acceptor needs its own certificate and private key");
    COND_PopCondition(1);
}

TEST(TlsPeers, DcmtkFindscuAndStorescuAgainstOurAcceptor) {
    NEED_CERTIFICATES();
    for (const char* program : {"findscu", "storescu", "dump2dcm"})
        if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
    ldpeer::AcceptPolicy policy;
    policy.storage = true;
    TlsServer server(policy);
    ASSERT_TRUE(server.acceptor.listen());
    server.acceptor.start();
    server.provider.findAnswer.matches = {{{peertest::kPatientName, "Doe^Jane"}}};
    const std::string port = std::to_string(server.acceptor.port());
    // DCMTK's +tls takes the private key first and then the certificate, the reverse of the order
    // in TlsFiles; +cf adds the CA file to the trusted ones.
    const std::vector<std::string> tls{"+tls", certs()("client.key"), certs()("client.pem"), "+cf",
                                       certs()("ca.pem")};

    std::vector<std::string> find{"findscu", "-P", "-aec", "ANY-SCP"};
    find.insert(find.end(), tls.begin(), tls.end());
    find.insert(find.end(),
                {"-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientName=Doe*", "127.0.0.1", port});
    ldtest::CommandResult r = ldtest::runCommand(find, {"TCP_NODELAY=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Both output streams are searched, so the test does not depend on which one findscu prints
    // the match to.
    EXPECT_NE((r.out + r.err).find("Doe^Jane"), std::string::npos) << r.out << r.err;

    std::string dir = ldtest::makeTempDir("storescu-tls");
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // dump2dcm reads it.
    std::ofstream(dir + "/sc.dump") << "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                                       "(0008,0018) UI [1.2.826.0.1.3680043.10.1021.9.77.1]\n"
                                       "(0010,0010) PN [Doe^Jane]\n"
                                       "(0020,000d) UI [1.2.826.0.1.3680043.10.1021.9.77.2]\n"
                                       "(0020,000e) UI [1.2.826.0.1.3680043.10.1021.9.77.3]\n";
    r = ldtest::runCommand({"dump2dcm", dir + "/sc.dump", dir + "/sc.dcm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> store{"storescu", "-aec", "ANY-SCP"};
    store.insert(store.end(), tls.begin(), tls.end());
    store.insert(store.end(), {"127.0.0.1", port, dir + "/sc.dcm"});
    r = ldtest::runCommand(store, {"TCP_NODELAY=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // One file was sent, so exactly one store must have arrived; a repeated call would show up as
    // 2.
    EXPECT_EQ(server.provider.stored.load(), 1) << r.out << r.err;

    // Without a client certificate: refused by the acceptor, which serves on.
    std::vector<std::string> bare{"findscu",         "-P",   "-aec",
                                  "ANY-SCP",         "+tla", "+cf",
                                  certs()("ca.pem"), "-k",   "QueryRetrieveLevel=PATIENT",
                                  "127.0.0.1",       port};
    // +tla turns TLS on without a certificate of the client's own.
    r = ldtest::runCommand(bare, {"TCP_NODELAY=1"});
    EXPECT_NE(r.exitCode, 0);
    // The same arguments that succeeded at the start must succeed again, which shows that the
    // refused handshake did not stop the acceptor.
    r = ldtest::runCommand(find, {"TCP_NODELAY=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}
