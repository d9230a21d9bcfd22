// The association state table against an independent copy of the
// protocol's published table, every cell driven and observed, and the
// families of transitions through the public functions.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "dul/assoc_fixtures.h"
#include "dul/dulfsmactions.h"

using namespace dultest;
using namespace ldtest;

namespace {

// The protocol's state transition table, written from the standard: for
// each event the action and next state in Sta1..Sta13 ("." no action; "*"
// the action chooses: AE-6 Sta3 or Sta13, AR-8 Sta9 or Sta10).
// clang-format off
constexpr const char* kProtocolTable[] = {
//          Sta1    Sta2    Sta3    Sta4    Sta5    Sta6    Sta7    Sta8    Sta9    Sta10    Sta11   Sta12   Sta13
  "Evt1:    AE-1/4  .       .       .       .       .       .       .       .       .        .       .       .",
  "Evt2:    .       .       .       AE-2/5  .       .       .       .       .       .        .       .       .",
  "Evt3:    .       AA-1/13 AA-8/13 .       AE-3/6  AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-6/13",
  "Evt4:    .       AA-1/13 AA-8/13 .       AE-4/1  AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-6/13",
  "Evt5:    AE-5/2  .       .       .       .       .       .       .       .       .        .       .       .",
  "Evt6:    .       AE-6/*  AA-8/13 .       AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-7/13",
  "Evt7:    .       .       AE-7/6  .       .       .       .       .       .       .        .       .       .",
  "Evt8:    .       .       AE-8/13 .       .       .       .       .       .       .        .       .       .",
  "Evt9:    .       .       .       .       .       DT-1/6  .       AR-7/8  .       .        .       .       .",
  "Evt10:   .       AA-1/13 AA-8/13 .       AA-8/13 DT-2/6  AR-6/7  AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-6/13",
  "Evt11:   .       .       .       .       .       AR-1/7  .       .       .       .        .       .       .",
  "Evt12:   .       AA-1/13 AA-8/13 .       AA-8/13 AR-2/8  AR-8/*  AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-6/13",
  "Evt13:   .       AA-1/13 AA-8/13 .       AA-8/13 AA-8/13 AR-3/1  AA-8/13 AA-8/13 AR-10/12 AR-3/1  AA-8/13 AA-6/13",
  "Evt14:   .       .       .       .       .       .       .       AR-4/13 AR-9/11 .        .       AR-4/13 .",
  "Evt15:   .       .       AA-1/13 AA-2/1  AA-1/13 AA-1/13 AA-1/13 AA-1/13 AA-1/13 AA-1/13  AA-1/13 AA-1/13 .",
  "Evt16:   .       AA-2/1  AA-3/1  .       AA-3/1  AA-3/1  AA-3/1  AA-3/1  AA-3/1  AA-3/1   AA-3/1  AA-3/1  AA-2/1",
  "Evt17:   .       AA-5/1  AA-4/1  AA-4/1  AA-4/1  AA-4/1  AA-4/1  AA-4/1  AA-4/1  AA-4/1   AA-4/1  AA-4/1  AR-5/1",
  "Evt18:   .       AA-2/1  .       .       .       .       .       .       .       .        .       .       AA-2/1",
  "Evt19:   .       AA-1/13 AA-8/13 .       AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13 AA-8/13  AA-8/13 AA-8/13 AA-7/13",
};
// clang-format on

// Where our table departs from the protocol's, on purpose.
struct Departure {
    int event, state;
    const char* cell;
} const kDepartures[] = {
    // An A-ASSOCIATE-RQ while the requestor waits for its answer is a failed
    // answer ("Received unexpected PDU"); the abort follows from that.
    {Evt6, Sta5, "AE-4/1"},
    // No A-RELEASE-RP before the time-out: the transport is closed and the
    // time-out reported.
    {Evt18, Sta7, "AA-2(Read Timeout)/1"},
};

using Grid = std::map<std::pair<int, int>, std::string>;

Grid expectedGrid() {
    Grid grid;
    for (const char* row : kProtocolTable) {
        std::istringstream in(row);
        std::string name;
        in >> name;
        int event = std::stoi(name.substr(3)) - 1; // "Evt3:" is event 2
        for (int state = Sta1; state <= Sta13; ++state) {
            std::string cell;
            in >> cell;
            grid[{event, state}] = cell;
        }
    }
    for (const Departure& d : kDepartures)
        grid[{d.event, d.state}] = d.cell;
    return grid;
}

std::string actionLabel(const std::string& cell) {
    return cell.substr(0, cell.find('/'));
}

// "AA 2 Close Transport (Read Timeout)" with next state 1 reads
// "AA-2(Read Timeout)/1"; an empty cell ".".
std::string codeCell(const PRV_StateEntry& e) {
    if (e.action == PRV_NOACTION) return ".";
    std::istringstream in(e.actionName);
    std::string kind, number;
    in >> kind >> number;
    std::string label = kind + "-" + number;
    if (std::string(e.actionName).find("(Read Timeout)") != std::string::npos)
        label += "(Read Timeout)";
    return label + "/" + (e.nextState < 0 ? "*" : std::to_string(e.nextState));
}

std::string where(int event, int state) {
    return "Evt" + std::to_string(event + 1) + " in Sta" + std::to_string(state);
}

Bytes acBytes() {
    return associatePDU(2, {kVerification}, 32768);
}

// The PDU on the wire when a received-PDU event is raised.
Bytes arriving(int event) {
    switch (event) {
    case Evt3:
        return acBytes();
    case Evt4:
        return rejectPDU(1, 1, 1);
    case Evt6:
        return associatePDU(1, {kVerification});
    case Evt10:
        return pdataPDU({{1, 0x02, {1, 2, 3}}});
    case Evt12:
        return releaseRQ();
    case Evt13:
        return releaseRP();
    case Evt16:
        return abortPDU(2, 0);
    default:
        return {};
    }
}

// What an action does that a peer or the record shows, by the protocol's
// and our own description of each action.
struct Effect {
    CONDITION result = DUL_NORMAL;
    Bytes sent;          // a single byte names only the PDU type
    bool closes = false; // the transport is closed
    int artim = 0;       // +1 started, -1 stopped, 0 left as it was
};

Effect effectOf(const std::string& label, int event) {
    Effect e;
    if (label == "AE-2") e.sent = {0x01};
    if (label == "AE-4") {
        e.result = event == Evt4 ? DUL_ASSOCIATION_REJECTED : DUL_UNEXPECTED_PDU;
        e.closes = event == Evt4;
    }
    if (label == "AE-6") e.artim = -1;
    if (label == "AE-7") e.sent = {0x02};
    if (label == "AE-8") e.sent = rejectPDU(1, 1, 1);
    if (label == "DT-1" || label == "AR-7") e.sent = {0x04};
    if (label == "DT-2" || label == "AR-6") e.result = DUL_PDATA_ARRIVED;
    if (label == "AA-1") e.sent = abortPDU(0, 0), e.artim = 1;
    if (label == "AA-2") e.closes = true, e.artim = -1;
    if (label == "AA-2(Read Timeout)") e.result = DUL_READ_TIMEOUT, e.closes = true, e.artim = -1;
    if (label == "AA-3" || label == "AA-4") e.result = DUL_PEER_ABORTED, e.closes = true;
    if (label == "AA-5" || label == "AR-5") e.artim = -1;
    if (label == "AA-7") e.sent = abortPDU(2, 2);
    if (label == "AA-8") e.sent = abortPDU(2, 2), e.artim = 1;
    if (label == "AR-1") e.sent = releaseRQ();
    if (label == "AR-2" || label == "AR-8") e.result = DUL_PEER_REQUESTED_RELEASE;
    if (label == "AR-3") e.result = DUL_RELEASE_CONFIRMED, e.closes = true;
    if (label == "AR-4") e.sent = releaseRP(), e.artim = 1;
    if (label == "AR-9") e.sent = releaseRP();
    if (label == "AR-10") e.result = DUL_RELEASE_CONFIRMED;
    if (label == ".") e.result = DUL_FSM_ERROR;
    return e;
}

int nextStateOf(const std::string& cell, int state, CONDITION result) {
    std::string label = actionLabel(cell);
    if (label == ".") return state;
    if (label == "AE-4" && result == DUL_UNEXPECTED_PDU) return state; // refused, kept
    if (label == "AE-6") return Sta3;                                  // an acceptable request
    if (label == "AR-8") return Sta9;                                  // on a requestor network
    return std::stoi(cell.substr(cell.find('/') + 1));
}

} // namespace

