// The demo server as its users meet it: a program on a loopback port,
// asked by DCMTK's tools and by our requestor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_test_util.h"
#include "srv/store_data.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/process.h"

namespace {

// Starts the real demo server for each test and talks to it over loopback, with DCMTK's
// command-line tools and with the project's own requestor. The fixture picks ports, launches the
// server with a log in a fresh directory and stops it afterwards. Tests judge the server by exit
// codes, by the responses the tools print, by the files that arrive and by what the log says.
// ARCHIVE is in the server's destination table from the start, but answers only in tests that run
// startArchive. The TLS test stands apart because it needs a server started with other options.
constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);

const std::string kRoot = "2.25.170141183460469231731687303715884105727";
const std::string kStudy111 = kRoot + ".1.1.1"; // DEMO001's first study: CT CT PR, 7 instances

// All six tools or none: if one is missing, the tests that ask here skip their DCMTK part, even if
// they would not need that tool.
bool haveDcmtk() {
    for (const char* p : {"echoscu", "findscu", "movescu", "getscu", "storescp", "dcmdump"})
        if (!ldtest::haveProgram(p)) return false;
    return true;
}

// Each test gets its own server process and its own log, which is what makes exact counts of log
// messages possible.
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
        // Tests may connect at once, because setup ends only when the port answers; otherwise the
        // log is shown.
        ASSERT_TRUE(ldtest::waitForPort(port_, pid_)) << log();
    }
    void TearDown() override { ldtest::stopProcess(pid_); }

    std::string log() const { return ldtest::readFile(log_); }
    // Counts occurrences of the text, not lines, so a message that repeats the text within one
    // line counts twice. The log is read afresh at each call.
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
    // Adds -v because the tests read the matches from what findscu prints, and -P for the patient
    // root model.
    ldtest::CommandResult findscu(std::vector<std::string> options) const {
        std::vector<std::string> argv{"findscu", "-v", "-P"};
        argv.insert(argv.end(), options.begin(), options.end());
        return dcmtk(argv);
    }
    // storescp as ARCHIVE, writing into dir; a negotiation profile when given.
    pid_t startArchive(const std::string& dir, const std::string& profile = "") const {
        std::vector<std::string> argv{"storescp", "-od", dir};
        if (!profile.empty()) {
            const std::string cfg = dir_ + "/archive.cfg";
            std::FILE* f = std::fopen(cfg.c_str(), "w");
            std::fputs(profile.c_str(), f);
            // Closed before storescp starts, so the whole profile is on disk when it is read.
            std::fclose(f);
            // The last word selects the profile by name, so a text passed in must define one
            // called Archive.
            argv.insert(argv.end(), {"-xf", cfg, "Archive"});
        }
        argv.push_back(std::to_string(archivePort_));
        pid_t pid = ldtest::spawnProcess(argv, dir_, dir_ + "/archive.log");
        // Recorded without stopping, since the function returns a value; the caller receives the
        // pid either way and has to stop the process.
        EXPECT_TRUE(ldtest::waitForPort(archivePort_, pid))
            << ldtest::readFile(dir_ + "/archive.log");
        return pid;
    }
    // The host is left at the endpoint's default.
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
    // The space inside the brackets is padding: DEMO001 has seven characters and values have even
    // length.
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
    // One orderly release and no abort show that both sides still agreed on the protocol,
    // whichever way the race went.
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
    // These run the tools with -d instead of going through findscu, because the numeric status
    // appears in the debug output. An unknown level and a missing one have different codes, and a
    // move without a level gets the same answer as a query without one.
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
        // Both streams are joined, so it does not matter which one a tool writes to. Binding the
        // temporary to a const reference keeps it alive for the rest of the round.
        const std::string& said = r.err + r.out;
        EXPECT_NE(said.find(std::string("DIMSE Status                  : ") + c.status),
                  std::string::npos)
            << c.argv[0] << said;
        EXPECT_NE(said.find(c.comment), std::string::npos) << said;
        // Answered and released: nobody waited for a response that never came.
        EXPECT_EQ(said.find("Peer aborted"), std::string::npos) << said;
    }
    // One release for each of the three cases.
    EXPECT_EQ(logLines(" released"), 3u) << log();
}

