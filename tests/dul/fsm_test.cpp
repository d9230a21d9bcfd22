// The association state machine: its error paths, PDV indication, and
// scripted peers that provoke the fault transitions.
#include <gtest/gtest.h>

#include <optional>

#include "dul/assoc_fixtures.h"
#include "dul/dulfsmactions.h"

using namespace dultest;
using namespace ldtest;

namespace {

// Drives the association state machine and compares the returned condition, the protocol state,
// the texts on the error stack and the bytes the other side received. Some tests put a
// PairedAssociation straight into a chosen state and queue the peer's bytes with send() before the
// call under test. Others open a real network and let a ScriptPeer play a fixed sequence of reads,
// writes and closes, with finish() telling whether it went as written. The error stack outlives a
// single association, so tests that expect texts on it clear it before later checks rely on an
// empty one.
struct Networks {
    DUL_NetworkHandle network = nullptr;
    // Port 0 lets the system pick a free port, which port() later reads from the network record.
    // The check is an EXPECT because an ASSERT returns from its function and cannot be used in a
    // constructor.
    explicit Networks(const char* function, int timeout = 30) {
        int port = 0;
        EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, function, &port, timeout, 0, &network),
                  DUL_NORMAL);
    }
    ~Networks() { DUL_DropNetwork(&network); }
    int port() const { return network->listenPort; }
};

// Takes over the lists that hang off the parameters and frees them on scope exit, so an ASSERT
// that leaves a test early does not leak them. The struct passed in must not be freed separately.
struct Params {
    DUL_AssociationParameters p;
    explicit Params(DUL_AssociationParameters init) : p(init) {}
    ~Params() { DUL_FreeParameterLists(&p); }
};

// An A-ASSOCIATE-AC (PDU type 2) that scripted servers send to bring a requestor to Sta6.
Bytes acBytes() {
    return associatePDU(2, {kVerification}, 32768);
}

} // namespace

