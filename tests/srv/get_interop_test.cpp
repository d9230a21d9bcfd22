// C-GET against DCMTK: our requestor retrieves a study from dcmqrscp (all
// of it, and with sub-operations that our side refuses), and getscu
// retrieves from our acceptor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "qr_data.h"
#include "store_data.h"
#include "store_server.h"
#include "support/command.h"
#include "support/process.h"

using namespace srvtest;

namespace {

// DCMTK tools that talk over the network or read results go through here. The variable is for
// their sockets, so short DIMSE messages are not held back waiting for more data.
ldtest::CommandResult runTool(const std::vector<std::string>& argv) {
    return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
}

class GetInterop : public ::testing::Test {
  protected:
    // Runs once for the suite. A missing program returns early with ready_ still false, which
    // turns the tests into skips. The order matters: images are written and indexed before
    // dcmqrscp starts on that storage, and our acceptor exists before the configuration that names
    // its port is written.
    static void SetUpTestSuite() {
        for (const char* program : {"dcmqrscp", "dcmqridx", "getscu", "dcmdump"})
            if (!ldtest::haveProgram(program)) return;
        dir_ = ldtest::makeTempDir("get-interop");
        std::string storage = dir_ + "/QRSCP";
        ::mkdir(storage.c_str(), 0700);
        std::vector<std::string> index{"dcmqridx", storage};
        // One study of three CT images, one in each uncompressed syntax.
        int n = 0;
        for (const char* syntax :
             {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}) {
            ImageSpec spec;
            // The counter gives the UIDs suffixes 40.1, 40.2 and 40.3. Distinct UIDs keep the
            // three files apart, since the file name is the UID plus ".dcm".
            spec.sopUID = kUIDRoot + "40." + std::to_string(++n);
            spec.syntax = syntax;
            files_.push_back(storage + "/" + spec.sopUID + ".dcm");
            ASSERT_TRUE(writeImage(files_.back(), spec));
            index.push_back(files_.back());
        }
        ldtest::CommandResult indexed = ldtest::runCommand(index);
        ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
        moved_ = dir_ + "/moved";
        ::mkdir(moved_.c_str(), 0700);
        // Must be listening before the configuration is written below, because mover_->port() goes
        // into it as the address of the C-MOVE destination.
        mover_ = new StoreServer(moved_);
        qrPort_ = ldtest::freePort();
        // DESTAE is our acceptor.
        writeQRConfig(dir_ + "/dcmqrscp.cfg", qrPort_, storage, mover_->port());
        qr_ = ldtest::spawnProcess({"dcmqrscp", "-c", dir_ + "/dcmqrscp.cfg"}, dir_,
                                   dir_ + "/dcmqrscp.log");
        // dcmqrscp needs a moment to open its port, and a test that connected earlier would be
        // refused. On failure the server's log is the useful evidence, so it goes into the
        // message.
        ASSERT_TRUE(ldtest::waitForPort(qrPort_, qr_)) << ldtest::readFile(dir_ + "/dcmqrscp.log");
        // Set last, so a fatal assertion above, which returns from this function, leaves it false.
        ready_ = true;
    }
    static void TearDownTestSuite() {
        // The server goes first, as it may still hold connections to the acceptor. When setup
        // returned early mover_ is null and deleting it does nothing.
        ldtest::stopProcess(qr_);
        delete mover_;
        mover_ = nullptr;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "DCMTK peers not available";
        // Empties the condition stack, so that a check for an empty stack at the end of a test
        // sees just what that test pushed.
        COND_PopCondition(1);
        out_ = ldtest::makeTempDir("get-interop-out");
    }

    // A study-level C-GET of the study on dcmqrscp; the last response in *last.
    CONDITION getStudy(Retrieval& r, MSG_CGetRsp* last) {
        ldpeer::Requestor requestor;
        // In a C-GET the instances arrive on the association that we opened, so we have to propose
        // the storage classes with ourselves as SCP. This has to precede open(), which negotiates
        // what is in params().
        EXPECT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, nullptr, requestor.params()),
                  SRV_NORMAL);
        ldpeer::Endpoint peer;
        peer.port = qrPort_;
        peer.calledTitle = "QRSCP";
        peer.callingTitle = "LDGET";
        if (requestor.open(peer, {kPatientGet}) != ldpeer::Opened::accepted)
            return SRV_REQUEST_FAILED;
        DCM_Object query = studyKeys();
        MSG_CGetRq rq = getRequest(kPatientGet, query);
        // The same Retrieval is the context of both callbacks: noteGetResponse records the
        // responses in it and keepInstance the instances.
        CONDITION cond = SRV_CGetRequest(requestor.association(), requestor.params(), &rq, last,
                                         noteGetResponse, &r, keepInstance, &r, out_.c_str());
        DCM_CloseObject(&query);
        // A clean release also shows that nothing unread was left on the association after the
        // final response.
        EXPECT_TRUE(requestor.release());
        return cond;
    }

    static inline std::string dir_, moved_;
    static inline StoreServer* mover_ = nullptr;
    // Full paths of the source images, in the order written. The tests compare what they receive
    // against these, and GetscuRetrievesFromOurAcceptor serves them itself.
    static inline std::vector<std::string> files_;
    static inline int qrPort_ = 0;
    static inline pid_t qr_ = -1;
    static inline bool ready_ = false;
    // A fresh directory for each test, unlike the static members, so file counts are not disturbed
    // by earlier retrievals.
    std::string out_;
};

