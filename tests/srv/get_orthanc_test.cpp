// Retrieve from Orthanc: a C-GET of a study by our requestor, and a C-MOVE
// of it into our C-STORE acceptor. Each instance that arrives is compared
// with the file Orthanc hands out over its REST API for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/common/requestor.h"
#include "qr_client.h"
#include "store_data.h"
#include "store_server.h"
#include "support/command.h"
#include "support/orthanc.h"

using namespace srvtest;

namespace {

class OrthancRetrieve : public ::testing::Test {
  protected:
    // Runs once for the suite. Our acceptor is created before Orthanc starts, since its port is
    // part of Orthanc's settings, and the images are sent with storescu after Orthanc is up. A
    // missing program leaves ready_ false and the tests skip.
    static void SetUpTestSuite() {
        for (const char* program : {"Orthanc", "storescu", "curl"})
            if (!ldtest::haveProgram(program)) return;
        dir_ = ldtest::makeTempDir("srv-orthanc-get");
        std::string in = dir_ + "/in";
        ::mkdir(in.c_str(), 0700);
        received_ = dir_ + "/moved";
        ::mkdir(received_.c_str(), 0700);
        std::vector<std::string> store{"storescu", "-aec", "ORTHANC", "127.0.0.1", ""};
        int n = 0;
        for (const char* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}) {
            ImageSpec spec;
            spec.sopUID = kUIDRoot + "60." + std::to_string(++n);
            spec.syntax = syntax;
            // Kept in the order written. Both tests walk this list to find the received file and
            // the REST copy of each instance.
            sops_.push_back(spec.sopUID);
            store.push_back(in + "/" + spec.sopUID + ".dcm");
            ASSERT_TRUE(writeImage(store.back(), spec));
        }
        server_ = new StoreServer(received_);
        // The three flags let a peer find, move and get without being listed with those rights.
        // DicomModalities ties the title LOOKUP_DESK to our acceptor's address, which is how
        // Orthanc resolves the destination of the C-MOVE.
        std::string settings = "\"DicomAlwaysAllowFind\": true, \"DicomAlwaysAllowMove\": true, "
                               "\"DicomAlwaysAllowGet\": true, "
                               "\"DicomModalities\": {\"me\": [\"LOOKUP_DESK\", \"127.0.0.1\", ";
        settings.append(std::to_string(server_->port())).append("]}");
        ready_ = orthanc_.start(dir_, "LDTEST", settings);
        http_ = orthanc_.httpPort;
        // With the programs installed, a server that does not start is a failure and not a reason
        // to skip, so its log is shown.
        ASSERT_TRUE(ready_) << ldtest::readFile(orthanc_.log);
        // Elements 0 to 3 are the program, -aec, the title and the host. Element 4 is the port,
        // known only now, and the files follow from element 5.
        store[4] = std::to_string(orthanc_.port);
        ldtest::CommandResult stored = ldtest::runCommand(store, {"TCP_NODELAY=1"});
        ASSERT_EQ(stored.exitCode, 0) << stored.err;
    }
    static void TearDownTestSuite() {
        // Orthanc is a client of the acceptor during a C-MOVE, so it is stopped before the
        // acceptor is deleted.
        orthanc_.stop();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "Orthanc not available";
        COND_PopCondition(1);
    }

    // The file Orthanc serves for the instance, through its REST API.
    static Bytes restFile(const std::string& sopUID) {
        std::string base = "http://127.0.0.1:" + std::to_string(http_);
        // The lookup takes the bare UID as the POST body and answers with JSON that holds
        // Orthanc's own identifier, which the /instances path needs in place of the SOP instance
        // UID.
        ldtest::CommandResult found =
            ldtest::runCommand({"curl", "-s", "-X", "POST", base + "/tools/lookup", "-d", sopUID});
        size_t at = found.out.find("\"ID\"");
        // An unknown instance gives empty bytes. GetDeliversTheStudysInstancesAsOrthancKeepsThem
        // asserts that this did not happen before it compares.
        if (at == std::string::npos) return {};
        // Finds the value without a JSON parser. For "ID" : "ab-12" the search goes from the key
        // to the colon, then to the next quote, and open is one past it, at the a. The text up to
        // the closing quote is the id. With several matches the first one is used.
        size_t open = found.out.find('"', found.out.find(':', at)) + 1;
        std::string id = found.out.substr(open, found.out.find('"', open) - open);
        // The id is part of the name, so the download for one instance does not overwrite
        // another's.
        std::string file = dir_ + "/rest-" + id + ".dcm";
        ldtest::runCommand({"curl", "-s", "-o", file, base + "/instances/" + id + "/file"});
        return readBytes(file);
    }