// Valid events run from 0 to 18 and valid states from 1 to 13, so 19, -1, 14 and 0 fall just
// outside. The last two cases are in range but name table cells without an action, which gives a
// different stderr text and the same condition.
TEST(StateMachine, CodingErrorsAndEmptyCells) {
    struct Case {
        int event, state;
        std::string err, text;
    } cases[] = {
        {19, 1, "Bad event: 19\nThis must be a coding error of some kind. \n",
         "DUL Finite State Machine Error, State: 1 Event 19"},
        {-1, 6, "Bad event: -1\nThis must be a coding error of some kind. \n",
         "DUL Finite State Machine Error, State: 6 Event -1"},
        {Evt1, 14, "Bad state: 14\nThis must be a coding error of some kind.\n",
         "DUL Finite State Machine Error, State: 14 Event 0"},
        {Evt1, 0, "Bad state: 0\nThis must be a coding error of some kind.\n",
         "DUL Finite State Machine Error, State: 0 Event 0"},
        // Events are counted from 0 in the texts: Evt11 is event 10.
        {Evt11, Sta1, "PRV_StateMachine: No action defined, state: 1 event 10\n",
         "DUL Finite State Machine Error, State: 1 Event 10"},
        {Evt15, Sta13, "PRV_StateMachine: No action defined, state: 13 event 14\n",
         "DUL Finite State Machine Error, State: 13 Event 14"},
    };
    for (const Case& c : cases) {
        PairedAssociation p(Sta6);
        testing::internal::CaptureStderr();
        // The state to look up is the argument, not the association's own Sta6. Null network and
        // parameters will do because the lookup fails before an action could use them.
        EXPECT_EQ(PRV_StateMachine(nullptr, p.association, c.event, c.state, nullptr),
                  DUL_FSM_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(stackTexts().back(), c.text);
        // A failed lookup must leave the association as it was: same state, and nothing sent to
        // the peer.
        EXPECT_EQ(p.state(), Sta6);
        EXPECT_TRUE(p.pending().empty());
        clearStack();
    }
}

TEST(StateMachine, TableCellsCarryTheirNames) {
    const PRV_StateEntry& rqInSta5 = PRV_stateEntry(Evt6, Sta5);
    EXPECT_STREQ(rqInSta5.eventName, "A-ASSOCIATE-RQ PDU (on tranport)");
    EXPECT_STREQ(rqInSta5.actionName, "AE 4 Associate Confirmation Reject");
    EXPECT_EQ(rqInSta5.nextState, Sta1);
    const PRV_StateEntry& timeoutInSta7 = PRV_stateEntry(Evt18, Sta7);
    EXPECT_STREQ(timeoutInSta7.actionName, "AA 2 Close Transport (Read Timeout)");
    // An empty cell still carries its event's name; what marks it as empty is PRV_NOACTION in the
    // action field.
    for (int state : {Sta1, Sta2, Sta13}) {
        EXPECT_EQ(PRV_stateEntry(Evt15, state).action, PRV_NOACTION);
        EXPECT_STREQ(PRV_stateEntry(Evt15, state).eventName, "A-ABORT request primitive");
    }
}

// Reading a P-DATA PDU counts its PDVs and selects the first. With two PDVs the count is 2 and the
// index 0; a PDU without PDVs still counts as arrived data, but leaves count 0 and index -1.
TEST(DataIndication, PdvsOfAPData) {
    struct Case {
        std::vector<PdvSpec> pdvs;
        uint32_t count;
        int index;
    } cases[] = {
        {{{1, 0x00, Bytes(10, 1)}, {1, 0x02, Bytes(20, 2)}}, 2, 0},
        {{}, 0, -1},
    };
    for (const Case& c : cases) {
        PairedAssociation p;
        p.send(pdataPDU(c.pdvs));
        EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
        EXPECT_EQ(p.association->pdvCount, c.count);
        EXPECT_EQ(p.association->pdvIndex, c.index);
        if (c.count > 0) {
            // The length covers the fragment alone: the item's own length field would say 12, as
            // it includes the context ID and the control byte.
            EXPECT_EQ(p.association->currentPDV.length, 10u);
        }
        EXPECT_EQ(p.state(), Sta6);
        EXPECT_TRUE(stackTexts().empty());
    }
}

// DUL_NextPDV hands out the PDVs of the last PDU read, one per call and in order, and answers
// DUL_NO_PDVS both before a PDU was read and after its last PDV. In the control byte, bit 0 marks
// a command and bit 1 the last fragment: 0x03 is a finished command, 0x00 an open data set
// fragment, 0x02 the closing one.
TEST(DataIndication, NextPdvWalksThePdu) {
    PairedAssociation p;
    DUL_Pdv pdv;
    EXPECT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NO_PDVS);
    EXPECT_EQ(stackTexts().back(), "DUL No PDVs available in current buffer");
    clearStack();

    // A command that ends, then two data set fragments, the second the last.
    p.send(pdataPDU(
        {{1, 0x03, Bytes(100, 0xc1)}, {3, 0x00, Bytes(30, 0xd1)}, {3, 0x02, Bytes(7, 0xd2)}}));
    ASSERT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
    struct Want {
        uint32_t length;
        uint8_t context;
        DUL_DATAPDV type;
        int last;
        uint8_t fill;
    } wants[] = {{100, 1, DUL_PDV_COMMAND, 1, 0xc1},
                 {30, 3, DUL_PDV_DATASET, 0, 0xd1},
                 {7, 3, DUL_PDV_DATASET, 1, 0xd2}};
    for (const Want& w : wants) {
        ASSERT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NORMAL);
        EXPECT_EQ(pdv.length, w.length);
        EXPECT_EQ(pdv.contextID, w.context);
        EXPECT_EQ(pdv.type, w.type);
        EXPECT_EQ(pdv.last, w.last);
        const auto* data = static_cast<const uint8_t*>(pdv.data);
        // Each fragment has its own fill byte, so checking both ends shows that data starts after
        // the two header bytes and that length does not reach into the neighbouring item.
        EXPECT_EQ(data[0], w.fill);
        EXPECT_EQ(data[w.length - 1], w.fill);
    }
    EXPECT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NO_PDVS);
    clearStack();
}

