// Against Orthanc: finds and a move from our requestor, with the answers
// Orthanc gives differently from DCMTK (case-insensitive names, computed
// study attributes, 0xC000 for an unknown destination).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "qr_client.h"
#include "qr_data.h"
#include "support/command.h"
#include "support/orthanc.h"

using namespace srvtest;

namespace {

// Both tests share one Orthanc and one storescp, started once for the suite. Setup sets ready_ as
// its last step, so a missing program or a failed start leaves it false and SetUp skips the tests.
class Orthanc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!ldtest::haveProgram("Orthanc") || !ldtest::haveProgram("storescp") ||
            !ldtest::haveProgram("storescu"))
            return;
        dir_ = ldtest::makeTempDir("srv-orthanc");
        dest_ = dir_ + "/dest";
        mkdir(dest_.c_str(), 0700);
        std::vector<std::string> files;
        for (const Instance& in : sampleInstances()) {
            // The number comes from the files already listed, giving im1.dcm to im5.dcm for the
            // five sample instances.
            std::string file = dir_ + "/im" + std::to_string(files.size() + 1) + ".dcm";
            ASSERT_EQ(writeInstance(in, file), DCM_NORMAL);
            files.push_back(file);
        }
        ASSERT_TRUE(storescp_.start({"storescp", "-od", dest_, std::to_string(storescp_.port)},
                                    dir_, "storescp"));
        // A fragment of JSON members, not a whole object. It tells Orthanc where the title DESTAE
        // used by the move test can be reached; the storescp port and the closing brackets are
        // appended next.
        std::string settings = "\"DicomAlwaysAllowFind\": true, \"DicomAlwaysAllowMove\": true, "
                               "\"DicomModalities\": {\"dest\": [\"DESTAE\", \"127.0.0.1\", ";
        settings.append(std::to_string(storescp_.port)).append("]}");
        ASSERT_TRUE(orthanc_.start(dir_, "LDTEST", settings)) << ldtest::readFile(orthanc_.log);
        std::vector<std::string> store{"storescu", "-aec", "ORTHANC", "127.0.0.1",
                                       std::to_string(orthanc_.port)};
        store.insert(store.end(), files.begin(), files.end());
        ldtest::CommandResult stored = ldtest::runCommand(store, {"TCP_NODELAY=1"});
        ASSERT_EQ(stored.exitCode, 0) << stored.err;
        ready_ = true;
    }
    // Also runs after an early return from setup; Peer::stop() does nothing for a process that was
    // never started.
    static void TearDownTestSuite() {
        orthanc_.stop();
        storescp_.stop();
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "Orthanc not available";
        COND_PopCondition(1);
    }
    static inline std::string dir_, dest_;
    static inline Peer storescp_;
    static inline ldtest::Orthanc orthanc_;
    static inline bool ready_ = false;
};

TEST_F(Orthanc, FindsAtPatientAndStudyLevel) {
    Client client(orthanc_.port, "ORTHANC", {kPatientFind});
    ASSERT_NE(client.association, nullptr) << ldtest::readFile(orthanc_.log);
    FindLog patients;
    // The pattern doe* fits DOE^JOHN but not ROE^JANE. P1 has two studies, yet a patient-level
    // query gives one match. The empty Patient ID asks for the value to be returned.
    ASSERT_EQ(
        find(client, {{kLevel, "PATIENT"}, {kPatientName, "doe*"}, {kPatientID, ""}}, &patients),
        SRV_NORMAL);
    ASSERT_EQ(patients.matches.size(), 1u);
    EXPECT_EQ(patients.matches[0][kPatientID], "P1");

    // Orthanc answers a study query without a Patient ID element.
    FindLog studies;
    ASSERT_EQ(find(client, {{kLevel, "STUDY"}, {kStudyUID, ""}, {kStudyDate, ""}}, &studies),
              SRV_NORMAL);
    // The five sample instances belong to three studies, two of P1 and one of P2.
    EXPECT_EQ(studies.matches.size(), 3u);
    EXPECT_EQ(studies.lastStatus, MSG_DIMSE_SUCCESS);
}

TEST_F(Orthanc, MoveReachesStorescpAndUnknownDestinationFails) {
    Client client(orthanc_.port, "ORTHANC", {kPatientMove});
    ASSERT_NE(client.association, nullptr);
    // The directory is shared by the suite, so the test compares counts before and after. The last
    // sample instance is the only image of its study, hence a difference of exactly 1.
    size_t before = filesBelow(dest_);
    MoveLog log;
    MSG_CMoveRsp last{};
    ASSERT_EQ(moveStudy(client, sampleInstances().back(), "DESTAE", &log, &last), SRV_NORMAL);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    EXPECT_EQ(filesBelow(dest_) - before, 1u) << ldtest::readFile(orthanc_.log);

    MoveLog refused;
    // The exchange itself completes, so the call returns SRV_NORMAL; the failure shows only in the
    // status of the final response.
    EXPECT_EQ(moveStudy(client, sampleInstances().back(), "NOWHERE", &refused, &last), SRV_NORMAL);
    EXPECT_EQ(last.status, MSG_DIMSE_UNABLE_TO_PROCESS);
}

} // namespace
