// The same searches by findscu and by us against Orthanc give the same
// matches: what we list is what a reference client sees.
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

#include "cli_test_util.h"
#include "srv/qr_data.h"
#include "support/orthanc.h"

namespace {

using nlohmann::json;

// The values of one tag in each response findscu printed (-v), request left out.
std::multiset<std::string> findscuValues(const std::string& log, const std::string& tag) {
    // A multiset ignores the order of the responses but keeps repeats, so a record listed twice by
    // one side only makes the comparison fail.
    std::multiset<std::string> values;
    // Starting at the first response header skips the request, which prints the same tags.
    size_t at = log.find("Find Response:");
    while (at != std::string::npos) {
        size_t next = log.find("Find Response:", at + 1);
        // One response reaches to the next header or, for the last, to the end of the log: substr
        // with npos takes all that remains.
        std::string response = log.substr(at, next == std::string::npos ? next : next - at);
        size_t t = response.find(tag);
        if (t != std::string::npos) {
            size_t open = response.find('[', t), close = response.find(']', t);
            size_t nl = response.find('\n', t);
            // Both brackets must stand on the tag's own line. An empty value is printed without
            // brackets, and the search would otherwise run on and take the value of a later tag.
            if (open < nl && close < nl) {
                std::string v = response.substr(open + 1, close - open - 1);
                // DICOM pads values to an even length with a space or, in UIDs, a NUL. Without the
                // padding "P9 " becomes "P9" and can equal the value in our JSON.
                while (!v.empty() && (v.back() == ' ' || v.back() == '\0'))
                    v.pop_back();
                values.insert(v);
            }
        }
        at = next;
    }
    return values;
}

// Orthanc is started and filled once for the suite, then each test puts the same question through
// findscu and through the program and compares the answers.
class AgainstOrthanc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Returning here leaves ready_ false, which makes SetUp skip each test instead of failing
        // it.
        if (!ldtest::haveProgram("Orthanc") || !ldtest::haveProgram("findscu") ||
            !ldtest::haveProgram("storescu"))
            return;
        dir_ = ldtest::makeTempDir("cli_orthanc");
        std::vector<std::string> files;
        for (const srvtest::Instance& in : srvtest::sampleInstances()) {
            // The number is taken before the name is added, so the first file is im1.dcm.
            files.push_back(dir_ + "/im" + std::to_string(files.size() + 1) + ".dcm");
            ASSERT_EQ(srvtest::writeInstance(in, files.back()), DCM_NORMAL);
        }
        // The extra setting lets Orthanc answer searches from calling titles it has not been told
        // about.
        ASSERT_TRUE(orthanc_.start(dir_, "LDCLI", "\"DicomAlwaysAllowFind\": true"))
            << ldtest::readFile(orthanc_.log);
        port_ = orthanc_.port;
        std::vector<std::string> store{"storescu", "-aec", "ORTHANC", "127.0.0.1",
                                       std::to_string(port_)};
        store.insert(store.end(), files.begin(), files.end());
        ldtest::CommandResult stored = ldtest::runCommand(store, {"TCP_NODELAY=1"});
        ASSERT_EQ(stored.exitCode, 0) << stored.err;
        // Set last, so tests run only when the samples were written, the server started and the
        // store succeeded.
        ready_ = true;
    }
    static void TearDownTestSuite() { orthanc_.stop(); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "Orthanc, findscu or storescu not available";
    }

    static std::multiset<std::string> findscu(std::vector<std::string> keys,
                                              const std::string& tag) {
        std::vector<std::string> args{
            "findscu", "-v", "-P", "-aec", "ORTHANC", "127.0.0.1", std::to_string(port_)};
        // A key with "=" sets a value to match; a bare name such as "PatientBirthDate" only asks
        // for the field to be returned.
        for (const std::string& k : keys) {
            args.push_back("-k");
            args.push_back(k);
        }
        ldtest::CommandResult r = ldtest::runCommand(args, {"TCP_NODELAY=1"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Both streams are joined, so it does not matter on which of them findscu prints the
        // responses.
        return findscuValues(r.out + r.err, tag);
    }
    static json ours(std::vector<std::string> args) {
        // With --json and --quiet standard output holds the document alone, as the parse below
        // needs.
        for (const char* a : {"--host", "127.0.0.1", "--called", "ORTHANC", "--json", "--quiet"})
            args.push_back(a);
        args.push_back("--port");
        args.push_back(std::to_string(port_));
        ldtest::CommandResult r = clitest::runProgram(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return json::parse(r.out);
    }
    static std::multiset<std::string> field(const json& doc, const char* name) {
        std::multiset<std::string> out;
        // get throws on null, so a field that is missing from a record fails the test and cannot
        // pass for an empty value.
        for (const json& record : doc["records"])
            out.insert(record[name].get<std::string>());
        return out;
    }

    static inline std::string dir_;
    static inline ldtest::Orthanc orthanc_;
    static inline int port_ = 0;
    static inline bool ready_ = false;
};

TEST_F(AgainstOrthanc, PatientSearchesMatchFindscu) {
    struct Case {
        // The same search in two forms: options for the program here, key values for findscu in
        // the members below. No options at all correspond to the name "*" and an empty ID.
        std::vector<std::string> ourKeys;
        std::string name; // findscu's PatientName key: ours gets "*" appended
        std::string id;
    } cases[] = {
        {{}, "*", ""},
        {{"--name", "doe"}, "doe*", ""},
        {{"--patient-id", "P2"}, "*", "P2"},
        {{"--name", "nobody"}, "nobody*", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"find-patients"};
        args.insert(args.end(), c.ourKeys.begin(), c.ourKeys.end());
        json doc = ours(args);
        std::multiset<std::string> expected =
            findscu({"QueryRetrieveLevel=PATIENT", "PatientName=" + c.name, "PatientID=" + c.id,
                     "PatientBirthDate"},
                    "(0010,0020)");
        // Equal only if each patient ID turns up the same number of times on both sides.
        EXPECT_EQ(field(doc, "patientID"), expected) << c.name << " " << c.id;
    }
}

TEST_F(AgainstOrthanc, StudySearchesMatchFindscu) {
    for (const char* patient : {"P1", "P2", "P9"}) {
        json doc = ours({"find-studies", "--patient-id", patient});
        // The tag is searched for as plain text, so it is spelled with the lower-case "d" that
        // findscu prints.
        std::multiset<std::string> expected =
            findscu({"QueryRetrieveLevel=STUDY", std::string("PatientID=") + patient,
                     "StudyInstanceUID", "StudyDate", "AccessionNumber", "StudyID"},
                    "(0020,000d)");
        EXPECT_EQ(field(doc, "studyInstanceUID"), expected) << patient;
    }
}

} // namespace