// A malformed P-DATA is aborted by the provider (source 2, reason 2), and
// the release that usually follows returns at once instead of waiting.
TEST(DataIndication, PdvLengthsThatDoNotTileThePdu) {
    // The digit in err is the number of good PDVs counted before the walk failed. In the second
    // case the item of length 4 takes 8 bytes with its length field and counts as one; the next
    // length of 1 cannot hold the two header bytes, so the message says 1. In the last case three
    // bytes remain, too few for a 4-byte length field.
    struct Case {
        Bytes body;
        const char* err;
    } cases[] = {
        // item length 50 but only 12 bytes follow
        {{0, 0, 0, 50, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "0"},
        // one good item of 2 data bytes, then a length of 1 (below the 2-byte header)
        {{0, 0, 0, 4, 1, 2, 9, 9, 0, 0, 0, 1, 1}, "1"},
        // an item length of 0
        {{0, 0, 0, 0, 1, 2}, "0"},
        // three stray bytes after a good item
        {{0, 0, 0, 3, 1, 2, 9, 0, 0, 0}, "1"},
    };
    for (const Case& c : cases) {
        PairedAssociation p;
        p.send(pdu(4, c.body));
        testing::internal::CaptureStderr();
        EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_ILL_FORMED_PDU);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("PDV Lengths don't add up correctly: ") + c.err +
                      " pdvs\nIn DT_2_IndicatePData.  This probably indicates a malformed P "
                      "DATA PDU.\n");
        EXPECT_EQ(stackTexts().back(), "DUL Illegal or ill-formed pdu of type: 04");
        // No PDV stays selected, not even the good item that came before the bad one.
        EXPECT_EQ(p.association->pdvIndex, -1);
        clearStack();
        EXPECT_EQ(p.state(), Sta13);
        EXPECT_EQ(p.pending(), abortPDU(2, 2));

        testing::internal::CaptureStderr();
        // The release is refused with DUL_WRONG_STATE, yet it moves the association from Sta13 to
        // Sta1, so a caller can still drop it in the usual way.
        EXPECT_EQ(DUL_ReleaseAssociation(&p.association), DUL_WRONG_STATE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(stackTexts(), std::vector<std::string>{"Wrong Association state for operation"});
        clearStack();
        EXPECT_EQ(p.state(), Sta1);
        EXPECT_TRUE(p.pending().empty()); // no A-RELEASE-RQ after the abort
    }
}

// Length bytes ff ff ff ff must read as 4294967295; as a signed number they would be -1 and slip
// under a maximum check. Just the six-byte head is sent, so the refusal has to come from the head,
// without waiting for a body.
TEST(DataIndication, PduLengthsAreReportedUnsigned) {
    PairedAssociation p;
    p.send({0x04, 0, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_ILLEGAL_PDU_LENGTH);
    EXPECT_EQ(stackTexts().back(),
              "DUL Illegal PDU Length 4294967295.  Max expected 16384 in readPDUHead");
    clearStack();
    EXPECT_EQ(p.state(), Sta13);
}

// An association that has ended, by our abort or the peer's, is not
// released again: no A-RELEASE-RQ, no wait, no state table error.
TEST(EndedAssociation, ReleaseAndAbortReturnAtOnce) {
    // Separate associations are used for release and abort because either call ends in Sta1, which
    // would hide how the second one behaves when it starts from Sta13.
    for (int state : {Sta1, Sta13}) {
        PairedAssociation p(state);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DUL_ReleaseAssociation(&p.association), DUL_WRONG_STATE) << state;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << state;
        EXPECT_EQ(p.state(), Sta1);
        clearStack();

        PairedAssociation q(state);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DUL_AbortAssociation(&q.association), DUL_NORMAL) << state;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << state;
        EXPECT_EQ(q.state(), Sta1);
        EXPECT_TRUE(q.pending().empty()) << state; // no second A-ABORT
        // The abort also gives up the socket, although it sends nothing in these states.
        EXPECT_EQ(q.association->connection, DUL_NO_SOCKET);
        EXPECT_TRUE(stackTexts().empty());
    }
}

