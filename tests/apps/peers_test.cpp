// Against real servers: Verify on each kind of server, study searches
// compared with DCMTK's findscu -S on the same keys, and the faster study
// listing (Orthanc answers Modalities in Study, dcmqrscp does not).
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/lookup_desk/query_run.h"
#include "apps/qr_peer.h"
#include "support/command.h"
#include "support/process.h"
#include "support/script_peer.h"

namespace {

using apptest::capture;
using apptest::keys;
using apptest::List;
using apptest::occurrences;
using apptest::Output;
using apptest::server;
using apptest::WithOptions;

// Both servers are loaded with the same instances, so differences between their answers come from
// the servers and not from the data. They are started once and shared by all tests here.
class AgainstPeers : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        orthanc_ = new apptest::OrthancPeer;
        qr_ = new apptest::QrPeer;
        if (!orthanc_->start(apptest::searchInstances())) skip_ = orthanc_->why();
        // The second server is started only if the first one came up, so skip_ keeps the first
        // reason. One missing server skips the whole suite, including the cases that need only the
        // other.
        if (skip_.empty() && !qr_->start(apptest::searchInstances())) skip_ = qr_->why();
    }
    static void TearDownTestSuite() {
        delete orthanc_;
        delete qr_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    struct Peer {
        const char* name;
        int port;
        const char* called;
    };
    static std::vector<Peer> peers() {
        // The ports are known only after SetUpTestSuite has started both servers, so the list is
        // built on each call and not as a constant.
        return {{"Orthanc", orthanc_->port, "ORTHANC"}, {"dcmqrscp", qr_->port, "QRSCP"}};
    }

    // Study Instance UIDs findscu -S finds with the keys (and the return keys
    // our study search sends).
    static std::multiset<std::string> findscu(const Peer& p, std::vector<std::string> keys) {
        // The keys come in by value because the return keys are appended to them. -S selects the
        // Study Root model, and -v makes findscu log the responses that are parsed below.
        std::vector<std::string> args{
            "findscu", "-v", "-S", "-aec", p.called, "127.0.0.1", std::to_string(p.port)};
        // Apart from the level, these keys have no value: they restrict nothing and only ask the
        // server to return the attribute.
        for (const char* k : {"QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientID",
                              "PatientName", "StudyID", "StudyDescription"})
            keys.push_back(k);
        for (const std::string& k : keys) {
            args.push_back("-k");
            args.push_back(k);
        }
        ldtest::CommandResult r = ldtest::runCommand(args, {"TCP_NODELAY=1"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::multiset<std::string> uids;
        // Both streams are joined, so it does not matter to which of them findscu writes its log.
        const std::string log = r.out + r.err;
        const std::string tag = "(0020,000d) UI [";
        for (size_t at = log.find("Find Response:"); at != std::string::npos;
             at = log.find("Find Response:", at + 1)) {
            size_t t = log.find(tag, at);
            size_t next = log.find("Find Response:", at + 1);
            // A UID found beyond the next "Find Response:" belongs to that later response. Without
            // this test, a response lacking a UID would borrow its neighbour's, which would then
            // be counted twice.
            if (t == std::string::npos || (next != std::string::npos && t > next)) continue;
            std::string uid = log.substr(t + tag.size(), log.find(']', t) - t - tag.size());
            // DICOM pads UIDs of odd length with a zero byte. Any padding is stripped so that the
            // text equals the UID held in our records.
            while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0'))
                uid.pop_back();
            uids.insert(uid);
        }
        return uids;
    }

    static inline apptest::OrthancPeer* orthanc_ = nullptr;
    static inline apptest::QrPeer* qr_ = nullptr;
    static inline std::string skip_;
};

std::string root(int study) {
    return "1.2.826.0.1.3680043.9.7.1." + std::to_string(study);
}

TEST_F(AgainstPeers, VerifySaysHowFastEachServerAnsweredOrWhyNot) {
    const std::string dir = ldtest::makeTempDir("verify");
    const int demoPort = ldtest::freePort();
    pid_t demo = ldtest::spawnProcess({std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server",
                                       "--port", std::to_string(demoPort)},
                                      dir, dir + "/demo.log");
    // The child needs time before it listens; an echo sent at once could be refused. If the port
    // never opens, the server's log is shown as the reason.
    ASSERT_TRUE(ldtest::waitForPort(demoPort, demo)) << ldtest::readFile(dir + "/demo.log");
    // A-ASSOCIATE-RJ: type 3, length 4, reserved, result 1, source 1, reason 7.
    ldtest::ScriptPeer rejecting({ldtest::readPDU(),
                                  ldtest::sendBytes({0x03, 0, 0, 0, 0, 4, 0, 1, 1, 7}),
                                  ldtest::closeConn()});
    struct Case {
        const char* what;
        int port;
        const char* called;
        const char* text; // null: answered
    } cases[] = {
        {"demo server", demoPort, "DEMO_QR", nullptr},
        {"Orthanc", orthanc_->port, "ORTHANC", nullptr},
        {"dcmqrscp", qr_->port, "QRSCP", nullptr},
        {"rejecting", rejecting.port(), "ANY",
         "Association rejected (permanent, service user): called AE title not recognised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OperationOutcome o;
        Output out = capture([&] { o = runEcho(server(c.port, c.called), nullptr); });
        if (c.text == nullptr) {
            EXPECT_EQ(o.outcomeClass, OutcomeClass::Success) << o.statusLine << out.err;
            // The time varies from run to run, so the expected text is rebuilt from the measured
            // value. The text and the field must agree.
            EXPECT_EQ(o.statusLine,
                      "server answered in " + std::to_string(o.echoMilliseconds) + " ms");
            // Zero is accepted, because a server on the same machine can answer within a
            // millisecond.
            EXPECT_GE(o.echoMilliseconds, 0);
            EXPECT_EQ(o.finalStatus, 0x0000);
            EXPECT_NE(out.out.find("Echo Response"), std::string::npos) << out.out;
            // This is the Verification class UID. The newline makes sure the UID ends there and is
            // not the start of a longer one.
            EXPECT_NE(out.out.find("1.2.840.10008.1.1\n"), std::string::npos);
        } else {
            EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
            // The text spells out the scripted bytes: result 1 is permanent, source 1 the service
            // user and reason 7 the unknown called title.
            EXPECT_EQ(o.statusLine, c.text);
        }
    }
    rejecting.finish();
    ldtest::stopProcess(demo);
}

TEST_F(AgainstPeers, StudySearchesFindWhatFindscuFindsOnTheSameKeys) {
    // The first three keys go into our search, and findscuKeys puts the same question in findscu's
    // form. In the date range case our text has dashes inside the first date, so it must be turned
    // into 20240101-20240229 to match the same studies.
    struct Case {
        const char* what;
        const char* date;
        const char* modality;
        const char* accession;
        std::vector<std::string> findscuKeys;
        std::multiset<std::string> orthanc; // what Orthanc is known to hold
    } cases[] = {
        {"date range",
         "2024-01-01-20240229",
         "",
         "",
         {"StudyDate=20240101-20240229", "ModalitiesInStudy", "AccessionNumber"},
         {root(11), root(12), root(13)}},
        {"modality",
         "",
         "CT",
         "",
         {"StudyDate", "ModalitiesInStudy=CT", "AccessionNumber"},
         {root(11), root(13), root(16)}},
        {"accession",
         "",
         "",
         "ACC14",
         {"StudyDate", "ModalitiesInStudy", "AccessionNumber=ACC14"},
         {root(14)}},
        {"from a date on, and a modality",
         "20240201-",
         "MR",
         "",
         {"StudyDate=20240201-", "ModalitiesInStudy=MR", "AccessionNumber"},
         {root(12), root(15)}},
    };
    for (const Peer& p : peers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.what);
            // Zeroing leaves the keys that a case does not use as empty strings, which match every
            // study.
            StudyKeys k{};
            snprintf(k.studyDate, sizeof k.studyDate, "%s", c.date);
            snprintf(k.modality, sizeof k.modality, "%s", c.modality);
            snprintf(k.accessionNumber, sizeof k.accessionNumber, "%s", c.accession);
            List matches;
            OperationOutcome o;
            capture(
                [&] { o = runStudySearch(server(p.port, p.called), k, &matches.handle, nullptr); });
            EXPECT_EQ(o.outcomeClass, OutcomeClass::Success) << o.statusLine;
            // A multiset is used on both sides, so a study listed twice by only one of the clients
            // shows as a difference.
            std::multiset<std::string> ours;
            for (auto* m : matches.records<StudyMatch>())
                ours.insert(m->study.studyInstanceUID);
            EXPECT_EQ(ours, findscu(p, c.findscuKeys));
            // Agreement with findscu alone would also hold if both clients found nothing, so for
            // Orthanc the studies are checked against a fixed list too.
            if (std::string(p.name) == "Orthanc") {
                EXPECT_EQ(ours, c.orthanc);
            }
        }
    }
}

TEST_F(AgainstPeers, FasterListingIsOneFindWhereTheServerTellsModalitiesInStudy) {
    WithOptions fast(QueryOptions{QueryModel::Automatic, true, ""});
    for (const Peer& p : peers()) {
        SCOPED_TRACE(p.name);
        List studies;
        OperationOutcome o;
        Output out = capture([&] {
            o = runStudyListing(server(p.port, p.called), keys("SP1", ""), &studies.handle,
                                nullptr);
        });
        // Both servers must end with the same status line, whichever way the modalities were
        // obtained.
        EXPECT_EQ(o.statusLine, "2 studies");
        std::set<std::string> rows;
        for (auto* s : studies.records<StudyRecord>()) {
            char row[LD_STUDY_ROW_SIZE];
            formatStudyRow(s, 1, row);
            rows.insert(row);
        }
        const bool orthanc = std::string(p.name) == "Orthanc";
        // One C-FIND from Orthanc: no series search at all. dcmqrscp does not
        // return Modalities in Study, so the series are asked as before.
        // (dcmqrscp: two series finds, four matches and two final responses.)
        EXPECT_EQ(occurrences(out.out, "Query Level: SERIES"), orthanc ? 0u : 6u);
        const std::string first = "ACC11            S11              20240105      ";
        const std::string second = "ACC12            S12              20240210      ";
        // Modalities in Study names each modality once, so the three series of the first study
        // show as "CT SR". Asking the series gives one entry for each of them, "CT CT SR". The
        // second study has a single MR series and looks the same both ways.
        const std::set<std::string> told{first + "CT SR", second + "MR"};
        const std::set<std::string> series{first + "CT CT SR", second + "MR"};
        EXPECT_EQ(rows, orthanc ? told : series);
    }
}

} // namespace
