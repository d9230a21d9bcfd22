// Transport: socket buffer sizes, P-DATA fragmentation, the PDU reader's
// limits and the PDU dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dul/assoc_fixtures.h"

using namespace dultest;

namespace {

// The result of getsockopt is not looked at: a failed query shows up as the 0 that v starts with.
int sendBuffer(int sock) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &v, &len);
    return v;
}

int recvBuffer(int sock) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
}

// pduLength is the length field as sent, which leaves out the 6-byte PDU head. dataBytes is
// pduLength less 6: the 4-byte item length, the context id and the control byte.
struct Fragment {
    uint32_t pduLength;
    uint8_t control;
    size_t dataBytes;
};

// Splits what a peer received into P-DATA-TF PDUs of one PDV each.
std::vector<Fragment> fragments(const Bytes& wire) {
    std::vector<Fragment> out;
    size_t at = 0;
    // Twelve bytes are the least a PDU with one PDV can take: 6 of PDU head, 4 of item length,
    // context id and control. A shorter remainder ends the loop and is caught by the check after
    // it.
    while (at + 12 <= wire.size()) {
        uint32_t len = uint32_t(wire[at + 2]) << 24 | uint32_t(wire[at + 3]) << 16 |
                       uint32_t(wire[at + 4]) << 8 | wire[at + 5];
        out.push_back({len, wire[at + 11], len - 6});
        at += 6 + len;
    }
    // Stray bytes at the end leave at below the size, and a PDU cut short pushes it beyond, so
    // either fails here.
    EXPECT_EQ(at, wire.size());
    return out;
}

} // namespace

TEST(TcpBufferLength, AppliedOnlyWhenTheVariableIsANumber) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Baseline from a socket that setTCPBufferLength never touched; the cases that must change
    // nothing are compared with it.
    int defaultSend = sendBuffer(probe), defaultRecv = recvBuffer(probe);
    ::close(probe);
    struct Case {
        const char* value;
        bool applied;
    } cases[] = {{nullptr, false}, {"abc", false}, {"65536", true}};
    for (const Case& c : cases) {
        if (c.value)
            ::setenv("TCP_BUFFER_LENGTH", c.value, 1);
        else
            ::unsetenv("TCP_BUFFER_LENGTH");
        // A new socket for each case, so that a size set by one cannot carry over into the next.
        int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        setTCPBufferLength(sock);
        // 65536 must come back as 131072. This needs a system maximum for socket buffers of at
        // least 65536, since the kernel cuts larger requests down to it.
        if (c.applied) {
            // The kernel reports twice the size it was given.
            EXPECT_EQ(sendBuffer(sock), 2 * 65536) << c.value;
            EXPECT_EQ(recvBuffer(sock), 2 * 65536) << c.value;
        } else {
            EXPECT_EQ(sendBuffer(sock), defaultSend) << (c.value ? c.value : "unset");
            EXPECT_EQ(recvBuffer(sock), defaultRecv) << (c.value ? c.value : "unset");
        }
        ::close(sock);
    }
    ::unsetenv("TCP_BUFFER_LENGTH");
}

TEST(SendPData, CutsAPdvToThePeersMaximum) {
    std::vector<uint8_t> data(40000);
    // The pattern repeats every 251 bytes, which fits neither 1000 nor 16378, so pieces that were
    // swapped or shifted would change the joined bytes.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i % 251);
    // Each PDU spends 6 bytes of the limit on the PDV head: 16384 leaves 16378 for data, and 40000
    // - 2 * 16378 = 7244 is left for the third piece. Likewise 1006 leaves 1000, hence 40 pieces.
    // A limit of 0, or one such as 5 that cannot even hold those 6 bytes, sends the PDV whole.
    struct Case {
        uint32_t sendLimit;
        std::vector<uint32_t> pieces;
    } cases[] = {{16384, {16378, 16378, 7244}},
                 {0, {40000}},
                 {5, {40000}},
                 // More PDUs than go out in one call.
                 {1006, std::vector<uint32_t>(40, 1000)}};
    for (const Case& c : cases) {
        PairedAssociation p;
        p.association->sendLimit = c.sendLimit;
        DUL_Pdv pdv{40000, 1, DUL_PDV_DATASET, 1, data.data()};
        DUL_PdvList list{1, &pdv};
        ASSERT_EQ(DUL_WritePDVs(&p.association, &list), DUL_NORMAL);
        Bytes wire = p.pending();
        std::vector<Fragment> got = fragments(wire);
        // Has to be an ASSERT: the loop below indexes c.pieces by the position in got.
        ASSERT_EQ(got.size(), c.pieces.size()) << c.sendLimit;
        Bytes joined;
        // Walks the wire in the same steps as fragments(), a 6-byte head plus pduLength, so at +
        // 12 is where the data of piece i begins.
        for (size_t i = 0, at = 0; i < got.size(); at += 6 + got[i].pduLength, ++i) {
            EXPECT_EQ(got[i].dataBytes, c.pieces[i]);
            // Data set fragments; only the piece that ends the PDV is marked last.
            EXPECT_EQ(got[i].control, i + 1 == got.size() ? 0x02 : 0x00);
            joined.insert(joined.end(), wire.begin() + long(at + 12),
                          wire.begin() + long(at + 12 + got[i].dataBytes));
        }
        EXPECT_EQ(joined, Bytes(data.begin(), data.end())) << c.sendLimit;
    }
}