TEST(StateTable, MatchesTheProtocolsTable) {
    Grid grid = expectedGrid();
    ASSERT_EQ(grid.size(), size_t(PRV_EVENTS * PRV_STATES));
    for (int event = Evt1; event <= Evt19; ++event)
        for (int state = Sta1; state <= Sta13; ++state)
            EXPECT_EQ(codeCell(PRV_stateEntry(event, state)), (grid[{event, state}]))
                << where(event, state);
}

// Every cell, driven through the state machine with the PDU of its event on
// the wire: the result, what the peer receives, the state after, the
// transport and the ARTIM timer, all as the copy above says.
TEST(StateTable, EveryCellBehavesAsTheProtocolSays) {
    Grid grid = expectedGrid();
    for (int event = Evt1; event <= Evt19; ++event) {
        for (int state = Sta1; state <= Sta13; ++state) {
            const std::string cell = grid[{event, state}];
            const std::string label = actionLabel(cell);
            SCOPED_TRACE(where(event, state) + ": " + cell);
            // Only a connect needs somebody listening, and no connection yet.
            std::optional<ScriptPeer> listener;
            if (label == "AE-1") listener.emplace(std::vector<ScriptStep>{expectEOF()});
            PairedAssociation p(state);
            p.send(arriving(event));
            const time_t before = std::time(nullptr) - 2;
            p.association->timerStart = before;
            DUL_AssociationParameters rq = requestParams(listener ? listener->port() : 1);
            DUL_AssociationParameters ac = acceptParams();
            DUL_RejectItems reject{1, 1, 1};
            DUL_AbortItems abort{0, 0, 0};
            uint8_t byte = 9;
            DUL_Pdv pdv{1, 1, DUL_PDV_DATASET, 1, &byte};
            DUL_PdvList pdvs{1, &pdv};
            void* params = nullptr;
            switch (event) {
            case Evt1:
                if (listener) {
                    ::close(p.association->connection);
                    p.association->connection = DUL_NO_SOCKET;
                }
                params = &rq;
                break;
            case Evt2:
            case Evt3:
            case Evt4:
                params = &rq;
                break;
            case Evt6:
                params = state == Sta2 ? &ac : &rq;
                break;
            case Evt7:
                ac.requestedContexts = rq.requestedContexts;
                rq.requestedContexts = nullptr;
                acceptAll(&ac);
                params = &ac;
                break;
            case Evt8:
                params = &reject;
                break;
            case Evt9:
                params = &pdvs;
                break;
            case Evt15:
                params = &abort;
                break;
            default:
                break;
            }
            testing::internal::CaptureStderr();
            CONDITION cond = PRV_StateMachine(nullptr, p.association, event, state, params);
            std::string err = testing::internal::GetCapturedStderr();
            Effect want = effectOf(label, event);
            EXPECT_EQ(cond, want.result);
            EXPECT_EQ(p.state(), nextStateOf(cell, state, cond));
            Bytes got = p.pending();
            if (want.sent.size() == 1 && !got.empty()) got.resize(1);
            EXPECT_EQ(got, want.sent);
            EXPECT_EQ(p.association->connection == DUL_NO_SOCKET, want.closes);
            time_t timer = p.association->timerStart;
            if (want.artim > 0) {
                EXPECT_GT(timer, before);
            } else if (want.artim < 0) {
                EXPECT_EQ(timer, 0);
            } else {
                EXPECT_EQ(timer, before);
            }
            if (label == ".") {
                EXPECT_EQ(err,
                          "PRV_StateMachine: No action defined, state: " + std::to_string(state) +
                              " event " + std::to_string(event) + "\n");
            }
            DUL_FreeParameterLists(&rq);
            DUL_FreeParameterLists(&ac);
            DUL_DropAssociation(&p.association);
            clearStack();
            if (listener) {
                EXPECT_TRUE(listener->finish()) << listener->failure();
            }
        }
    }
}

