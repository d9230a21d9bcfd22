// The operations as the front ends run them: the outcome class and status
// line of every way an operation can end, the rows as they arrive, move
// progress, and a stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/scripted_server.h"
#include "support/process.h"
#include "support/script_peer.h"

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::MoveStep;
using apptest::occurrences;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::server;
using apptest::ServerScript;

constexpr DCM_Tag NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);

// Status 0xFF00 is pending, so the scripted server goes on to the next response after this one. A
// list of these alone needs no final entry: the server adds a success when the list runs out.
ScriptedResponse patient(const std::string& id, const std::string& name = "Doe^Jane") {
    return {0xFF00, {{NAME, name}, {PATIENT_ID, id}}};
}

// Date, accession number and study ID are fixed, so two studies differ in their UID alone. The
// expected rows show no UID, so these studies can be told apart only by index.
ScriptedResponse study(const char* uid) {
    return {0xFF00,
            {{DCM_MAKETAG(0x0008, 0x0020), "20240101"},
             {DCM_MAKETAG(0x0008, 0x0050), "ACC"},
             {DCM_MAKETAG(0x0020, 0x0010), "1"},
             {DCM_MAKETAG(0x0020, 0x000D), uid}}};
}

// The server picks its answer by query level and not by study, so a scripted SERIES list is sent
// again for each study that is searched.
ScriptedResponse series(const char* modality) {
    return {0xFF00,
            {{DCM_MAKETAG(0x0020, 0x000E), "1.2.3.4"}, {DCM_MAKETAG(0x0008, 0x0060), modality}}};
}

// Events as they come, and a stop once enough of them came.
struct Recorder : QueryEvents {
    // Patient and study rows share one vector, since a run lists one kind or the other. The text
    // is copied, so it can be compared after run() has returned and its list is gone.
    std::vector<std::pair<int, std::string>> added, changed;
    std::vector<MoveProgress> progress;
    size_t stopAfterRows = 0, stopAfterProgress = 0; // 0: never
    void patientAdded(int index, const PatientRecord&, const char* row) override {
        added.emplace_back(index, row);
    }
    void studyAdded(int index, const StudyRecord&, const char* row) override {
        added.emplace_back(index, row);
    }
    void studyChanged(int index, const StudyRecord&, const char* row) override {
        changed.emplace_back(index, row);
    }
    void moveProgressed(const MoveProgress& p) override { progress.push_back(p); }
    // Worked out anew from what has been recorded so far. The vectors never shrink, so once the
    // answer is true it stays true. With stopAfterRows = 3 the third added row turns it; changed
    // rows do not count.
    bool stopRequested() override {
        return (stopAfterRows > 0 && added.size() >= stopAfterRows) ||
               (stopAfterProgress > 0 && progress.size() >= stopAfterProgress);
    }
};

// Waits within a limit of one second for these tests; the defaults again after.
struct ShortWaits {
    // The limits are set beforehand and not passed to a run, so a test holds this object while its
    // runs last. The destructor also undoes them when an ASSERT leaves the test early.
    ShortWaits() { setWaitLimits({1, 1, 1, 1}); }
    // Sets the defaults, not the values found at construction: a second object inside the first
    // would lift the outer one's limits when it ends.
    ~ShortWaits() { setWaitLimits(WaitLimits{}); }
};

enum class Op { Patients, Studies, Move };

// Runs one operation with fixed keys, patient P1 and study 1.2.3. The list lives and dies in here,
// so a test that wants the rows passes a Recorder, and one that wants the list itself calls the
// operation directly.
OperationOutcome run(Op op, const ServerSettings& s, QueryEvents* events = nullptr,
                     const char* destination = "DEST") {
    List list;
    PatientRecord p = keys("P1", "");
    StudyRecord st{};
    snprintf(st.studyInstanceUID, sizeof st.studyInstanceUID, "1.2.3");
    OperationOutcome o;
    // One of the three lines runs, picked by op. A new Op without a line here would hand back the
    // untouched outcome as if it were a result.
    capture([&] {
        if (op == Op::Patients) o = runPatientSearch(s, p, &list.handle, events);
        if (op == Op::Studies) o = runStudyListing(s, p, &list.handle, events);
        if (op == Op::Move) o = runStudyMove(s, destination, p, st, events);
    });
    // Clears the toolkit's condition stack, so errors pushed in this run do not turn up in the
    // next one.
    COND_PopCondition(1);
    return o;
}

