// The three operations end to end against DCMTK's dcmqrscp, plus a
// rejecting peer, an unreachable one and refused form texts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_interface.h"
#include "apps/qr_peer.h"
#include "apps/scripted_server.h"
#include "support/process.h"
#include "support/script_peer.h"

using apptest::QrPeer;

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::occurrences;
using apptest::Output;
using apptest::server;

// Message IDs the server answered, in order of first appearance.
std::vector<int> answeredIDs(const std::string& out) {
    // The ID is read by atoi straight after the label, so parsing stops at the first character
    // that is no digit. A find with several matches repeats its ID in each response; the ids
    // vector keeps it once, so responses to 4, 4, 5, 4 give {4, 5}.
    const std::string label = "Message ID Responded To: ";
    std::vector<int> ids;
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        int id = atoi(out.c_str() + at + label.size());
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// One dcmqrscp process serves all tests of this fixture, so they share its stored instances and
// its log. Nothing resets it between tests.
class Operations : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer_ = new QrPeer;
        // A peer that does not start is no failure here: its reason is kept in skip_, and a
        // non-empty skip_ is the only sign SetUp looks at.
        if (!peer_->start(apptest::demoInstances())) skip_ = peer_->why();
    }
    static void TearDownTestSuite() { delete peer_; }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, which is why the bodies use
        // peer_->port without checking it.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static QrPeer* peer_;
    static std::string skip_;
};
QrPeer* Operations::peer_ = nullptr;
std::string Operations::skip_;

TEST_F(Operations, PatientSearchListsMatchesAndPrintsEachResponse) {
    ServerSettings s = server(peer_->port);
    // The key is the bare family name, without a wildcard, and the match expected below is the
    // full "Doe^Jane".
    PatientRecord k = keys("", "Doe");
    List patients;
    int result = 0;
    Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
    // This and the size check below are ASSERTs because found[0] is read afterwards; an EXPECT
    // would carry on and index an empty vector.
    ASSERT_EQ(result, 1) << o.err;
    auto found = patients.records<PatientRecord>();
    ASSERT_EQ(found.size(), 1u) << o.out;
    EXPECT_STREQ(found[0]->patientID, "PAT1");
    EXPECT_STREQ(found[0]->name, "Doe^Jane");
    EXPECT_STREQ(found[0]->birthDate, "19800101");
    // Comparing the masked value with the flag itself, not with zero, holds even for a flag of
    // more than one bit.
    EXPECT_EQ(found[0]->presentFlags & LD_BIRTH_DATE_PRESENT, LD_BIRTH_DATE_PRESENT);

    // rfind with start position 0 can match only at the very beginning, so this checks that the
    // acceptance report is the first thing printed.
    EXPECT_EQ(o.out.rfind("Association accepted, parameters:-------------\n", 0), 0u) << o.out;
    // The UID is the Patient Root FIND class. The three lines are matched as one text, so their
    // order and spacing count too.
    EXPECT_NE(o.out.find("Query Response:     1\nSOP Class:   1.2.840.10008.5.1.4.1.2.1.1\n"
                         "Query Level: PATIENT\n"),
              std::string::npos)
        << o.out;
    // The final response is shown by the callback and once more after the find.
    EXPECT_EQ(occurrences(o.out, "CFind Response"), 3u) << o.out;
    EXPECT_NE(o.out.find("127.0.0.1:" + std::to_string(peer_->port)), std::string::npos);
    // The buffer starts zero-filled and gethostname gets one byte less than its size, so the name
    // stays terminated even when it is cut.
    char host[80] = "";
    gethostname(host, sizeof host - 1);
    // associationParameters is global and still holds the values of the last association after the
    // find returns. The host name is compared by its first 63 characters, the most the calling
    // address is expected to carry.
    EXPECT_EQ(std::string(associationParameters.callingAddress), std::string(host).substr(0, 63));
    EXPECT_EQ(o.err, "");
}

TEST_F(Operations, EmptyKeysListEveryPatient) {
    ServerSettings s = server(peer_->port);
    PatientRecord k = keys("", "");
    List patients;
    capture([&] { findPatients(&s, &k, &patients.handle); });
    // A set makes the comparison independent of the order in which the server answers. It also
    // merges repeated IDs, so this test says nothing about duplicates.
    std::set<std::string> ids;
    for (auto* p : patients.records<PatientRecord>())
        ids.insert(p->patientID);
    EXPECT_EQ(ids, (std::set<std::string>{"PAT1", "PAT2", "PAT3"}));
}