// The families through the public functions: what a caller and its peer see.

TEST(Transitions, TransportClosedInEveryState) {
    for (int state = Sta2; state <= Sta13; ++state) {
        SCOPED_TRACE("Sta" + std::to_string(state));
        PairedAssociation p(state);
        p.closePeer();
        CONDITION cond = DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1);
        // Before a request (AA-5) and while waiting for the close (AR-5) a
        // close is expected; anywhere else the peer has gone (AA-4).
        bool expected = state == Sta2 || state == Sta13;
        EXPECT_EQ(cond, expected ? DUL_NORMAL : DUL_PEER_ABORTED);
        EXPECT_EQ(p.state(), Sta1);
        if (!expected) {
            EXPECT_EQ(p.association->connection, DUL_NO_SOCKET);
            EXPECT_EQ(stackTexts().back(), "Peer aborted Association (or never connected)");
        }
        clearStack();
    }
}

TEST(Transitions, UnrecognisedPduIsAborted) {
    for (int state = Sta2; state <= Sta13; ++state) {
        if (state == Sta4) continue; // no transport to read from yet
        SCOPED_TRACE("Sta" + std::to_string(state));
        PairedAssociation p(state);
        p.send({0x0a, 0, 0, 0, 0, 0});
        EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1),
                  DUL_UNRECOGNIZED_PDU_TYPE);
        EXPECT_EQ(stackTexts().back(), "Unrecognized PDU type:  a");
        clearStack();
        EXPECT_EQ(p.state(), Sta13);
        // Before a request the abort comes from the user side (AA-1),
        // afterwards from the provider (AA-8, in Sta13 AA-7).
        EXPECT_EQ(p.pending(), state == Sta2 ? abortPDU(0, 0) : abortPDU(2, 2));
    }
}