// Each way an operation ends, with the class and words the user is shown.
TEST(RunOutcome, EachWayAnOperationEndsIsSaidInPlainWords) {
    using ldtest::readPDU;
    using ldtest::sendBytes;
    // A case has a scripted server, a raw rejection or neither. With neither, nothing is started,
    // and the case names a host and port of its own that the client must fail on.
    struct Case {
        const char* what;
        // A factory and not a server, because constructing a ScriptedServer forks at once: the
        // child starts when the case has its turn.
        std::function<std::unique_ptr<ScriptedServer>()> scripted; // or
        // Result, source and reason, in the order they are sent: {1, 1, 7} is permanent, from the
        // service user, called AE title not recognised.
        std::vector<uint8_t> rejection;                            // a raw A-ASSOCIATE-RJ body
        Op op;
        OutcomeClass expected;
        bool warning;
        std::string text; // "PORT" stands for the server's port
        const char* host = "127.0.0.1";
        const char* port = nullptr; // null: the server's
        const char* called = "ANY";
        QueryModel model = QueryModel::Automatic;
    };
    auto scripted = [](ServerScript script) {
        return [script] { return std::make_unique<ScriptedServer>(script); };
    };
    // A port found free and then left alone, so a connect to it is refused at once. The string has
    // to outlive the table, which keeps its c_str().
    const std::string refusedPort = std::to_string(ldtest::freePort());
    // A row that stops early leaves the later fields at their defaults. The refusal under both
    // models scripts two associations, because the automatic model tries Patient Root first and
    // then Study Root; with Patient Root set, one is enough. In the row on unreadable matches four
    // arrive: P1 and P4 are listed, the one without an ID and the one with a 65 character ID are
    // not, giving 2 patients and 2 not listed, with the reason of the first. Such a run is a
    // success with a warning.
    const Case cases[] = {
        {"rejected, called AE title",
         {},
         {1, 1, 7},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Association rejected (permanent, service user): called AE title not recognised"},
        {"rejected, congestion",
         {},
         {2, 3, 1},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Association rejected (transient, service provider, presentation): temporary congestion"},
        {"rejected, unknown reason",
         {},
         {1, 1, 9},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Association rejected (permanent, service user): reason 9"},
        // Two dots make no valid name: the resolver refuses it without asking anyone.
        {"host not found",
         {},
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Image server host not found: no..such..host",
         "no..such..host",
         "104"},
        {"connection refused",
         {},
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Connection refused by 127.0.0.1:" + refusedPort + ": no server is listening on that port",
         "127.0.0.1",
         refusedPort.c_str()},
        {"port not a number",
         {},
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Not a server address: 127.0.0.1:http (the port must be a number from 0 to 65535)",
         "127.0.0.1",
         "http"},
        {"title too long",
         {},
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Called AE title longer than 16 characters: SEVENTEEN_LETTERS",
         "127.0.0.1",
         "104",
         "SEVENTEEN_LETTERS"},
        {"no accepted context under either model",
         scripted({{}, {}, 0, 2, true}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "The server accepted the association but not Study Root Query/Retrieve FIND "
         "(abstract syntax not supported); before that, the server accepted the association "
         "but not Patient Root Query/Retrieve FIND (abstract syntax not supported)"},
        {"no accepted context, Patient Root chosen",
         scripted({{}, {}, 0, 1, true}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "The server accepted the association but not Patient Root Query/Retrieve FIND "
         "(abstract syntax not supported); the Patient Root model is set, so Study Root was "
         "not tried",
         "127.0.0.1",
         nullptr,
         "ANY",
         QueryModel::PatientRoot},
        {"failure status",
         scripted({{{"PATIENT", {patient("P1"), {0xA700, {}, "disk full"}}}}}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Patient search failed: status A700 (Out of Resources); error comment: disk full; "
         "1 patient received"},
        {"offending elements named",
         scripted({{{"PATIENT", {{0xA900, {}, "", {0x00100020}}}}}}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "Patient search failed: status A900 (Identifier Does Not Match SOP Class); offending "
         "element (0010,0020)"},
        {"with a comment, two of them",
         scripted({{{"STUDY", {{0xC000, {}, "cannot match", {0x00100020, 0x00080052}}}}}}),
         {},
         Op::Studies,
         OutcomeClass::Failure,
         false,
         "Study search failed: status C000 (Unable to process); error comment: cannot match; "
         "offending elements (0010,0020) (0008,0052)"},
        {"connection lost",
         scripted({{{"PATIENT", {patient("P1"), patient("P2"), {apptest::VANISH, {}}}}}}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "The server aborted the association or closed the connection during the patient search; "
         "2 patients received"},
        {"aborted",
         scripted({{{"PATIENT", {patient("P1"), {apptest::ABORT, {}}}}}}),
         {},
         Op::Patients,
         OutcomeClass::Failure,
         false,
         "The server aborted the association or closed the connection during the patient search; "
         "1 patient received"},
        {"lost during a series search",
         scripted({{{"STUDY", {study("1.2.3")}}, {"SERIES", {{apptest::VANISH, {}}}}}}),
         {},
         Op::Studies,
         OutcomeClass::Failure,
         false,
         "The server aborted the association or closed the connection during the series search "
         "of study 1; 1 study received"},
        {"unreadable matches",
         scripted({{{"PATIENT",
                     {patient("P1"),
                      {0xFF00, {{NAME, "Roe^Ann"}}},
                      patient(std::string(65, '9')),
                      patient("P4")}}}}),
         {},
         Op::Patients,
         OutcomeClass::Success,
         true,
         "2 patients; 2 matches not listed (the first: no Patient ID)"},
        {"unreadable series",
         scripted({{{"STUDY", {study("1.2.3")}},
                    {"SERIES", {series("CT"), {0xFF00, {{DCM_MAKETAG(0x0020, 0x000E), "9"}}}}}}}),
         {},
         Op::Studies,
         OutcomeClass::Success,
         true,
         "1 study; 1 series match not listed (no Modality)"},
        {"server cancels on its own",
         scripted({{{"PATIENT", {patient("P1"), patient("P2"), {0xFE00, {}}}}}}),
         {},
         Op::Patients,
         OutcomeClass::Success,
         true,
         "2 patients; the server ended the search early (cancelled)"},
        {"search",
         scripted({{{"PATIENT", {patient("P1"), patient("P2"), patient("P3")}}}}),
         {},
         Op::Patients,
         OutcomeClass::Success,
         false,
         "3 patients"},
        {"listing",
         scripted({{{"STUDY", {study("1.2.3")}}, {"SERIES", {series("CT")}}}}),
         {},
         Op::Studies,
         OutcomeClass::Success,
         false,
         "1 study"},
        {"move",
         scripted({{}, {{0xFF00, 2, 1, 0, 0}, {0xFF00, 1, 2, 0, 0}, {0x0000, 0, 3, 0, 0}}}),
         {},
         Op::Move,
         OutcomeClass::Success,
         false,
         "Move to DEST finished: 3 completed, 0 failed, 0 warnings"},
        {"move with failures",
         scripted({{}, {{0xB000, 0, 2, 1, 0}}}),
         {},
         Op::Move,
         OutcomeClass::Failure,
         false,
         "Move failed: status B000 (Sub-operations complete; one or more failures); "
         "2 completed, 1 failed, 0 warnings"},
        {"move refused",
         scripted({{}, {{0xA801, 0, 0, 0, 0}}}),
         {},
         Op::Move,
         OutcomeClass::Failure,
         false,
         "Move failed: status A801 (Move Destination unknown); 0 completed, 0 failed, 0 warnings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScriptedServer> peer;
        std::unique_ptr<ldtest::ScriptPeer> rejecting;
        int port = 0;
        if (c.scripted) {
            peer = c.scripted();
            ASSERT_TRUE(peer->ready());
            port = peer->port();
        }
        // One rejection is scripted: the automatic model would ask again.
        apptest::WithOptions model(c.rejection.empty() ? c.model : QueryModel::PatientRoot);
        if (!c.rejection.empty()) {
            // A-ASSOCIATE-RJ: type 3, length 4, reserved, result, source, reason.
            rejecting = std::make_unique<ldtest::ScriptPeer>(std::vector<ldtest::ScriptStep>{
                readPDU(),
                sendBytes({0x03, 0, 0, 0, 0, 4, 0, c.rejection[0], c.rejection[1], c.rejection[2]}),
                ldtest::closeConn()});
            port = rejecting->port();
        }
        // The settings start out aimed at this case's server; host and port are then overwritten,
        // so a case can name an address that cannot work, such as the port http.
        ServerSettings s = server(port, c.called);
        snprintf(s.host, sizeof s.host, "%s", c.host);
        if (c.port != nullptr) snprintf(s.port, sizeof s.port, "%s", c.port);
        OperationOutcome o = run(c.op, s);
        EXPECT_EQ(o.statusLine, c.text);
        EXPECT_EQ(o.outcomeClass, c.expected);
        EXPECT_EQ(o.warning, c.warning);
        if (peer != nullptr) peer->finish();
        if (rejecting != nullptr) rejecting->finish();
    }
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it is never answered.
struct UnansweredPort {
    int listener = -1;
    std::vector<int> queued;
    int port = 0;
    UnansweredPort() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the kernel picks a free one. getsockname() writes the number
        // back into the same address, which the connects below then use.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // On Linux a backlog of 0 still has room for one connection. The first connect takes it,
        // the others find the queue full, and nobody calls accept() to free the place.
        for (int i = 0; i < 3; i++) { // fills the queue; later SYNs go unanswered
            // Non-blocking, because a connect that gets no answer would otherwise hold up the
            // constructor until the kernel gives up.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(fd);
        }
    }
    ~UnansweredPort() {
        for (int fd : queued)
            ::close(fd);
        ::close(listener);
    }
};

// Each wait ends at its limit (the one configured, never a wall-clock
// figure) and says which answer did not come.
TEST(RunOutcome, AWaitForTheServerEndsAtItsLimit) {
    ShortWaits limits;
    {
        UnansweredPort nobody;
        OperationOutcome o = run(Op::Patients, server(nobody.port, "ANY"));
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
        EXPECT_EQ(o.statusLine, "No connection to 127.0.0.1:" + std::to_string(nobody.port) +
                                    " within 1 second: the server does not answer");
    }
    {
        // Takes the connection and reads the association request, then says nothing until the
        // client closes. The connect itself succeeds, which tells this wait apart from the one
        // before.
        ldtest::ScriptPeer mute({ldtest::readPDU(), ldtest::expectEOF()});
        OperationOutcome o = run(Op::Patients, server(mute.port(), "ANY"));
        mute.finish(); // how the client leaves (abort, close) is the upper layer's business
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
        EXPECT_EQ(o.statusLine, "The server at 127.0.0.1:" + std::to_string(mute.port()) +
                                    " took the connection but sent no answer to the association "
                                    "request within 1 second");
    }
    {
        // The search is answered in full and the release never is. The rows are complete by then,
        // so the outcome stays a success and the missing answer becomes a warning.
        ServerScript script;
        script.find = {{"PATIENT", {patient("P1")}}};
        script.ignoreRelease = true;
        ScriptedServer peer(script);
        ASSERT_TRUE(peer.ready());
        OperationOutcome o = run(Op::Patients, server(peer.port(), "ANY"));
        // The server ends with 0 once the client aborts or closes, so this also shows that the
        // client did not keep the connection open.
        EXPECT_TRUE(peer.finish()) << peer.log();
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Success);
        EXPECT_TRUE(o.warning);
        EXPECT_EQ(o.statusLine, "1 patient; no answer to the release request within 1 second, so "
                                "the association was aborted");
    }
}

// A server that goes silent is given up after the response time-out (the
// limit configured, never a wall-clock figure), also while a stop waits for
// the final response.
TEST(RunOutcome, ASilentServerIsGivenUpAfterTheResponseTimeOut) {
    ShortWaits limits;
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> responses;
        size_t stopAfterRows;
        OutcomeClass expected;
        std::string text;
    };
    // The third row traces a stop: P1 arrives, one added row reaches stopAfterRows = 1, and the
    // client cancels. The server does not answer that either, so the one second limit ends the
    // run. The class is Stopped and not Failure, because the end was asked for.
    const Case cases[] = {
        {"silent from the start",
         {{apptest::SILENT, {}}},
         0,
         OutcomeClass::Failure,
         "No response from the server within 1 second during the patient search; the association "
         "was aborted"},
        {"silent after a match",
         {patient("P1"), {apptest::SILENT, {}}},
         0,
         OutcomeClass::Failure,
         "No response from the server within 1 second during the patient search; the association "
         "was aborted; 1 patient received"},
        {"silent after a stop",
         {patient("P1"), {apptest::SILENT, {}}},
         1,
         OutcomeClass::Stopped,
         "Stopped: 1 patient received before the stop; the list is incomplete; the server did not "
         "confirm the stop within 1 second, so the association was aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // finish() is not called here; the destructor stops the server if it still runs.
        ScriptedServer peer({{"PATIENT", c.responses}});
        ASSERT_TRUE(peer.ready());
        Recorder events;
        events.stopAfterRows = c.stopAfterRows;
        OperationOutcome o = run(Op::Patients, server(peer.port(), "ANY"), &events);
        EXPECT_EQ(o.outcomeClass, c.expected);
        EXPECT_EQ(o.statusLine, c.text);
    }
}

TEST(RunEvents, RowsArriveInListOrderAsTheListShowsThem) {
    const std::string longName(70, 'N');
    ScriptedServer peer({{"PATIENT", {patient("P1", "Curie^Marie"), patient("P2", longName)}}});
    ASSERT_TRUE(peer.ready());
    Recorder events;
    OperationOutcome o = run(Op::Patients, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.listed, 2);
    ASSERT_EQ(events.added.size(), 2u);
    // The comparison is exact down to the trailing blanks, so a changed column width shows up
    // here.
    EXPECT_EQ(events.added[0],
              std::make_pair(0, std::string("P1               Curie^Marie                   "
                                            "             ")));
    // A value too long for its field is kept whole in the row.
    EXPECT_EQ(events.added[1].first, 1);
    // The 70 letters overrun the name column and push the blank rest of the row to the right;
    // nothing is cut.
    EXPECT_EQ(events.added[1].second, "P2               " + longName + std::string(13, ' '));
}

// Shows the two phases of a listing: the study search reports both rows without modalities, then
// one series search for each study completes its row. A listener must expect studyChanged() for an
// index that studyAdded() has already given it.
TEST(RunEvents, StudyRowsGetTheirModalitiesAfterTheirSeriesSearch) {
    ServerScript script;
    script.find = {{"STUDY", {study("1.2.3"), study("1.2.4")}},
                   {"SERIES", {series("CT"), series("MR")}}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    Recorder events;
    OperationOutcome o = run(Op::Studies, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.statusLine, "2 studies");
    const std::string bare = "ACC              1                20240101     ";
    ASSERT_EQ(events.added.size(), 2u);
    EXPECT_EQ(events.added[1], std::make_pair(1, bare));
    // One change for each study, although each series search brings two matches: a row is reported
    // when its search is over, not per match.
    ASSERT_EQ(events.changed.size(), 2u);
    EXPECT_EQ(events.changed[0], std::make_pair(0, bare + " CT MR"));
    EXPECT_EQ(events.changed[1], std::make_pair(1, bare + " CT MR"));
}

TEST(RunEvents, MoveProgressFollowsEachResponse) {
    ServerScript script;
    // Fields are status, remaining, completed, failed and warning. The counts add up to 3 in each
    // step: 2+1, then 1+1+1, then 2+1 with nothing remaining.
    script.move = {{0xFF00, 2, 1, 0, 0}, {0xFF00, 1, 1, 1, 0}, {0x0000, 0, 2, 1, 0}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    Recorder events;
    OperationOutcome o = run(Op::Move, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    // The final response is reported as progress too, hence three events and not two.
    ASSERT_EQ(events.progress.size(), 3u);
    EXPECT_EQ(events.progress[0].remaining, 2u);
    EXPECT_EQ(events.progress[1].failed, 1u);
    EXPECT_EQ(events.progress[2].completed, 2u);
    EXPECT_EQ(o.move.completed, 2u);
    // A success status, but one sub-operation failed: worth a look.
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Success) << o.statusLine;
    EXPECT_TRUE(o.warning);
}

// Stop: one C-CANCEL naming the running request, the rows so far kept, the
// association released after the final response (the server ends cleanly).
TEST(RunStop, AStopCancelsTheRunningRequestOnceAndKeepsTheRows) {
    // Far more than the stop needs: at 50 ms apiece the full list would take about 2.5 seconds, so
    // the cancel has time to arrive while the search runs.
    std::vector<ScriptedResponse> many;
    for (int i = 0; i < 50; i++) {
        std::string id = "P"; // appended: a sum trips a false -Wrestrict of GCC 12 at -O3
        id += std::to_string(i);
        many.push_back(patient(id));
    }
    ServerScript script;
    script.find = {{"PATIENT", many}};
    // The server waits this long before it looks for a cancel and answers. After the third row the
    // client therefore has 50 ms to cancel before a fourth match is sent; with no delay more
    // matches could already be on their way.
    script.delayMilliseconds = 50;
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    Recorder events;
    events.stopAfterRows = 3;
    // run() would throw its list away, and this test checks the list itself and the printed
    // output, so it calls the search directly.
    List list;
    PatientRecord k = keys("", "");
    OperationOutcome o;
    apptest::Output out = capture(
        [&] { o = runPatientSearch(server(peer.port(), "ANY"), k, &list.handle, &events); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Stopped);
    EXPECT_EQ(o.listed, 3);
    EXPECT_EQ(o.statusLine, "Stopped: 3 patients received before the stop; the list is incomplete");
    EXPECT_EQ(list.handle->count, 3);
    EXPECT_EQ(occurrences(out.out, "Find operation cancelled\n"), 1u);
    const std::string log = peer.log();
    // 18 is the length of "C-FIND message ID ", so atoi() starts at the number. Comparing it with
    // the whole list of cancelled IDs checks two things at once: that there was one cancel, and
    // that it named this request.
    int requested = atoi(log.c_str() + log.find("C-FIND message ID ") + 18);
    EXPECT_EQ(peer.cancels(), std::vector<int>{requested}) << log;
    // The server writes this when a cancel reaches it outside a running request; cancels() does
    // not count such lines.
    EXPECT_EQ(log.find("late C-CANCEL"), std::string::npos) << log;
}

// The stop is heard while the first response is still awaited, not only
// when one arrives.
TEST(RunStop, AStopWhileAResponseIsAwaitedCancelsAtOnce) {
    ServerScript script;
    script.find = {{"PATIENT", {patient("P1"), patient("P2")}}};
    script.delayMilliseconds = 1000;
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    // Says no on the first poll and yes from the second on, so the stop does not depend on a row
    // having arrived. It replaces the counting rule of Recorder.
    struct StopSoon : Recorder {
        int polls = 0;
        bool stopRequested() override { return ++polls > 1; }
    } events;
    OperationOutcome o = run(Op::Patients, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Stopped);
    // The server looks for a cancel before it sends the first match, so P1 is never sent.
    EXPECT_EQ(o.listed, 0);
    EXPECT_EQ(peer.cancels().size(), 1u) << peer.log();
}

TEST(RunStop, AStopDuringAListingLeavesTheLaterStudiesWithoutSeriesSearches) {
    ServerScript script;
    script.find = {{"STUDY", {study("1.2.3"), study("1.2.4"), study("1.2.5")}},
                   {"SERIES", {series("CT")}}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    // The first changed row means that the series search of study 1 is over, so the stop falls
    // before the search for study 2.
    struct StopAfterFirstSeries : Recorder {
        bool stopRequested() override { return !changed.empty(); }
    } events;
    OperationOutcome o = run(Op::Studies, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Stopped);
    EXPECT_EQ(o.statusLine, "Stopped: 3 studies received before the stop; the list is incomplete");
    EXPECT_EQ(events.changed.size(), 1u);
    // One STUDY search and one SERIES search. A full listing of three studies would make four
    // requests: 1 + 3.
    EXPECT_EQ(occurrences(peer.log(), "C-FIND message ID"), 2u) << peer.log();
}

TEST(RunStop, AStopDuringAMoveCancelsIt) {
    ServerScript script;
    // Four sub-operations in all. The stop comes after the first step, with 3 remaining and 1
    // completed; the server repeats those counts in its cancelled response, and the 3 remaining
    // become "3 not sent".
    script.move = {
        {0xFF00, 3, 1, 0, 0}, {0xFF00, 2, 2, 0, 0}, {0xFF00, 1, 3, 0, 0}, {0x0000, 0, 4, 0, 0}};
    script.delayMilliseconds = 50; // the cancel arrives while the move runs
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    Recorder events;
    events.stopAfterProgress = 1;
    OperationOutcome o = run(Op::Move, server(peer.port(), "ANY"), &events);
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Stopped);
    EXPECT_EQ(o.statusLine, "Move to DEST stopped: 1 completed, 0 failed, 0 warnings, 3 not sent");
    EXPECT_EQ(peer.cancels().size(), 1u) << peer.log();
}

TEST(RunCounts, ThousandsAreGroupedAndOneIsSingular) {
    // Digits are grouped by three from the right with a blank between, so 1204 becomes "1 204" and
    // 100 has nothing to group. 0 takes the plural.
    EXPECT_EQ(countOf(1, "patient", "patients"), "1 patient");
    EXPECT_EQ(countOf(0, "patient", "patients"), "0 patients");
    EXPECT_EQ(countOf(1204, "patient", "patients"), "1 204 patients");
    EXPECT_EQ(groupedCount(1234567), "1 234 567");
    EXPECT_EQ(groupedCount(100), "100");
}

} // namespace
