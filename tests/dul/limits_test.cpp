// The limits of the requestor's waits: the connect, the association answer
// and, by default, 10 seconds each whatever the network's time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include "dul/assoc_fixtures.h"

using namespace dultest;
using namespace ldtest;

namespace {

struct Network {
    DUL_NetworkHandle handle = nullptr;
    explicit Network(int timeout = 30) {
        EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, timeout, 0, &handle),
                  DUL_NORMAL);
    }
    ~Network() { DUL_DropNetwork(&handle); }
};

struct Params {
    DUL_AssociationParameters p;
    explicit Params(DUL_AssociationParameters init) : p(init) {}
    ~Params() { DUL_FreeParameterLists(&p); }
};

int loopbackSocket(sockaddr_in* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it neither succeeds nor fails until the caller gives up.
struct FullListener {
    int listener = -1;
    std::vector<int> fillers;
    int port = 0;
    FullListener() {
        sockaddr_in a{};
        listener = loopbackSocket(&a);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // With a backlog of 0 one established connection fills the queue;
        // wait until it is, or ours could still be taken.
        sockaddr_in to{};
        int fd = loopbackSocket(&to);
        to.sin_port = a.sin_port;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 30000);
        fillers.push_back(fd);
    }
    ~FullListener() {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
};

} // namespace

TEST(Limits, ConnectThatIsNeverAnsweredEndsAtItsLimit) {
    FullListener server;
    Network net(180);
    ASSERT_EQ(DUL_SetTimeouts(&net.handle, 1, 0, 0), DUL_NORMAL);
    Params params(requestParams(server.port));
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&net.handle, &params.p, &a), DUL_ASSOCIATION_FAILED);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{
                  "no connection to 127.0.0.1:" + std::to_string(server.port) + " within 1 second",
                  "Failed to establish association"}));
    clearStack();
}

// The answer's head alone is not an answer: its body is bounded too.
TEST(Limits, AnswerThatStopsHalfWayEndsAtTheAssociationLimit) {
    Network net(180);
    ASSERT_EQ(DUL_SetTimeouts(&net.handle, 0, 1, 0), DUL_NORMAL);
    Bytes ac = associatePDU(2, {kVerification});
    ScriptPeer peer({readPDU(), sendBytes(Bytes(ac.begin(), ac.begin() + 20)),
                     expectBytes(abortPDU(0, 0)), expectEOF()});
    Params params(requestParams(peer.port()));
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&net.handle, &params.p, &a), DUL_ASSOCIATION_FAILED);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"no answer to the association request within 1 second",
                                        "Failed to establish association"}));
    clearStack();
    EXPECT_TRUE(peer.finish()) << peer.failure();
}

TEST(Limits, TenSecondsEachUnlessSet) {
    struct Case {
        int connect, associate, release;
        int want[3];
    } cases[] = {
        {0, 0, 0, {10, 10, 10}},
        {-3, 2, 0, {10, 2, 10}},
        {1, 2, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        Network net(180);
        ASSERT_EQ(DUL_SetTimeouts(&net.handle, c.connect, c.associate, c.release), DUL_NORMAL);
        DUL_AssociationRecord* a = DULPRV_createAssociation(net.handle, 16384);
        EXPECT_EQ(a->connectTimeout, c.want[0]);
        EXPECT_EQ(a->associateTimeout, c.want[1]);
        EXPECT_EQ(a->releaseTimeout, c.want[2]);
        EXPECT_EQ(a->timeout, 180); // the network's own time-out keeps its meaning
        DULPRV_freeAssociation(&a);
    }
    // Without the call, too.
    Network net(180);
    DUL_AssociationRecord* a = DULPRV_createAssociation(net.handle, 16384);
    EXPECT_EQ(a->connectTimeout, 10);
    EXPECT_EQ(a->associateTimeout, 10);
    EXPECT_EQ(a->releaseTimeout, 10);
    DULPRV_freeAssociation(&a);

    DUL_NetworkHandle none = nullptr;
    EXPECT_EQ(DUL_SetTimeouts(&none, 1, 1, 1), DUL_NULL_KEY);
    EXPECT_EQ(stackTexts().back(), "NULL key passed to routine: DUL_SetTimeouts");
    clearStack();
}