// In Sta7 our release request is out, but the peer may have sent data before seeing it. Both PDUs
// are queued in one send, so the first read must stop at the end of the P-DATA and leave the
// release reply for the second.
TEST(DataIndication, DataCrossingOurReleaseIsReadAndTheReleaseFollows) {
    PairedAssociation p(Sta7);
    p.send(concat({pdataPDU({{1, 0x02, Bytes(5, 4)}}), releaseRP()}));
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
    // Data does not end the wait for the reply, so the state stays Sta7 until the A-RELEASE-RP is
    // read.
    EXPECT_EQ(p.state(), Sta7);
    DUL_Pdv pdv;
    ASSERT_EQ(DUL_NextPDV(&p.association, &pdv), DUL_NORMAL);
    EXPECT_EQ(pdv.length, 5u);
    EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_RELEASE_CONFIRMED);
    EXPECT_EQ(p.state(), Sta1);
}

TEST(StateThirteen, PdusWhileWaitingForTheClose) {
    // After our A-ABORT: an A-ASSOCIATE-RQ is answered with another abort,
    // an A-ASSOCIATE-AC is consumed and ignored.
    struct Case {
        Bytes arriving;
        Bytes answer;
    } cases[] = {
        {associatePDU(1, {kVerification}), abortPDU(2, 2)},
        {acBytes(), {}},
    };
    for (const Case& c : cases) {
        PairedAssociation p(Sta6);
        // The PDU is queued before the abort, so DUL_AbortAssociation finds it while it waits for
        // the peer to close.
        p.send(c.arriving);
        EXPECT_EQ(DUL_AbortAssociation(&p.association), DUL_NORMAL);
        // The peer has not closed its end, so the association stays in Sta13, and the call still
        // reports success.
        EXPECT_EQ(p.state(), Sta13);
        // The order matters: our own abort (source 0, reason 0) goes out first, then the answer,
        // if there is one.
        EXPECT_EQ(p.pending(), concat({abortPDU(0, 0), c.answer}));
        EXPECT_TRUE(stackTexts().empty());
    }
}

// The peer closes just its sending side. Our read sees the end of the stream, which completes the
// wait and leads to Sta1, while the peer can still receive the abort that is checked below.
TEST(StateThirteen, PeerClosingEndsTheAbortWait) {
    PairedAssociation p(Sta6);
    ::shutdown(p.peer, SHUT_WR); // the peer will send nothing more
    EXPECT_EQ(DUL_AbortAssociation(&p.association), DUL_NORMAL);
    EXPECT_EQ(p.state(), Sta1);
    EXPECT_EQ(p.pending(), abortPDU(0, 0));
    EXPECT_TRUE(stackTexts().empty());
}

// With the peer gone the write itself fails. The association still moves to Sta13, so the state
// alone does not show that the abort was sent; the condition does.
TEST(StateThirteen, AbortThatCannotBeSentIsReported) {
    PairedAssociation p(Sta6);
    p.closePeer();
    EXPECT_EQ(DUL_AbortAssociation(&p.association), DUL_TCP_IO_ERROR);
    EXPECT_EQ(p.state(), Sta13);
    // The check looks for the routine's name inside the text rather than comparing the whole, so
    // the wording around it is left open.
    EXPECT_NE(stackTexts().back().find("occurred in routine: sendAbortTCP"), std::string::npos);
    clearStack();
}

// Event and state are passed in by hand: Evt6 in Sta2 runs the action that reads the queued
// request, prints it and fills the parameters.
TEST(Trace, ReceivedRequestIsDumped) {
    PairedAssociation p(Sta2, 16384, 30, DUL_AE_ACCEPTOR_BIT);
    Bytes rq = associatePDU(1, {kVerification});
    p.send(rq);
    DUL_AssociationParameters params = acceptParams();
    DUL_SetDebug(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PRV_StateMachine(nullptr, p.association, Evt6, Sta2, &params), DUL_NORMAL);
    std::string out = testing::internal::GetCapturedStdout();
    // The debug setting is global, so it is switched off again before later tests run.
    DUL_SetDebug(0);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test. The length shown is that of the whole PDU with its head, and the dump opens with type
    // byte 01.
    EXPECT_EQ(out.rfind("PDU Type: Associate Request PDU Length: " + std::to_string(rq.size()) +
                            "\n  01  00",
                        0),
              0u)
        << out;
    EXPECT_EQ(p.state(), Sta3);
    EXPECT_STREQ(params.callingTitle, "REQUESTOR");
    DUL_FreeParameterLists(&params);
}

