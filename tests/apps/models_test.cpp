// The query models: a server that offers only Study Root is searched there
// (its studies grouped by patient), listed and moved from; either model can
// be forced; a study search across patients with the keys as typed; dates
// checked before anything goes out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/scripted_server.h"
#include "support/process.h"

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::occurrences;
using apptest::Output;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::server;
using apptest::ServerScript;
using apptest::WithOptions;

// The last two components tell these apart: 1 or 2 for Patient Root or Study Root, then 1 or 2 for
// FIND or MOVE. They serve both to script refusals and to check which model a request used.
constexpr const char* PR_FIND = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* PR_MOVE = "1.2.840.10008.5.1.4.1.2.1.2";
constexpr const char* SR_FIND = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* SR_MOVE = "1.2.840.10008.5.1.4.1.2.2.2";

// birth null: no birth date in the response.
ScriptedResponse studyOf(const char* patient, const char* name, const char* uid,
                         const char* birth = "19800101") {
    // A study-level answer that also carries the patient's attributes; without the Patient ID a
    // match cannot be assigned to a patient.
    ScriptedResponse r{0xFF00,
                       {{DCM_MAKETAG(0x0010, 0x0010), name},
                        {DCM_MAKETAG(0x0010, 0x0020), patient},
                        {DCM_MAKETAG(0x0008, 0x0020), "20240101"},
                        {DCM_MAKETAG(0x0008, 0x0050), "ACC"},
                        {DCM_MAKETAG(0x0020, 0x0010), "1"},
                        {DCM_MAKETAG(0x0020, 0x000D), uid}}};
    if (birth != nullptr) r.attributes.push_back({DCM_MAKETAG(0x0010, 0x0030), birth});
    return r;
}

// A server of the Study Root model only: Patient Root contexts refused, or
// (reject) associations that propose them rejected.
ServerScript studyRootOnly(apptest::FindScript find, int associations, bool reject = false) {
    ServerScript s;
    s.find = std::move(find);
    // Each attempt uses up an association, the refused or rejected one included, so a search that
    // falls back needs 2: Patient Root first, then Study Root.
    s.associations = associations;
    // FIND and MOVE are both refused, so a move has to fall back by itself just as a search does.
    s.refuseClasses = {PR_FIND, PR_MOVE};
    s.rejectRefused = reject;
    return s;
}

// Keeps index and row text of each event as copies, to be compared after the operation has
// returned. Patients and study matches share one list, which works because a test that reads it
// runs a single kind of search with the recorder.
struct Recorder : QueryEvents {
    std::vector<std::pair<int, std::string>> added, changed;
    void patientAdded(int index, const PatientRecord&, const char* row) override {
        added.emplace_back(index, row);
    }
    void patientChanged(int index, const PatientRecord&, const char* row) override {
        changed.emplace_back(index, row);
    }
    void studyMatchAdded(int index, const StudyMatch&, const char* row) override {
        added.emplace_back(index, row);
    }
};

// Lists the SOP class of each recorded request in order of arrival. Despite its name, finds()
// holds moves too: the listing and move test below expects SR_MOVE as the last entry.
std::vector<std::string> classes(const ScriptedServer& peer) {
    std::vector<std::string> out;
    for (const auto& f : peer.finds())
        out.push_back(f.sopClass);
    return out;
}