TEST_F(DemoServer, ServesASecondClientWhileTheFirstIsOpen) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    ldpeer::Requestor first;
    // This association stays open while findscu runs from start to end; a server that took one
    // client at a time would leave the tool waiting.
    ASSERT_EQ(first.open(endpoint(), {ldpeer::kVerification}), ldpeer::Opened::accepted) << log();
    ldtest::CommandResult r =
        findscu({"-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientID=DEMO004"});
    EXPECT_EQ(r.exitCode, 0) << r.err << log();
    EXPECT_NE(r.err.find("[DEMO004 ]"), std::string::npos) << r.err;
    // The first association must still work after the second has come and gone.
    EXPECT_TRUE(ldpeer::echo(first));
    EXPECT_TRUE(first.release());
}

// Moves one study and returns the final response. The call itself has to succeed even when the
// move fails, because a failure is reported in the status of the response and not in the
// condition.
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
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(last.completedSubOperations, 7);
    EXPECT_EQ(last.failedSubOperations, 0);
    // The comment field is optional, and its bit must be clear when there is nothing to complain
    // about.
    EXPECT_EQ(last.conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT, 0u);

    // The title is in the table but its port is closed, so all seven instances count as failed.
    last = move(r, "ARCHIVE", study);
    EXPECT_EQ(last.status, MSG_DIMSE_OUT_OF_RESOURCES_SUBOPERATIONS);
    EXPECT_EQ(last.completedSubOperations, 0);
    EXPECT_EQ(last.failedSubOperations, 7);
    // rfind with position 0 matches only at the start, so a result of 0 means the comment begins
    // with these words; what follows is left open.
    EXPECT_EQ(
        std::string(last.errorComment)
            .rfind("Cannot send to ARCHIVE (127.0.0.1:" + std::to_string(archivePort_) + ")", 0),
        0u)
        << last.errorComment;

    // A title outside the table is refused as such. All three moves share one association, so
    // neither failure may end it.
    last = move(r, "NOWHERE", study);
    EXPECT_EQ(last.status, MSG_DIMSE_MOVE_DESTINATION_UNKNOWN);
    EXPECT_STREQ(last.errorComment, "Move destination unknown: NOWHERE");
    EXPECT_TRUE(r.release());
    // Checked before movescu repeats the request below, which would raise the count.
    EXPECT_EQ(logLines("to NOWHERE: unknown destination, refused"), 1u) << log();

    if (!haveDcmtk()) return;
    ldtest::CommandResult mv =
        dcmtk({"movescu", "-P", "-aem", "NOWHERE", "-k", "QueryRetrieveLevel=STUDY", "-k",
               std::string("StudyInstanceUID=") + study});
    EXPECT_NE(mv.err.find("MoveDestinationUnknown"), std::string::npos) << mv.err;
}

// What a DCMTK retrieve tool printed (with -d) of its final response.
struct Final {
    // Stays empty, and the counts stay at -1, when the output has no such line, so missing output
    // cannot pass for a success with zero failures.
    std::string status;
    int completed = -1, failed = -1;
};

// Searches from the end because the progress responses print the same label before the final one.
// atoi skips the blanks after the colon.
int lastCount(const std::string& said, const std::string& label) {
    size_t at = said.rfind(label);
    if (at == std::string::npos) return -1;
    at = said.find(':', at);
    return std::atoi(said.c_str() + at + 1);
}

Final finalOf(const std::string& said) {
    Final f;
    const std::string label = "DIMSE Status                  : ";
    size_t at = said.rfind(label);
    // Takes six characters, the length of a status such as 0x0000.
    if (at != std::string::npos) f.status = said.substr(at + label.size(), 6);
    f.completed = lastCount(said, "Completed Suboperations");
    f.failed = lastCount(said, "Failed Suboperations");
    return f;
}

// dcmdump's verdict on each file in dir: empty when every one was read
// without a word on standard error.
std::string dumpErrors(const std::string& dir) {
    std::string errors;
    // Goes through all files and gathers every complaint, so one failing run names each bad file.
    for (const std::string& name : srvtest::filesIn(dir)) {
        ldtest::CommandResult r = ldtest::runCommand({"dcmdump", "-q", dir + "/" + name});
        if (r.exitCode != 0 || !r.err.empty())
            errors += name + ": exit " + std::to_string(r.exitCode) + " " + r.err;
    }
    return errors;
}