// Each script first reads our A-ASSOCIATE-RQ and then plays the case's answer. A lost connection
// gives the same condition as an A-ABORT, whereas an unexpected PDU and an unknown type have
// conditions of their own.
TEST(RequestorFaults, AnswersToTheAssociateRequest) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> answer;
        CONDITION result;
        const char* text; // top of the stack, or null for none
    } cases[] = {
        {"reject",
         {sendBytes(rejectPDU(1, 2, 2)), expectEOF()},
         DUL_ASSOCIATION_REJECTED,
         "DUL Association Rejected"},
        {"abort",
         {sendBytes(abortPDU(2, 0)), expectEOF()},
         DUL_PEER_ABORTED,
         "Peer aborted Association (or never connected)"},
        {"close", {closeConn()}, DUL_PEER_ABORTED, "Peer aborted Association (or never connected)"},
        // PDUs that have no place here are answered with an A-ABORT from
        // the provider (source 2, reason 2) before the connection closes.
        {"request",
         {sendBytes(associatePDU(1, {kVerification})), expectBytes(abortPDU(2, 2)), expectEOF()},
         DUL_UNEXPECTED_PDU,
         "Received unexpected PDU"},
        {"unknown type",
         {sendBytes({9, 0, 0, 0, 0, 0}), expectBytes(abortPDU(2, 2)), expectEOF()},
         DUL_UNRECOGNIZED_PDU_TYPE,
         "Unrecognized PDU type:  9"},
    };
    Networks net(DUL_AEREQUESTOR);
    for (const Case& c : cases) {
        std::vector<ScriptStep> steps{readPDU()};
        steps.insert(steps.end(), c.answer.begin(), c.answer.end());
        ScriptPeer peer(steps);
        Params params(requestParams(peer.port()));
        DUL_AssociationHandle assoc = nullptr;
        EXPECT_EQ(DUL_RequestAssociation(&net.network, &params.p, &assoc), c.result) << c.name;
        // In these cases the requestor gets no handle back, so there is nothing to drop.
        EXPECT_EQ(assoc, nullptr) << c.name;
        EXPECT_EQ(stackTexts().back(), c.text) << c.name;
        clearStack();
        EXPECT_TRUE(peer.finish()) << c.name << ": " << peer.failure();
        // This has to be an ASSERT, because the next line indexes the first PDU.
        ASSERT_EQ(peer.pdus().size(), 1u);
        EXPECT_EQ(peer.pdus()[0][0], 0x01);
        // The three numbers of the A-ASSOCIATE-RJ reach the caller through the parameters: result
        // 1, source 2, reason 2.
        if (c.result == DUL_ASSOCIATION_REJECTED) {
            EXPECT_EQ(params.p.rejectResult, 1);
            EXPECT_EQ(params.p.rejectSource, 2);
            EXPECT_EQ(params.p.rejectReason, 2);
        }
    }
}