TEST(StudyRoot, APatientSearchFallsBackAndListsTheStudiesGroupedByPatient) {
    // The two ways a server can turn Patient Root down: it accepts the association but not the
    // context, or rejects the association outright. Both must end in the same result.
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "Patient Root rejected" : "Patient Root context refused");
        // P2 stands between the two studies of P1, so grouping has to go by Patient ID and not by
        // neighbouring answers. The fourth match has no Patient ID: it is counted in the status
        // line but makes no patient.
        ScriptedServer peer(studyRootOnly({{"STUDY",
                                            {studyOf("P1", "Doe^Jane", "1.2.1"),
                                             studyOf("P2", "Roe^Rick", "1.2.2", nullptr),
                                             studyOf("P1", "Doe^Jane", "1.2.3"),
                                             {0xFF00, {{DCM_MAKETAG(0x0020, 0x000D), "1.2.4"}}}}}},
                                          2, reject));
        ASSERT_TRUE(peer.ready());
        List patients;
        Recorder events;
        OperationOutcome o;
        Output out = capture([&] {
            o = runPatientSearch(server(peer.port(), "ANY"), keys("", "Do"), &patients.handle,
                                 &events);
        });
        EXPECT_TRUE(peer.finish()) << peer.log();
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Success) << o.statusLine;
        EXPECT_EQ(o.statusLine, "2 patients (Study Root); 1 match not listed (no Patient ID)");
        EXPECT_EQ(o.model, "Study Root");
        auto found = patients.records<PatientRecord>();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_STREQ(found[0]->patientID, "P1");
        // The count is held as text and comes from counting the matches, as the answers carry no
        // such number.
        EXPECT_STREQ(found[0]->numberOfStudies, "2");
        EXPECT_STREQ(found[1]->numberOfStudies, "1");
        EXPECT_TRUE(found[0]->presentFlags & LD_STUDIES_PRESENT);
        // P2 was built with a null birth date, so the flag tells an attribute that was not sent
        // from one that was.
        EXPECT_FALSE(found[1]->presentFlags & LD_BIRTH_DATE_PRESENT) << "no birth date sent";
        const std::string first = "P1               Doe^Jane                       19800101    ";
        ASSERT_EQ(events.added.size(), 2u);
        // The row is announced at the patient's first study and then updated in place: P1 is added
        // at index 0 with "1 study", and its second match changes index 0 to "2 studies". P2 has
        // one study and causes no change event.
        EXPECT_EQ(events.added[0].second, first + " 1 study");
        ASSERT_EQ(events.changed.size(), 1u);
        EXPECT_EQ(events.changed[0], std::make_pair(0, first + " 2 studies"));
        EXPECT_NE(out.out.find("Query/Retrieve model: Study Root (the server refused Patient "
                               "Root)\n"),
                  std::string::npos);
        // One find, at study level under Study Root, with the patient keys.
        auto finds = peer.finds();
        // The refused attempt must not have sent a query.
        ASSERT_EQ(finds.size(), 1u) << peer.log();
        EXPECT_EQ(finds[0].sopClass, SR_FIND);
        EXPECT_EQ(finds[0].keys["0008,0052"], "STUDY");
        // The typed "Do" goes out as a prefix match here as well, though the level is STUDY.
        EXPECT_EQ(finds[0].keys["0010,0010"], "Do*");
        // The study UID has to be among the keys for the answers to return it.
        EXPECT_EQ(finds[0].keys.count("0020,000d"), 1u);
    }
}