TEST_F(Operations, StudySearchAddsTheFirstTenSeriesModalities) {
    ServerSettings s = server(peer_->port);
    PatientRecord patient = keys("PAT1", "");
    List studies;
    int result = 0;
    Output o = capture([&] { result = findStudies(&s, &patient, &studies.handle); });
    ASSERT_EQ(result, 1) << o.err;
    auto found = studies.records<StudyRecord>();
    ASSERT_EQ(found.size(), 3u) << o.out;
    for (StudyRecord* study : found) {
        // A multiset keeps repeats, because two CT series must show as two entries, while the
        // order in which the series arrive does not matter.
        std::multiset<std::string> shown;
        // Slots without a series hold an empty string and are left out, so a study with one series
        // yields one entry, not ten.
        for (auto& slot : study->modalities)
            if (slot[0] != '\0') shown.insert(slot);
        if (strcmp(study->studyInstanceUID, apptest::STUDY_OF_THREE) == 0) {
            EXPECT_EQ(shown, (std::multiset<std::string>{"CT", "CT", "MR"}));
            EXPECT_STREQ(study->accessionNumber, "ACC1");
            EXPECT_STREQ(study->studyID, "S1");
            EXPECT_STREQ(study->studyDate, "20240101");
        } else if (strcmp(study->studyInstanceUID, apptest::STUDY_OF_TWELVE) == 0) {
            // This study has twelve series but a record has room for ten modalities. Which ten
            // come first depends on the server, so only the number is checked.
            EXPECT_EQ(shown.size(), 10u);
        } else {
            EXPECT_EQ(shown, (std::multiset<std::string>{"XA"}));
        }
    }
    // One association; one study find and three series finds, IDs in a row.
    EXPECT_EQ(occurrences(o.out, "Association accepted"), 1u);
    // Four different IDs are expected: one for the study find and one for the series find of each
    // of the three studies.
    std::vector<int> ids = answeredIDs(o.out);
    ASSERT_EQ(ids.size(), 4u) << o.out;
    // The IDs are compared with the first one and not with fixed numbers, so the test does not
    // depend on where counting starts. If the first is 5, the others must be 6, 7 and 8.
    for (size_t k = 1; k < ids.size(); ++k)
        EXPECT_EQ(ids[k], ids[0] + static_cast<int>(k));
    // The studies give 3, 12 and 1 series matches, and each of the three series finds adds a final
    // response that also names the level: 19 in all. The twelve are all printed although only ten
    // fill slots.
    EXPECT_EQ(occurrences(o.out, "Query Level: SERIES\n"), 3u + 12u + 1u + 3u) << o.out;
}

TEST_F(Operations, StudySearchForAPatientWithoutStudiesSendsOneFind) {
    ServerSettings s = server(peer_->port);
    PatientRecord patient = keys("NOBODY", "");
    List studies;
    int result = 0;
    Output o = capture([&] { result = findStudies(&s, &patient, &studies.handle); });
    // Finding nothing still counts as a successful search. With no study in the list there is
    // nothing to ask series for, so a single message ID appears.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(studies.handle->count, 0);
    EXPECT_EQ(occurrences(o.out, "Association accepted"), 1u);
    EXPECT_EQ(answeredIDs(o.out).size(), 1u) << o.out;
}