TEST(SendPData, EmptyCommandPdvIsOnePduOfLengthSix) {
    PairedAssociation p;
    // With a length of 0 there is no data to point to, yet the PDV must still go out, because its
    // control byte carries the last mark.
    DUL_Pdv pdv{0, 3, DUL_PDV_COMMAND, 1, nullptr};
    DUL_PdvList list{1, &pdv};
    ASSERT_EQ(DUL_WritePDVs(&p.association, &list), DUL_NORMAL);
    // type, reserved, PDU length 6, item length 2, context 3, command + last
    EXPECT_EQ(p.pending(), (Bytes{0x04, 0, 0, 0, 0, 6, 0, 0, 0, 2, 3, 0x03}));
}

// Writing to a closed socket raises SIGPIPE by default, which would end the whole test program.
// Getting an error code back shows that the writer keeps the signal from doing so.
TEST(SendPData, PeerGoneIsAnIoErrorNotASignal) {
    PairedAssociation p;
    p.closePeer();
    uint8_t byte = 1;
    DUL_Pdv pdv{1, 1, DUL_PDV_DATASET, 1, &byte};
    DUL_PdvList list{1, &pdv};
    EXPECT_EQ(DUL_WritePDVs(&p.association, &list), DUL_TCP_IO_ERROR);
    EXPECT_NE(stackTexts().back().find("occurred in routine: writeDataPDU"), std::string::npos);
    // Other tests here assert an empty stack, so entries provoked on purpose are taken off again.
    clearStack();
}

TEST(PduReader, PDataUpToTheOwnMaximumIsRead) {
    // With extra 0 the PDU length is 6 + 4090 = 4096, exactly the maximum; with extra 1 it is 4097
    // and must be refused.
    for (uint32_t extra : {0u, 1u}) {
        PairedAssociation p(Sta6, 4096);
        // One PDV filling the PDU: 4 bytes item length + 2 + data.
        p.send(pdataPDU({{1, 0x02, Bytes(4096 - 6 + extra, 7)}}));
        CONDITION cond = DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1);
        if (extra == 0) {
            EXPECT_EQ(cond, DUL_PDATA_ARRIVED);
        } else {
            EXPECT_EQ(cond, DUL_ILLEGAL_PDU_LENGTH);
            EXPECT_EQ(stackTexts().back(),
                      "DUL Illegal PDU Length 4097.  Max expected 4096 in readPDUHead");
            clearStack();
            // Aborted, its body never taken as PDVs; the peer's close ends it.
            EXPECT_EQ(p.state(), Sta13);
            EXPECT_EQ(p.pending(), abortPDU(2, 2));
            p.closePeer();
            EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_NORMAL);
            EXPECT_EQ(p.state(), Sta1);
            EXPECT_EQ(p.association->pdvIndex, -1);
            EXPECT_TRUE(stackTexts().empty());
        }
    }
}

TEST(PduReader, UnknownTypeIsRefusedAndItsBodyLeftUnread) {
    PairedAssociation p;
    p.send({0x08, 0, 0, 0, 0, 4, 0xaa, 0xbb, 0xcc, 0xdd});
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_UNRECOGNIZED_PDU_TYPE);
    EXPECT_EQ(stackTexts().back(), "Unrecognized PDU type:  8");
    clearStack();
    // The four body bytes are still unread, in the read-ahead or the socket.
    uint8_t rest[8];
    // All four may already sit in the read-ahead, leaving the socket empty. MSG_DONTWAIT makes
    // recv return -1 then instead of blocking, and the sum counts that as 0.
    ssize_t inSocket = ::recv(p.association->connection, rest, sizeof rest, MSG_DONTWAIT);
    EXPECT_EQ(DULPRV_buffered(p.association) + (inSocket > 0 ? inSocket : 0), 4u);
}

TEST(PduReader, PeerClosingInsideABodyIsNetworkClosed) {
    PairedAssociation p;
    Bytes whole = pdataPDU({{1, 0x02, Bytes(100, 1)}});
    // The PDU is 112 bytes long. Fifty of them bring the complete head, which announces 106 bytes
    // of body, but just 44 of those.
    p.send(Bytes(whole.begin(), whole.begin() + 50));
    p.closePeer();
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_NETWORK_CLOSED);
    EXPECT_TRUE(stackTexts().empty());
}