TEST(StudyRoot, TheListingAndTheMoveWorkThereAsUnderPatientRoot) {
    // Four associations: the listing and the move each try Patient Root, are rejected and try
    // again with Study Root. The study find and the series find share the listing's second
    // association. The move does not take over what the listing found out.
    ServerScript script = studyRootOnly(
        {{"STUDY", {studyOf("P1", "Doe^Jane", "1.2.1")}},
         {"SERIES",
          {{0xFF00,
            {{DCM_MAKETAG(0x0020, 0x000E), "1.2.1.1"}, {DCM_MAKETAG(0x0008, 0x0060), "CT"}}}}}},
        4, true);
    // First a pending answer with one image done and one left, then success with two completed.
    // The final status line reports the counts of the last answer, not a sum of both.
    script.move = {{0xFF00, 1, 1, 0, 0}, {0x0000, 0, 2, 0, 0}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    List studies;
    PatientRecord patient = keys("P1", "");
    OperationOutcome listing, move;
    Output out = capture([&] {
        listing = runStudyListing(server(peer.port(), "ANY"), patient, &studies.handle, nullptr);
        // Needs the listing to have run first, as its first record is the study to move; at(0)
        // throws if the listing found nothing.
        move = runStudyMove(server(peer.port(), "ANY"), "DEST", patient,
                            *studies.records<StudyRecord>().at(0), nullptr);
    });
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(listing.statusLine, "1 study (Study Root)");
    // The study answer has no modalities, so CT can only have come from the series find.
    EXPECT_EQ(studies.records<StudyRecord>()[0]->modalities[0], std::string("CT"));
    EXPECT_EQ(move.statusLine, "Move to DEST finished: 2 completed, 0 failed, 0 warnings");
    EXPECT_EQ(move.model, "Study Root");
    EXPECT_EQ(classes(peer), (std::vector<std::string>{SR_FIND, SR_FIND, SR_MOVE}));
    auto finds = peer.finds();
    EXPECT_EQ(finds[1].keys["0008,0052"], "SERIES");
    // The series find is bound to the study by the UID that the study find returned.
    EXPECT_EQ(finds[1].keys["0020,000d"], "1.2.1");
    // Each Patient Root request was rejected, as the console shows.
    EXPECT_EQ(occurrences(out.err, "Association Rejected\n"), 2u) << out.err;
}

TEST(StudyRoot, EitherModelCanBeForced) {
    {
        // Patient Root chosen on a server without it: said so, nothing else tried.
        WithOptions patientRoot(QueryModel::PatientRoot);
        // A single association is scripted: with the model forced there is no second attempt to
        // serve.
        ScriptedServer peer(studyRootOnly({}, 1));
        ASSERT_TRUE(peer.ready());
        List patients;
        OperationOutcome o;
        capture([&] {
            o = runPatientSearch(server(peer.port(), "ANY"), keys("", ""), &patients.handle,
                                 nullptr);
        });
        EXPECT_TRUE(peer.finish()) << peer.log();
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
        // The status line gives both the server's reason and the setting that kept Study Root from
        // being tried, so the user can tell a refusal from a choice.
        EXPECT_EQ(o.statusLine,
                  "The server accepted the association but not Patient Root Query/Retrieve FIND "
                  "(abstract syntax not supported); the Patient Root model is set, so Study Root "
                  "was not tried");
    }
    {
        // Study Root chosen on a server of both: asked there at once.
        WithOptions studyRoot(QueryModel::StudyRoot);
        // This server refuses nothing, so Study Root can only be the result of the setting. The
        // single SR_FIND shows that Patient Root was not asked first.
        ScriptedServer peer(ServerScript{{{"STUDY", {studyOf("P1", "Doe^Jane", "1.2.1")}}}});
        ASSERT_TRUE(peer.ready());
        List patients;
        OperationOutcome o;
        Output out = capture([&] {
            o = runPatientSearch(server(peer.port(), "ANY"), keys("", ""), &patients.handle,
                                 nullptr);
        });
        EXPECT_TRUE(peer.finish()) << peer.log();
        EXPECT_EQ(o.statusLine, "1 patient (Study Root)");
        EXPECT_EQ(classes(peer), std::vector<std::string>{SR_FIND});
        // rfind with position 0 tests for a prefix: the model line has to come first and, unlike
        // after a fallback, without a remark about a refusal.
        EXPECT_EQ(out.out.rfind("Query/Retrieve model: Study Root\nAssociation accepted", 0), 0u);
    }
}

TEST(StudySearch, KeysGoOutAsTypedAndMatchesListAcrossPatients) {
    ScriptedResponse match{0xFF00,
                           {{DCM_MAKETAG(0x0010, 0x0010), "Doe^Jane"},
                            {DCM_MAKETAG(0x0010, 0x0020), "P1"},
                            {DCM_MAKETAG(0x0008, 0x0020), "20240105"},
                            {DCM_MAKETAG(0x0008, 0x0050), "ACC11"},
                            {DCM_MAKETAG(0x0008, 0x0061), "CT\\SR"},
                            {DCM_MAKETAG(0x0008, 0x1030), "CT CHEST"},
                            {DCM_MAKETAG(0x0020, 0x1208), "3"},
                            {DCM_MAKETAG(0x0020, 0x000D), "1.2.11"}}};
    // Has just a Patient ID and a study UID, to show how absent attributes appear in the flags and
    // in the row.
    ScriptedResponse bare{
        0xFF00, {{DCM_MAKETAG(0x0010, 0x0020), "P2"}, {DCM_MAKETAG(0x0020, 0x000D), "1.2.13"}}};
    ScriptedServer peer(ServerScript{{{"STUDY", {match, bare}}}});
    ASSERT_TRUE(peer.ready());
    // Zeroed, so the keys not set below go out empty and merely ask for the value.
    StudyKeys k{};
    // The first date is typed with dashes and the second without; the key sent below has neither
    // kind of dash except the one between the two dates.
    snprintf(k.studyDate, sizeof k.studyDate, "2024-01-01-20240131");
    snprintf(k.modality, sizeof k.modality, "CT");
    snprintf(k.accessionNumber, sizeof k.accessionNumber, "ACC1*");
    snprintf(k.studyDescription, sizeof k.studyDescription, "CT*");
    snprintf(k.referringPhysician, sizeof k.referringPhysician, "House^*");
    List matches;
    Recorder events;
    OperationOutcome o;
    capture([&] { o = runStudySearch(server(peer.port(), "ANY"), k, &matches.handle, &events); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    EXPECT_EQ(o.statusLine, "2 studies (Study Root)");
    auto finds = peer.finds();
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].sopClass, SR_FIND) << "across patients is Study Root's";
    // Keys with a value restrict the search, the empty ones request a column. Wildcards go out
    // just as typed and none is added: the patient name is empty here, whereas a patient search
    // turns an empty name into "*".
    std::map<std::string, std::string> expected = {{"0008,0020", "20240101-20240131"},
                                                   {"0008,0050", "ACC1*"},
                                                   {"0008,0052", "STUDY"},
                                                   {"0008,0061", "CT"},
                                                   {"0008,0090", "House^*"},
                                                   {"0008,1030", "CT*"},
                                                   {"0010,0010", ""},
                                                   {"0010,0020", ""},
                                                   {"0020,000d", ""},
                                                   {"0020,0010", ""},
                                                   {"0020,1208", ""}};
    EXPECT_EQ(finds[0].keys, expected);
    auto found = matches.records<StudyMatch>();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_STREQ(found[0]->patientID, "P1");
    EXPECT_STREQ(found[0]->study.studyInstanceUID, "1.2.11");
    // The flags cover the optional columns and are compared exactly. The second match has a
    // Patient ID and a study UID and still scores 0.
    EXPECT_EQ(found[0]->presentFlags,
              LD_DESCRIPTION_PRESENT | LD_MODALITIES_PRESENT | LD_STUDY_INSTANCES_PRESENT);
    EXPECT_EQ(found[1]->presentFlags, 0u);
    ASSERT_EQ(events.added.size(), 2u);
    // Modalities are joined with a blank in place of the backslash, and the instance count is
    // right-aligned in front of the description.
    EXPECT_EQ(events.added[0].second, "P1               Doe^Jane                       20240105   "
                                      "ACC11            CT SR           3  CT CHEST");
    // 2 + 93 = 95 characters, the position where the description starts in the row above, so
    // missing values do not shift the columns.
    EXPECT_EQ(events.added[1].second, "P2" + std::string(93, ' ')) << "every column kept";
}

// A date that is no date is refused before anything is sent; one typed
// with dashes goes out as DICOM writes it.
TEST(DateKeys, TypedDatesAreNormalisedOrRefused) {
    // The accepted forms are a date with or without dashes, blanks around it, and ranges that may
    // be open at either end. Refused are days that do not exist (2023 is no leap year, 2024 is),
    // other notations, wildcards, a lone dash and a range that runs backwards. An empty field is
    // accepted and gives an empty key.
    struct Case {
        const char* typed;
        const char* key; // null: refused
    } cases[] = {
        {"", ""},
        {"19411115", "19411115"},
        {"1941-11-15", "19411115"},
        {" 1941-11-15 ", "19411115"},
        {"20240101-20240131", "20240101-20240131"},
        {"2024-01-01-2024-01-31", "20240101-20240131"},
        {"20240101-", "20240101-"},
        {"-2024-01-31", "-20240131"},
        {"20240229", "20240229"},
        {"20230229", nullptr},
        {"1941-13-01", nullptr},
        {"19411100", nullptr},
        {"15.11.1941", nullptr},
        {"1941111", nullptr},
        {"-", nullptr},
        {"20240131-20240101", nullptr},
        {"2024*", nullptr},
    };
    for (const Case& c : cases) {
        std::string key, why;
        bool ok = dateKey(c.typed, &key, &why);
        // Compares acceptance for both kinds of case; the key is looked at only after success, the
        // reason only after a refusal.
        EXPECT_EQ(ok, c.key != nullptr) << c.typed;
        if (ok) {
            EXPECT_EQ(key, c.key) << c.typed;
        } else {
            // The reason must quote the text exactly as typed, so the user recognises the field's
            // content in it.
            EXPECT_NE(why.find(std::string("\"") + c.typed), std::string::npos) << why;
        }
    }
    // 2024-03-05 at noon: presets end today and reach back.
    tm t{};
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. With tm_isdst at
    // -1 mktime works out daylight saving itself, and noon keeps an hour's shift from changing the
    // day.
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 12, t.tm_isdst = -1;
    const time_t now = mktime(&t);
    EXPECT_EQ(datePreset(DatePreset::Today, now).from, "20240305");
    EXPECT_EQ(datePreset(DatePreset::Yesterday, now).to, "20240304");
    // Today counts as one of the seven days: six days back from 5 March, across 29 February, is 28
    // February. In the same way the 30-day preset goes back 29 days, to 5 February.
    EXPECT_EQ(datePreset(DatePreset::Last7Days, now).from, "20240228");
    EXPECT_EQ(datePreset(DatePreset::Last30Days, now).from, "20240205");
    EXPECT_EQ(datePreset(DatePreset::Last30Days, now).to, "20240305");
}

TEST(DateKeys, ABirthDateGoesOutNormalisedAndAStudyDateThatIsNoneIsNeverSent) {
    // The server answers with no matches, because only the request it receives matters here.
    ScriptedServer peer(ServerScript{{{"PATIENT", {}}}});
    ASSERT_TRUE(peer.ready());
    PatientRecord k = keys("", "");
    snprintf(k.birthDate, sizeof k.birthDate, "1941-11-15");
    List patients;
    capture([&] { runPatientSearch(server(peer.port(), "ANY"), k, &patients.handle, nullptr); });
    EXPECT_TRUE(peer.finish()) << peer.log();
    ASSERT_EQ(peer.finds().size(), 1u);
    EXPECT_EQ(peer.finds()[0].keys["0010,0030"], "19411115");

    // Refused before a connection is tried: no server listens there.
    const ServerSettings nowhere = server(ldtest::freePort(), "ANY");
    snprintf(k.birthDate, sizeof k.birthDate, "1941-13-01");
    OperationOutcome o;
    Output out = capture([&] { o = runPatientSearch(nowhere, k, &patients.handle, nullptr); });
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
    EXPECT_EQ(o.statusLine, "Birth date \"1941-13-01\" is not a date: type YYYYMMDD or "
                            "YYYY-MM-DD, or a range FROM-TO");
    // The reason is all that reaches stderr; a line from a failed connection would break the
    // equality.
    EXPECT_EQ(out.err, o.statusLine + "\n");
    StudyKeys sk{};
    // The same check guards the study search, and only the field's name at the start of the
    // message differs. A word such as "yesterday" is no date when typed, although a preset exists
    // for that day.
    snprintf(sk.studyDate, sizeof sk.studyDate, "yesterday");
    o = runStudySearch(nowhere, sk, &patients.handle, nullptr);
    EXPECT_EQ(o.statusLine, "Study date \"yesterday\" is not a date: type YYYYMMDD or "
                            "YYYY-MM-DD, or a range FROM-TO");
}

} // namespace