// The server asks to release while we still expect data: our release is
// the answer to its request (A-RELEASE-RP), then the connection closes.
TEST(RequestorFaults, ServerAsksToReleaseFirst) {
    Networks net(DUL_AEREQUESTOR);
    ScriptPeer peer({readPDU(), sendBytes(acBytes()), sendBytes(releaseRQ()),
                     expectBytes(releaseRP()), expectEOF()});
    Params params(requestParams(peer.port()));
    DUL_AssociationHandle assoc = nullptr;
    ASSERT_EQ(DUL_RequestAssociation(&net.network, &params.p, &assoc), DUL_NORMAL);
    EXPECT_EQ(DUL_ReadPDVs(&assoc, nullptr, DUL_BLOCKING, -1), DUL_PEER_REQUESTED_RELEASE);
    // Sta8 means that the peer's request is in and our reply is due, so the release call below
    // sends an A-RELEASE-RP and not a request of its own.
    EXPECT_EQ(assoc->protocolState, Sta8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DUL_ReleaseAssociation(&assoc), DUL_PEER_REQUESTED_RELEASE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(assoc->protocolState, Sta1);
    EXPECT_TRUE(stackTexts().empty());
    // The script ends with expectEOF() and is finished before the drop, so it is the release that
    // must close the connection.
    EXPECT_TRUE(peer.finish()) << peer.failure();
    DUL_DropAssociation(&assoc);
}

// The request returns DUL_NORMAL with a handle although no association came about; what tells is
// the state, Sta13 instead of Sta6. The handle must still be dropped.
TEST(RequestorFaults, PDataBeforeTheAnswerIsAborted) {
    Networks net(DUL_AEREQUESTOR);
    ScriptPeer peer({readPDU(), sendBytes(pdataPDU({{1, 0x02, {1, 2}}})),
                     expectBytes(abortPDU(2, 2)), expectEOF()});
    Params params(requestParams(peer.port()));
    DUL_AssociationHandle assoc = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&net.network, &params.p, &assoc), DUL_NORMAL);
    ASSERT_NE(assoc, nullptr);
    EXPECT_EQ(assoc->protocolState, Sta13);
    // Dropping comes before finish() here, since the association still sits in Sta13 and the
    // script waits for the connection to end.
    EXPECT_EQ(DUL_DropAssociation(&assoc), DUL_NORMAL);
    EXPECT_EQ(assoc, nullptr);
    EXPECT_TRUE(peer.finish()) << peer.failure();
}

// The release limit, not the network's time-out, bounds the wait; then the
// association is aborted.
TEST(RequestorFaults, ReleaseWithoutAnswerTimesOut) {
    Networks net(DUL_AEREQUESTOR, 30);
    // The three limits are connect, association and release; 0 keeps the default for the first
    // two. The wait must therefore end after 1 second, not after the network's 30.
    ASSERT_EQ(DUL_SetTimeouts(&net.network, 0, 0, 1), DUL_NORMAL);
    ScriptPeer peer({readPDU(), sendBytes(acBytes()), expectBytes(releaseRQ()),
                     expectBytes(abortPDU(0, 0)), expectEOF()});
    Params params(requestParams(peer.port()));
    DUL_AssociationHandle assoc = nullptr;
    ASSERT_EQ(DUL_RequestAssociation(&net.network, &params.p, &assoc), DUL_NORMAL);
    EXPECT_EQ(DUL_ReleaseAssociation(&assoc), DUL_READ_TIMEOUT);
    // The texts are listed oldest first: the detail lies below, and the text of the returned
    // condition is on top.
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"no answer to the release request within 1 second",
                                        "DUL network read timeout"}));
    EXPECT_EQ(assoc->protocolState, Sta1);
    EXPECT_TRUE(peer.finish()) << peer.failure();
    clearStack();
    DUL_DropAssociation(&assoc);
}