TEST_F(Operations, MoveSendsTheStudyAndLaterFindsProposeBothClasses) {
    ServerSettings s = server(peer_->port);
    PatientRecord patient = keys("PAT1", "");
    // Only the Study Instance UID is filled in; the other fields stay zeroed, so the move has to
    // manage with the UID.
    StudyRecord study{};
    snprintf(study.studyInstanceUID, sizeof study.studyInstanceUID, "%s", apptest::STUDY_OF_THREE);
    int result = 0;
    Output o = capture([&] { result = moveStudy(&s, "DESTAE", &patient, &study); });
    ASSERT_EQ(result, 1) << o.err;
    // The files that arrived are counted apart from the response text. The server's own count of
    // completed suboperations alone would not show that the images reached the destination.
    EXPECT_EQ(peer_->receivedFiles(), 3) << peer_->log();
    EXPECT_NE(o.out.find("Move Response"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Completed Suboperations: 3"), std::string::npos) << o.out;

    // This find runs after the move in the same process, to see what the next association proposes
    // once a move has been made.
    PatientRecord k = keys("", "");
    List patients;
    o = capture([&] { findPatients(&s, &k, &patients.handle); });
    EXPECT_EQ(patients.handle->count, 3);
    std::set<int> ids;
    // The list of requested contexts outlives the find in the global parameters. The cast from
    // node to context goes through void* because the types are unrelated to the compiler; it
    // relies on the link fields lying at the start of DUL_PresentationContext.
    for (LST_Node* n = associationParameters.requestedContexts->head; n; n = n->next)
        ids.insert(static_cast<DUL_PresentationContext*>(static_cast<void*>(n))->contextID);
    // DICOM allows only odd presentation context IDs, so two proposed contexts are numbered 1 and
    // 3.
    EXPECT_EQ(ids, (std::set<int>{1, 3}));
}

TEST_F(Operations, MoveToAnUnknownDestinationShowsTheServersRefusal) {
    ServerSettings s = server(peer_->port);
    PatientRecord patient = keys("PAT1", "");
    StudyRecord study{};
    snprintf(study.studyInstanceUID, sizeof study.studyInstanceUID, "%s", apptest::STUDY_OF_THREE);
    int result = 0;
    Output o = capture([&] { result = moveStudy(&s, "NOWHERE", &patient, &study); });
    // The result is 1 despite the refusal: it tells that the exchange ran to its final response,
    // not that images were moved. The refusal shows only in the printed status, where A801 is
    // DICOM's code for an unknown move destination.
    EXPECT_EQ(result, 1);
    EXPECT_NE(o.out.find("a801"), std::string::npos) << o.out;
}

TEST(OperationsRefused, RejectionIsReportedOnStandardError) {
    using namespace ldtest;
    // The Parts' model alone: the automatic one would try Study Root next.
    apptest::WithOptions patientRoot(QueryModel::PatientRoot);
    // A-ASSOCIATE-RJ: type 3, length 4, reserved, result 1, source 1, reason 3.
    ScriptPeer peer({readPDU(), sendBytes({0x03, 0, 0, 0, 0, 4, 0, 1, 1, 3}), closeConn()});
    ServerSettings s = server(peer.port());
    PatientRecord k = keys("", "");
    List patients;
    // Where a failure is expected, result starts at 1, so the 0 checked below must have come from
    // the call.
    int result = 1;
    Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
    EXPECT_TRUE(peer.finish()) << peer.failure();
    EXPECT_EQ(result, 0);
    // The whole of standard error is compared, so a second message for the same rejection would
    // fail the test. The numbers are those in the scripted bytes: 1, 1, 3.
    EXPECT_EQ(o.err, "Association Rejected\n Result:  1 Source  1 Reason  3\n");
    EXPECT_EQ(patients.handle->count, 0);
    CONDITION top;
    char text[8];
    EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), COND_NORMAL); // not left for a later dump

    // What the request carried: the titles from the form, the built-in
    // application context, maximum length and implementation identity.
    ASSERT_EQ(peer.pdus().size(), 1u);
    // Building the string from iterators keeps the zero bytes of the PDU; building it from a C
    // string would stop at the first one.
    const std::string rq(peer.pdus()[0].begin(), peer.pdus()[0].end());
    // The called title starts at byte 10, after type (1), reserved (1), length (4), protocol
    // version (2) and reserved (2). Both titles are padded with spaces to 16 bytes, which makes
    // the 32 compared here.
    EXPECT_EQ(rq.substr(10, 32), "QRSCP           LOOKUP_DESK     ");
    // The explicit length 8 is needed because the maximum length item contains zero bytes. It
    // reads as type 51, a reserved byte, length 4 and the value 0x4000, that is 16384.
    const std::string parts[] = {
        "1.2.840.10008.3.1.1.1",     "1.2.840.10008.5.1.4.1.2.1.1",
        "1.2.840.10008.1.2",         std::string("\x51\0\0\x04\0\0\x40\0", 8),
        "1.2.999.7.2.3.1995.2.11.3", "HOVVKT12MAY2000",
    };
    for (const std::string& part : parts)
        EXPECT_NE(rq.find(part), std::string::npos) << part;
}

TEST(OperationsRefused, AServerNotReachedIsToldOnStandardError) {
    struct Case {
        std::string host, port, complaint;
    };
    // The first case fails when connecting, on a port where nobody listens. The second fails
    // earlier, because its port text is not a number.
    const Case cases[] = {
        {"127.0.0.1", std::to_string(ldtest::freePort()), "Connection refused"},
        {"127.0.0.1", "http", "Illegal service parameter: 127.0.0.1:http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + c.port);
        ServerSettings s = server(0);
        snprintf(s.host, sizeof s.host, "%s", c.host.c_str());
        snprintf(s.port, sizeof s.port, "%s", c.port.c_str());
        PatientRecord k = keys("", "");
        List patients;
        int result = 1;
        Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
        EXPECT_EQ(result, 0);
        // Standard output stays empty, as the acceptance report is printed only once a server has
        // accepted.
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.complaint), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Failed to establish association"), std::string::npos) << o.err;
        CONDITION top;
        char text[8];
        EXPECT_EQ(COND_TopCondition(&top, text, sizeof text), COND_NORMAL); // dumped, not kept
    }
}

