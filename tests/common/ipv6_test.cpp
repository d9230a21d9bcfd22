// Our requestor and acceptor over the IPv6 loopback: the address as a form
// gives it (bare) and bracketed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_test_util.h"
#include "support/process.h"

namespace {

TEST(IPv6, EchoAndFindOverTheLoopback) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // Hold the same port on the IPv4 loopback, bound but not listening, so
    // that no other program can answer there: a connection refused then
    // shows the acceptor is on ::1 only (one bound to every address would
    // not even start).
    int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof v4;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&v4), &length), 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{held};

    ldpeer::AcceptorOptions options = peertest::Server::quiet();
    options.address = "::1";
    options.port = ntohs(v4.sin_port);
    peertest::Server server({}, options);
    ASSERT_EQ(server.acceptor.port(), options.port);
    server.provider.findAnswer.matches = {{{peertest::kPatientName, "Doe^Jane"}}};
    EXPECT_FALSE(peertest::connects("127.0.0.1", server.acceptor.port()));
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        ldpeer::Endpoint e = server.endpoint();
        e.host = host;
        ldpeer::Requestor r;
        ASSERT_EQ(r.open(e, {ldpeer::kVerification, ldpeer::kPatientRootFind}),
                  ldpeer::Opened::accepted);
        uint16_t status = 0xFFFF;
        EXPECT_TRUE(ldpeer::echo(r, &status));
        EXPECT_EQ(status, 0x0000);
        peertest::Found f =
            peertest::find(r, {{ldpeer::kQueryLevel, "PATIENT"}, {peertest::kPatientName, "Doe*"}});
        EXPECT_EQ(f.cond, SRV_NORMAL);
        ASSERT_EQ(f.matches.size(), 1u);
        EXPECT_EQ(f.matches[0], server.provider.findAnswer.matches[0]);
        EXPECT_TRUE(r.release());
    }
}

} // namespace