TEST_F(GetInterop, OurRequestorRetrievesAStudyFromDcmqrscp) {
    Retrieval r(out_);
    MSG_CGetRsp last{};
    ASSERT_EQ(getStudy(r, &last), SRV_NORMAL) << ldtest::readFile(dir_ + "/dcmqrscp.log");
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    // One sub-operation for each of the three syntaxes, so an image whose syntax could not be
    // agreed on would show up here.
    EXPECT_EQ(last.completedSubOperations, 3);
    EXPECT_EQ(last.failedSubOperations, 0);
    ASSERT_EQ(r.kept.size(), 3u);
    for (const std::string& file : files_) {
        // The stored name comes from the SOP instance UID in the source's meta header, so the
        // pairing does not depend on the order of arrival.
        std::string stored = out_ + "/" + metaOf(readBytes(file)).instanceUID + ".dcm";
        ldtest::CommandResult dump = runTool({"dcmdump", "-q", stored});
        EXPECT_EQ(dump.exitCode, 0);
        EXPECT_EQ(dump.err, "") << stored;
        // Compares pixels and not whole files, so differences elsewhere in the two files do not
        // matter here.
        EXPECT_EQ(pixelsOf(stored), pixelsOf(file)) << stored;
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(GetInterop, SubOperationsRefusedHereAreCountedByDcmqrscp) {
    Retrieval r(out_);
    // The second instance offered is turned down. Of three sub-operations that leaves 2 completed
    // and 1 failed, and two files in out_.
    r.refuse = 2;
    MSG_CGetRsp last{};
    ASSERT_EQ(getStudy(r, &last), SRV_NORMAL) << ldtest::readFile(dir_ + "/dcmqrscp.log");
    EXPECT_EQ(last.status, MSG_DIMSE_SUBOPERATIONS_FAILED);
    EXPECT_EQ(last.completedSubOperations, 2);
    EXPECT_EQ(last.failedSubOperations, 1);
    EXPECT_EQ(r.kept.size(), 2u);
    EXPECT_EQ(filesIn(out_).size(), 2u);
    // Every response the server sent reached the callback, the last one too.
    ASSERT_FALSE(r.responses.empty());
    EXPECT_EQ(r.responses.back().status, last.status);
}

TEST_F(GetInterop, MoveFromDcmqrscpIntoOurAcceptor) {
    ldpeer::Requestor requestor;
    ldpeer::Endpoint peer;
    peer.port = qrPort_;
    peer.calledTitle = "QRSCP";
    peer.callingTitle = "LDMOVE";
    // No storage classes are proposed here: the instances travel on a separate association that
    // dcmqrscp opens to the acceptor, and this one carries just the request and its responses.
    ASSERT_EQ(requestor.open(peer, {ldpeer::kPatientRootMove}), ldpeer::Opened::accepted);
    DCM_Object query = studyKeys();
    MSG_CMoveRq rq = ldpeer::moveRequest(ldpeer::kPatientRootMove, "DESTAE", query);
    MSG_CMoveRsp last{};
    // The callback has nothing to record and returns SRV_NORMAL so that the move runs on. The
    // outcome is judged from last and from the files in moved_.
    EXPECT_EQ(SRV_CMoveRequest(
                  requestor.association(), requestor.params(), &rq, &last,
                  [](MSG_CMoveRq*, MSG_CMoveRsp*, int, const char*, const char*, void*) {
                      return SRV_NORMAL;
                  },
                  nullptr, nullptr),
              SRV_NORMAL);
    DCM_CloseObject(&query);
    EXPECT_TRUE(requestor.release());
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS) << ldtest::readFile(dir_ + "/dcmqrscp.log");
    EXPECT_EQ(last.completedSubOperations, 3);
    for (const std::string& file : files_) {
        std::string stored = moved_ + "/" + metaOf(readBytes(file)).instanceUID + ".dcm";
        ldtest::CommandResult dump = runTool({"dcmdump", "-q", stored});
        EXPECT_EQ(dump.exitCode, 0);
        EXPECT_EQ(dump.err, "") << stored;
        EXPECT_EQ(pixelsOf(stored), pixelsOf(file)) << stored;
    }
}

TEST_F(GetInterop, GetscuRetrievesFromOurAcceptor) {
    StoreServer server(dir_ + "/unused", files_);
    // -P selects the Patient Root model, in which a study-level request also names the patient,
    // hence PatientID next to the study UID.
    ldtest::CommandResult got =
        runTool({"getscu", "-P", "-aec", "LOOKUP_DESK", "-od", out_, "-k",
                 "QueryRetrieveLevel=STUDY", "-k", "PatientID=P1", "-k",
                 "StudyInstanceUID=" + kUIDRoot + "1", "127.0.0.1", std::to_string(server.port())});
    EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
    std::vector<std::string> received = filesIn(out_);
    // The names in out_ are chosen by getscu, so the test checks the number of files and then
    // walks the directory instead of predicting paths.
    ASSERT_EQ(received.size(), files_.size()) << got.out << got.err;
    for (const std::string& name : received) {
        ldtest::CommandResult dump = runTool({"dcmdump", "-q", out_ + "/" + name});
        EXPECT_EQ(dump.err, "") << name;
    }
    // The request and its C-STORE sub-operations share one association. A count of 2 would mean
    // that something connected a second time.
    EXPECT_EQ(server.associations(), 1);
}

} // namespace