TEST(OperationsRefused, TextsTooLongForTheAssociationAreRefusedNotCut) {
    struct Case {
        std::string host, called, destination, complaint;
    };
    // Each case is just over one limit: 58 letters, a colon and a five-digit port make 64
    // characters against 63, and SEVENTEEN_LETTERS has 17 against 16.
    const Case cases[] = {
        {std::string(58, 'h'), "QRSCP", "DEST", "Image server address longer than 63"},
        {"127.0.0.1", "SEVENTEEN_LETTERS", "DEST", "Called AE title longer than 16"},
        {"127.0.0.1", "QRSCP", "SEVENTEEN_LETTERS", "Move destination AE title longer than 16"},
    };
    for (const auto& c : cases) {
        // Nobody listens on this port, so a text that slipped past the length check would end in a
        // connection error and not in the expected complaint.
        ServerSettings s = server(ldtest::freePort(), c.called.c_str());
        snprintf(s.host, sizeof s.host, "%s", c.host.c_str());
        PatientRecord patient = keys("PAT1", "");
        StudyRecord study{};
        int result = 1;
        Output o =
            capture([&] { result = moveStudy(&s, c.destination.c_str(), &patient, &study); });
        EXPECT_EQ(result, 0);
        EXPECT_NE(o.err.find(c.complaint), std::string::npos) << o.err;
    }
}

using apptest::ScriptedResponse;
using apptest::ScriptedServer;

ScriptedResponse patientMatch(const char* id) {
    // FF00 is the pending status, which marks a match with more responses to follow. The two
    // elements are Patient's Name and Patient ID.
    return {0xFF00, {{DCM_MAKETAG(0x0010, 0x0010), "Doe^Jane"}, {DCM_MAKETAG(0x0010, 0x0020), id}}};
}