TEST_F(DemoServer, MovescuAndGetscuReceiveWhatEachLevelSelects) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    const std::string archive = ldtest::makeTempDir("demo_archive");
    // One storescp serves all the cases; its directory is emptied between them.
    pid_t storescp = startArchive(archive);
    // The keys narrow the selection step by step, and each level also names the levels above it,
    // from a whole patient down to one instance.
    struct Case {
        std::vector<std::string> keys;
        size_t instances;
    } cases[] = {
        {{"QueryRetrieveLevel=PATIENT", "PatientID=DEMO003"}, 5}, // CR, then MG x 4
        {{"QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudy111}, 7},
        {{"QueryRetrieveLevel=SERIES", "StudyInstanceUID=" + kStudy111,
          "SeriesInstanceUID=" + kRoot + ".2.1.1.1"},
         3},
        {{"QueryRetrieveLevel=IMAGE", "StudyInstanceUID=" + kStudy111,
          "SeriesInstanceUID=" + kRoot + ".2.1.1.2", "SOPInstanceUID=" + kRoot + ".3.1.1.2.2"},
         1},
    };
    for (const Case& c : cases) {
        for (const char* tool : {"movescu", "getscu"}) {
            SCOPED_TRACE(std::string(tool) + " " + c.keys[0]);
            // Compared as a string, because comparing two character pointers would compare
            // addresses.
            const bool move = tool == std::string("movescu");
            // movescu has the server send to storescp, so files appear in the archive; getscu
            // receives them itself and gets a new directory each time.
            const std::string into = move ? archive : ldtest::makeTempDir("demo_get");
            // Removes what earlier rounds left, so the file count below belongs to this retrieval
            // alone. The names are collected before the first file is deleted.
            for (const std::string& name : srvtest::filesIn(archive))
                std::remove((archive + "/" + name).c_str());
            std::vector<std::string> argv{tool, "-d", "-P"};
            if (move)
                argv.insert(argv.end(), {"-aem", "ARCHIVE"});
            else
                argv.insert(argv.end(), {"-od", into});
            for (const std::string& k : c.keys)
                argv.insert(argv.end(), {"-k", k});
            ldtest::CommandResult r = dcmtk(argv);
            const Final f = finalOf(r.err + r.out);
            EXPECT_EQ(f.status, "0x0000") << r.err << log();
            EXPECT_EQ(f.completed, int(c.instances));
            EXPECT_EQ(f.failed, 0);
            // The tool's own count is checked against the files on disk, so neither is taken on
            // its word.
            EXPECT_EQ(srvtest::filesIn(into).size(), c.instances);
            EXPECT_EQ(dumpErrors(into), "");
        }
    }
    ldtest::stopProcess(storescp);
}

TEST_F(DemoServer, WhatFindscuCountsAndListsIsWhatGetscuReceives) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    ldtest::CommandResult study =
        findscu({"-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + kStudy111, "-k",
                 "NumberOfStudyRelatedInstances"});
    // The count is text of even length, hence 7 and a space.
    EXPECT_NE(study.err.find("(0020,1208) IS [7 ]"), std::string::npos) << study.err;
    ldtest::CommandResult images =
        findscu({"-k", "QueryRetrieveLevel=IMAGE", "-k", "StudyInstanceUID=" + kStudy111, "-k",
                 "SOPInstanceUID", "-k", "SOPClassUID"});
    const std::string dir = ldtest::makeTempDir("demo_get");
    ldtest::CommandResult get = dcmtk({"getscu", "-P", "-od", dir, "-k", "QueryRetrieveLevel=STUDY",
                                       "-k", "StudyInstanceUID=" + kStudy111});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    // getscu names each file <modality prefix>.<SOP Instance UID>.
    std::vector<std::string> received = srvtest::filesIn(dir);
    // The names below are checked one way, received against listed; the fixed count catches an
    // instance that did not arrive.
    ASSERT_EQ(received.size(), 7u);
    for (const std::string& name : received) {
        // Cuts at the first dot, which ends the prefix. The later dots belong to the UID.
        const std::string uid = name.substr(name.find('.') + 1);
        // The closing bracket belongs to the search text, so a UID that merely begins with this
        // one does not match.
        EXPECT_NE(images.err.find("(0008,0018) UI [" + uid + "]"), std::string::npos)
            << uid << images.err;
    }
}

