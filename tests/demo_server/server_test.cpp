// The demo server as its users meet it: a program on a loopback port,
// asked by DCMTK's tools and by our requestor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_test_util.h"
#include "support/command.h"
#include "support/process.h"

namespace {

constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);

bool haveDcmtk() {
    for (const char* p : {"echoscu", "findscu", "movescu"})
        if (!ldtest::haveProgram(p)) return false;
    return true;
}

class DemoServer : public testing::Test {
  protected:
    void SetUp() override {
        port_ = ldtest::freePort();
        archivePort_ = ldtest::freePort(); // nothing listens there unless a test starts it
        dir_ = ldtest::makeTempDir("demo_server");
        log_ = dir_ + "/server.log";
        pid_ = ldtest::spawnProcess({std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server",
                                     "--port", std::to_string(port_), "--dest",
                                     "ARCHIVE=127.0.0.1:" + std::to_string(archivePort_)},
                                    dir_, log_);
        ASSERT_TRUE(ldtest::waitForPort(port_, pid_)) << log();
    }
    void TearDown() override { ldtest::stopProcess(pid_); }

    std::string log() const { return ldtest::readFile(log_); }
    size_t logLines(const std::string& text) const {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
    ldtest::CommandResult dcmtk(std::vector<std::string> argv) const {
        argv.insert(argv.begin() + 1, {"-aec", "DEMO_QR"});
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_)});
        return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
    }
    ldtest::CommandResult findscu(std::vector<std::string> options) const {
        std::vector<std::string> argv{"findscu", "-v", "-P"};
        argv.insert(argv.end(), options.begin(), options.end());
        return dcmtk(argv);
    }
    ldpeer::Endpoint endpoint() const {
        ldpeer::Endpoint e;
        e.port = port_;
        e.calledTitle = "DEMO_QR";
        return e;
    }

    int port_ = 0, archivePort_ = 0;
    pid_t pid_ = -1;
    std::string dir_, log_;
};

TEST_F(DemoServer, AnswersEchoscuAndFindscu) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    ldtest::CommandResult echo = dcmtk({"echoscu"});
    EXPECT_EQ(echo.exitCode, 0) << echo.err << log();

    ldtest::CommandResult r =
        findscu({"-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientName=cu*", "-k", "PatientID"});
    EXPECT_EQ(r.exitCode, 0) << r.err << log();
    EXPECT_NE(r.err.find("[DEMO001 ]"), std::string::npos) << r.err;
    EXPECT_EQ(logLines("C-FIND at PATIENT level: 1 matches"), 1u) << log();
}

TEST_F(DemoServer, ACancelFromFindscuLeavesTheAssociationInStep) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    // The cancel comes after the first match: in time or after the final
    // response, depending on how fast the matches went out; both are fine.
    ldtest::CommandResult r =
        findscu({"--cancel", "1", "-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientName"});
    EXPECT_EQ(r.exitCode, 0) << r.err << log();
    EXPECT_EQ(logLines("Association from FINDSCU released"), 1u) << log();
    EXPECT_EQ(logLines("Association from FINDSCU aborted"), 0u) << log();
}

TEST_F(DemoServer, ARequestWithoutAKnownLevelIsAnsweredWithAFailure) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    struct Case {
        std::vector<std::string> argv;
        const char* status;
        const char* comment;
    };
    const Case cases[] = {
        {{"findscu", "-d", "-P", "-k", "QueryRetrieveLevel=WORKLIST", "-k", "PatientName"},
         "0xc000",
         "Unknown Query/Retrieve Level"},
        {{"findscu", "-d", "-P", "-k", "PatientName"}, "0xa900", "Missing Query/Retrieve Level"},
        {{"movescu", "-d", "-P", "-aem", "DEMO_DEST", "-k", "StudyInstanceUID=1.2"},
         "0xa900",
         "Missing Query/Retrieve Level"},
    };
    for (const Case& c : cases) {
        ldtest::CommandResult r = dcmtk(c.argv);
        const std::string& said = r.err + r.out;
        EXPECT_NE(said.find(std::string("DIMSE Status                  : ") + c.status),
                  std::string::npos)
            << c.argv[0] << said;
        EXPECT_NE(said.find(c.comment), std::string::npos) << said;
        // Answered and released: nobody waited for a response that never came.
        EXPECT_EQ(said.find("Peer aborted"), std::string::npos) << said;
    }
    EXPECT_EQ(logLines(" released"), 3u) << log();
}