TEST(Transitions, PduOutOfPlaceIsAborted) {
    struct Case {
        int state;
        Bytes arriving;
        const char* what;
    } cases[] = {
        {Sta3, rejectPDU(1, 1, 1), "A-ASSOCIATE-RJ to an acceptor"},
        {Sta3, acBytes(), "A-ASSOCIATE-AC to an acceptor"},
        {Sta6, associatePDU(1, {kVerification}), "A-ASSOCIATE-RQ once established"},
        {Sta6, releaseRP(), "A-RELEASE-RP without a release"},
        {Sta8, pdataPDU({{1, 0x02, {1}}}), "P-DATA after the peer's release"},
        {Sta11, releaseRQ(), "a second A-RELEASE-RQ in a collision"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PairedAssociation p(c.state);
        p.send(c.arriving);
        EXPECT_EQ(DUL_ReadPDVs(&p.association, nullptr, DUL_BLOCKING, -1), DUL_NORMAL);
        EXPECT_EQ(p.state(), Sta13);
        EXPECT_EQ(p.pending(), abortPDU(2, 2));
        EXPECT_NE(p.association->timerStart, 0); // waiting at most the ARTIM period
    }
}

TEST(Transitions, LocalAbortInEveryState) {
    for (int state = Sta3; state <= Sta12; ++state) {
        SCOPED_TRACE("Sta" + std::to_string(state));
        PairedAssociation p(state);
        ::shutdown(p.peer, SHUT_WR); // the peer closes once it has our abort
        EXPECT_EQ(DUL_AbortAssociation(&p.association), DUL_NORMAL);
        EXPECT_EQ(p.state(), Sta1);
        // Before the connection is confirmed there is nothing to abort (AA-2).
        EXPECT_EQ(p.pending(), state == Sta4 ? Bytes{} : abortPDU(0, 0));
        EXPECT_TRUE(stackTexts().empty());
    }
}

// The ARTIM timer: after our abort a silent peer is waited for at most the
// release limit (Sta13, AA-2); a timed read reports the time-out and leaves
// the state alone.
TEST(Transitions, ArtimExpiryClosesTheTransport) {
    PairedAssociation p(Sta6);
    p.association->releaseTimeout = 1;
    EXPECT_EQ(DUL_AbortAssociation(&p.association), DUL_NORMAL);
    EXPECT_EQ(p.pending(), abortPDU(0, 0));
    EXPECT_EQ(p.state(), Sta1);
    EXPECT_EQ(p.association->connection, DUL_NO_SOCKET);
    EXPECT_EQ(p.association->timerStart, 0);

    PairedAssociation q(Sta13);
    EXPECT_EQ(DUL_ReadPDVs(&q.association, nullptr, DUL_TIMED, 0), DUL_READ_TIMEOUT);
    EXPECT_EQ(q.state(), Sta13);
    EXPECT_TRUE(stackTexts().empty());
}