// The last argument of associatePDU puts protocol version 2 into the request, which the stack text
// shows as 0002. The acceptor answers by itself, without a call to DUL_RejectAssociationRQ, and
// the caller still receives a handle to drop.
TEST(AcceptorFaults, UnsupportedProtocolIsRejected) {
    Networks net(DUL_AEACCEPTOR);
    // result 1, source 2 (provider), reason 2 (protocol version not supported)
    ScriptPeer peer(net.port(), {sendBytes(associatePDU(1, {kVerification}, 16384, 2)),
                                 expectBytes(rejectPDU(1, 2, 2))});
    Params params(acceptParams());
    DUL_AssociationHandle assoc = nullptr;
    EXPECT_EQ(DUL_ReceiveAssociationRQ(&net.network, DUL_BLOCKING, &params.p, &assoc),
              DUL_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(stackTexts().back(),
              "DUL Unsupported peer protocol 0002; expected 0001 in parseAssociate");
    EXPECT_EQ(assoc->protocolState, Sta13);
    EXPECT_TRUE(peer.finish()) << peer.failure();
    clearStack();
    DUL_DropAssociation(&assoc);
}

TEST(AcceptorFaults, RejectionAlwaysComesFromTheServiceUser) {
    Networks net(DUL_AEACCEPTOR);
    ScriptPeer peer(net.port(), {sendBytes(associatePDU(1, {kVerification})),
                                 expectBytes(rejectPDU(1, 1, 7)), expectEOF()});
    Params params(acceptParams());
    DUL_AssociationHandle assoc = nullptr;
    ASSERT_EQ(DUL_ReceiveAssociationRQ(&net.network, DUL_BLOCKING, &params.p, &assoc), DUL_NORMAL);
    EXPECT_EQ(assoc->protocolState, Sta3);
    // Source 3 is asked for here, but the PDU that the peer expects carries source 1: result and
    // reason are passed on, the source is not.
    DUL_RejectItems items{1, 3, 7};
    EXPECT_EQ(DUL_RejectAssociationRQ(&assoc, &items), DUL_NORMAL);
    EXPECT_EQ(assoc->protocolState, Sta1);
    EXPECT_TRUE(peer.finish()) << peer.failure();
    DUL_DropAssociation(&assoc);
}

namespace {

// An A-ASSOCIATE-RQ whose user information item claims 10 bytes more than
// the PDU holds.
Bytes overrunRequest() {
    Bytes rq = associatePDU(1, {kVerification});
    // The item is 4 header bytes plus 19 bytes of content, which makes 23 bytes at the end of the
    // PDU. The check on 0x50 catches a change in that layout.
    size_t user = rq.size() - 23; // 0x50, reserved, length 19: maximum length and class UID
    EXPECT_EQ(rq[user], 0x50);
    // Raises the low byte of the item length from 19 to 29. The PDU's own length stays right, so
    // the head is read normally and the fault shows up just when the item is parsed.
    rq[user + 3] += 10;
    return rq;
}

} // namespace

// A connection that brings no A-ASSOCIATE-RQ is handled by the table (the
// transport is closed or aborted) and reported as the failure it is.
TEST(AcceptorFaults, ConnectionWithoutRequest) {
    struct Case {
        const char* what;
        std::vector<ScriptStep> steps;
        CONDITION cond;
        const char* text;
        int state;
    } cases[] = {
        {"silent", {expectEOF()}, DUL_READ_TIMEOUT, "DUL network read timeout", 1},
        {"closes",
         {closeConn()},
         DUL_PEER_ABORTED,
         "Peer aborted Association (or never connected)",
         1},
        {"other PDU",
         {sendBytes(releaseRQ()), closeConn()},
         DUL_UNEXPECTED_PDU,
         "Received unexpected PDU",
         13},
        // A request whose last item runs past the PDU is aborted (AA-1).
        {"malformed request",
         {sendBytes(overrunRequest()), expectBytes(abortPDU(0, 0)), closeConn()},
         DUL_ILLEGAL_PDU_LENGTH,
         "DUL Illegal PDU Length 29.  Max expected 19 in parseUserInfo",
         13},
    };
    for (Case& c : cases) {
        // A time-out of 1 second keeps the silent case short; there the acceptor gives up and
        // closes the connection itself, which is what the script's expectEOF() waits for.
        Networks net(DUL_AEACCEPTOR, 1);
        ScriptPeer peer(net.port(), c.steps);
        Params params(acceptParams());
        DUL_AssociationHandle assoc = nullptr;
        EXPECT_EQ(DUL_ReceiveAssociationRQ(&net.network, DUL_BLOCKING, &params.p, &assoc), c.cond)
            << c.what;
        // Sta1 is reached where the transport is already closed; Sta13 where an abort went out and
        // the peer's close is still awaited. A handle comes back in each of these cases, so it is
        // dropped at the end.
        EXPECT_EQ(assoc->protocolState, c.state) << c.what;
        EXPECT_TRUE(peer.finish()) << c.what << ": " << peer.failure();
        // The whole stack is compared, so the failure must be reported once, with no state table
        // error beside it.
        EXPECT_EQ(stackTexts(), std::vector<std::string>{c.text}) << c.what;
        clearStack();
        DUL_DropAssociation(&assoc);
    }
}
