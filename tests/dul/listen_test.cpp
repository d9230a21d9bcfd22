// Where an acceptor listens: the address given to DUL_OpenNetworkAt, or
// every interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "dul/assoc_fixtures.h"
#include "thr/vktthread.h"

using namespace dultest;

namespace {

// Asks the kernel which local address the socket holds, so the tests compare what was really bound
// and not what the handle recorded. The family chooses between sin6_addr and sin_addr, and the
// result has neither brackets nor port: a listener opened on "[::1]" gives "::1". If getsockname
// fails, the zeroed family makes inet_ntop fail too, and the empty text matches no expected
// address.
std::string boundAddress(int sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    const void* bytes =
        a.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
    ::inet_ntop(a.ss_family, bytes, text, sizeof text);
    return text;
}

} // namespace

TEST(ListenAddress, BindsWhatItIsGiven) {
    struct Case {
        const char* address;
        std::string bound;
        // Rows marked here need an IPv6 loopback and are passed over on hosts without one.
        bool v6;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"", "0.0.0.0", false},
        {nullptr, "0.0.0.0", false},
    };
    bool v6 = haveIPv6Loopback();
    for (const Case& c : cases) {
        if (c.v6 && !v6) continue;
        SCOPED_TRACE(c.address ? c.address : "null");
        // Port 0 leaves the choice to the system, so the rows cannot clash with a running server.
        // The chosen port is read back from the handle below.
        int port = 0;
        DUL_NetworkHandle net = nullptr;
        ASSERT_EQ(DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, c.address, &port, 30, 0, &net),
                  DUL_NORMAL);
        std::string bound = boundAddress(net->listenSocket);
        // A host name may resolve to either loopback first.
        bool eitherLoopback = c.address != nullptr && std::strcmp(c.address, "localhost") == 0;
        if (eitherLoopback && bound == "::1") {
            // An answer of ::1 for the name is only credible where the probe found an IPv6
            // loopback.
            EXPECT_TRUE(v6);
        } else {
            EXPECT_EQ(bound, c.bound);
        }
        EXPECT_GT(net->listenPort, 0);
        DUL_DropNetwork(&net);
    }
}

// Client and acceptor run in one thread. This works because the kernel completes the connection in
// the listen backlog and buffers the request, so connect and send return before
// DUL_ReceiveAssociationRQ is called.
TEST(ListenAddress, RequestArrivesOverIPv6) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    int port = 0;
    DUL_NetworkHandle net = nullptr;
    ASSERT_EQ(DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, "[::1]", &port, 30, 0, &net),
              DUL_NORMAL);
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(uint16_t(net->listenPort));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Bytes rq = associatePDU(1, {kVerification});
    ASSERT_EQ(::send(fd, rq.data(), rq.size(), 0), ssize_t(rq.size()));

    DUL_AssociationParameters params = acceptParams();
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_ReceiveAssociationRQ(&net, DUL_BLOCKING, &params, &a), DUL_NORMAL);
    // The request has been read but not answered, and the association is dropped in that state.
    EXPECT_EQ(a->protocolState, Sta3);
    EXPECT_STREQ(params.callingTitle, "REQUESTOR");
    EXPECT_NE(params.callingAddress[0], '\0'); // a name for ::1, or the address itself
    DUL_DropAssociation(&a);
    DUL_FreeParameterLists(&params);
    ::close(fd);
    DUL_DropNetwork(&net);
}

// A host name may not begin with a hyphen, so the lookup is expected to fail whatever network the
// test runs on.
TEST(ListenAddress, UnknownNameIsAnInitialisationError) {
    int port = 0;
    DUL_NetworkHandle net = nullptr;
    EXPECT_EQ(
        DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, "-no-such-host", &port, 30, 0, &net),
        DUL_TCP_INIT_ERROR);
    EXPECT_EQ(net, nullptr);
    // rfind with position 0 gives 0 only if the text starts with this prefix. What follows the
    // parenthesis is not compared.
    EXPECT_EQ(
        stackTexts().back().rfind("TCP Initialization Error: no address for -no-such-host (", 0),
        0u)
        << stackTexts().back();
    clearStack();
}

TEST(CalledAddress, IPv6FormsReachAnAcceptorOnIPv6) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    THR_Init(); // two threads share the condition stack
    int port = 0;
    DUL_NetworkHandle acceptorNet = nullptr, requestorNet = nullptr;
    ASSERT_EQ(DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, "::1", &port, 30, 0, &acceptorNet),
              DUL_NORMAL);
    ASSERT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, 30, 0, &requestorNet),
              DUL_NORMAL);
    const std::string p = std::to_string(acceptorNet->listenPort);
    // The port follows the last colon: with port 4711, "::1:4711" means host ::1 and port 4711.
    // The refused rows have no colon after the bracket, empty brackets, an unclosed bracket, a bad
    // literal, no port, or a port above 65535.
    struct Case {
        std::string address;
        CONDITION result;
    } cases[] = {
        {"[::1]:" + p, DUL_NORMAL},
        {"::1:" + p, DUL_NORMAL}, // a form's host field holding the bare literal
        {"[0:0:0:0:0:0:0:1]:" + p, DUL_NORMAL},
        {"[::1]" + p, DUL_ASSOCIATION_FAILED},
        {"[]:" + p, DUL_ASSOCIATION_FAILED},
        {"[::1:" + p, DUL_ASSOCIATION_FAILED},
        {"::zz:" + p, DUL_ASSOCIATION_FAILED},
        {"[::1]:", DUL_ASSOCIATION_FAILED},
        {"[::1]:70000", DUL_ASSOCIATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        DUL_AssociationParameters rq = requestParams(0);
        std::snprintf(rq.calledAddress, sizeof rq.calledAddress, "%s", c.address.c_str());
        CONDITION received = DUL_NORMAL;
        std::thread acceptor;
        // Only rows that should connect get an acceptor. For a refused address no connection
        // arrives, so a blocking receive would wait on and the join would hang.
        if (c.result == DUL_NORMAL)
            acceptor = std::thread([&] {
                DUL_AssociationParameters ap = acceptParams();
                DUL_AssociationHandle in = nullptr;
                received = DUL_ReceiveAssociationRQ(&acceptorNet, DUL_BLOCKING, &ap, &in);
                acceptAll(&ap);
                DUL_AcknowledgeAssociationRQ(&in, &ap);
                DUL_ReadPDVs(&in, nullptr, DUL_TIMED, 30); // the release
                DUL_AcknowledgeRelease(&in);
                DUL_DropAssociation(&in);
                DUL_FreeParameterLists(&ap);
            });
        DUL_AssociationHandle a = nullptr;
        EXPECT_EQ(DUL_RequestAssociation(&requestorNet, &rq, &a), c.result);
        if (c.result == DUL_NORMAL) {
            EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_RELEASE_CONFIRMED);
            // The join must come before received and the condition stack are read, because the
            // thread writes the one and may still push onto the other.
            acceptor.join();
            EXPECT_EQ(received, DUL_NORMAL);
            EXPECT_TRUE(stackTexts().empty());
        } else {
            std::vector<std::string> texts = stackTexts();
            // The whole stack is searched, so the text naming the address may have other
            // conditions above or below it.
            EXPECT_NE(
                std::find(texts.begin(), texts.end(), "Illegal service parameter: " + c.address),
                texts.end())
                << texts.back();
        }
        DUL_DropAssociation(&a);
        DUL_FreeParameterLists(&rq);
        clearStack();
    }
    DUL_DropNetwork(&requestorNet);
    DUL_DropNetwork(&acceptorNet);
}
