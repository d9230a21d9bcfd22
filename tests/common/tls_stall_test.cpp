// A client that connects to our TLS acceptor and never speaks: the acceptor
// gives up on it at its time-out and then serves the next association.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_test_util.h"
#include "support/certificates.h"

namespace {

TEST(TlsStall, ASilentClientIsGivenUpAtTheTimeOutAndTheNextServed) {
    const ldtest::Certificates& certs = ldtest::testCertificates();
    if (!certs.made) GTEST_SKIP() << "no test certificates: " << certs.error;
    ldpeer::AcceptorOptions o;
    o.requestSeconds = 1;
    o.tls = {true, certs("ca.pem"), certs("server.pem"), certs("server.key"), false};
    testing::internal::CaptureStdout();
    peertest::Server server({}, o);

    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.acceptor.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // Asked after the silent one, within the requestor's own limits.
    ldpeer::Endpoint e = server.endpoint();
    e.tls = {true, certs("ca.pem"), "", "", false};
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(e, {ldpeer::kVerification}), ldpeer::Opened::accepted);
    uint16_t status = 0xFFFF;
    EXPECT_TRUE(ldpeer::echo(r, &status));
    EXPECT_EQ(status, MSG_DIMSE_SUCCESS);
    EXPECT_TRUE(r.release());
    // Given up: the acceptor closes the silent one's connection (the limit
    // here only guards against a hang).
    pollfd p{silent, POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(::poll(&p, 1, 60000), 1);
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
    const std::string said = testing::internal::GetCapturedStdout();

    const size_t gaveUp = said.find("No association request: no TLS handshake with ");
    ASSERT_NE(gaveUp, std::string::npos) << said;
    EXPECT_NE(said.find(" within 1 second\n", gaveUp), std::string::npos) << said;
    EXPECT_NE(said.find("Association from LDSCU ("), std::string::npos) << said;
}

} // namespace
