// The association's read-ahead: PDUs that wait together come in with one
// recv, the socket is polled only when nothing is left to read, and a timed
// read that runs out keeps what it has for the next one.
#include <gtest/gtest.h>

#include "dul/assoc_fixtures.h"
#include "dul/dulfsmactions.h"

using namespace dultest;

namespace {

// Counts the reader's socket calls while a test runs.
struct CountedCalls {
    static inline int recvs = 0, polls = 0;
    ssize_t (*realRecv)(int, void*, size_t, int) = DULPRV_recv;
    int (*realPoll)(pollfd*, nfds_t, int) = DULPRV_poll;
    CountedCalls() {
        recvs = polls = 0;
        DULPRV_recv = [](int s, void* b, size_t n, int f) {
            ++recvs;
            return ::recv(s, b, n, f);
        };
        DULPRV_poll = [](pollfd* p, nfds_t n, int ms) {
            ++polls;
            return ::poll(p, n, ms);
        };
    }
    ~CountedCalls() {
        DULPRV_recv = realRecv;
        DULPRV_poll = realPoll;
    }
};

// A response-sized PDU: a 2-byte command fragment, then a data set one.
Bytes response(uint8_t n) {
    return concat({pdataPDU({{1, 0x03, {n, n}}}), pdataPDU({{1, 0x02, Bytes(40, n)}})});
}

} // namespace

TEST(ReadAhead, WaitingPdusComeInWithOneRecv) {
    PairedAssociation p;
    Bytes stream;
    for (uint8_t n = 0; n < 100; ++n)
        stream = concat({stream, response(n)});
    p.send(stream);
    CountedCalls calls;
    for (uint8_t n = 0; n < 100; ++n) {
        for (size_t length : {2u, 40u}) {
            ASSERT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
            DUL_Pdv pdv;
            ASSERT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NORMAL);
            EXPECT_EQ(pdv.length, length);
            EXPECT_EQ(static_cast<uint8_t*>(pdv.data)[0], n);
        }
        // What the next response needs is already here: no wait.
        if (n < 99) {
            EXPECT_EQ(DUL_WaitForData(&p.association, 0), DUL_NORMAL);
        }
    }
    EXPECT_EQ(CountedCalls::recvs, 1);
    EXPECT_EQ(CountedCalls::polls, 0);
    EXPECT_EQ(DULPRV_buffered(p.association), 0u);
}

// A head that arrives in two pieces around a timed read's limit is read
// whole afterwards, not lost (which would put the stream out of step).
TEST(ReadAhead, TimedReadKeepsAPartialHead) {
    PairedAssociation p;
    Bytes pdu = pdataPDU({{1, 0x02, {7, 8, 9}}});
    p.send(Bytes(pdu.begin(), pdu.begin() + 3));
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_TIMED, 0), DUL_READ_TIMEOUT);
    EXPECT_EQ(p.state(), Sta6);
    p.send(Bytes(pdu.begin() + 3, pdu.end()));
    ASSERT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_TIMED, 5), DUL_PDATA_ARRIVED);
    DUL_Pdv pdv;
    ASSERT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NORMAL);
    EXPECT_EQ(pdv.length, 3u);
    EXPECT_EQ(static_cast<uint8_t*>(pdv.data)[2], 9);
    EXPECT_TRUE(stackTexts().empty());
}

// The same for a body: an A-ASSOCIATE-AC whose second half comes after the
// association limit has run out once is taken whole the next time.
TEST(ReadAhead, TimedReadKeepsAPartialBody) {
    PairedAssociation p(Sta5);
    p.association->associateTimeout = 1;
    Bytes ac = associatePDU(2, {kVerification});
    p.send(Bytes(ac.begin(), ac.begin() + 40));
    DUL_AssociationParameters params = requestParams(104);
    EXPECT_EQ(PRV_StateMachine(nullptr, p.association, Evt3, Sta5, &params), DUL_READ_TIMEOUT);
    EXPECT_EQ(p.state(), Sta5);
    p.send(Bytes(ac.begin() + 40, ac.end()));
    EXPECT_EQ(PRV_StateMachine(nullptr, p.association, Evt3, Sta5, &params), DUL_NORMAL);
    EXPECT_EQ(p.state(), Sta6);
    EXPECT_EQ(LST_Count(&params.acceptedContexts), 1);
    DUL_FreeParameterLists(&params);
    EXPECT_TRUE(stackTexts().empty());
}