    static inline std::string dir_, received_;
    static inline std::vector<std::string> sops_;
    static inline ldtest::Orthanc orthanc_;
    static inline int http_ = 0;
    static inline StoreServer* server_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(OrthancRetrieve, GetDeliversTheStudysInstancesAsOrthancKeepsThem) {
    std::string out = ldtest::makeTempDir("srv-orthanc-get-out");
    // A context in explicit little endian first and one in implicit only, for
    // each class: Orthanc picks the one that needs no conversion.
    ldpeer::Requestor requestor;
    // The list of transfer syntaxes ends with a null pointer.
    const char* const implicitOnly[] = {"1.2.840.10008.1.2", nullptr};
    ASSERT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, nullptr, requestor.params()),
              SRV_NORMAL);
    // Adds a second set of contexts to the first. Both calls must come before open(), which sends
    // the proposals.
    ASSERT_EQ(SRV_RequestStorageClasses(nullptr, DUL_ROLE_SCP, implicitOnly, requestor.params()),
              SRV_NORMAL);
    ldpeer::Endpoint peer;
    peer.port = orthanc_.port;
    peer.calledTitle = "ORTHANC";
    peer.callingTitle = "LOOKUP_DESK";
    ASSERT_EQ(requestor.open(peer, {kPatientGet}), ldpeer::Opened::accepted);
    DCM_Object query = studyKeys();
    MSG_CGetRq rq = getRequest(kPatientGet, query);
    Retrieval kept(out);
    MSG_CGetRsp last{};
    EXPECT_EQ(SRV_CGetRequest(requestor.association(), requestor.params(), &rq, &last,
                              noteGetResponse, &kept, keepInstance, &kept, out.c_str()),
              SRV_NORMAL);
    DCM_CloseObject(&query);
    EXPECT_TRUE(requestor.release());
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS);
    // Two images were stored, so two completed sub-operations are expected. The count follows
    // sops_ if images are added.
    EXPECT_EQ(last.completedSubOperations, sops_.size());
    ASSERT_EQ(kept.kept.size(), sops_.size()) << ldtest::readFile(orthanc_.log);
    for (const std::string& sop : sops_) {
        Bytes got = readBytes(out + "/" + sop + ".dcm");
        Bytes rest = restFile(sop);
        ASSERT_FALSE(rest.empty()) << sop;
        // Orthanc sends what it keeps in the syntax it keeps: the same data set bytes.
        EXPECT_STREQ(metaOf(got).transferSyntax, metaOf(rest).transferSyntax);
        // Compares the data set without the file meta information, which is written by whoever
        // creates the file and may differ between our copy and Orthanc's.
        EXPECT_EQ(dataSetOf(got), dataSetOf(rest)) << sop;
    }
    EXPECT_TRUE(stackTexts().empty());
}

TEST_F(OrthancRetrieve, MoveIntoOurAcceptorDeliversTheSameInstances) {
    Client client(orthanc_.port, "ORTHANC", {kPatientMove});
    ASSERT_NE(client.association, nullptr);
    DCM_Object query = studyKeys();
    // The destination must be the title registered in DicomModalities. The instances then reach
    // server_, which puts them in received_.
    MSG_CMoveRq rq = ldpeer::moveRequest(kPatientMove, "LOOKUP_DESK", query);
    MoveLog log;
    MSG_CMoveRsp last{};
    // This association carries the request and the progress responses. The instances do not pass
    // through it, so no storage callback is given.
    EXPECT_EQ(SRV_CMoveRequest(&client.association, &client.params, &rq, &last, collectProgress,
                               &log, nullptr),
              SRV_NORMAL);
    DCM_CloseObject(&query);
    EXPECT_EQ(last.status, MSG_DIMSE_SUCCESS) << ldtest::readFile(orthanc_.log);
    EXPECT_EQ(last.completedSubOperations, sops_.size());
    for (const std::string& sop : sops_) {
        Bytes got = readBytes(received_ + "/" + sop + ".dcm");
        Bytes rest = restFile(sop);
        // Reports a missing file by its UID before the comparisons, where two empty results would
        // otherwise count as equal.
        ASSERT_FALSE(got.empty()) << sop;
        EXPECT_STREQ(metaOf(got).transferSyntax, metaOf(rest).transferSyntax);
        EXPECT_EQ(dataSetOf(got), dataSetOf(rest)) << sop;
    }
}

} // namespace
