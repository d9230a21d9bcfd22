// Our requestor and acceptor over the IPv6 loopback: the address as a form
// gives it (bare) and bracketed.
#include <gtest/gtest.h>

#include "peer_test_util.h"
#include "support/address.h"
#include "support/process.h"

namespace {

TEST(IPv6, EchoAndFindOverTheLoopback) {
    if (!ldtest::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // Nobody else can answer on the IPv4 loopback at this port.
    ldtest::HeldIPv4Port held;
    ASSERT_GT(held.port(), 0);
    ldpeer::AcceptorOptions options = peertest::Server::quiet();
    options.address = "::1";
    options.port = held.port();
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