TEST_F(DemoServer, AMoveToADestinationRefusingAClassWarnsAndListsWhatFailed) {
    if (!haveDcmtk()) GTEST_SKIP() << "DCMTK tools not installed";
    const std::string archive = ldtest::makeTempDir("demo_archive");
    // The profile accepts verification and CT storage. The study's third series, a presentation
    // state, finds no accepted context, while the two CT series do.
    pid_t storescp = startArchive(archive, R"([[TransferSyntaxes]]
[Uncompressed]
TransferSyntax1 = LocalEndianExplicit
TransferSyntax2 = LittleEndianImplicit
[[PresentationContexts]]
[CTOnly]
PresentationContext1 = VerificationSOPClass\Uncompressed
PresentationContext2 = CTImageStorage\Uncompressed
[[Profiles]]
[Archive]
PresentationContexts = CTOnly
)");
    ldtest::CommandResult r =
        dcmtk({"movescu", "-d", "-P", "-aem", "ARCHIVE", "-k", "QueryRetrieveLevel=STUDY", "-k",
               "StudyInstanceUID=" + kStudy111});
    const std::string said = r.err + r.out;
    const Final f = finalOf(said);
    // A warning, not a failure, because part of the study arrived: 6 completed and 1 failed make
    // the 7 instances of the study.
    EXPECT_EQ(f.status, "0xb000") << said;
    EXPECT_EQ(f.completed, 6);
    EXPECT_EQ(f.failed, 1); // the presentation state
    // The failed instance is listed by UID: the first of series 3.
    EXPECT_NE(said.find("[" + kRoot + ".3.1.1.3.1] "), std::string::npos) << said;
    EXPECT_EQ(srvtest::filesIn(archive).size(), 6u);
    EXPECT_EQ(dumpErrors(archive), "");
    ldtest::stopProcess(storescp);
}

TEST_F(DemoServer, AGetCountsAnInstanceOfAClassNotTakenAsFailed) {
    // We take CT only: the study's presentation state cannot come back.
    ldpeer::Requestor r;
    // The list of classes ends with a null pointer.
    const char* const ct[] = {srvtest::kCTImage, nullptr};
    // Must come before open, since the classes are proposed when the association is set up. We ask
    // for the SCP role because in a get the instances come back to us over the same association.
    ASSERT_EQ(SRV_RequestStorageClasses(ct, DUL_ROLE_SCP, nullptr, r.params()), SRV_NORMAL);
    ASSERT_EQ(r.open(endpoint(), {ldpeer::kPatientRootGet}), ldpeer::Opened::accepted) << log();
    srvtest::Retrieval got(ldtest::makeTempDir("demo_get"));
    DCM_ObjectScope keys;
    DCM_CreateObject(keys.handle(), 0);
    ldpeer::setAttributes(keys.handle(), {{ldpeer::kQueryLevel, "STUDY"}, {kStudyUID, kStudy111}});
    MSG_CGetRq rq = ldpeer::getRequest(ldpeer::kPatientRootGet, keys.get());
    MSG_CGetRsp last{};
    // Two callbacks share got as their context, one for the responses and one for the instances
    // stored in its directory.
    EXPECT_EQ(SRV_CGetRequest(r.association(), r.params(), &rq, &last, srvtest::noteGetResponse,
                              &got, srvtest::keepInstance, &got, got.dir.c_str()),
              SRV_NORMAL);
    // The server reports the failed sub-operation in its final status, while the exchange as a
    // whole still ends normally.
    EXPECT_EQ(last.status, MSG_DIMSE_SUBOPERATIONS_FAILED);
    EXPECT_EQ(last.completedSubOperations, 6);
    EXPECT_EQ(last.failedSubOperations, 1);
    // Matches the completed count: what the server calls sent is what was kept here.
    EXPECT_EQ(got.kept.size(), 6u);
    EXPECT_TRUE(r.release());
}