// A peer that sends half a PDU and then nothing: the blocking read gives up
// after the association's time-out and drops the connection, whose stream
// could never be resumed.
TEST(PduReader, PeerStallingInsideABodyTimesOut) {
    PairedAssociation p(Sta6, 16384, 1);
    Bytes whole = pdataPDU({{1, 0x02, Bytes(100, 1)}});
    p.send(Bytes(whole.begin(), whole.begin() + 50));
    // The call sets no limit of its own (DUL_BLOCKING, -1), so what ends the wait is the time-out
    // held by the association.
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_READ_TIMEOUT);
    EXPECT_EQ(stackTexts(), (std::vector<std::string>{"DUL network read timeout"}));
    clearStack();
    EXPECT_EQ(p.association->connection, DUL_NO_SOCKET);
    // Which code a read on the dropped connection gives is left open; what counts is that the rest
    // of the PDU is not taken for new data.
    EXPECT_NE(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
    clearStack();
}

// Running out of time between PDUs is an ordinary result: the association stays in Sta6 and
// nothing goes on the stack, unlike the stall inside a body above, which costs the connection.
TEST(PduReader, TimedReadWithNothingWaiting) {
    PairedAssociation p;
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_TIMED, 0), DUL_READ_TIMEOUT);
    EXPECT_EQ(p.state(), Sta6);
    EXPECT_TRUE(stackTexts().empty());
}

// The wait is bounded by what is left of the timer. Started 100 seconds ago with a period of 30,
// nothing is left; started now, the full 30 are, but the PDU already sent ends the wait at once.
TEST(PduReader, ArtimTimerShortensTheWait) {
    PairedAssociation p;
    uint8_t buf[6];
    size_t got;
    // Started long ago: the period has run out, no waiting at all.
    EXPECT_EQ(receiveBytesTCP(p.association->connection, DUL_TIMED, std::time(nullptr) - 100, 30,
                              buf, 6, &got),
              DUL_READ_TIMEOUT);
    p.send(releaseRQ());
    EXPECT_EQ(
        receiveBytesTCP(p.association->connection, DUL_TIMED, std::time(nullptr), 30, buf, 6, &got),
        DUL_NORMAL);
    EXPECT_EQ(got, 6u);
}

TEST(PduReader, AssociateBodiesBeyondTheirBufferAreRefusedUnread) {
    // An A-ASSOCIATE-RQ whose head announces more than the 65536-byte buffer.
    PairedAssociation p(Sta2);
    Bytes head{0x01, 0, 0, 1, 0x00, 0x00}; // PDU length 65536 + 6 head > 65536
    p.send(head);
    DUL_AssociationParameters params = acceptParams();
    // The event is fed to the state machine directly. No body was ever sent, so the refusal can
    // rest on the announced length alone, and the failed action leaves the state at Sta2.
    EXPECT_EQ(PRV_StateMachine(nullptr, p.association, Evt6, Sta2, &params),
              DUL_ILLEGAL_PDU_LENGTH);
    EXPECT_EQ(stackTexts().back(),
              "DUL Illegal PDU Length 65536.  Max expected 65530 in readPDUBodyTCP");
    clearStack();
    EXPECT_EQ(p.state(), Sta2);
}

TEST(PduReader, RejectBodyMustBeFourBytes) {
    PairedAssociation p(Sta5);
    // Four proper body bytes and a surplus 9. The second byte, 1, is the result field;
    // rejectResult staying 0 shows that nothing is stored from a body of the wrong length.
    p.send(pdu(3, {0, 1, 2, 2, 9}));
    DUL_AssociationParameters params = acceptParams();
    EXPECT_EQ(PRV_StateMachine(nullptr, p.association, Evt4, Sta5, &params), DUL_ILL_FORMED_PDU);
    EXPECT_EQ(stackTexts().back(), "DUL Illegal or ill-formed pdu of type: 03");
    clearStack();
    EXPECT_EQ(params.rejectResult, 0);
    EXPECT_EQ(p.state(), Sta5);
}

TEST(DumpPdu, LongPdusAreCutAt512Bytes) {
    std::vector<uint8_t> bytes(600, 0xab);
    testing::internal::CaptureStdout();
    // The heading still gives the full 600. Of the bytes, 32 rows of 16 make up the 512 shown,
    // each byte as two blanks and two hex digits; the other 88 are dropped.
    dumpPDU("Associate Request", bytes.data(), 600);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line;
    for (int i = 0; i < 16; ++i)
        line += "  ab";
    std::string expected = "PDU Type: Associate Request PDU Length: 600\nOnly dumping 512 bytes\n";
    for (int i = 0; i < 32; ++i)
        expected += line + "\n";
    expected += "\n";
    EXPECT_EQ(out, expected);
}