TEST_F(DemoServer, ServesASecondClientWhileTheFirstIsOpen) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    ldpeer::Requestor first;
    ASSERT_EQ(first.open(endpoint(), {ldpeer::kVerification}), ldpeer::Opened::accepted) << log();
    ldtest::CommandResult r =
        findscu({"-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientID=DEMO004"});
    EXPECT_EQ(r.exitCode, 0) << r.err << log();
    EXPECT_NE(r.err.find("[DEMO004 ]"), std::string::npos) << r.err;
    EXPECT_TRUE(ldpeer::echo(first));
    EXPECT_TRUE(first.release());
}

MSG_CMoveRsp move(ldpeer::Requestor& r, const char* destination, const char* studyUID) {
    CONDITION cond = 0;
    MSG_CMoveRsp last = peertest::move(
        r, destination, {{ldpeer::kQueryLevel, "STUDY"}, {kStudyUID, studyUID}}, &cond);
    EXPECT_EQ(cond, SRV_NORMAL);
    return last;
}

TEST_F(DemoServer, MovesOnlyToDestinationsOfItsTable) {
    ldpeer::Requestor r;
    ASSERT_EQ(r.open(endpoint(), {ldpeer::kPatientRootMove}), ldpeer::Opened::accepted) << log();
    const char* study = "2.25.170141183460469231731687303715884105727.1.1.1"; // CT CT PR: 7
    // DEMO_DEST is the server's own sink; nothing listens for ARCHIVE.
    MSG_CMoveRsp last = move(r, "DEMO_DEST", study);
    EXPECT_EQ(last.status, 0x0000);
    EXPECT_EQ(last.completedSubOperations, 7);
    EXPECT_EQ(last.failedSubOperations, 0);
    EXPECT_EQ(last.conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT, 0u);

    last = move(r, "ARCHIVE", study);
    EXPECT_EQ(last.status, 0xA702); // out of resources: unable to perform sub-operations
    EXPECT_EQ(last.completedSubOperations, 0);
    EXPECT_EQ(last.failedSubOperations, 7);
    EXPECT_EQ(
        std::string(last.errorComment)
            .rfind("Cannot send to ARCHIVE (127.0.0.1:" + std::to_string(archivePort_) + ")", 0),
        0u)
        << last.errorComment;

    last = move(r, "NOWHERE", study);
    EXPECT_EQ(last.status, 0xA801); // move destination unknown
    EXPECT_STREQ(last.errorComment, "Move destination unknown: NOWHERE");
    EXPECT_TRUE(r.release());
    EXPECT_EQ(logLines("to NOWHERE: unknown destination, refused"), 1u) << log();

    if (!haveDcmtk()) return;
    ldtest::CommandResult mv =
        dcmtk({"movescu", "-P", "-aem", "NOWHERE", "-k", "QueryRetrieveLevel=STUDY", "-k",
               std::string("StudyInstanceUID=") + study});
    EXPECT_NE(mv.err.find("MoveDestinationUnknown"), std::string::npos) << mv.err;
}

TEST_F(DemoServer, ListensOnLoopbackOnlyAndSaysSo) {
    EXPECT_EQ(log().rfind(
                  "demo_server listening on 127.0.0.1:" + std::to_string(port_) + " as DEMO_QR", 0),
              0u)
        << log();
    EXPECT_FALSE(peertest::connects("127.0.0.2", port_));
}

TEST_F(DemoServer, RefusesAnotherCalledTitle) {
    ldpeer::Requestor r;
    ldpeer::Endpoint e = endpoint();
    e.calledTitle = "SOMEONE_ELSE";
    EXPECT_EQ(r.open(e, {ldpeer::kVerification}), ldpeer::Opened::rejected);
    EXPECT_EQ(r.params()->rejectReason, 7); // called AE title not recognised
    COND_PopCondition(1);
}

} // namespace