TEST_F(DemoServer, ListensOnLoopbackOnlyAndSaysSo) {
    // The announcement must be the first thing in the log, as position 0 demands.
    EXPECT_EQ(log().rfind(
                  "demo_server listening on 127.0.0.1:" + std::to_string(port_) + " as DEMO_QR", 0),
              0u)
        << log();
    EXPECT_FALSE(peertest::connects("127.0.0.2", port_));
    // So does its own DEMO_DEST sink.
    const std::string l = log(), sink = "DEMO_DEST (127.0.0.1:";
    const size_t at = l.find(sink);
    ASSERT_NE(at, std::string::npos) << l;
    // The number starts right behind the searched text, and atoi stops at the first character that
    // is not a digit.
    const int sinkPort = std::atoi(l.c_str() + at + sink.size());
    EXPECT_TRUE(peertest::connects("127.0.0.1", sinkPort));
    EXPECT_FALSE(peertest::connects("127.0.0.2", sinkPort));
}

TEST_F(DemoServer, RefusesAnotherCalledTitle) {
    ldpeer::Requestor r;
    ldpeer::Endpoint e = endpoint();
    e.calledTitle = "SOMEONE_ELSE";
    EXPECT_EQ(r.open(e, {ldpeer::kVerification}), ldpeer::Opened::rejected);
    // The reason is left in the association parameters, which tells this rejection from others.
    EXPECT_EQ(r.params()->rejectReason, DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED);
    // Drops what the rejected open may have left on the condition stack before the next test.
    COND_PopCondition(1);
}

// Needs no fixture: the server gets certificates on its command line, and one process answers all
// four attempts in turn.
TEST(DemoServerTls, EchoscuOverTlsOnlyAndTheFilesGoTogether) {
    const ldtest::Certificates& certs = ldtest::testCertificates();
    if (!certs.made) GTEST_SKIP() << "no test certificates: " << certs.error;
    if (!ldtest::haveProgram("echoscu")) GTEST_SKIP() << "echoscu not installed";
    const std::string program = std::string(LD_BINARY_DIR) + "/apps/demo_server/demo_server";
    const std::string dir = ldtest::makeTempDir("demo_server_tls"), log = dir + "/server.log";
    // Without its key it does not start at all.
    EXPECT_EQ(ldtest::runCommand({program, "--tls", "--cert", certs("server.pem")}).exitCode, 2);

    const int port = ldtest::freePort();
    // Started without --tls: certificate and key are enough to turn it on, as the log line checked
    // at the end confirms.
    pid_t pid = ldtest::spawnProcess({program, "--port", std::to_string(port), "--cert",
                                      certs("server.pem"), "--key", certs("server.key"), "--ca",
                                      certs("ca.pem"), "--require-client-cert"},
                                     dir, log);
    ASSERT_TRUE(ldtest::waitForPort(port, pid)) << ldtest::readFile(log);
    // Takes the TLS options alone; an empty list makes a plain, unencrypted echo.
    auto echo = [port](std::vector<std::string> tls) {
        std::vector<std::string> argv{"echoscu", "-aec", "DEMO_QR"};
        argv.insert(argv.end(), tls.begin(), tls.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
    };
    ldtest::CommandResult r =
        echo({"+tls", certs("client.key"), certs("client.pem"), "+cf", certs("ca.pem")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Here the client checks the server but shows no certificate of its own, which
    // --require-client-cert does not allow.
    r = echo({"+tla", "+cf", certs("ca.pem")}); // no client certificate
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    // Plain DICOM on the TLS port must fail as well; there is no fallback.
    r = echo({});
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    // The same call as the first one, to show that two failed connections did not bring the server
    // down.
    r = echo({"+tls", certs("client.key"), certs("client.pem"), "+cf", certs("ca.pem")});
    EXPECT_EQ(r.exitCode, 0) << "serves on after the refusals: " << r.out << r.err;
    EXPECT_NE(ldtest::readFile(log).find("DICOM over TLS only, client certificates required"),
              std::string::npos)
        << ldtest::readFile(log);
    ldtest::stopProcess(pid);
}

} // namespace