TEST(OperationsScripted, ServerCancellingOnItsOwnEndsTheFindNormally) {
    // FE00 is the status that ends a cancelled find. The server sends it here although the client
    // never asked to cancel.
    ScriptedServer peer({{"PATIENT", {patientMatch("P1"), patientMatch("P2"), {0xFE00, {}}}}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord k = keys("", "");
    List patients;
    int result = 0;
    Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(patients.handle->count, 2);
    // The cancellation message must stay away, and the two matches received before the status are
    // kept.
    EXPECT_EQ(o.out.find("Find operation cancelled"), std::string::npos);
    EXPECT_EQ(o.err, "");
    // Callback dumps for the two matches and the final status, then the last once more.
    EXPECT_EQ(occurrences(o.out, "CFind Response"), 4u) << o.out;
    // This check has to stand beside the next one: without any "fe00", rfind returns npos, the
    // largest value, and the comparison below would pass.
    EXPECT_NE(o.out.rfind("fe00"), std::string::npos);
    EXPECT_GT(o.out.rfind("fe00"), o.out.rfind("Query Response:"));
}

// A match that cannot be read no longer ends the find: the later ones are
// listed, every response is printed, and the association is released only
// after the final response (the server then ends cleanly).
TEST(OperationsScripted, AnUnreadableMatchIsSkippedAndTheLaterOnesListed) {
    // A Patient ID may have 64 characters, so 65 is the shortest that is too long. Together with
    // the match that has no ID at all, this covers two ways of being unreadable.
    const std::string id65(65, '7');
    ScriptedResponse noID{0xFF00, {{DCM_MAKETAG(0x0010, 0x0010), "Roe^Ann"}}};
    ScriptedServer peer({{"PATIENT",
                          {patientMatch("P1"), patientMatch(id65.c_str()), patientMatch("P3"), noID,
                           patientMatch("P5")}}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord k = keys("", "");
    List patients;
    int result = 0;
    Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(result, 1);
    std::vector<std::string> ids;
    for (auto* p : patients.records<PatientRecord>())
        ids.push_back(p->patientID);
    // A vector is compared, so the readable matches must also keep the order in which the server
    // sent them.
    EXPECT_EQ(ids, (std::vector<std::string>{"P1", "P3", "P5"}));
    // Five matches and the final response give 6; the two skipped matches are printed as well.
    EXPECT_EQ(occurrences(o.out, "Query Response:"), 6u) << o.out;
    EXPECT_EQ(o.err, "");
}

TEST(OperationsScripted, AServerLostMidFindKeepsTheMatchesAndDropsTheAssociation) {
    ScriptedServer peer(
        {{"PATIENT", {patientMatch("P1"), patientMatch("P2"), {apptest::VANISH, {}}}}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord k = keys("", "");
    List patients;
    int result = 0;
    Output o = capture([&] { result = findPatients(&s, &k, &patients.handle); });
    peer.finish();
    // The find reports 1 even though the connection broke: the matches already received stay
    // usable, and the loss is told on standard error.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(patients.handle->count, 2);
    EXPECT_NE(o.err.find("SRV_CFindRequest"), std::string::npos) << o.err;
    // A non-zero argument empties the whole condition stack and not just its top entry, so nothing
    // from this find reaches the next one.
    COND_PopCondition(1); // what the lost connection and its release left

    // The next operation starts afresh on a new association.
    ScriptedServer next({{"PATIENT", {patientMatch("P9")}}});
    ASSERT_TRUE(next.ready());
    s = server(next.port(), "ANY");
    capture([&] { result = findPatients(&s, &k, &patients.handle); });
    EXPECT_TRUE(next.finish()) << next.log();
    // The same list is passed again and is not cleared by the find: two matches from the lost
    // server and P9 make 3.
    EXPECT_EQ(patients.handle->count, 3);
}

TEST(OperationsScripted, OnlyTheFirstTenSeriesResponsesGiveModalities) {
    std::vector<ScriptedResponse> series;
    // std::string("M") + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on "M" + ...
    for (int k = 1; k <= 12; ++k)
        series.push_back({0xFF00,
                          {{DCM_MAKETAG(0x0020, 0x000E), "1.2.3." + std::to_string(k)},
                           {DCM_MAKETAG(0x0008, 0x0060), std::string("M") + std::to_string(k)}}});
    ScriptedResponse study{0xFF00,
                           {{DCM_MAKETAG(0x0008, 0x0020), "20240101"},
                            {DCM_MAKETAG(0x0008, 0x0050), "ACC"},
                            {DCM_MAKETAG(0x0020, 0x0010), "1"},
                            {DCM_MAKETAG(0x0020, 0x000D), "1.2.3"}}};
    // The script has one entry for each expected find, in order: first the study level, then the
    // series of the single study.
    ScriptedServer peer({{"STUDY", {study}}, {"SERIES", series}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord patient = keys("P1", "");
    List studies;
    capture([&] { findStudies(&s, &patient, &studies.handle); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    auto found = studies.records<StudyRecord>();
    ASSERT_EQ(found.size(), 1u);
    // Slot k must hold the modality of response k + 1, so slot 0 has M1 and slot 9 has M10, while
    // M11 and M12 are dropped. Here the order is checked, since the script fixes it.
    for (int k = 0; k < LD_MODALITY_SLOTS; ++k)
        EXPECT_EQ(std::string(found[0]->modalities[k]), std::string("M") + std::to_string(k + 1));
}

TEST(OperationsScripted, ALongModalityIsCutToItsSlot) {
    ScriptedResponse study{0xFF00,
                           {{DCM_MAKETAG(0x0008, 0x0020), "20240101"},
                            {DCM_MAKETAG(0x0008, 0x0050), "ACC"},
                            {DCM_MAKETAG(0x0020, 0x0010), "1"},
                            {DCM_MAKETAG(0x0020, 0x000D), "1.2.3"}}};
    // The modality has 16 characters, the most DICOM allows for a code string, so a valid answer
    // can be longer than a slot.
    ScriptedResponse series{0xFF00,
                            {{DCM_MAKETAG(0x0020, 0x000E), "1.2.3.1"},
                             {DCM_MAKETAG(0x0008, 0x0060), "SIXTEEN_LETTERS_"}}};
    ScriptedServer peer({{"STUDY", {study}}, {"SERIES", {series}}});
    ASSERT_TRUE(peer.ready());
    ServerSettings s = server(peer.port(), "ANY");
    PatientRecord patient = keys("P1", "");
    List studies;
    capture([&] { findStudies(&s, &patient, &studies.handle); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    auto found = studies.records<StudyRecord>();
    ASSERT_EQ(found.size(), 1u);
    // Nine characters remain, followed by the terminating zero. The study is still listed; a long
    // modality is cut and does not make the match unreadable.
    EXPECT_STREQ(found[0]->modalities[0], "SIXTEEN_L");
}

} // namespace
